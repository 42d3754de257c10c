// Property formats and patterns: the Python format-spec subset, RANDOM and
// BYTES forms, and setter patterns.
#include <gtest/gtest.h>

#include "format_spec.h"
#include "text_forms.h"

namespace gpsim {
namespace {

// Two different markers keep a spec that does not parse apart from a good spec that does not suit
// the value.
std::string Fmt(const Value& v, const char* spec) {
    auto s = ParseFormatSpec(spec);
    if (!s) return "<bad spec>";
    return FormatValue(v, *s).value_or("<no form>");
}

// The type of the value matters as much as the number: an empty spec prints the integer 9 as "9"
// but the float 100.0 as "100.0". The result -0.01 for -0.005 is right, because the nearest double
// lies slightly beyond -0.005. In "04d" the sign counts towards the width, hence "-005".
TEST(FormatSpec, FormatsAsPython) {
    struct Case {
        Value value;
        const char* spec;
        const char* expected;
    } cases[] = {
        {100.0, ".2f", "100.00"},
        {-0.005, ".2f", "-0.01"},
        {1.0, "+.8E", "+1.00000000E+00"},
        {-12345.678, "+.8E", "-1.23456780E+04"},
        {0.000123, ".3e", "1.230e-04"},
        {int64_t{42}, "d", "42"},
        {int64_t{-7}, "+d", "-7"},
        {int64_t{7}, "+d", "+7"},
        {int64_t{5}, "03d", "005"},
        {int64_t{-5}, "04d", "-005"},
        {2.0, "d", "2"},  // integral floats pass {:d}
        {int64_t{3}, ".2f", "3.00"},
        {std::string("P6V"), "s", "P6V"},
        {std::string("ab"), ">4s", "  ab"},
        {std::string("ab"), "*^6", "**ab**"},
        {int64_t{255}, "X", "FF"},
        {int64_t{255}, "#x", "0xff"},
        {0.5, "%", "50.000000%"},
        {1234.5, "g", "1234.5"},
        {1e-7, "g", "1e-07"},
        {100.0, "", "100.0"},
        {0.1, "", "0.1"},
        {1e16, "", "1e+16"},
        {1.5e-5, "", "1.5e-05"},
        {123456789.0, "", "123456789.0"},
        {int64_t{9}, "", "9"},
        {1.0, ".3", "1.0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Fmt(c.value, c.spec), c.expected) << "spec " << c.spec << " of " << Describe(c.value);
}

TEST(FormatSpec, RefusesWhatPythonRefuses) {
    // An integer format takes a float only if it has no fraction: 2.0 passes in the test above,
    // 2.5 does not.
    EXPECT_EQ(Fmt(2.5, "d"), "<no form>");
    EXPECT_EQ(Fmt(std::string("abc"), "d"), "<no form>");
    EXPECT_EQ(Fmt(std::string("abc"), ".2f"), "<no form>");
    // These fail while the spec is parsed, before there is a value to format.
    for (const char* bad : {".2q", ",d", ".f", "10.2fx", "{"}) EXPECT_FALSE(ParseFormatSpec(bad)) << bad;
}

TEST(SetterPattern, ParsesTheField) {
    std::string problem;
    // The text around the field must match exactly, and the field is read by its type. With an f
    // format "10" becomes the float 10.0, and an empty field is no match.
    auto freq = SetterPattern::Compile("!FREQ {:.2f}", &problem);
    ASSERT_TRUE(freq) << problem;
    EXPECT_TRUE(ValuesEqual(*freq->Match("!FREQ 10.3"), Value(10.3)));
    EXPECT_TRUE(ValuesEqual(*freq->Match("!FREQ 10"), Value(10.0)));
    EXPECT_TRUE(ValuesEqual(*freq->Match("!FREQ -1e3"), Value(-1000.0)));
    EXPECT_FALSE(freq->Match("!FREQ abc"));
    EXPECT_FALSE(freq->Match("!FREQ "));
    EXPECT_FALSE(freq->Match("!FREQ10"));
    EXPECT_FALSE(freq->Match("!freq 10"));  // case counts

    auto out = SetterPattern::Compile("OUTP {:d}", &problem);
    ASSERT_TRUE(out);
    EXPECT_TRUE(ValuesEqual(*out->Match("OUTP 1"), Value(int64_t{1})));
    EXPECT_FALSE(out->Match("OUTP 1.5"));

    // Text after the field has to match as well. "INST  NOW" has both spaces but nothing between
    // them, and an empty string is refused like an empty number.
    auto rail = SetterPattern::Compile("INST {:s} NOW", &problem);
    ASSERT_TRUE(rail);
    EXPECT_EQ(std::get<std::string>(*rail->Match("INST P25V NOW")), "P25V");
    EXPECT_FALSE(rail->Match("INST  NOW"));

    // A setter pattern needs exactly one field with a format: none, two, or a named one such as
    // {x} fails to compile, and problem receives the reason.
    EXPECT_FALSE(SetterPattern::Compile("NO FIELD", &problem));
    EXPECT_NE(problem.find("no value field"), std::string::npos);
    EXPECT_FALSE(SetterPattern::Compile("A {:d} {:d}", &problem));
    EXPECT_FALSE(SetterPattern::Compile("A {x}", &problem));
}

TEST(ResponseTemplate, RandomGivesSeededValuesInRange) {
    auto t = ResponseTemplate::Compile("{RANDOM(0, 10.5, 5):.2f}", false);
    ASSERT_FALSE(t.malformed());
    // Two sources with the same seed, because an expansion draws from its source: a second one
    // from a would continue its sequence instead of repeating it.
    RandomSource a(7), b(7);
    auto first = t.Expand(nullptr, a);
    ASSERT_TRUE(first);
    EXPECT_EQ(first, t.Expand(nullptr, b));  // same seed, same values
    int count = 0;
    size_t pos = 0;
    std::string s = *first;
    // Cuts the text at each ", ". In "1.20, 3.40" the comma is at 4, so 1.20 is read and pos
    // becomes 6. The last value has no comma after it; it is counted first and then ends the loop.
    while (pos <= s.size()) {
        size_t comma = s.find(", ", pos);
        double v = std::stod(s.substr(pos, comma - pos));
        EXPECT_GE(v, 0);
        // Rounding to two decimals cannot push a value past the limit, as 10.50 is itself a
        // two-decimal number.
        EXPECT_LE(v, 10.5);
        ++count;
        if (comma == std::string::npos) break;
        pos = comma + 2;
    }
    EXPECT_EQ(count, 5);
}

TEST(ResponseTemplate, OtherShapesOfRandomAreMalformed) {
    RandomSource r(1);
    // The braces must enclose the call and its format, and all three arguments are needed. Even
    // the bare word RANDOM within a text is refused, so a mistyped form is not sent as an answer.
    for (const char* bad : {"RANDOM(0, 10.5, 5){:.2f}", "{RANDOM(0, 10.5):.2f}", "x RANDOM y"}) {
        auto t = ResponseTemplate::Compile(bad, false);
        EXPECT_TRUE(t.malformed()) << bad;
        EXPECT_FALSE(t.Expand(nullptr, r)) << bad;
    }
}

TEST(ResponseTemplate, GetterFieldsAndBraces) {
    RandomSource r(1);
    // The flag makes the text a getter's: its field takes the value, and doubled braces become
    // single ones.
    auto t = ResponseTemplate::Compile("V={:+.3f} {{unit}}", true);
    Value v = 2.0;
    EXPECT_EQ(t.Expand(&v, r), "V=+2.000 {unit}");
    // In a dialogue the braces are plain text.
    EXPECT_EQ(ResponseTemplate::Compile("{:d}", false).Expand(nullptr, r), "{:d}");
}

// Numbers are read by a scan and std::from_chars: a number of any length
// takes linear time and constant stack (a recursive regular expression
// overflowed the stack at 30,000 digits, from a bench file or from `*ESE 111...`).
TEST(ValueParser, NumbersOfAnyLengthAreReadOrLeftAsText) {
    // As a number this is about 1.1e29999, far beyond the 1.8e308 a double can hold. The zeros are
    // just as long but add nothing to the value, so they test length apart from size.
    const std::string ones(30000, '1');
    const std::string zeros(30000, '0');
    struct Case {
        std::string text;
        Value want;
    } cases[] = {
        {"12", int64_t{12}},
        {"+12", int64_t{12}},
        {"-7", int64_t{-7}},
        {"1.", 1.0},
        {".5", 0.5},
        {"+.5e-1", 0.05},
        {"1e3", 1000.0},
        {"9223372036854775808", 9223372036854775808.0},  // above int64: a float
        {zeros + "7", int64_t{7}},
        {"1." + zeros, 1.0},
        {"-" + zeros + "2.5", -2.5},
        {ones, ones},  // beyond a double: a text
        {"-" + ones, "-" + ones},
        {"1e" + ones, "1e" + ones},
        {"1e", "1e"},
        {".", "."},
        {"-", "-"},
        {"", ""},
        {"1.5.2", "1.5.2"},
        {"0x10", "0x10"},
        {"1_000", "1_000"},
        {" 1", " 1"},
    };
    for (const auto& c : cases) {
        const Value got = ValueFromScalar(c.text);
        // The index tells which type was chosen, so the integer 12 and the float 12.0 count as
        // different results. The failure messages are cut to 40 characters because some inputs
        // have 30,000.
        EXPECT_EQ(got.index(), c.want.index()) << c.text.substr(0, 40);
        EXPECT_TRUE(ValuesEqual(got, c.want)) << c.text.substr(0, 40) << " gave " << Describe(got).substr(0, 40);
    }
    EXPECT_FALSE(ConvertTo(Value(ones), ValueType::Int));
    EXPECT_FALSE(ConvertTo(Value(ones), ValueType::Float));

    std::string problem;
    auto out = SetterPattern::Compile("OUTP {:d}", &problem);
    ASSERT_TRUE(out);
    // A setter keeps to the same limits: digits that do not fit the type are no match, while
    // leading zeros do no harm.
    EXPECT_FALSE(out->Match("OUTP " + ones));
    EXPECT_TRUE(ValuesEqual(*out->Match("OUTP " + zeros + "1"), Value(int64_t{1})));
    auto freq = SetterPattern::Compile("FREQ {:f}", &problem);
    ASSERT_TRUE(freq);
    EXPECT_FALSE(freq->Match("FREQ " + ones));
    EXPECT_FALSE(freq->Match("FREQ " + ones + "inf"));
}

TEST(ResponseTemplate, LongTextsAndRandomArgumentsCompileInOnePass) {
    RandomSource r(1);
    const std::string ones(30000, '1');
    // An argument beyond a double: malformed, with a short reason.
    auto huge = ResponseTemplate::Compile("{RANDOM(" + ones + ", 2, 1):.2f}", false);
    EXPECT_TRUE(huge.malformed());
    // The reason must not quote the whole argument of 30,000 digits.
    EXPECT_LT(huge.problem().size(), 200u);
    // The count is checked too, when the text is compiled and before any value is drawn.
    EXPECT_TRUE(ResponseTemplate::Compile("{RANDOM(1, 2, " + ones + "):.2f}", false).malformed());
    // A long argument that is a number is read.
    auto exact = ResponseTemplate::Compile("{RANDOM(1." + std::string(30000, '0') + ", 1, 2):.1f}", false);
    ASSERT_FALSE(exact.malformed()) << exact.problem();
    // Low and high are both 1, so the result is the same whatever the seed.
    EXPECT_EQ(exact.Expand(nullptr, r), "1.0, 1.0");
    // Many opening braces without fields are plain text (each one used to
    // search the rest of the text again).
    std::string braces;
    for (int i = 0; i < 50000; ++i) braces += "{a";
    EXPECT_EQ(ResponseTemplate::Compile(braces + "}", true).Expand(nullptr, r), braces + "}");
    Value v = 3.0;
    // Only {:.1f} is a field here. The stray "{a" before it and the "{b}" after it stay as they
    // are, unlike in a setter pattern, where a named field is an error.
    EXPECT_EQ(ResponseTemplate::Compile("{a{:.1f}{b}", true).Expand(&v, r), "{a3.0{b}");
}

TEST(BytesForms, TurnIntoRawBytes) {
    // The backslashes are doubled for C++, so the function sees the escapes as text and has to
    // decode them itself. The expected string needs its length because it starts with a NUL.
    EXPECT_EQ(ExpandBytesForms("BYTES(\\x00\\x0a\\xff)"), std::string("\x00\x0a\xff", 3));
    EXPECT_EQ(ExpandBytesForms("A BYTES(\\x41\\r) B"), "A A\r B");
    // C3 BF is the UTF-8 form of U+00FF, so two bytes of input have to become the one byte FF.
    EXPECT_EQ(ExpandBytesForms("BYTES(\xC3\xBF)"), "\xFF");  // "\xff" decoded by YAML
    EXPECT_EQ(ExpandBytesForms("no forms"), "no forms");
}

}  // namespace
}  // namespace gpsim
