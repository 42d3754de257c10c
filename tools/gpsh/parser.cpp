/*
 * Cuts a command line into words, takes the untouched text behind them, and turns words into
 * integers, byte strings and bus addresses. No state is kept between calls, and positions are byte
 * offsets into the line passed in. Shell::Run splits once for the command's name and again with
 * that command's word limit, then hands rest to TextOf, so both must be given the same line.
 * SplitWords and TextOf judge a '#' alike through CommentAt. Bad input comes back as an error text
 * or an empty optional.
 */
#include "parser.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "hex_text.h"

namespace gpsh {
namespace {

using gptext::HexDigit;

// Reads the escape after the backslash at line[i]; advances i past it.
bool ReadEscape(const std::string& line, std::size_t& i, std::string& out, std::string& error) {
    if (i + 1 >= line.size()) {
        error = "backslash at the end of the line";
        return false;
    }
    const char c = line[i + 1];
    // Past the backslash and the letter at once, so for \x the index now stands on the first
    // digit.
    i += 2;
    switch (c) {
        case 'n':
            out += '\n';
            return true;
        case 'r':
            out += '\r';
            return true;
        case 't':
            out += '\t';
            return true;
        case '0':
            // A NUL is an ordinary byte of the string, and no octal digits are read: `\012` gives
            // a NUL, then 1 and 2.
            out += '\0';
            return true;
        case '\\':
        case '"':
        case '\'':
        case ' ':
        case '#':
            out += c;
            return true;
        case 'x': {
            // The bound is tested before the byte is read, so a line ending in `\x4` reports an
            // error instead of reading past its end.
            const int hi = i < line.size() ? HexDigit(line[i]) : -1;
            const int lo = i + 1 < line.size() ? HexDigit(line[i + 1]) : -1;
            if (hi < 0 || lo < 0) {
                error = "\\x needs two hex digits";
                return false;
            }
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
            return true;
        }
        default:
            error = std::string("unknown escape \\") + c;
            return false;
    }
}

// Counting '\r' as blank keeps the end of a CRLF line out of the last word.
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A '#' at i that starts a comment: the line's first word, or a word of its own.
bool CommentAt(const std::string& line, std::size_t i) {
    if (line[i] != '#') return false;
    if (line.find_first_not_of(" \t") == i) return true;
    return (i == 0 || Blank(line[i - 1])) && (i + 1 == line.size() || Blank(line[i + 1]));
}

}  // namespace

SplitLine SplitWords(const std::string& line, std::size_t max_words) {
    SplitLine result;
    std::size_t i = 0;
    const std::size_t n = line.size();
    auto blank = Blank;
    while (i < n) {
        while (i < n && blank(line[i])) ++i;
        if (i >= n || CommentAt(line, i)) {
            i = n;
            break;
        }
        // Comes after the blanks and the comment test, so rest lands on the text itself: `wrt 22
        // *IDN?` with two words gives rest 8.
        if (result.words.size() == max_words) break;
        Word word;
        // Quoted and plain pieces that touch form one word: `a"b c"d` becomes `ab cd`, and `""`
        // still yields an empty word.
        while (i < n && !blank(line[i])) {
            const char c = line[i];
            if (c == '\'') {
                const std::size_t end = line.find('\'', i + 1);
                if (end == std::string::npos) {
                    result.error = "unterminated ' quote";
                    return result;
                }
                word.text.append(line, i + 1, end - i - 1);
                word.quoted = true;
                i = end + 1;
            } else if (c == '"') {
                word.quoted = true;
                ++i;
                for (;;) {
                    if (i >= n) {
                        result.error = "unterminated \" quote";
                        return result;
                    }
                    if (line[i] == '"') {
                        ++i;
                        break;
                    }
                    if (line[i] == '\\') {
                        if (!ReadEscape(line, i, word.text, result.error)) return result;
                    } else {
                        word.text += line[i++];
                    }
                }
            } else if (c == '\\') {
                if (!ReadEscape(line, i, word.text, result.error)) return result;
            } else {
                word.text += c;
                ++i;
            }
        }
        result.words.push_back(std::move(word));
    }
    result.rest = i < n ? i : n;
    return result;
}

std::string TextOf(const std::string& line, std::size_t rest) {
    std::size_t end = line.size();
    for (std::size_t i = rest; i < line.size(); ++i) {
        // Quotes mean nothing here, so a '#' between blanks ends the text even inside them. `wrt 7
        // hi  # x` from 6 gives `hi`; without a comment, blanks at the end stay.
        if (CommentAt(line, i)) {
            end = i;
            while (end > rest && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
            break;
        }
    }
    return rest < end ? line.substr(rest, end - rest) : std::string();
}

std::vector<std::string> SplitCommands(const std::string& text) {
    // Starts with one empty command so that back() is valid; `a;` gives `a` and an empty one,
    // which Shell::Run takes as Ok.
    std::vector<std::string> commands(1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool ends = c == '\n' || (c == ';' && (i + 1 == text.size() || Blank(text[i + 1])));
        if (ends)
            commands.emplace_back();
        else if (!commands.back().empty() || !Blank(c))
            commands.back() += c;  // no blanks before a command
    }
    return commands;
}

std::optional<int64_t> ParseInteger(const std::string& text, int64_t min, int64_t max) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    int base = 10;
    // Needs a digit after the prefix: a bare `0x` is read as decimal and fails at the x.
    if (text.size() - i > 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= text.size()) return std::nullopt;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        const int digit = HexDigit(text[i]);
        if (digit < 0 || digit >= base) return std::nullopt;
        value = value * base + digit;
        // Testing after each digit keeps value at or below 2^40 before the next step, so times 16
        // plus 15 cannot overflow 64 bits.
        if (value > (int64_t{1} << 40)) return std::nullopt;  // far beyond any 32-bit argument
    }
    if (negative) value = -value;
    if (value < min || value > max) return std::nullopt;
    return value;
}

std::optional<std::string> ParseHexBytes(const std::vector<Word>& words, std::string* error) {
    std::string bytes;
    for (const Word& word : words) {
        std::string digits;
        std::string_view text = word.text;
        if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
        for (char c : text) {
            if (c == ':' || c == ',') continue;
            if (HexDigit(c) < 0) {
                *error = "'" + word.text + "' is not hex";
                return std::nullopt;
            }
            digits += c;
        }
        // Digits pair up within one word, not across words: `4:1` is the byte 0x41, `4 1` is
        // refused.
        if (digits.size() % 2 != 0) {
            *error = "'" + word.text + "' has an odd number of hex digits";
            return std::nullopt;
        }
        for (std::size_t i = 0; i < digits.size(); i += 2)
            bytes += static_cast<char>(HexDigit(digits[i]) * 16 + HexDigit(digits[i + 1]));
    }
    return bytes;
}

std::optional<std::vector<int>> SplitAddresses(const std::string& addresses) {
    std::vector<int> result;
    int pending = -1;  // first digit of an address still open
    for (char c : addresses) {
        if (c == ' ' || c == ',') {
            if (pending >= 0) result.push_back(pending);
            pending = -1;
        } else if (c >= '0' && c <= '9') {
            if (pending < 0) {
                pending = c - '0';
            } else {
                // The second digit closes the address, so `12345` gives 12, 34 and 5, and `0722`
                // gives 7 and 22.
                result.push_back(pending * 10 + (c - '0'));
                pending = -1;
            }
        } else {
            return std::nullopt;
        }
    }
    if (pending >= 0) result.push_back(pending);
    return result;
}

}  // namespace gpsh
