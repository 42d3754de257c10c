/*
 * Pins down the exact text and numbers that the shell's formatting functions produce: meanings of
 * statuses and notices, escaped strings, hex dumps, block headers, delivered lengths and status
 * bytes. The two sweeping status tests take their codes from the header's source at run time. The
 * first of them checks that reading against the compiled enumeration before it loops, so a header
 * that could not be read fails instead of passing with nothing to check. The meaning of kNoStatus
 * serves as the fallback wording that real statuses must differ from. The remaining tests compare
 * literal inputs with literal results and share no state.
 */
#include "format.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "../../../include/gpcard.h"

namespace gpsh {
namespace {

// No function returns it.
constexpr int kNoStatus = 7;

// The statuses are those of gpcard.h's enumeration, read from the header
// itself, so that a status added there without a meaning here fails.
std::map<std::string, int> HeaderStatuses() {
    // The path starts from __FILE__, so the header is found only while the source tree is still
    // where the compiler saw it.
    const std::filesystem::path header = std::filesystem::path(__FILE__).parent_path() / "../../../include/gpcard.h";
    std::ifstream in(header);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    const size_t start = all.find("enum {");
    // If the opening is missing, start is npos and this search gives npos as well. A file that
    // could not be opened ends the same way, as its text is empty.
    const size_t end = all.find("};", start);
    if (start == std::string::npos || end == std::string::npos) return {};
    std::map<std::string, int> statuses;
    // An entry has to be a name, an equals sign and a decimal number to be read correctly.
    const std::regex entry(R"((GPCARD_\w+)\s*=\s*(-?\d+))");
    // The iterators and matches point into this string, so it needs a name and must outlive the
    // loop.
    const std::string body = all.substr(start, end - start);
    for (auto it = std::sregex_iterator(body.begin(), body.end(), entry); it != std::sregex_iterator(); ++it)
        statuses[(*it)[1]] = std::stoi((*it)[2]);
    return statuses;
}

TEST(StatusText, EveryStatusOfTheHeaderHasAMeaningOfItsOwn) {
    const std::map<std::string, int> statuses = HeaderStatuses();
    // The reading matches the compiled enumeration.
    ASSERT_EQ(statuses.count("GPCARD_OK"), 1u);
    // at() throws on a missing key, which is why the presence check before it is an ASSERT.
    EXPECT_EQ(statuses.at("GPCARD_OK"), GPCARD_OK);
    ASSERT_EQ(statuses.count("GPCARD_SYSTEM_ERROR"), 1u);
    EXPECT_EQ(statuses.at("GPCARD_SYSTEM_ERROR"), GPCARD_SYSTEM_ERROR);

    const std::string unknown = StatusMeaning(kNoStatus);
    const StatusContext contexts[] = {StatusContext::Generic, StatusContext::Init,    StatusContext::TransferIn,
                                      StatusContext::Piece,   StatusContext::SrqWait, StatusContext::SrqNotify};
    for (const StatusContext context : contexts) {
        SCOPED_TRACE(static_cast<int>(context));
        // Starts empty for each context: two statuses may not share a meaning within one context,
        // but may across contexts.
        std::map<std::string, std::string> seen;  // meaning -> the status that has it
        for (const auto& [name, status] : statuses) {
            SCOPED_TRACE(name);
            const std::string meaning = StatusMeaning(status, context);
            EXPECT_FALSE(meaning.empty());
            // If the header ever defined 7, the fallback text would be a real meaning and the next
            // comparison would prove nothing.
            ASSERT_NE(status, kNoStatus);
            EXPECT_NE(meaning, unknown);
            EXPECT_EQ(StatusText(status, context), std::to_string(status) + " (" + meaning + ")");
            // emplace leaves an existing entry alone and returns it with fresh false, so other
            // then names the status that had the meaning first.
            const auto [other, fresh] = seen.emplace(meaning, name);
            EXPECT_TRUE(fresh) << "the same meaning as " << other->second << ": " << meaning;
        }
    }
}

TEST(StatusText, ValuesNoFunctionReturnsAreUnknown) {
    const std::map<std::string, int> statuses = HeaderStatuses();
    std::set<int> known;
    for (const auto& entry : statuses) known.insert(entry.second);
    ASSERT_FALSE(known.contains(kNoStatus));
    const std::string unknown = StatusMeaning(kNoStatus);
    // Values the header defines are skipped; all others from -100 to 100 must give the fallback
    // text.
    for (int status = -100; status <= 100; ++status) {
        if (!known.contains(status)) {
            EXPECT_EQ(StatusMeaning(status), unknown) << status;
        }
    }
    EXPECT_EQ(StatusText(kNoStatus), "7 (" + unknown + ")");
}

TEST(StatusText, FunctionsGiveSomeStatusesTheirOwnMeaning) {
    EXPECT_EQ(StatusText(61, StatusContext::TransferIn), "61 (buffer full: the transfer filled the buffer)");
    EXPECT_EQ(StatusText(-1, StatusContext::SrqWait), "-1 (failed: no service request in time, or the wait failed)");
    EXPECT_EQ(StatusText(-2, StatusContext::SrqNotify),
              "-2 (the notify thread could not be started, or one is still armed)");
    EXPECT_EQ(StatusText(-1, StatusContext::Init), "-1 (failed: the card did not answer the probe)");
    // Statuses the function does not redefine keep the common meaning.
    EXPECT_EQ(StatusText(60, StatusContext::TransferIn), StatusText(60));
    EXPECT_EQ(StatusText(-9, StatusContext::SrqNotify), StatusText(-9));
}

TEST(NoticeMeaning, NamesTheThreeNotices) {
    EXPECT_EQ(NoticeMeaning(1), "service request");
    EXPECT_EQ(NoticeMeaning(4), "notification turned off");
    EXPECT_EQ(NoticeMeaning(8), "the wait failed or gave another answer");
    EXPECT_EQ(NoticeMeaning(2), "unknown notice");
}

TEST(EscapedText, EscapesControlsQuotesAndHighBytes) {
    EXPECT_EQ(EscapedText("ID,1\r\n"), "\"ID,1\\r\\n\"");
    EXPECT_EQ(EscapedText("a\"b\\c\t"), "\"a\\\"b\\\\c\\t\"");
    // The explicit length is needed because the string starts with a zero byte, where a plain
    // literal would end.
    EXPECT_EQ(EscapedText(std::string("\0\x7f\xff", 3)), "\"\\x00\\x7F\\xFF\"");
    EXPECT_EQ(EscapedText(""), "\"\"");
}

TEST(LooksLikeText, OnlyPrintablesAndLineEnds) {
    EXPECT_TRUE(LooksLikeText("+1.234E+00\r\n\t"));
    EXPECT_TRUE(LooksLikeText(""));
    EXPECT_FALSE(LooksLikeText(std::string("#14\x01\x02\x03\x04", 8)));
    EXPECT_FALSE(LooksLikeText("caf\xc3\xa9"));
}

TEST(HexDump, RowsOfSixteenAndALimit) {
    std::string bytes;
    for (int i = 0; i < 20; ++i) bytes += static_cast<char>('A' + i);
    // Twenty bytes fill one row of 16 and leave 4, whose hex column is padded so that the text
    // column stays aligned.
    EXPECT_EQ(HexDump(bytes, 256),
              "  000000  41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|\n"
              "  000010  51 52 53 54                                      |QRST|\n");
    // The limit counts bytes, not rows: one of the two is shown and the other is only counted.
    EXPECT_EQ(HexDump(std::string("\x00\xff", 2), 1),
              "  000000  00                                               |.|\n"
              "  ... 1 more bytes\n");
    EXPECT_EQ(HexDump("", 16), "");
}

TEST(ReadBlockHeader, DefiniteLengthBlocksOnly) {
    BlockHeader block;
    ASSERT_TRUE(ReadBlockHeader("#3100xyz", &block));
    // The digit 3 announces three length digits, so the header takes 2 + 3 = 5 bytes and promises
    // 100. Only "xyz" follows, so the data need not be complete.
    EXPECT_EQ(block.header, 5u);
    EXPECT_EQ(block.data, 100u);
    ASSERT_TRUE(ReadBlockHeader("#15abcde", &block));
    EXPECT_EQ(block.header, 3u);
    EXPECT_EQ(block.data, 5u);
    // Refused are a missing #, a digit count that is absent, 0 or no digit, and length digits that
    // are missing or malformed.
    for (const char* bad : {"", "#", "#0", "#3", "#31x0", "x3100", "#A12"})
        EXPECT_FALSE(ReadBlockHeader(bad, &block)) << bad;
}

TEST(DeliveredLength, TrimsTheClearedTailUnlessFilled) {
    std::string buffer("OK\n\0\0\0", 6);
    // Trailing zeros count as never written unless the caller says the buffer was filled: 6 bytes
    // less 3 zeros leave 3.
    EXPECT_EQ(DeliveredLength(buffer, false), 3u);
    EXPECT_EQ(DeliveredLength(buffer, true), 6u);
    EXPECT_EQ(DeliveredLength(std::string(8, '\0'), false), 0u);
    // A block whose last data bytes are 0 keeps them: its header says so.
    std::string block("#14\x01\x00\x00\x00\0\0", 10);
    // The header takes 3 bytes and promises 4, so 7 count although the last three of them are
    // zero.
    EXPECT_EQ(DeliveredLength(block, false), 7u);
    // A header promising more than the buffer holds is not believed.
    std::string cut("#19\x01\0\0", 6);
    // The header would need 3 + 9 = 12 bytes but only 6 exist, so the zeros are trimmed as in
    // plain text.
    EXPECT_EQ(DeliveredLength(cut, false), 4u);
}

TEST(StatusByteText, DecodesTheSummaryBits) {
    EXPECT_EQ(StatusByteText(0x00), "0x00");
    // 0x50 is 0x40 (RQS) plus 0x10 (MAV). Bits without a name, as in 0x83, show only in the hex
    // value.
    EXPECT_EQ(StatusByteText(0x50), "0x50 (RQS MAV)");
    EXPECT_EQ(StatusByteText(0x60), "0x60 (RQS ESB)");
    EXPECT_EQ(StatusByteText(0x14), "0x14 (MAV EAV)");
    EXPECT_EQ(StatusByteText(0x83), "0x83");
}

}  // namespace
}  // namespace gpsh
