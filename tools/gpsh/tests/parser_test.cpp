/*
 * Checks how a typed line is cut into commands, words and an untouched rest, and how words become
 * integers, bytes and addresses. SplitWords yields the words, an error text and the offset at
 * which the rest starts; TextOf takes such an offset and returns the rest with its quotes and
 * escapes unconverted. Malformed input shows as a non-empty error from SplitWords and as nullopt
 * from the number, byte and address parsers, so an empty result stays distinct from a refused one.
 * Most cases sit in tables, and the loops print the input of a failing row.
 */
#include "parser.h"

#include <gtest/gtest.h>

namespace gpsh {
namespace {

// Drops the quoted flags so that a result compares directly with a list of strings.
std::vector<std::string> Texts(const SplitLine& split) {
    std::vector<std::string> texts;
    for (const Word& word : split.words) texts.push_back(word.text);
    return texts;
}

TEST(SplitWords, SeparatesQuotesAndEscapes) {
    struct Case {
        const char* line;
        // std::string rather than a char pointer, because one case expects a zero byte inside a
        // word.
        std::vector<std::string> words;
    };
    // Escapes are converted outside quotes and inside double quotes, but stay as typed inside
    // single quotes. Touching pieces join into one word: ab"c d"'e' gives "abc de". A # opens a
    // comment only at the start of a word and before a blank, a ! or the end of the line, so a#b,
    // #15abcde and #H1F remain words.
    const Case cases[] = {
        {"wrt 22 *IDN?", {"wrt", "22", "*IDN?"}},
        {"  \twrt\t 22   x  ", {"wrt", "22", "x"}},
        {"wrt \"1,5 12\" \"VOLT 5\\n\"", {"wrt", "1,5 12", "VOLT 5\n"}},
        {"wrt 3 A\\r\\nB", {"wrt", "3", "A\r\nB"}},
        {"wrt 3 '\\n stays'", {"wrt", "3", "\\n stays"}},
        {"tfrout 3 \\x00\\xff\\x4A", {"tfrout", "3", std::string("\0\xff\x4A", 3)}},
        {"wrt 3 ab\"c d\"'e'", {"wrt", "3", "abc de"}},
        {"wrt 3 \"#1 not a comment\"", {"wrt", "3", "#1 not a comment"}},
        {"wrt 3 a#b", {"wrt", "3", "a#b"}},
        {"wrt 3 \\#1", {"wrt", "3", "#1"}},
        {"wrt 3 x # the rest is a comment", {"wrt", "3", "x"}},
        {"# only a comment", {}},
        {"  #!/usr/bin/gpsh -f", {}},
        {"wrt 7 #15abcde #H1F", {"wrt", "7", "#15abcde", "#H1F"}},
        {"red 7 #", {"red", "7"}},
        {"red 7\t#\tnote", {"red", "7"}},
        {"", {}},
        {"red 3\r", {"red", "3"}},
    };
    for (const Case& c : cases) {
        SplitLine split = SplitWords(c.line);
        EXPECT_EQ(split.error, "") << c.line;
        EXPECT_EQ(Texts(split), c.words) << c.line;
    }
}

TEST(SplitWords, StopsAfterMaxWordsAndTellsWhereTheRestStarts) {
    const std::string line = "wrt  \"5 7\"   MMEM:LOAD  \"a b\" \\x";
    SplitLine split = SplitWords(line, 2);
    EXPECT_EQ(split.error, "");  // the rest is not split, so its \x is no error
    EXPECT_EQ(Texts(split), (std::vector<std::string>{"wrt", "5 7"}));
    // The rest begins at the third word itself; the blanks before it are skipped.
    EXPECT_EQ(line.substr(split.rest), "MMEM:LOAD  \"a b\" \\x");
    // Fewer words than asked for: the rest is empty.
    EXPECT_EQ(SplitWords("wrt 3  ", 2).rest, 7u);
    // 12 is the length of the line: a comment counts as no rest at all.
    EXPECT_EQ(SplitWords("wrt 3 # note", 2).rest, 12u);
}

TEST(TextOf, TheRestAsTypedUpToAComment) {
    struct Case {
        const char* line;
        // Offset at which the text begins: 7 in the first case, just past "wrt 12 ".
        std::size_t rest;
        const char* text;
    };
    const Case cases[] = {
        {"wrt 12 MMEM:LOAD \"setup.sta\"", 7, "MMEM:LOAD \"setup.sta\""},
        {"wrt 5 VOLT  5.0 ", 6, "VOLT  5.0 "},                 // blanks as typed, trailing ones too
        {"wrt 5 VOLT 40       # out of range", 6, "VOLT 40"},  // the comment and its blanks go
        {"wrt 7 :DATA #15abcde", 6, ":DATA #15abcde"},         // a block header is no comment
        {"wrt 7 a\\n 'q' #", 6, "a\\n 'q'"},
        {"wrt 7 a#b", 6, "a#b"},
        {"wrt 7 # all comment", 6, ""},
        {"wrt 7", 5, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(TextOf(c.line, c.rest), c.text) << c.line;
}

TEST(SplitCommands, SemicolonAndBlankOrNewLineEndACommand) {
    struct Case {
        const char* text;
        std::vector<std::string> commands;
    };
    // A semicolon with no blank after it stays in the command, which keeps *CLS;*ESE 1 together.
    // In "echo a;;  echo b" the first semicolon is followed by another, so only the second one
    // separates. One at the very end separates too and leaves an empty last command.
    const Case cases[] = {
        {"wrt 22 *IDN?; red 22", {"wrt 22 *IDN?", "red 22"}},
        {"wrt 7 *CLS;*ESE 1;*SRE 32; red 7", {"wrt 7 *CLS;*ESE 1;*SRE 32", "red 7"}},
        {"echo a;\techo b;", {"echo a", "echo b", ""}},
        {"echo a\necho b", {"echo a", "echo b"}},
        {"echo a;;  echo b", {"echo a;", "echo b"}},
        {"", {""}},
    };
    for (const Case& c : cases) EXPECT_EQ(SplitCommands(c.text), c.commands) << c.text;
}

TEST(SplitWords, EmptyQuotesAreAWord) {
    SplitLine split = SplitWords("trg \"\"");
    // An ASSERT, since the lines after it index the words.
    ASSERT_EQ(split.words.size(), 2u);
    EXPECT_EQ(split.words[1].text, "");
    EXPECT_TRUE(split.words[1].quoted);
    EXPECT_FALSE(split.words[0].quoted);
}

TEST(SplitWords, ReportsMalformedLines) {
    // In order: an open double quote, an open single quote, a backslash at the end, an unknown
    // escape, \x with one digit, and \x with a digit that is not hex.
    for (const char* line :
         {"wrt 3 \"open", "wrt 3 'open", "wrt 3 abc\\", "wrt 3 \\q", "wrt 3 \\x4", "wrt 3 \"\\xg0\""}) {
        SplitLine split = SplitWords(line);
        EXPECT_NE(split.error, "") << line;
    }
}

TEST(ParseInteger, DecimalHexSignAndRange) {
    EXPECT_EQ(ParseInteger("42", 0, 100), 42);
    EXPECT_EQ(ParseInteger("0x2A", 0, 100), 42);
    EXPECT_EQ(ParseInteger("0X2a", 0, 100), 42);
    EXPECT_EQ(ParseInteger("-9", -10, 10), -9);
    EXPECT_EQ(ParseInteger("+7", 0, 10), 7);
    EXPECT_EQ(ParseInteger("010", 0, 100), 10);  // no octal surprise
    // Both limits are inclusive, so a range of 0 to 0 still accepts 0.
    EXPECT_EQ(ParseInteger("0", 0, 0), 0);
    // The last value has 20 digits and exceeds even an unsigned 64-bit integer, so overflow must
    // be noticed during conversion, before any range check.
    for (const char* bad : {"", "-", "0x", "12a", "1.5", " 1", "0x1g", "99999999999999999999"})
        EXPECT_EQ(ParseInteger(bad, INT32_MIN, INT32_MAX), std::nullopt) << bad;
    EXPECT_EQ(ParseInteger("101", 0, 100), std::nullopt);
    EXPECT_EQ(ParseInteger("-1", 0, 100), std::nullopt);
}

TEST(ParseHexBytes, AcceptsGroupsAndRefusesOddOrJunk) {
    std::string error;
    std::vector<Word> words = {{"41", false}, {"0x4243", false}, {"44:45", false}};
    // A 0x prefix and colons are dropped and the words are joined: 41, 4243 and 4445 spell ABCDE.
    EXPECT_EQ(ParseHexBytes(words, &error), "ABCDE");
    EXPECT_EQ(ParseHexBytes({{"00ff", false}}, &error), std::string("\0\xff", 2));
    // No words give an empty string, which is a result and not a refusal.
    EXPECT_EQ(ParseHexBytes({}, &error), "");
    EXPECT_EQ(ParseHexBytes({{"414", false}}, &error), std::nullopt);
    EXPECT_NE(error.find("odd"), std::string::npos);
    EXPECT_EQ(ParseHexBytes({{"4g", false}}, &error), std::nullopt);
}

TEST(SplitAddresses, FollowsTheLibraryGrammar) {
    struct Case {
        const char* text;
        std::vector<int> addresses;
    };
    // A run of digits is cut after every second one, so "12345" gives 12, 34 and 5. Empty pieces
    // between separators are skipped; order and duplicates are kept.
    const Case cases[] = {
        {"3", {3}},          {"1,5 12", {1, 5, 12}}, {"123", {12, 3}},  {"12345", {12, 34, 5}},
        {" 1 , 2 ", {1, 2}}, {"1,,2", {1, 2}},       {"07", {7}},       {"", {}},
        {" , ", {}},         {"3,3", {3, 3}},        {"99 0", {99, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(SplitAddresses(c.text), c.addresses) << c.text;
    // A tab is refused here, although SplitWords takes it as a blank.
    for (const char* bad : {"1;2", "1\t2", "-3", "a"}) EXPECT_EQ(SplitAddresses(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace gpsh
