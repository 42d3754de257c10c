// What the loader says of the keys of a bench's maps: a key that is not
// known where it stands, with the nearest known key or the list of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace gpsim {

using Keys = std::vector<std::string_view>;

// What a map says of keys that are not among its known ones: a warning (keys
// of the common format this card does not model, and typos), an error (the
// GPIB extensions, which are this card's own), or nothing (maps of names).
enum class Unknown { Warn, Refuse, Allow };

// A text of the file in a message: quoted, and cut to a readable length.
std::string Quote(std::string_view s);
std::string Lower(std::string_view s);
// "did you mean 'x'?" for a near miss, else the keys known there.
std::string Suggestion(std::string_view key, const Keys& known);

}  // namespace gpsim
