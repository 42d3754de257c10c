// A device that never asserts EOI, read with each read delimiter: the read
// ends only at the delimiter, a full buffer or the timeout. An EOI device
// beside it shows that the delimiter ends its reads too.
#include "edge_bench.h"

namespace gpcard::integration {
namespace {

struct DelimitedRead {
    const char* name;
    const char* address;
    const char* query;
    int read_code;
    int status;
    const char* first;   // what the first read returns
    const char* second;  // what a second read (LF delimiter) returns, or null
    int count;           // bytes the first read moved
};

class DelimitedReadTest : public EdgeBenchTest, public ::testing::WithParamInterface<DelimitedRead> {};

TEST_P(DelimitedReadTest, EndsWhereTheDelimiterSays) {
    const DelimitedRead& c = GetParam();
    ASSERT_EQ(gp.gp_tmout(1), 0);
    ASSERT_EQ(gp.gp_wrt(c.address, c.query), 0);
    ASSERT_EQ(gp.gp_delm(0, c.read_code), 0);
    const Reading first = Read(c.address);
    EXPECT_EQ(first.status, c.status);
    EXPECT_EQ(first.bytes, c.first);
    EXPECT_EQ(first.count, c.count);
    if (c.second != nullptr) {
        ASSERT_EQ(gp.gp_delm(0, 2), 0);
        EXPECT_EQ(Read(c.address).bytes, c.second);
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, DelimitedReadTest,
                         ::testing::Values(
                             // EOI only: the read runs to the timeout, and what it took is lost.
                             DelimitedRead{"NoEoiEoiOnlyTimesOut", kNoEoi, "ID?", 0, GPCARD_IO_DEVICE, "", nullptr, 7},
                             DelimitedRead{"NoEoiCrLf", kNoEoi, "ID?", 1, 0, "NOEOI\r\n", nullptr, 7},
                             DelimitedRead{"NoEoiLf", kNoEoi, "ID?", 2, 0, "NOEOI\r\n", nullptr, 7},
                             DelimitedRead{"NoEoiCrLeavesTheLf", kNoEoi, "ID?", 3, 0, "NOEOI\r", "\n", 6},
                             DelimitedRead{"EoiDeviceEoiOnly", kPlain, "PAIR?", 0, 0, "A\rB\n", nullptr, 4},
                             DelimitedRead{"EoiDeviceCrEndsTheReadEarly", kPlain, "PAIR?", 3, 0, "A\r", "B\n", 2}),
                         CaseName());

TEST_F(EdgeBenchTest, ResponsesOfANoEoiDeviceRunOnUntilTheDelimiter) {
    ASSERT_EQ(gp.gp_wrt(kNoEoi, "ID?"), 0);
    ASSERT_EQ(gp.gp_wrt(kNoEoi, "ID?"), 0);
    ASSERT_EQ(gp.gp_delm(0, 2), 0);
    EXPECT_EQ(Read(kNoEoi).bytes, "NOEOI\r\n");
    EXPECT_EQ(Read(kNoEoi).bytes, "NOEOI\r\n");
    ASSERT_EQ(gp.gp_wrt(kNoEoi, "ID?"), 0);
    ASSERT_EQ(gp.gp_wrt(kNoEoi, "ID?"), 0);
    ASSERT_EQ(gp.gp_tmout(1), 0);
    ASSERT_EQ(gp.gp_delm(0, 0), 0);
    const Reading both = Read(kNoEoi);
    EXPECT_EQ(both.status, GPCARD_IO_DEVICE);
    EXPECT_EQ(both.count, 14) << "the read went through both responses";
}

TEST_F(EdgeBenchTest, BufferTooSmallForAReadTakesNothingButATransferFillsIt) {
    ASSERT_EQ(gp.gp_delm(0, 2), 0);
    ASSERT_EQ(gp.gp_wrt(kNoEoi, "ID?"), 0);
    EXPECT_EQ(Read(kNoEoi, 4).status, GPCARD_BUFFER_FULL);
    EXPECT_EQ(Read(kNoEoi).bytes, "NOEOI\r\n") << "the whole response stayed";

    ASSERT_EQ(gp.gp_wrt(kNoEoi, "ID?"), 0);
    char piece[4];
    EXPECT_EQ(gp.gp_tfrin(kNoEoi, sizeof piece, piece), GPCARD_BUFFER_FULL);
    EXPECT_EQ(std::string(piece, sizeof piece), "NOEO");
    EXPECT_EQ(Read(kNoEoi).bytes, "I\r\n") << "the transfer took its 4 bytes";
}

TEST_F(EdgeBenchTest, SecondReadRequestWaitsForEoiWhateverTheDelimiter) {
    ASSERT_EQ(gp.gp_tmout(1), 0);
    ASSERT_EQ(gp.gp_delm(0, 2), 0);
    ASSERT_EQ(gp.gp_wrt(kNoEoi, "ID?"), 0);
    char buffer[64];
    EXPECT_EQ(gp.gp_red2(kNoEoi, buffer, sizeof buffer), GPCARD_IO_DEVICE);
    EXPECT_EQ(gp.gp_count(), 7);
}

}  // namespace
}  // namespace gpcard::integration
