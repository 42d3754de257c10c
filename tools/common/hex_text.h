// Hexadecimal as the tools write and read it: a number printed "0x2E6" (or
// with `digits` digits at least, "0x02E6"), and the value of one digit.
#pragma once

#include <cstdio>
#include <string>

namespace gptext {

inline std::string Hex(unsigned value, int digits = 1) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

// 0 to 15 for a hexadecimal digit of either case, -1 for any other character.
inline int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace gptext
