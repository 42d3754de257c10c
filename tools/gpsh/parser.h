// Turning a gpsh command line into words and the words into values.
#pragma once

#include <cstddef>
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
    std::size_t rest = 0;     // where the line goes on after the last word taken
};

// Words are separated by blanks and tabs.  Backslash escapes (\n \r \t \0,
// \\ \" \' \xHH) work unquoted and inside "double quotes"; 'single quotes' keep
// their text as it is.  A comment starts at a '#' that begins the line or
// stands as a word of its own ("# ..." after a blank), so "#15abcde" and
// "#H1F" are words.  With max_words, splitting stops after that many words
// and rest is the start of what follows them (past the blanks).
SplitLine SplitWords(const std::string& line, std::size_t max_words = SIZE_MAX);

// The text of a command that sends text: line from rest to its end exactly as
// typed (quotes, backslashes and runs of blanks included), up to a comment
// ('#' standing as a word of its own), whose blanks before it are dropped.
std::string TextOf(const std::string& line, std::size_t rest);

// The commands of a -c argument: a new line, or a ';' followed by a blank or
// ending the argument, ends a command.  A ';' followed by anything else stays
// in the command, as in "wrt 7 *CLS;*ESE 1".
std::vector<std::string> SplitCommands(const std::string& text);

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
