// Two cards present (the driver is installed with two root devices): the
// library uses the interface listed first and never touches the other.
#include "conformance.h"

namespace gpcard_conformance {
namespace {

using MultipleCardsTest = CardTest;

TEST_F(MultipleCardsTest, OnlyTheFirstListedCardIsUsed) {
    ASSERT_GE(TestDriver::Listed(), 2u) << "install the test driver with --devices 2";
    TestDriver second;
    ASSERT_TRUE(second.Open(1));
    ASSERT_TRUE(second.Reset());
    unsigned char status[1];
    EXPECT_EQ(Gp().gp_cli(), 0);
    EXPECT_EQ(Gp().gp_rds("3", status), 0);
    EXPECT_EQ(Log(), (Requests{Request(kClearInterface), AddressList({0x03}), Request(kSerialPoll, {}, 16)}));
    EXPECT_EQ(second.Log(), Requests{});
}

}  // namespace
}  // namespace gpcard_conformance
