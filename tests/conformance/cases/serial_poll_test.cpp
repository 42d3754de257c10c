// Serial polls: one status byte per address, the reply cleared beforehand,
// the buffer untouched on failure; the service-request waits.
#include "conformance.h"

namespace gpcard_conformance {
namespace {

using SerialPollTest = CardTestWithParam<Path>;

TEST_P(SerialPollTest, EachAddressGetsItsStatusByte) {
    unsigned char status[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    // The reply has four bytes for three addresses. The library copies one byte per address and
    // not what the driver delivered, so 0x44 is dropped and status[3] keeps its filler.
    driver.Script(kSerialPoll, Succeed(GetParam(), {0x41, 0x42, 0x43, 0x44}));
    EXPECT_EQ(Gp().gp_rds("1,2 3", status), 0);
    EXPECT_EQ(status[0], 0x41);
    EXPECT_EQ(status[1], 0x42);
    EXPECT_EQ(status[2], 0x43);
    EXPECT_EQ(status[3], 0xEE);
    // Poll addresses go out as plain numbers, 0x01 for 1, without the top bit that reads and
    // writes set. The request asks for 16 bytes however short the list is.
    EXPECT_EQ(Log(), (Requests{AddressList({0x01, 0x02, 0x03}), Request(kSerialPoll, {}, 16)}));
}

TEST_P(SerialPollTest, EveryListLengthGetsExactlyItsBytes) {
    const std::vector<uint8_t> reply = {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,
                                        0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E};
    std::string addresses;
    for (size_t n = 1; n <= reply.size(); ++n) {
        SCOPED_TRACE(n);
        // The list grows by one address each round: "1 ", then "1 2 ", up to 14 addresses. The
        // reply stays 14 bytes long, so only the list can limit what is copied.
        addresses += std::to_string(n) + " ";
        unsigned char status[16];
        std::memset(status, 0xEE, sizeof status);
        driver.Script(kSerialPoll, Succeed(GetParam(), reply));
        ASSERT_EQ(Gp().gp_rds(addresses.c_str(), status), 0);
        // The filler past index n - 1 must survive. In round 3, bytes 0 to 2 come from the reply
        // and the other 13 stay 0xEE.
        for (size_t i = 0; i < sizeof status; ++i) EXPECT_EQ(status[i], i < n ? reply[i] : 0xEE) << i;
    }
}

TEST_P(SerialPollTest, MissingReplyBytesArriveAsZero) {
    unsigned char status[3] = {0xEE, 0xEE, 0xEE};
    // Two bytes for three addresses. The third is copied from the cleared reply, so the caller
    // gets 0x00 there and neither the old 0xEE nor leftover data.
    driver.Script(kSerialPoll1, Succeed(GetParam(), {0x41, 0x42}));
    EXPECT_EQ(Gp().wgp_rds1("4 5 6", 65535, status), 0);
    EXPECT_EQ(status[0], 0x41);
    EXPECT_EQ(status[1], 0x42);
    EXPECT_EQ(status[2], 0x00);
    EXPECT_EQ(Log(), (Requests{AddressList({0x04, 0x05, 0x06}), Request(kSerialPoll1, {}, 16)}));

    unsigned char plain[3] = {9, 9, 9};
    driver.Script(kSerialPoll1, Succeed(GetParam(), {0x42, 0x43}));
    EXPECT_EQ(Gp().gp_rds1("3 4 5", plain), 0);
    EXPECT_EQ(Bytes(plain, plain + 3), (Bytes{0x42, 0x43, 0x00}));
}

TEST_P(SerialPollTest, AFailedPollLeavesTheBufferAsItWas) {
    unsigned char status[2] = {0xEE, 0xEE};
    driver.Script(kSerialPoll, Failing(GetParam(), kStatusIoDeviceError));
    // The copy to the caller happens only after the poll has succeeded, so with 53 both bytes stay
    // as they were.
    EXPECT_EQ(Gp().gp_rds("1,2", status), 53);
    EXPECT_EQ(status[0], 0xEE);
    EXPECT_EQ(status[1], 0xEE);
}

INSTANTIATE_TEST_SUITE_P(BothPaths, SerialPollTest, ::testing::Values(Path::Immediate, Path::Pending), PathName);

using PollAndWaitTest = CardTest;

TEST_F(PollAndWaitTest, NoAddressMeansNoPoll) {
    unsigned char status[1] = {0xEE};
    // A list of separators alone names nobody: the empty address list is still sent, the poll is
    // skipped and the result is 0. The refusals with -2 and -1 send nothing, which is why the log
    // holds just two entries.
    EXPECT_EQ(Gp().gp_rds(" ,", status), 0);
    EXPECT_EQ(Gp().gp_rds1("", status), 0);
    EXPECT_EQ(Gp().wgp_rds("3", 0, status), -2);
    EXPECT_EQ(Gp().gp_rds("0", status), -1);
    EXPECT_EQ(status[0], 0xEE);
    EXPECT_EQ(Log(), (Requests{AddressList({}), AddressList({})}));
}

TEST_F(PollAndWaitTest, WaitsSendMillisecondsAndReport53AsMinus1) {
    driver.Script(kWaitSrq, Outcome::PendFail(kStatusIoDeviceError));
    driver.Script(kWaitSrqB, Outcome::Fail(kStatusIoDeviceError));
    // The argument is in seconds and is sent as milliseconds in four bytes, low byte first: 1
    // becomes 1000. Error 53 turns into -1 whether the wait pended or failed at once.
    EXPECT_EQ(Gp().gp_wsrq(1), -1);
    EXPECT_EQ(Gp().gp_wsrqb(2), -1);
    driver.Script(kWaitSrq, Outcome::Fail(kStatusDeviceNotReady));
    EXPECT_EQ(Gp().gp_wsrq(0), 60);
    // The earlier failure scripted for kWaitSrqB has been used up, so this wait succeeds.
    EXPECT_EQ(Gp().gp_wsrqb(3), 0);
    EXPECT_EQ(Log(), (Requests{Request(kWaitSrq, Le32(1000)), Request(kWaitSrqB, Le32(2000)),
                               Request(kWaitSrq, Le32(0)), Request(kWaitSrqB, Le32(3000))}));

    ASSERT_TRUE(driver.Reset());
    // 4294968 * 1000 is 4294968000, which exceeds 2^32 by 704, so the driver is asked to wait 704
    // ms. The unsigned factors in the expected value below wrap in the same way.
    EXPECT_EQ(Gp().gp_wsrq(4294968), 0);  // the product wraps at 32 bits
    EXPECT_EQ(Gp().gp_wsrqb(0), 0);
    driver.Script(kWaitSrqB, Outcome::Fail(kStatusDeviceNotReady));
    EXPECT_EQ(Gp().gp_wsrqb(1), 60);  // only 53 becomes -1
    EXPECT_EQ(Log(), (Requests{Request(kWaitSrq, Le32(4294968u * 1000u)), Request(kWaitSrqB, Le32(0)),
                               Request(kWaitSrqB, Le32(1000))}));
}

}  // namespace
}  // namespace gpcard_conformance
