// The IEEE 488.2 status model of the default bench's instruments, and the
// service request it raises reaching the application as WM_GP_SRQ.
#include <chrono>

#include "default_bench.h"
#include "srq_window.h"

namespace gpcard::integration {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Checks how a status bit becomes a window message: an enabled bit raises a service request, and
// an armed window then receives WM_GP_SRQ with the notice in wParam. An arming is used up by one
// notice, GP_SRQ_NOTICE_1 for a service request or GP_SRQ_NOTICE_4 when notification is turned
// off, so a test arms again before it expects another. The fixture stops early if the window has
// no handle. The register tests further down need no window and query the multimeter directly.
class ServiceRequestTest : public DefaultBenchTest {
   protected:
    void SetUp() override {
        DefaultBenchTest::SetUp();
        ASSERT_NE(window.handle(), nullptr);
    }
    void ExpectNotice(WPARAM notice) {
        auto message = window.Next();
        // The assertion leaves this helper when no message came, which keeps the dereferences
        // below from touching an empty optional.
        ASSERT_TRUE(message.has_value()) << "no WM_GP_SRQ within the limit";
        EXPECT_EQ(message->hwnd, window.handle());
        EXPECT_EQ(message->message, static_cast<UINT>(WM_GP_SRQ));
        EXPECT_EQ(message->wParam, notice);
        EXPECT_EQ(message->lParam, 0);
    }
    SrqWindow window{gp};
};

TEST_F(ServiceRequestTest, MessageAvailableRequestsServiceByWindowMessage) {
    ASSERT_EQ(gp.gp_wrt(kMultimeter, "*SRE 16"), 0);
    ASSERT_EQ(window.Arm(), 0);
    // A zero wait just looks at what has arrived, so the notice expected next must come from the
    // *IDN? response.
    EXPECT_FALSE(window.Next(0ms)) << "a notice before any service request";

    ASSERT_EQ(gp.gp_wrt(kMultimeter, "*IDN?"), 0);
    ExpectNotice(GP_SRQ_NOTICE_1);
    EXPECT_EQ(Poll(kMultimeter, 1), std::vector<unsigned char>{0x50}) << "RQS and MAV";
    EXPECT_EQ(Read(kMultimeter).bytes, "GPCARD,DMM-1000,SIM00022,1.0\n");
    EXPECT_FALSE(window.Next(200ms)) << "one arming, one notice";
}

TEST_F(ServiceRequestTest, PendingServiceRequestIsReportedAsSoonAsArmed) {
    // Here the request exists before the arming, so the notice depends on SRQ being asserted, not
    // on seeing it change.
    ASSERT_EQ(gp.gp_wrt(kSupply, "*SRE 16;*IDN?"), 0);
    ASSERT_EQ(window.Arm(), 0);
    ExpectNotice(GP_SRQ_NOTICE_1);
}

TEST_F(ServiceRequestTest, CompletedAcquisitionRequestsServiceThroughTheEventSummary) {
    // Sets up the chain: *ESE 1 lets operation complete into the event summary (0x20), and *SRE 32
    // lets that summary raise RQS (0x40), which gives the 0x60 polled below.
    ASSERT_EQ(gp.gp_wrt(kDigitizer, "*ESE 1;*SRE 32"), 0);
    ASSERT_EQ(window.Arm(), 0);
    // The clock is read before the trigger, so the measured time cannot come out shorter than the
    // acquisition itself.
    const auto triggered = Clock::now();
    ASSERT_EQ(gp.gp_trg(kDigitizer), 0);
    // *OPC has to follow the trigger. With no operation pending it would set its bit at once, and
    // the notice would come before the 200 ms are over.
    ASSERT_EQ(gp.gp_wrt(kDigitizer, "*OPC"), 0);
    ExpectNotice(GP_SRQ_NOTICE_1);
    EXPECT_GE(Clock::now() - triggered, 200ms) << "the acquisition takes 200 ms";

    EXPECT_EQ(Poll(kDigitizer, 1), std::vector<unsigned char>{0x60}) << "RQS and ESB";
    EXPECT_EQ(Poll(kDigitizer, 1), std::vector<unsigned char>{0x20}) << "ESB stays until *ESR?";
    EXPECT_EQ(Query(kDigitizer, "*ESR?"), "1\n") << "OPC";
    EXPECT_EQ(Poll(kDigitizer, 1), std::vector<unsigned char>{0x00});
}

TEST_F(ServiceRequestTest, TurningNotificationOffAnswersTheArmedWait) {
    ASSERT_EQ(window.Arm(), 0);
    // No service request is raised here, so the notice can only come from ending the wait.
    ASSERT_EQ(gp.gp_srq(window.handle(), 0), 0);
    ExpectNotice(GP_SRQ_NOTICE_4);
}

// The way applications re-arm: off, then on again at once, round after round.
TEST_F(ServiceRequestTest, ArmingRightAfterTurningNotificationOffWorksEveryRound) {
    ASSERT_EQ(window.Arm(), 0);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(gp.gp_srq(window.handle(), 0), 0);
        ASSERT_EQ(window.Arm(), 0);
        ExpectNotice(GP_SRQ_NOTICE_4);  // the earlier arming's, one each
    }
    // The loop made 21 armings, counting the one before it, and took 20 notices. This call ends
    // the last arming and brings the 21st.
    ASSERT_EQ(gp.gp_srq(window.handle(), 0), 0);
    ExpectNotice(GP_SRQ_NOTICE_4);
    EXPECT_FALSE(window.Next(100ms)) << "one arming, one notice";

