#include "format.h"

#include <gtest/gtest.h>

namespace gpsh {
namespace {

TEST(StatusText, EveryStatusHasItsMeaning) {
    struct Case {
        int status;
        const char* text;
    };
    const Case cases[] = {
        {0, "0 (ok)"},
        {2, "2 (bad maximum length of the address string)"},
        {24, "24 (short piece: a staged read piece came short of the buffer)"},
        {53, "53 (device I/O error: bus timeout)"},
        {60, "60 (not ready: no listener or no device)"},
        {61, "61 (buffer full)"},
        {-1, "-1 (failed: bad address string, own address, or failed wait)"},
        {-2, "-2 (maximum length of the address string is 0 or negative)"},
        {-3, "-3 (no memory for the address string)"},
        {-4, "-4 (service-request notification could not be switched on)"},
        {-5, "-5 (no memory for the data)"},
        {-9, "-9 (system error: no card, or the driver failed)"},
        {7, "7 (unknown status)"},
    };
    for (const Case& c : cases) EXPECT_EQ(StatusText(c.status), c.text);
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
    EXPECT_EQ(HexDump(bytes, 256),
              "  000000  41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|\n"
              "  000010  51 52 53 54                                      |QRST|\n");
    EXPECT_EQ(HexDump(std::string("\x00\xff", 2), 1),
              "  000000  00                                               |.|\n"
              "  ... 1 more bytes\n");
    EXPECT_EQ(HexDump("", 16), "");
}

TEST(ReadBlockHeader, DefiniteLengthBlocksOnly) {
    BlockHeader block;
    ASSERT_TRUE(ReadBlockHeader("#3100xyz", &block));
    EXPECT_EQ(block.header, 5u);
    EXPECT_EQ(block.data, 100u);
    ASSERT_TRUE(ReadBlockHeader("#15abcde", &block));
    EXPECT_EQ(block.header, 3u);
    EXPECT_EQ(block.data, 5u);
    for (const char* bad : {"", "#", "#0", "#3", "#31x0", "x3100", "#A12"}) EXPECT_FALSE(ReadBlockHeader(bad, &block)) << bad;
}

TEST(DeliveredLength, TrimsTheClearedTailUnlessFilled) {
    std::string buffer("OK\n\0\0\0", 6);
    EXPECT_EQ(DeliveredLength(buffer, false), 3u);
    EXPECT_EQ(DeliveredLength(buffer, true), 6u);
    EXPECT_EQ(DeliveredLength(std::string(8, '\0'), false), 0u);
    // A block whose last data bytes are 0 keeps them: its header says so.
    std::string block("#14\x01\x00\x00\x00\0\0", 10);
    EXPECT_EQ(DeliveredLength(block, false), 7u);
    // A header promising more than the buffer holds is not believed.
    std::string cut("#19\x01\0\0", 6);
    EXPECT_EQ(DeliveredLength(cut, false), 4u);
}

TEST(StatusByteText, DecodesTheSummaryBits) {
    EXPECT_EQ(StatusByteText(0x00), "0x00");
    EXPECT_EQ(StatusByteText(0x50), "0x50 (RQS MAV)");
    EXPECT_EQ(StatusByteText(0x60), "0x60 (RQS ESB)");
    EXPECT_EQ(StatusByteText(0x14), "0x14 (MAV EAV)");
    EXPECT_EQ(StatusByteText(0x83), "0x83");
}

}  // namespace
}  // namespace gpsh
