/*
 * Turns scalar text into typed values, converts values between integer, float and string, and
 * compares and prints them. Text goes through two strict parsers that must consume the whole
 * string, with the integer one tried first; conversions of strings reuse the same parsers.
 * Conversions that fail give an empty optional.
 */
#include "value.h"

#include <charconv>
#include <cmath>
#include <regex>

namespace gpsim {

ValueType TypeOf(const Value& v) {
    if (std::holds_alternative<int64_t>(v)) return ValueType::Int;
    if (std::holds_alternative<double>(v)) return ValueType::Float;
    return ValueType::Str;
}

const char* TypeName(ValueType t) {
    switch (t) {
        case ValueType::Int: return "int";
        case ValueType::Float: return "float";
        case ValueType::Str: return "str";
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

std::optional<int64_t> ParseInt(const std::string& s) {
    static const std::regex re(R"([-+]?[0-9]+)");
    // The match also rules out an empty string before s[0] is read. std::from_chars takes no
    // leading '+', so it is skipped: "+12" is parsed from "12". Digits beyond int64_t match but
    // end as out of range, and ValueFromScalar then reads them as a float.
    if (!std::regex_match(s, re)) return std::nullopt;
    int64_t v = 0;
    const char* b = s.data() + (s[0] == '+' ? 1 : 0);
    auto [p, ec] = std::from_chars(b, s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<double> ParseFloat(const std::string& s) {
    // Accepts "5.", ".5" and "1e3", but keeps out "inf" and "nan", which std::from_chars would
    // take.
    static const std::regex re(R"([-+]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?)");
    if (!std::regex_match(s, re)) return std::nullopt;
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
            if (auto f = ParseFloat(std::get<std::string>(v))) return *f;
            return std::nullopt;
        case ValueType::Int:
            if (auto* i = std::get_if<int64_t>(&v)) return *i;
            if (auto* d = std::get_if<double>(&v)) {
                // Casting a double outside the range of int64_t is undefined, so the bound stays
                // just below 2^63, about 9.223e18. 3.0 becomes 3, while 3.5 has no integer form.
                if (std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) < 9.2e18) return static_cast<int64_t>(*d);
                return std::nullopt;
            }
            if (auto i = ParseInt(std::get<std::string>(v))) return *i;
            return std::nullopt;
    }
    return std::nullopt;
}

Value ValueFromScalar(const std::string& text) {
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
    if (na && nb) return *na == *nb;
    // A number never equals a string, so 1 equals 1.0 but not "1".
    if (na || nb) return false;
    return std::get<std::string>(a) == std::get<std::string>(b);
}

std::string Describe(const Value& v) {
    if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
    if (auto* d = std::get_if<double>(&v)) {
        char buf[64];
        // Gives the shortest digits that read back as the same double; 3.0 prints as "3", which
        // ValueFromScalar would read as an integer.
        auto [p, ec] = std::to_chars(buf, buf + sizeof buf, *d);
        return ec == std::errc() ? std::string(buf, p) : "nan";
    }
    return std::get<std::string>(v);
}

}  // namespace gpsim
