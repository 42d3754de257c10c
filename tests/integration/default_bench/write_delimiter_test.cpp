// The write side of the delimiter pair: what gp_wrt appends to the text, as
// the byte count and as the multimeter (whose terminator is LF) sees it.
#include "default_bench.h"

namespace gpcard::integration {
namespace {

struct WriteDelimiter {
    const char* name;
    int code;
    int count;        // bytes of "*IDN?" with what the code appends
    bool understood;  // the multimeter strips only its own LF: a CR stays
};

class WriteDelimiterTest : public DefaultBenchTest, public ::testing::WithParamInterface<WriteDelimiter> {};

TEST_P(WriteDelimiterTest, AppendsItsBytes) {
    const WriteDelimiter& d = GetParam();
    ASSERT_EQ(gp.gp_delm(d.code, 0), 0);
    ASSERT_EQ(gp.gp_wrt(kMultimeter, "*IDN?"), 0);
    EXPECT_EQ(gp.gp_count(), d.count);
    ASSERT_EQ(gp.gp_delm(0, 0), 0);

    EXPECT_EQ(Poll(kMultimeter, 1), std::vector<unsigned char>{static_cast<unsigned char>(d.understood ? 0x10 : 0x04)})
        << "MAV for an answer, EAV for a command error";
    if (d.understood) {
        EXPECT_EQ(Read(kMultimeter).bytes, "GPCARD,DMM-1000,SIM00022,1.0\n");
    } else {
        EXPECT_EQ(Query(kMultimeter, ":SYST:ERR?"), "-100,\"Command error\"\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, WriteDelimiterTest,
                         ::testing::Values(WriteDelimiter{"EoiOnly", 0, 5, true},
                                           WriteDelimiter{"CrLf", 1, 7, false},
                                           WriteDelimiter{"Lf", 2, 6, true},
                                           WriteDelimiter{"Cr", 3, 6, false}),
                         CaseName());

TEST_F(DefaultBenchTest, DelimiterCodeAboveThreeIsRefused) {
    EXPECT_EQ(gp.gp_delm(4, 0), GPCARD_SYSTEM_ERROR);
    EXPECT_EQ(gp.gp_delm(0, 4), GPCARD_SYSTEM_ERROR);
    ASSERT_EQ(gp.gp_wrt(kMultimeter, "*IDN?"), 0);
    EXPECT_EQ(gp.gp_count(), 5) << "the refused pair left the old one";
}

}  // namespace
}  // namespace gpcard::integration
