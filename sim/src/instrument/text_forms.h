// The texts of a bench file as the bus sees them: queries and responses with
// their BYTES(...) forms turned into raw bytes, response templates with
// RANDOM(...) and value fields, and setter patterns with one value field.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format_spec.h"
#include "random_source.h"
#include "value.h"

namespace gpsim {

// Replaces every BYTES(...) by its bytes: \xHH, \n, \r, \t, \0 and \\ escapes,
// and characters up to U+00FF as one byte each (so a double-quoted YAML
// "\xff" gives the byte 0xFF).  Text outside the forms is kept.
std::string ExpandBytesForms(std::string_view text);

class ResponseTemplate {
   public:
    // value_fields: "{}"/"{:spec}" take the property value and "{{" "}}" are
    // braces (getter responses, which are format strings); otherwise only
    // {RANDOM(...):spec} is special (dialogue responses).
    static ResponseTemplate Compile(std::string_view text, bool value_fields);

    // A RANDOM mentioned in any shape but {RANDOM(min, max, n):spec}: the
    // file loads, and the query answers with an error.
    bool malformed() const { return !problem_.empty(); }
    const std::string& problem() const { return problem_; }
    // A value field whose spec is outside the format-spec subset ("{:+.6Q}"):
    // a fault of the file, refused when it is loaded.
    bool bad_format() const { return bad_format_; }

    // Nothing when malformed or when the value has no form for a field's type.
    std::optional<std::string> Expand(const Value* value, RandomSource& random) const;

   private:
    struct Part {
        enum Kind { Literal, ValueField, Random } kind = Literal;
        std::string text;
        FormatSpec spec;
        double low = 0, high = 0;
        int count = 0;
    };
    std::vector<Part> parts_;
    std::string problem_;
    bool bad_format_ = false;
};

// "!FREQ {:.2f}": a literal head, one value field, a literal tail.
class SetterPattern {
   public:
    // Nothing, with a reason, when the pattern has no field, several, or a
    // spec outside the subset.
    static std::optional<SetterPattern> Compile(std::string_view text, std::string* problem);

    // The value when the message has the pattern's shape and the field parses.
    std::optional<Value> Match(std::string_view message) const;
    // Whether a message that begins with `start` could still match.
    bool MayBeginWith(std::string_view start) const {
        const size_t n = std::min(start.size(), head_.size());
        return start.substr(0, n) == std::string_view(head_).substr(0, n);
    }

   private:
    std::string head_, tail_;
    FormatSpec spec_;
};

}  // namespace gpsim
