// The card's resources, its own address and its register file through the
// library: the bus lines at port base + 2 follow REN and local lockout.
#include "default_bench.h"

namespace gpcard::integration {
namespace {

constexpr int kBase = 0x2E0;
constexpr unsigned short kNoCard = 0xFFF7;  // -9 cut to 16 bits

TEST_F(DefaultBenchTest, CardResourcesGiveThePortBaseAndTheInterruptLine) {
    unsigned short first = 1, base = 0, second = 0;
    ASSERT_EQ(gp.gp_cardinfo(&first, &base, &second), 0);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(base, kBase);
    EXPECT_EQ(second, 11);
    base = second = 0;
    ASSERT_EQ(gp.GetMyCardResource(0, 0, 0, &base, &second), 0);
    EXPECT_EQ(base, kBase);
    EXPECT_EQ(second, 11);
}

TEST_F(DefaultBenchTest, OwnAddressIsKeptAndRefusedInAddressStrings) {
    ASSERT_EQ(gp.gp_init(21, 0, 0), 0);
    EXPECT_EQ(gp.gp_myadr(), 21);
    EXPECT_EQ(gp.gp_wrt("21", "*IDN?"), GPCARD_FAILED);
    EXPECT_EQ(gp.gp_wrt(kMultimeter, "*IDN?"), 0);
}

TEST_F(DefaultBenchTest, RegisterFileReadsBackBytesAndWords) {
    EXPECT_EQ(gp.OutPort(kBase + 8, 0x15A), 0x15A);
    EXPECT_EQ(gp.InPort(kBase + 8), 0x5A) << "the low byte was written";
    EXPECT_EQ(gp.wOutPort(kBase + 10, 0xBEEF), 0xBEEF);
    EXPECT_EQ(gp.wInPort(kBase + 10), 0xBEEF);
    EXPECT_EQ(gp.InPort(kBase + 10), 0xEF) << "little-endian";
    EXPECT_EQ(gp.InPort(kBase + 11), 0xBE);
    EXPECT_EQ(gp.InPort(kBase + 16), kNoCard) << "outside the 16 bytes";
    EXPECT_EQ(gp.wInPort(kBase + 15), kNoCard) << "a word that does not fit";
}

TEST_F(DefaultBenchTest, BusLinesFollowRemoteEnableAndLockout) {
    EXPECT_EQ(gp.InPort(kBase + 2), 0x00);
    ASSERT_EQ(gp.gp_llo(), 0);
    EXPECT_EQ(gp.InPort(kBase + 2), 0x00) << "lockout is ignored without REN";
    ASSERT_EQ(gp.gp_ren(), 0);
    EXPECT_EQ(gp.InPort(kBase + 2), 0x02);
    ASSERT_EQ(gp.gp_llo(), 0);
    EXPECT_EQ(gp.InPort(kBase + 2), 0x06);
    // Go to local (addressed, and by the port write of "") keeps REN and lockout.
    ASSERT_EQ(gp.gp_lcl(kMultimeter), 0);
    ASSERT_EQ(gp.gp_lcl(""), 0);
    EXPECT_EQ(gp.InPort(kBase + 6), 0x10);
    EXPECT_EQ(gp.InPort(kBase + 2), 0x06);
    ASSERT_EQ(gp.gp_init(0, 0, 0), 0);
    EXPECT_EQ(gp.InPort(kBase + 2), 0x00) << "init drops REN and lifts the lockout";
}

}  // namespace
}  // namespace gpcard::integration
