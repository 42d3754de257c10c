/*
 * Turns the text forms of a device file into responses and setter matches. Both Compile functions
 * first expand BYTES(...) and then look for braces: a response becomes a list of literal, value
 * and random parts, a setter pattern a head and a tail around one field. Parsing is done once
 * there, so Expand only walks the parts and Match only compares the ends and parses the middle.
 * Compile must come first; a text it cannot accept leaves a problem message, and formats are read
 * by ParseFormatSpec in both cases.
 */
#include "text_forms.h"

#include <charconv>

#include "hex_text.h"

namespace gpsim {

namespace {

using gptext::HexDigit;

// Decodes the inside of one BYTES form left to right; each pass consumes one escape, one two-byte
// sequence or one plain byte.
std::string DecodeBytes(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\\' && i + 1 < s.size()) {
            char n = s[i + 1];
            // Both hex digits must be present: \x1B gives 1 * 16 + 11 = 27, while \x1 at the end
            // is kept as the characters written.
            if ((n == 'x' || n == 'X') && i + 3 < s.size() && HexDigit(s[i + 2]) >= 0 && HexDigit(s[i + 3]) >= 0) {
                out += static_cast<char>(HexDigit(s[i + 2]) * 16 + HexDigit(s[i + 3]));
                i += 4;
                continue;
            }
            const char* simple = nullptr;
            switch (n) {
                case 'n':
                    simple = "\n";
                    break;
                case 'r':
                    simple = "\r";
                    break;
                case 't':
                    simple = "\t";
                    break;
                case '\\':
                    simple = "\\";
                    break;
                case '0':
                    // Appended as a char, because a C string holding only a zero byte would append
                    // nothing.
                    out += '\0';
                    i += 2;
                    continue;
                default:
                    break;
            }
            if (simple) {
                out += simple;
                i += 2;
                continue;
            }
        }
        // A two-byte UTF-8 sequence for U+0080..U+00FF stands for that byte.
        if ((c == 0xC2 || c == 0xC3) && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
            // The lead byte gives the top two bits and the second the low six: C3 A9 becomes 0xC0
            // | 0x29 = 0xE9.
            out += static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F));
            i += 2;
            continue;
        }
        // Anything else passes unchanged, including a backslash before an unknown letter or at the
        // very end.
        out += static_cast<char>(c);
        ++i;
    }
    return out;
}

// {RANDOM(min, max, n)} or {RANDOM(min, max, n):spec}, found by a scan of
// its own (linear, no backtracking) at `at`, which holds the '{'.
struct RandomField {
    std::string_view low, high, count, spec;
    size_t end = 0;  // just after the closing brace
};

// The views in the result point into s, so s must outlive them. It checks only the shape; whether
// the tokens are real numbers is left to ReadNumber and ReadCount.
std::optional<RandomField> ScanRandomField(std::string_view s, size_t at) {
    constexpr std::string_view kHead = "{RANDOM(";
    if (s.substr(at, kHead.size()) != kHead) return std::nullopt;
    size_t i = at + kHead.size();
    auto blanks = [&] {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    };
    // Takes the longest run of the given characters and skips blanks on both sides, so "( 1 , 2 ,
    // 3 )" reads like "(1,2,3)". An empty result means that no such character was there.
    auto token = [&](std::string_view chars) {
        blanks();
        const size_t b = i;
        while (i < s.size() && chars.find(s[i]) != std::string_view::npos) ++i;
        std::string_view t = s.substr(b, i - b);
        blanks();
        return t;
    };
    auto expect = [&](char c) {
        if (i >= s.size() || s[i] != c) return false;
        ++i;
        return true;
    };
    RandomField f;
    f.low = token("-+0123456789.eE");
    if (f.low.empty() || !expect(',')) return std::nullopt;
    f.high = token("-+0123456789.eE");
    if (f.high.empty() || !expect(',')) return std::nullopt;
    f.count = token("0123456789");
    if (f.count.empty() || !expect(')')) return std::nullopt;
    if (expect(':')) {
        // The format ends at either brace; stopping at '{' makes the check for '}' below fail
        // instead of swallowing a following field.
        const size_t b = i;
        while (i < s.size() && s[i] != '{' && s[i] != '}') ++i;
        f.spec = s.substr(b, i - b);
    }
    if (!expect('}')) return std::nullopt;
    f.end = i;
    return f;
}

// The whole token must be one number: "1-2" passes the scan's character set but is refused here.
// from_chars takes no leading '+', so that is removed first.
bool ReadNumber(std::string_view t, double* out) {
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), *out);
    return ec == std::errc() && p == t.data() + t.size();
}

// The upper bound limits how many values one field can add to a response; a count too large for an
// int fails in from_chars.
bool ReadCount(std::string_view t, int* out) {
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), *out);
    return ec == std::errc() && p == t.data() + t.size() && *out >= 1 && *out <= 100000;
}

// A piece of the file's text for a message, cut to a readable length.
std::string ShortText(std::string_view t) {
    if (t.size() <= 80) return std::string(t);
    return std::string(t.substr(0, 80)) + "... (" + std::to_string(t.size()) + " bytes)";
}

}  // namespace

