// Group execute trigger (addressed, and to every device with "") and device
// clear (selected, and to every device with an empty list) through the
// library. The multimeter's trigger takes 50 ms and queues a reading; the
// digitizer's keeps it busy for 200 ms.
#include <chrono>
#include <cstdlib>
#include <regex>

#include "default_bench.h"

namespace gpcard::integration {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ClearTriggerTest : public DefaultBenchTest {
   protected:
    // A multimeter reading: its format, and a value near the 10 V it measures.
    void ExpectReading(const std::string& text) {
        ASSERT_TRUE(std::regex_match(text, std::regex(R"([+-]\d\.\d{8}E[+-]\d\d\n)"))) << text;
        const double volts = std::strtod(text.c_str(), nullptr);
        EXPECT_GE(volts, 9.999);
        EXPECT_LT(volts, 10.001);
    }
    // Waits for the digitizer's operations to end: *OPC? answers once they have.
    void AwaitDigitizer() { ASSERT_EQ(Query(kDigitizer, "*OPC?"), "1\n"); }
};

TEST_F(ClearTriggerTest, AddressedTriggerReachesOnlyItsDevices) {
    ASSERT_EQ(gp.gp_trg(kMultimeter), 0);
    const Reading reading = Read(kMultimeter);
    ASSERT_EQ(reading.status, 0);
    ExpectReading(reading.bytes);
    // Had the digitizer been triggered too, it would still be busy.
    ASSERT_EQ(gp.gp_wrt(kDigitizer, "*OPC"), 0);
    EXPECT_EQ(Query(kDigitizer, "*ESR?"), "1\n");

    ASSERT_EQ(gp.gp_trg(kDigitizer), 0);
    AwaitDigitizer();
    EXPECT_EQ(Poll(kMultimeter, 1)[0] & 0x10, 0) << "the multimeter measured unasked";
}

TEST_F(ClearTriggerTest, TriggerWithoutAddressesReachesEveryDevice) {
    const auto triggered = Clock::now();
    ASSERT_EQ(gp.gp_trg(""), 0);
    AwaitDigitizer();
    EXPECT_GE(Clock::now() - triggered, 200ms) << "the digitizer was not triggered";
    EXPECT_EQ(Poll(kMultimeter, 1), std::vector<unsigned char>{0x10}) << "the multimeter's reading";
    ExpectReading(Read(kMultimeter).bytes);
}

TEST_F(ClearTriggerTest, TriggeredMeasurementIsCompleteWhenOperationCompleteAnswers) {
    // *OPC? answers 1 once no trigger operation and no delayed response is
    // pending, so the reading of the trigger is queued before that 1.
    ASSERT_EQ(gp.gp_trg(kMultimeter), 0);
    ASSERT_EQ(gp.gp_wrt(kMultimeter, "*OPC?"), 0);
    ExpectReading(Read(kMultimeter).bytes);
    EXPECT_EQ(Read(kMultimeter).bytes, "1\n");
}

// A read that arrives before the triggered reading waits for it: it is no
// read with nothing to read, so no query error is queued.
TEST_F(ClearTriggerTest, ReadWaitingForATriggeredMeasurementIsNoQueryError) {
    ASSERT_EQ(gp.gp_trg(kMultimeter), 0);
    ExpectReading(Read(kMultimeter).bytes);
    EXPECT_EQ(Query(kMultimeter, ":SYST:ERR?"), "+0,\"No error\"\n");
    EXPECT_EQ(Query(kMultimeter, "*ESR?"), "0\n");
}

TEST_F(ClearTriggerTest, SelectedDeviceClearEmptiesOnlyThatDevice) {
    ASSERT_EQ(gp.gp_wrt(kMultimeter, "*ESE 4;*IDN?"), 0);
    ASSERT_EQ(gp.gp_wrt(kSupply, "*IDN?"), 0);
    ASSERT_EQ(Poll("22,5", 2), (std::vector<unsigned char>{0x10, 0x10}));

    ASSERT_EQ(gp.gp_clr(kMultimeter), 0);
    EXPECT_EQ(Poll("22,5", 2), (std::vector<unsigned char>{0x00, 0x10}));
    EXPECT_EQ(Read(kSupply).bytes, "GPCARD,PSU-3003,SIM00005,1.0\n");
    EXPECT_EQ(Query(kMultimeter, "*ESE?"), "4\n") << "a clear keeps the enables";
}

TEST_F(ClearTriggerTest, DeviceClearWithoutAddressesEmptiesEveryDevice) {
    for (const char* address : {kMultimeter, kSupply, kDigitizer}) ASSERT_EQ(gp.gp_wrt(address, "*IDN?"), 0);
    ASSERT_EQ(Poll("22,5,7", 3), (std::vector<unsigned char>{0x10, 0x10, 0x10}));
    ASSERT_EQ(gp.gp_clr(""), 0);
    EXPECT_EQ(Poll("22,5,7", 3), (std::vector<unsigned char>{0x00, 0x00, 0x00}));
}

TEST_F(ClearTriggerTest, TriggerOrClearOfAnAddressWithoutDeviceIsNotReady) {
    EXPECT_EQ(gp.gp_trg("22,9"), GPCARD_NOT_READY);
    EXPECT_EQ(gp.gp_clr("9"), GPCARD_NOT_READY);
    // Nothing happened to the device that is there: not busy with a trigger.
    ASSERT_EQ(gp.gp_wrt(kMultimeter, "*OPC"), 0);
    EXPECT_EQ(Query(kMultimeter, "*ESR?"), "1\n");
}

}  // namespace
}  // namespace gpcard::integration
