// The write side of the delimiter pair: what gp_wrt appends to the text, as
// the byte count and as the multimeter (whose terminator is LF) sees it: a CR
// before the LF or the EOI is white space, no part of the message.
#include "default_bench.h"

namespace gpcard::integration {
namespace {

struct WriteDelimiter {
    const char* name;
    int code;
    int count;  // bytes of "*IDN?" with what the code appends
};

class WriteDelimiterTest : public DefaultBenchTest, public ::testing::WithParamInterface<WriteDelimiter> {};

TEST_P(WriteDelimiterTest, AppendsItsBytes) {
    const WriteDelimiter& d = GetParam();
    ASSERT_EQ(gp.gp_delm(d.code, 0), 0);
    ASSERT_EQ(gp.gp_wrt(kMultimeter, "*IDN?"), 0);
    EXPECT_EQ(gp.gp_count(), d.count);
    ASSERT_EQ(gp.gp_delm(0, 0), 0);

    EXPECT_EQ(Poll(kMultimeter, 1), std::vector<unsigned char>{0x10}) << "MAV: an answer, and no command error";
    EXPECT_EQ(Read(kMultimeter).bytes, "GPCARD,DMM-1000,SIM00022,1.0\n");
    EXPECT_EQ(Query(kMultimeter, ":SYST:ERR?"), "+0,\"No error\"\n");
}

INSTANTIATE_TEST_SUITE_P(Codes, WriteDelimiterTest,
                         ::testing::Values(WriteDelimiter{"EoiOnly", 0, 5}, WriteDelimiter{"CrLf", 1, 7},
                                           WriteDelimiter{"Lf", 2, 6}, WriteDelimiter{"Cr", 3, 6}),
                         CaseName());

TEST_F(DefaultBenchTest, DelimiterCodeAboveThreeIsRefused) {
    EXPECT_EQ(gp.gp_delm(4, 0), GPCARD_SYSTEM_ERROR);
    EXPECT_EQ(gp.gp_delm(0, 4), GPCARD_SYSTEM_ERROR);
    ASSERT_EQ(gp.gp_wrt(kMultimeter, "*IDN?"), 0);
    EXPECT_EQ(gp.gp_count(), 5) << "the refused pair left the old one";
}

}  // namespace
}  // namespace gpcard::integration
