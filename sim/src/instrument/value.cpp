/*
 * Types, converts, compares and prints the property values of simulated instruments, each a
 * variant of integer, double or text. Text becomes a number in two steps: a hand scan checks the
 * whole string's shape, then std::from_chars reads the digits and reports a number out of range.
 * Conversion and scalar typing both rest on these two parsers, and failure comes back as an empty
 * optional, not an exception. The functions keep no state between calls.
 */
#include "value.h"

#include <charconv>
#include <cmath>

namespace gpsim {

ValueType TypeOf(const Value& v) {
    if (std::holds_alternative<int64_t>(v)) return ValueType::Int;
    if (std::holds_alternative<double>(v)) return ValueType::Float;
    return ValueType::Str;
}

const char* TypeName(ValueType t) {
    switch (t) {
        case ValueType::Int:
            return "int";
        case ValueType::Float:
            return "float";
        case ValueType::Str:
            return "str";
    }
    return "?";
}

std::optional<ValueType> ParseTypeName(const std::string& name) {
    if (name == "int") return ValueType::Int;
    if (name == "float") return ValueType::Float;
    if (name == "str") return ValueType::Str;
    return std::nullopt;
}

namespace {

// The shapes are scanned by hand and the digits read by std::from_chars: both
// take time linear in the text and constant stack, whatever its length.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Gives the index of the first non-digit at or after i, or s.size(). An i equal to the size is
// allowed, so callers may pass the position after a final '.' or 'e'.
size_t SkipDigits(const std::string& s, size_t i) {
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i;
}

size_t SkipSign(const std::string& s) { return !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0; }

// [-+]?[0-9]+ in the range of int64_t.
std::optional<int64_t> ParseInt(const std::string& s) {
    const size_t digits = SkipSign(s);
    // The first test refuses "" and a lone sign, so s[0] below exists; the second refuses anything
    // after the digits, such as "12a".
    if (digits == s.size() || SkipDigits(s, digits) != s.size()) return std::nullopt;
    int64_t v = 0;
    // std::from_chars reads a leading '-' but refuses '+', so only the plus is stepped over.
    const char* b = s.data() + (s[0] == '+' ? 1 : 0);
    auto [p, ec] = std::from_chars(b, s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// [-+]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)? in the range of double.
bool HasFloatShape(const std::string& s) {
    // For "-2.5e3" the sign ends at 1, the whole digits at 2, the fraction at 4 and the exponent
    // at 6, which is the size, so it matches. Words such as "inf" and "nan", which from_chars
    // would read, fail here.
    size_t i = SkipSign(s);
    const size_t whole = SkipDigits(s, i);
    size_t end = whole;
    if (whole > i) {
        if (end < s.size() && s[end] == '.') end = SkipDigits(s, end + 1);
    } else {
        if (end >= s.size() || s[end] != '.') return false;
        end = SkipDigits(s, end + 1);
        // No digit on either side of the point: "." is refused, while "5." and ".5" pass.
        if (end == whole + 1) return false;
    }
    if (end < s.size() && (s[end] == 'e' || s[end] == 'E')) {
        size_t exp = end + 1;
        if (exp < s.size() && (s[exp] == '-' || s[exp] == '+')) ++exp;
        end = SkipDigits(s, exp);
        if (end == exp) return false;
    }
    return end == s.size();
}

std::optional<double> ParseFloat(const std::string& s) {
    if (!HasFloatShape(s)) return std::nullopt;
    double v = 0;
    const char* b = s.data() + (s[0] == '+' ? 1 : 0);
    auto [p, ec] = std::from_chars(b, s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<Value> ConvertTo(const Value& v, ValueType type) {
    switch (type) {
        case ValueType::Str:
            if (auto* s = std::get_if<std::string>(&v)) return *s;
            return Describe(v);
        case ValueType::Float:
            if (auto n = AsNumber(v)) return *n;
            // AsNumber gave nothing, so the variant must hold a text and std::get cannot throw.
            if (auto f = ParseFloat(std::get<std::string>(v))) return *f;
            return std::nullopt;
        case ValueType::Int:
            if (auto* i = std::get_if<int64_t>(&v)) return *i;
            if (auto* d = std::get_if<double>(&v)) {
                // 9.2e18 lies just under 2^63, so the cast cannot overflow, which would be
                // undefined behaviour. 5.0 becomes 5; 2.5, infinities and NaN give nothing.
                if (std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) < 9.2e18)
                    return static_cast<int64_t>(*d);
                return std::nullopt;
            }
            if (auto i = ParseInt(std::get<std::string>(v))) return *i;
            return std::nullopt;
    }
    return std::nullopt;
}

Value ValueFromScalar(const std::string& text) {
    // The integer must be tried first because "5" has the float shape too. An integer too large
    // for int64_t falls through and becomes a float.
    if (auto i = ParseInt(text)) return *i;
    if (auto f = ParseFloat(text)) return *f;
    return text;
}

std::optional<double> AsNumber(const Value& v) {
    if (auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
    if (auto* d = std::get_if<double>(&v)) return *d;
    return std::nullopt;
}

bool ValuesEqual(const Value& a, const Value& b) {
    auto na = AsNumber(a), nb = AsNumber(b);
    // Two numbers compare as doubles whatever their types, so 5 equals 5.0; a number never equals
    // a text, not even 5 and "5".
    if (na && nb) return *na == *nb;
    if (na || nb) return false;
    return std::get<std::string>(a) == std::get<std::string>(b);
}

std::string Describe(const Value& v) {
    if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
    if (auto* d = std::get_if<double>(&v)) {
        char buf[64];
        // Without a format, to_chars writes the shortest digits that read back to the same double,
        // so 2.5 gives "2.5" and 5.0 gives "5".
        auto [p, ec] = std::to_chars(buf, buf + sizeof buf, *d);
        return ec == std::errc() ? std::string(buf, p) : "nan";
    }
    return std::get<std::string>(v);
}

}  // namespace gpsim
