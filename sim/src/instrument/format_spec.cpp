#include "format_spec.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace gpsim {

namespace {

bool IsAlign(char c) { return c == '<' || c == '>' || c == '^' || c == '='; }

std::string Pad(std::string body, const FormatSpec& spec, bool numeric) {
    const size_t width = static_cast<size_t>(spec.width);
    if (body.size() >= width) return body;
    const size_t fill = width - body.size();
    char align = spec.align ? spec.align : (numeric ? '>' : '<');
    char fill_char = spec.fill;
    if (spec.zero_pad && !spec.align) {
        align = '=';
        fill_char = '0';
    }
    switch (align) {
        case '<':
            return body + std::string(fill, fill_char);
        case '^':
            return std::string(fill / 2, fill_char) + body + std::string(fill - fill / 2, fill_char);
        case '=': {
            size_t sign_len = (!body.empty() && (body[0] == '+' || body[0] == '-' || body[0] == ' ')) ? 1 : 0;
            return body.substr(0, sign_len) + std::string(fill, fill_char) + body.substr(sign_len);
        }
        default:
            return std::string(fill, fill_char) + body;
    }
}

std::string SignPrefix(bool negative, char sign) {
    if (negative) return "-";
    if (sign == '+') return "+";
    if (sign == ' ') return " ";
    return "";
}

std::string FormatInteger(int64_t v, const FormatSpec& spec) {
    const bool negative = v < 0;
    const uint64_t mag = negative ? uint64_t(0) - uint64_t(v) : uint64_t(v);
    int base = 10;
    std::string prefix;
    switch (spec.type) {
        case 'x':
            base = 16;
            prefix = "0x";
            break;
        case 'X':
            base = 16;
            prefix = "0X";
            break;
        case 'o':
            base = 8;
            prefix = "0o";
            break;
        case 'b':
            base = 2;
            prefix = "0b";
            break;
        default:
            break;
    }
    char buf[80];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, mag, base);
    std::string digits(buf, p);
    if (spec.type == 'X')
        for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return SignPrefix(negative, spec.sign) + (spec.alternate ? prefix : "") + digits;
}

std::string FormatFloat(double v, const FormatSpec& spec) {
    const bool negative = std::signbit(v) && !std::isnan(v);
    const double mag = std::fabs(v);
    std::string body;
    char type = spec.type;
    int precision = spec.precision;
    if (type == 0 && precision < 0) {
        body = PythonFloatRepr(mag);
    } else if (!std::isfinite(mag)) {
        body = std::isnan(mag) ? "nan" : "inf";
        if (type == 'E' || type == 'F' || type == 'G') body = std::isnan(mag) ? "NAN" : "INF";
    } else {
        bool percent = type == '%';
        double x = percent ? mag * 100 : mag;
        char conv = type;
        if (type == 0 || type == 'n') conv = 'g';
        if (percent) conv = 'f';
        if (precision < 0) precision = 6;
        char fmt[16];
        std::snprintf(fmt, sizeof fmt, "%%%s.%d%c", spec.alternate ? "#" : "", precision, conv);
        char buf[512];
        std::snprintf(buf, sizeof buf, fmt, x);
        body = buf;
        if (type == 0 && body.find_first_of(".eE") == std::string::npos) body += ".0";
        if (percent) body += '%';
    }
    return SignPrefix(negative, spec.sign) + body;
}

}  // namespace

std::string PythonFloatRepr(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, p);
    // sci is "[-]d[.ddd]e±XX"
    bool negative = sci[0] == '-';
    if (negative) sci.erase(0, 1);
    size_t e = sci.find('e');
    std::string mantissa = sci.substr(0, e);
    int exponent = std::stoi(sci.substr(e + 1));
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    std::string out;
    if (exponent < -4 || exponent >= 16) {
        out = digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char ex[16];
        std::snprintf(ex, sizeof ex, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out += ex;
    } else if (exponent < 0) {
        out = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    } else {
        size_t int_len = static_cast<size_t>(exponent) + 1;
        if (digits.size() <= int_len) {
            out = digits + std::string(int_len - digits.size(), '0') + ".0";
        } else {
            out = digits.substr(0, int_len) + "." + digits.substr(int_len);
        }
    }
    return (negative ? "-" : "") + out;
}

