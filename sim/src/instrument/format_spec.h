// The subset of Python's format-spec language that bench files use in getter
// responses ("{:.2f}", "{:+.8E}", "{:d}", "{:s}", "{}") and setter patterns
// ("!FREQ {:.2f}" parses "!FREQ 10.3").  Grammar kept:
//   [[fill]align][sign][#][0][width][.precision][type]
// with types d x X o b e E f F g G n % s, or none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "value.h"

namespace gpsim {

struct FormatSpec {
    char fill = ' ';
    char align = 0;   // '<', '>', '^', '=' or 0 for the type's default
    char sign = '-';  // '-', '+' or ' '
    bool alternate = false;
    bool zero_pad = false;
    int width = 0;
    int precision = -1;
    char type = 0;  // 0: none
};

// Nothing for a spec outside the subset (grouping, unknown type, junk).
std::optional<FormatSpec> ParseFormatSpec(std::string_view spec);

// The value formatted as Python's format(value, spec) would; nothing when the
// value has no form for the type (a text for {:d}, 2.5 for {:d}).
std::optional<std::string> FormatValue(const Value& value, const FormatSpec& spec);

// Python's str(float): shortest round-trip digits, "100.0", "1e-05", "1e+16".
std::string PythonFloatRepr(double v);

// Reads the text of one field of a setter pattern: a number for the numeric
// types (an integer for d), any non-empty text for s or none.
std::optional<Value> ParseField(std::string_view text, const FormatSpec& spec);

}  // namespace gpsim
