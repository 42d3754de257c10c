/*
 * Turns the texts of a bench file into forms that can be run against bus traffic. Both Compile
 * functions first replace BYTES(...) by raw bytes and then split the text: a response into
 * literals, value fields and random fields, a setter into head, field and tail. Expand then builds
 * a response from its parts, and Match cuts a message along head and tail and parses what lies
 * between. Compiling is the only step that reads the braces, so later calls work on stored parts
 * alone.
 */
#include "text_forms.h"

#include <cstdlib>
#include <regex>

namespace gpsim {

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string DecodeBytes(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\\' && i + 1 < s.size()) {
            char n = s[i + 1];
            // Both hex digits are required: \x0A gives 0 * 16 + 10 = 10 and skips four characters.
            // An incomplete escape such as \x4 falls through, and its backslash is copied as it
            // stands.
            if ((n == 'x' || n == 'X') && i + 3 < s.size() && HexDigit(s[i + 2]) >= 0 && HexDigit(s[i + 3]) >= 0) {
                out += static_cast<char>(HexDigit(s[i + 2]) * 16 + HexDigit(s[i + 3]));
                i += 4;
                continue;
            }
            const char* simple = nullptr;
            switch (n) {
                case 'n': simple = "\n"; break;
                case 'r': simple = "\r"; break;
                case 't': simple = "\t"; break;
                case '\\': simple = "\\"; break;
                // Added as a char, because appending the C string "\0" would add nothing.
                case '0': out += '\0'; i += 2; continue;
                default: break;
            }
            if (simple) {
                out += simple;
                i += 2;
                continue;
            }
        }
        // A two-byte UTF-8 sequence for U+0080..U+00FF stands for that byte.
        if ((c == 0xC2 || c == 0xC3) && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
            // The low two bits of the lead byte become the top bits: C3 BF gives (3 << 6) | 0x3F =
            // 0xFF.
            out += static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F));
            i += 2;
            continue;
        }
        out += static_cast<char>(c);
        ++i;
    }
    return out;
}

}  // namespace

std::string ExpandBytesForms(std::string_view text) {
    std::string out;
    size_t i = 0;
    while (true) {
        size_t at = text.find("BYTES(", i);
        if (at == std::string_view::npos) break;
        // The first ')' ends the form, so a closing parenthesis among the bytes has to be written
        // \x29.
        size_t close = text.find(')', at + 6);
        // An unclosed form is no form: the loop ends and the rest is kept as text.
        if (close == std::string_view::npos) break;
        out += text.substr(i, at - i);
        out += DecodeBytes(text.substr(at + 6, close - at - 6));
        i = close + 1;
    }
    out += text.substr(i);
    return out;
}

ResponseTemplate ResponseTemplate::Compile(std::string_view raw, bool value_fields) {
    ResponseTemplate t;
    // Expansion comes first, so the scan below sees the final bytes, and a brace made by a BYTES
    // form counts as a brace.
    const std::string text = ExpandBytesForms(raw);
    static const std::regex random_field(
        R"(\{RANDOM\(\s*([-+0-9.eE]+)\s*,\s*([-+0-9.eE]+)\s*,\s*([0-9]+)\s*\)(?::([^{}]*))?\})");
    // Joins neighbouring literals into one part. The scan adds one character at a time, so without
    // this no part could contain the whole word RANDOM that the last check looks for.
    auto literal = [&t](std::string s) {
        if (s.empty()) return;
        if (!t.parts_.empty() && t.parts_.back().kind == Part::Literal)
            t.parts_.back().text += s;
        else
            t.parts_.push_back(Part{Part::Literal, std::move(s), {}, 0, 0, 0});
    };
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '{') {
            std::smatch m;
            std::string rest = text.substr(i);
            // match_continuous ties the match to the brace at i; otherwise a field further on
            // would be found and the text before it lost.
            if (std::regex_search(rest, m, random_field, std::regex_constants::match_continuous)) {
                Part p{Part::Random, {}, {}, 0, 0, 0};
                char* end = nullptr;
                p.low = std::strtod(m[1].str().c_str(), &end);
                p.high = std::strtod(m[2].str().c_str(), &end);
                p.count = std::atoi(m[3].str().c_str());
                // Without ":spec" group 4 did not take part and gives "", the empty spec.
                auto spec = ParseFormatSpec(m[4].str());
                // The count is held to 1 to 100000, which bounds how many numbers one field can
                // add to an answer.
                if (!spec || p.count < 1 || p.count > 100000) {
                    t.problem_ = "bad RANDOM field " + m[0].str();
                    return t;
                }
                p.spec = *spec;
                t.parts_.push_back(p);
                i += static_cast<size_t>(m.length(0));
                continue;
            }
            if (value_fields) {
                if (i + 1 < text.size() && text[i + 1] == '{') {
                    literal("{");
                    i += 2;
                    continue;
                }
                size_t close = text.find('}', i);
                std::string field = close == std::string::npos ? "" : text.substr(i + 1, close - i - 1);
                // Only {} and {:spec} are value fields. Another form, such as {abc}, stays literal
                // with its braces, and one that mentions RANDOM is left for the check at the end.
                if (close != std::string::npos && field.find("RANDOM") == std::string::npos &&
                    (field.empty() || field[0] == ':')) {
                    auto spec = ParseFormatSpec(field.empty() ? "" : std::string_view(field).substr(1));
                    if (!spec) {
                        t.problem_ = "bad format field {" + field + "}";
                        return t;
                    }
                    t.parts_.push_back(Part{Part::ValueField, {}, *spec, 0, 0, 0});
                    i = close + 1;
                    continue;
                }
            }
        }
        if (value_fields && c == '}' && i + 1 < text.size() && text[i + 1] == '}') {
            literal("}");
            i += 2;
            continue;
        }
        literal(std::string(1, c));
        ++i;
    }
    // Well-formed random fields have become parts of their own, so RANDOM still standing in a
    // literal means a wrong shape, such as a missing count.
    for (const auto& p : t.parts_)
        if (p.kind == Part::Literal && p.text.find("RANDOM") != std::string::npos)
            t.problem_ = "RANDOM must have the form {RANDOM(min, max, n):format}";
    return t;
}