std::optional<FormatSpec> ParseFormatSpec(std::string_view s) {
    FormatSpec spec;
    size_t i = 0;
    if (s.size() >= 2 && IsAlign(s[1])) {
        spec.fill = s[0];
        spec.align = s[1];
        i = 2;
    } else if (!s.empty() && IsAlign(s[0])) {
        spec.align = s[0];
        i = 1;
    }
    if (i < s.size() && (s[i] == '+' || s[i] == '-' || s[i] == ' ')) spec.sign = s[i++];
    if (i < s.size() && s[i] == '#') {
        spec.alternate = true;
        ++i;
    }
    if (i < s.size() && s[i] == '0') {
        spec.zero_pad = true;
        ++i;
    }
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        spec.width = spec.width * 10 + (s[i++] - '0');
        if (spec.width > 1000) return std::nullopt;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
        spec.precision = 0;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
            spec.precision = spec.precision * 10 + (s[i++] - '0');
            if (spec.precision > 100) return std::nullopt;
        }
    }
    if (i < s.size()) {
        static constexpr std::string_view kTypes = "dxXobeEfFgGn%s";
        if (kTypes.find(s[i]) == std::string_view::npos) return std::nullopt;
        spec.type = s[i++];
    }
    if (i != s.size()) return std::nullopt;
    return spec;
}

std::optional<std::string> FormatValue(const Value& value, const FormatSpec& spec) {
    const char t = spec.type;
    if (auto* text = std::get_if<std::string>(&value)) {
        if (t != 0 && t != 's') return std::nullopt;
        std::string body = *text;
        if (spec.precision >= 0 && body.size() > static_cast<size_t>(spec.precision))
            body.resize(static_cast<size_t>(spec.precision));
        return Pad(body, spec, false);
    }
    if (t == 's') return Pad(Describe(value), spec, false);
    const bool integer_type = t == 'd' || t == 'x' || t == 'X' || t == 'o' || t == 'b';
    if (auto* i = std::get_if<int64_t>(&value)) {
        if (integer_type || (t == 0 && spec.precision < 0) || (t == 'n' && spec.precision < 0))
            return Pad(FormatInteger(*i, spec), spec, true);
        return Pad(FormatFloat(static_cast<double>(*i), spec), spec, true);
    }
    double d = std::get<double>(value);
    if (integer_type) {
        // Python refuses {:d} for a float; an integral float is let through,
        // since YAML writes 1 and 1.0 alike for many users.
        auto as_int = ConvertTo(value, ValueType::Int);
        if (!as_int) return std::nullopt;
        return Pad(FormatInteger(std::get<int64_t>(*as_int), spec), spec, true);
    }
    return Pad(FormatFloat(d, spec), spec, true);
}

std::optional<Value> ParseField(std::string_view text, const FormatSpec& spec) {
    std::string s(text);
    const char t = spec.type;
    if (t == 0 || t == 's') {
        if (s.empty()) return std::nullopt;
        return Value(s);
    }
    auto trimmed_begin = s.find_first_not_of(' ');
    if (trimmed_begin == std::string::npos) return std::nullopt;
    s = s.substr(trimmed_begin);
    if (t == 'd' || t == 'n') {
        Value v = ValueFromScalar(s);
        if (std::holds_alternative<int64_t>(v)) return v;
        if (t == 'n' && std::holds_alternative<double>(v)) return v;
        return std::nullopt;
    }
    if (t == 'x' || t == 'X' || t == 'o' || t == 'b') {
        int base = (t == 'o') ? 8 : (t == 'b') ? 2 : 16;
        int64_t v = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
        if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
        return Value(v);
    }
    std::string number = s;
    if (t == '%' && !number.empty() && number.back() == '%') number.pop_back();
    const std::string_view word =
        std::string_view(number).substr(!number.empty() && (number[0] == '-' || number[0] == '+') ? 1 : 0);
    if (word == "inf" || word == "nan" || word == "INF" || word == "NAN") {
        bool neg = number[0] == '-';
        bool nan = number.find_first_of("nN") != std::string::npos;
        double v = nan ? std::nan("") : HUGE_VAL;
        return Value(neg ? -v : v);
    }
    Value v = ValueFromScalar(number);
    auto n = AsNumber(v);
    if (!n) return std::nullopt;
    return Value(t == '%' ? *n / 100 : *n);
}

}  // namespace gpsim
