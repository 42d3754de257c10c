/*
 * Maps delimiter codes 0 to 3 to the bytes they stand for and to display names. Code 0 gives an
 * empty string, which is a valid answer; an unknown code gives nullopt, or "unknown" as its name.
 */
#include "delimiters.h"

namespace gpsim {

std::optional<std::string> DelimiterBytes(uint32_t code) {
    switch (code) {
        case 0:
            return std::string();
        case 1:
            return std::string("\r\n");
        case 2:
            return std::string("\n");
        case 3:
            return std::string("\r");
        default:
            return std::nullopt;
    }
}

const char* DelimiterName(uint32_t code) {
    switch (code) {
        case 0:
            return "EOI";
        case 1:
            return "CR LF";
        case 2:
            return "LF";
        case 3:
            return "CR";
        default:
            return "unknown";
    }
}

}  // namespace gpsim
