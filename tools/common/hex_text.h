// A number in hexadecimal as the tools print it: "0x2E6", or with `digits`
// digits at least ("0x02E6").
#pragma once

#include <cstdio>
#include <string>

namespace gptext {

inline std::string Hex(unsigned value, int digits = 1) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

}  // namespace gptext
