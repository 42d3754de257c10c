// Small helpers of the instrument model, shared by its files.
#pragma once

#include <cctype>
#include <chrono>
#include <string>
#include <string_view>

#include "instrument.h"

namespace gpsim::instrument_text {

// Without the blanks and tabs around it.
inline std::string_view Trim(std::string_view s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

inline std::string Upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

inline TimePoint After(TimePoint t, double ms) {
    return t + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
}

}  // namespace gpsim::instrument_text