    // After all those rounds a real request must still get through, and as GP_SRQ_NOTICE_1, not as
    // a leftover notice of an earlier arming.
    ASSERT_EQ(gp.gp_wrt(kMultimeter, "*SRE 16;*IDN?"), 0);
    ASSERT_EQ(window.Arm(), 0);
    ExpectNotice(GP_SRQ_NOTICE_1);
    EXPECT_FALSE(window.Next(100ms)) << "one arming, one notice";
}

// Each case starts from a reset multimeter: commands, then a query of a register.
struct RegisterCase {
    const char* name;
    const char* commands;
    const char* query;
    const char* answer;
};

class StatusRegisterTest : public DefaultBenchTest, public ::testing::WithParamInterface<RegisterCase> {};

TEST_P(StatusRegisterTest, Answers) {
    const RegisterCase& c = GetParam();
    ASSERT_EQ(gp.gp_wrt(kMultimeter, c.commands), 0);
    EXPECT_EQ(Query(kMultimeter, c.query), c.answer);
}

// Bit 6 cannot be enabled, so *SRE 255 reads back as 255 - 64 = 191. After *FOO with *ESE 32 the
// status byte is 32 (event summary) + 4 (error waiting) = 36; adding *SRE 32 sets the master
// summary, 64 more, for 100. *SRE 300 is beyond 8 bits and is refused whole, leaving the earlier
// 8.
INSTANTIATE_TEST_SUITE_P(
    Multimeter, StatusRegisterTest,
    ::testing::Values(RegisterCase{"EventEnableReadsBack", "*ESE 36", "*ESE?", "36\n"},
                      RegisterCase{"ServiceEnableCannotEnableBit6", "*SRE 255", "*SRE?", "191\n"},
                      RegisterCase{"ServiceEnableOutOfRangeIsAnExecutionError", "*SRE 300", "*ESR?", "16\n"},
                      RegisterCase{"ServiceEnableOutOfRangeKeepsTheOldValue", "*SRE 8;*SRE 300", "*SRE?", "8\n"},
                      RegisterCase{"UnknownCommandIsACommandError", "*FOO", "*ESR?", "32\n"},
                      RegisterCase{"OperationCompleteWithNothingPending", "*OPC", "*ESR?", "1\n"},
                      RegisterCase{"ClearStatusEmptiesTheEventRegister", "*FOO;*CLS", "*ESR?", "0\n"},
                      RegisterCase{"StatusByteShowsErrorAndEventSummary", "*ESE 32;*FOO", "*STB?", "36\n"},
                      RegisterCase{"StatusByteShowsTheMasterSummary", "*ESE 32;*SRE 32;*FOO", "*STB?", "100\n"},
                      RegisterCase{"SelfTestPasses", "*CLS", "*TST?", "0\n"}),
    CaseName());

// Because the first query empties the register, a test that needs several event bits has to take
// them from a single *ESR? answer.
TEST_F(DefaultBenchTest, EventRegisterIsClearedByReadingIt) {
    ASSERT_EQ(gp.gp_wrt(kMultimeter, "*FOO"), 0);
    EXPECT_EQ(Query(kMultimeter, "*ESR?"), "32\n");
    EXPECT_EQ(Query(kMultimeter, "*ESR?"), "0\n");
}

}  // namespace
}  // namespace gpcard::integration
