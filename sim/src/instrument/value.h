// A property value of a simulated instrument: an integer, a float or a text,
// as the bench file's `specs: type` (or the default's own YAML form) says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace gpsim {

enum class ValueType { Int, Float, Str };

using Value = std::variant<int64_t, double, std::string>;

ValueType TypeOf(const Value& v);
const char* TypeName(ValueType t);
std::optional<ValueType> ParseTypeName(const std::string& name);

// The value as `type`, or nothing when it has no such form ("abc" as int).
std::optional<Value> ConvertTo(const Value& v, ValueType type);

// A YAML scalar read as Python's YAML loader would type it: an integer, a
// float, or else a text.
Value ValueFromScalar(const std::string& text);

// Numeric view (ints widen); nothing for texts.
std::optional<double> AsNumber(const Value& v);

bool ValuesEqual(const Value& a, const Value& b);

// For the trace and messages: 5, 2.5, "abc".
std::string Describe(const Value& v);

}  // namespace gpsim