// The first ')' closes the form, so a ')' among the bytes has to be written \x29. A BYTES( that is
// never closed stays as text, and escapes outside the form are not decoded.
std::string ExpandBytesForms(std::string_view text) {
    std::string out;
    size_t i = 0;
    while (true) {
        size_t at = text.find("BYTES(", i);
        if (at == std::string_view::npos) break;
        size_t close = text.find(')', at + 6);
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
    const std::string text = ExpandBytesForms(raw);
    // Joins neighbouring literals into one part. Text arrives here a character at a time, so
    // without the joining the search for a stray RANDOM at the end could never find the word.
    auto literal = [&t](std::string s) {
        if (s.empty()) return;
        if (!t.parts_.empty() && t.parts_.back().kind == Part::Literal)
            t.parts_.back().text += s;
        else
            t.parts_.push_back(Part{Part::Literal, std::move(s), {}, 0, 0, 0});
    };
    size_t i = 0;
    size_t next_close = 0, next_random = 0;  // at or before i: to be looked for
    while (i < text.size()) {
        char c = text[i];
        if (c == '{') {
            if (auto field = ScanRandomField(text, i)) {
                Part p{Part::Random, {}, {}, 0, 0, 0};
                auto spec = ParseFormatSpec(field->spec);
                // The shape was right but a number, the count or the format was not: compilation
                // stops here, where a wrong shape would fall through and be kept as text.
                if (!ReadNumber(field->low, &p.low) || !ReadNumber(field->high, &p.high) ||
                    !ReadCount(field->count, &p.count) || !spec) {
                    t.problem_ = "bad RANDOM field " + ShortText(std::string_view(text).substr(i, field->end - i));
                    return t;
                }
                p.spec = *spec;
                t.parts_.push_back(p);
                i = field->end;
                continue;
            }
            // Without value fields, braces other than those of a RANDOM field are plain text and
            // "{{" stays two characters; with them "{{" stands for one.
            if (value_fields) {
                if (i + 1 < text.size() && text[i + 1] == '{') {
                    literal("{");
                    i += 2;
                    continue;
                }
                // The next '}' and the next RANDOM are looked for once per
                // stretch, so that a text of many '{' is read in linear time.
                if (next_close != std::string::npos && next_close <= i) next_close = text.find('}', i);
                if (next_random != std::string::npos && next_random <= i) next_random = text.find("RANDOM", i);
                const size_t close = next_close;
                const std::string_view field = close == std::string::npos
                                                   ? std::string_view()
                                                   : std::string_view(text).substr(i + 1, close - i - 1);
                // Only {} and {:...} are value fields; other braces stay literal. One with RANDOM
                // before its '}' is not taken as a format, so the check at the end reports it.
                if (close != std::string::npos && (field.empty() || field[0] == ':') &&
                    (next_random == std::string::npos || next_random > close)) {
                    auto spec = ParseFormatSpec(field.empty() ? "" : field.substr(1));
                    if (!spec) {
                        t.problem_ = "bad format field {" + ShortText(field) + "}";
                        t.bad_format_ = true;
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
    // Whatever RANDOM is still in a literal was not read as a field, so it is reported rather than
    // sent to the reader as text.
    for (const auto& p : t.parts_)
        if (p.kind == Part::Literal && p.text.find("RANDOM") != std::string::npos)
            t.problem_ = "RANDOM must have the form {RANDOM(min, max, n):format}";
    return t;
}

// Gives nothing if the template is malformed, a value field has no value, or a value does not fit
// its format; a partly built text is dropped.
std::optional<std::string> ResponseTemplate::Expand(const Value* value, RandomSource& random) const {
    if (malformed()) return std::nullopt;
    std::string out;
    for (const auto& p : parts_) {
        switch (p.kind) {
            case Part::Literal:
                out += p.text;
                break;
            case Part::ValueField: {
                if (!value) return std::nullopt;
                auto s = FormatValue(*value, p.spec);
                if (!s) return std::nullopt;
                out += *s;
                break;
            }
            case Part::Random:
                // Each value is a fresh draw, so the order of parts and the counts decide which
                // values a seed yields. A count of 3 gives "a, b, c".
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

// problem is written on each refusal and must not be null; on success it is left untouched.
std::optional<SetterPattern> SetterPattern::Compile(std::string_view raw, std::string* problem) {
    const std::string text = ExpandBytesForms(raw);
    size_t open = text.find('{');
    if (open == std::string::npos) {
        *problem = "setter pattern \"" + text + "\" has no value field like {:d}";
        return std::nullopt;
    }
    size_t close = text.find('}', open);
    // A second '{' anywhere after the first is refused, since Match can locate just one field
    // between two fixed ends.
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
    p.head_ = text.substr(0, open);
    p.tail_ = text.substr(close + 1);
    p.spec_ = *spec;
    return p;
}

std::optional<Value> SetterPattern::Match(std::string_view message) const {
    // Keeps head and tail from overlapping: with head "AB" and tail "BC", "ABC" has 3 bytes, not
    // 4, and is refused. It also keeps the subtractions below from wrapping.
    if (message.size() < head_.size() + tail_.size()) return std::nullopt;
    if (message.substr(0, head_.size()) != head_) return std::nullopt;
    if (message.substr(message.size() - tail_.size()) != tail_) return std::nullopt;
    return ParseField(message.substr(head_.size(), message.size() - head_.size() - tail_.size()), spec_);
}

}  // namespace gpsim
