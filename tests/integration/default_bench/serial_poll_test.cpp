// Serial polls through the library: one status byte per address in the
// order given, RQS cleared by the poll that reports it, and the SRQ line
// (the register file and the waits) following the requests.
#include <algorithm>

#include "default_bench.h"

namespace gpcard::integration {
namespace {

// Follows a service request from its cause to its end. *SRE 16 lets a waiting response (MAV, 0x10)
// raise RQS (0x40), so a first poll gives 0x50, a second 0x10, and a poll after the response is
// read 0x00. The SRQ line is shared by the instruments and falls once no request is left. The
// tests compare polled bytes with that line and with gp_wsrq.
constexpr int kBusLines = 0x2E2;  // port base + 2: bit 0 SRQ, bit 1 REN, bit 2 lockout

class SerialPollTest : public DefaultBenchTest {
   protected:
    // The port must lie within the card's 16 bytes: the answer for a port outside them, 0xFFF7,
    // has bit 0 set as well.
    bool SrqAsserted() { return (gp.InPort(kBusLines) & 0x01) != 0; }
};

TEST_F(SerialPollTest, PollReportsEachDeviceInOrderAndClearsItsRequest) {
    ASSERT_EQ(gp.gp_wrt(kMultimeter, "*SRE 16;*IDN?"), 0);
    ASSERT_EQ(gp.gp_wrt(kSupply, "*SRE 16;*IDN?"), 0);
    EXPECT_TRUE(SrqAsserted());
    EXPECT_EQ(gp.gp_wsrq(0), 0) << "a look at an asserted SRQ";

    unsigned char status[8];
    // The filler 0xEE differs from the status bytes expected here, so an untouched entry can be
    // recognised.
    std::fill(std::begin(status), std::end(status), 0xEE);
    ASSERT_EQ(gp.gp_rds("5,22 7", status), 0);
    EXPECT_EQ(status[0], 0x50) << "supply: RQS and MAV";
    EXPECT_EQ(status[1], 0x50) << "multimeter: RQS and MAV";
    EXPECT_EQ(status[2], 0x00) << "digitizer: nothing";
    EXPECT_EQ(status[3], 0xEE) << "one byte per address, no more";

    EXPECT_FALSE(SrqAsserted()) << "the poll took every request away";
    EXPECT_EQ(gp.gp_wsrq(0), -1) << "no SRQ: 53, reported as -1";
    ASSERT_EQ(gp.gp_rds1("22,5", status), 0) << "the second poll request";
    EXPECT_EQ(status[0], 0x10) << "MAV stays until the response is read";
    EXPECT_EQ(status[1], 0x10);

    // Reading the response removes the multimeter's reason, so its MAV goes too.
    EXPECT_EQ(Read(kMultimeter).status, 0);
    EXPECT_EQ(Poll(kMultimeter, 1), std::vector<unsigned char>{0x00});
}

TEST_F(SerialPollTest, ReasonThatStaysRequestsServiceOnlyOnce) {
    ASSERT_EQ(gp.gp_wrt(kMultimeter, "*SRE 16;*IDN?"), 0);
    ASSERT_EQ(Poll(kMultimeter, 1), std::vector<unsigned char>{0x50});
    // The new query replaces the unread answer (Query INTERRUPTED, queued
    // as an error: EAV), so MAV stays throughout.
    ASSERT_EQ(gp.gp_wrt(kMultimeter, "*IDN?"), 0);
    EXPECT_EQ(Poll(kMultimeter, 1), std::vector<unsigned char>{0x14}) << "MAV never went away";
    EXPECT_EQ(Read(kMultimeter).status, 0);
    ASSERT_EQ(gp.gp_wrt(kMultimeter, "*CLS"), 0);
    ASSERT_EQ(Poll(kMultimeter, 1), std::vector<unsigned char>{0x00});
    ASSERT_EQ(gp.gp_wrt(kMultimeter, "*IDN?"), 0);
    EXPECT_EQ(Poll(kMultimeter, 1), std::vector<unsigned char>{0x50}) << "a new reason requests again";
}

TEST_F(SerialPollTest, AddressWithoutDeviceFailsThePollAndLeavesTheBuffer) {
    unsigned char status[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // Address 22 does have a device, yet its status is not stored either: one missing device fails
    // the whole list.
    EXPECT_EQ(gp.gp_rds("22,9", status), GPCARD_NOT_READY);
    EXPECT_EQ(gp.gp_rds1("9", status), GPCARD_NOT_READY);
    for (unsigned char b : status) EXPECT_EQ(b, 0xEE);
}

}  // namespace
}  // namespace gpcard::integration
