// Turning a gpsh command line into words and the words into values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gpsh {

struct Word {
    std::string text;
    bool quoted = false;  // any part was in quotes: "" is an empty word, "-x" is no flag
};

struct SplitLine {
    std::vector<Word> words;  // empty for a blank line or a comment
    std::string error;        // set when the line cannot be split
};

// Words are separated by blanks and tabs.  Backslash escapes (\n \r \t \0,
// \\ \" \' \xHH) work unquoted and inside "double quotes"; 'single quotes' keep
// their text as it is.  A '#' that begins a word starts a comment.
SplitLine SplitWords(const std::string& line);

// Decimal, or hexadecimal with 0x; an optional sign.  Nothing for anything
// else, or a value outside [min, max].
std::optional<int64_t> ParseInteger(const std::string& text, int64_t min, int64_t max);

// Hex bytes from words such as "41 42" or "0x4142" or "41:42".
std::optional<std::string> ParseHexBytes(const std::vector<Word>& words, std::string* error);

// The bus addresses an address string names, in order, with the library's
// grammar: blanks and commas separate, a run of digits is cut into
// two-digit addresses from the left.  Nothing when another byte is present.
std::optional<std::vector<int>> SplitAddresses(const std::string& addresses);

}  // namespace gpsh