std::optional<std::string> ResponseTemplate::Expand(const Value* value, RandomSource& random) const {
    if (malformed()) return std::nullopt;
    std::string out;
    for (const auto& p : parts_) {
        switch (p.kind) {
            case Part::Literal: out += p.text; break;
            case Part::ValueField: {
                // A null value is fine for a template without value fields, as in dialogue
                // responses, where Compile makes none.
                if (!value) return std::nullopt;
                auto s = FormatValue(*value, p.spec);
                if (!s) return std::nullopt;
                out += *s;
                break;
            }
            case Part::Random:
                // Each number takes a fresh draw and is formatted by itself, joined by ", ": a
                // count of 3 gives three numbers and two separators. The draws advance the shared
                // source, so the order of expansions decides which values a seed gives.
                for (int k = 0; k < p.count; ++k) {
                    if (k) out += ", ";
                    auto s = FormatValue(Value(random.Uniform(p.low, p.high)), p.spec);
                    if (!s) return std::nullopt;
                    out += *s;
                }
                break;
        }
    }
    return out;
}

std::optional<SetterPattern> SetterPattern::Compile(std::string_view raw, std::string* problem) {
    const std::string text = ExpandBytesForms(raw);
    size_t open = text.find('{');
    if (open == std::string::npos) {
        *problem = "setter pattern \"" + text + "\" has no value field like {:d}";
        return std::nullopt;
    }
    size_t close = text.find('}', open);
    // A second '{' anywhere after the first is refused, also inside the field or in the tail.
    if (close == std::string::npos || text.find('{', open + 1) != std::string::npos) {
        *problem = "setter pattern \"" + text + "\" must have exactly one value field";
        return std::nullopt;
    }
    std::string field = text.substr(open + 1, close - open - 1);
    if (!field.empty() && field[0] != ':') {
        *problem = "setter field {" + field + "} must be {} or {:format}";
        return std::nullopt;
    }
    auto spec = ParseFormatSpec(field.empty() ? "" : std::string_view(field).substr(1));
    if (!spec) {
        *problem = "setter field {" + field + "} has a format outside {:d} {:.2f} {:e} {:s} and the like";
        return std::nullopt;
    }
    SetterPattern p;
    // "!FREQ {:.2f}" gives the head "!FREQ " with its space, an empty tail and the spec ".2f".
    p.head_ = text.substr(0, open);
    p.tail_ = text.substr(close + 1);
    p.spec_ = *spec;
    return p;
}

std::optional<Value> SetterPattern::Match(std::string_view message) const {
    // Keeps head and tail from overlapping in a short message, and the length subtraction below
    // from wrapping around.
    if (message.size() < head_.size() + tail_.size()) return std::nullopt;
    if (message.substr(0, head_.size()) != head_) return std::nullopt;
    if (message.substr(message.size() - tail_.size()) != tail_) return std::nullopt;
    // With the head "!FREQ " and no tail, "!FREQ 12.50" leaves 11 - 6 - 0 = 5 characters, "12.50",
    // for the field.
    return ParseField(message.substr(head_.size(), message.size() - head_.size() - tail_.size()), spec_);
}

}  // namespace gpsim
