// Timing, delays and delimiters: the values as the driver receives them.
#include "conformance.h"

namespace gpcard_conformance {
namespace {

using TimingTest = CardTest;

TEST_F(TimingTest, TimesTravelAsMillisecondsAndValuesUnchanged) {
    EXPECT_EQ(Gp().gp_tmout(1), 0);
    EXPECT_EQ(Gp().gp_tmout(0), 0);
    EXPECT_EQ(Gp().wgp_wait(1), 0);
    EXPECT_EQ(Gp().gp_wait(2), 0);
    // 4294968000 less 2^32 leaves 704, so the driver receives a timeout of 704 ms.
    EXPECT_EQ(Gp().gp_tmout(4294968), 0);  // the product wraps at 32 bits
    EXPECT_EQ(Gp().gp_delay(7), 0);
    // On success gp_setdelay returns the delay it was given, not a status of 0.
    EXPECT_EQ(Gp().gp_setdelay(25), 25);
    EXPECT_EQ(Gp().gp_delm(1, 2), 0);
    // The first value is spelled out as bytes, 1000 being 0x3E8 with the low byte first. Both
    // gp_delm arguments travel in one request, as two 32-bit values in call order.
    EXPECT_EQ(Log(), (Requests{Request(kSetTimeout, {0xE8, 0x03, 0x00, 0x00}), Request(kSetTimeout, Le32(0)),
                               Request(kWait, Le32(1000)), Request(kWait, Le32(2000)),
                               Request(kSetTimeout, Le32(4294968u * 1000u)), Request(kDelay, Le32(7)),
                               Request(kSetDelay, Le32(25)),
                               Request(kSetDelimiter, {0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00})}));
}

// For gp_setdelay 0 means failure, so the driver's error is lost; gp_wait passes its error on as
// 60.
TEST_F(TimingTest, SetDelayGives0OnFailure) {
    driver.Script(kSetDelay, Outcome::PendFail(kStatusIoDeviceError));
    EXPECT_EQ(Gp().gp_setdelay(25), 0);
    driver.Script(kWait, Outcome::PendFail(kStatusDeviceNotReady));
    EXPECT_EQ(Gp().gp_wait(1), 60);
}

}  // namespace
}  // namespace gpcard_conformance
