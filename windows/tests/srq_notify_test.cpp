// gp_srq: the notify thread waits in the driver (the test driver holds its
// request, as the card does), and one WM_GP_SRQ reaches a message-only window.
#include <algorithm>

#include "card_test.h"
#include "message_window.h"

namespace gpcard_windows {
namespace {

// Owns the window that receives the notices and makes sure that no notify thread outlives a case.
// The cases steer the thread through the test driver: they let its wait be held, then release it
// with a chosen answer or switch notification off.
class SrqNotifyTest : public CardTest {
   protected:
    void SetUp() override {
        CardTest::SetUp();
        ASSERT_NE(window.handle(), nullptr);
    }
    void TearDown() override {
        // Whatever a case left armed ends here: off answers a held wait with 4.
        Gp().gp_srq(window.handle(), 0);
        // The base class is torn down only after the thread is gone, so the thread cannot send a
        // request during or after that.
        EXPECT_TRUE(WaitNotifyThreadGone());
        CardTest::TearDown();
    }

    // Arms, and waits until the notify thread's request is held.
    void Arm() {
        // Once the wait is held, both the switch-on and the wait have reached the driver, so a
        // case may read the log or release the wait without a race. These fatal checks leave only
        // Arm, not the case that called it.
        ASSERT_EQ(Gp().gp_srq(window.handle(), 1), 0);
        ASSERT_TRUE(driver.WaitHeld(kSrqNotifyWait)) << "the notify thread never reached the driver";
    }

    void ExpectOneNotice(WPARAM notice) {
        const auto message = window.WaitSrq(5000);
        ASSERT_TRUE(message.has_value()) << "no WM_GP_SRQ";
        EXPECT_EQ(message->hwnd, window.handle());
        EXPECT_EQ(message->wParam, notice);
        EXPECT_EQ(message->lParam, 0);
        // The thread has to be gone before the check for a second message; only then can the short
        // 100 ms wait rule out one that is still to be posted.
        EXPECT_TRUE(WaitNotifyThreadGone());
        EXPECT_FALSE(window.WaitSrq(100).has_value()) << "a second WM_GP_SRQ";
    }

    MessageWindow window;
};

// Answers 1 and 4 reach the window unchanged as wParam; another value, such as 2, and a failed
// wait both arrive as 8.
TEST_F(SrqNotifyTest, TheDriversAnswerReachesTheWindowOnce) {
    const struct {
        const char* what;
        Outcome answer;
        WPARAM notice;
    } cases[] = {
        {"answer 1", Outcome::Ok(Le32(1)), 1},
        {"answer 4", Outcome::Ok(Le32(4)), 4},
        {"answer 2", Outcome::Ok(Le32(2)), 8},
        {"failed wait", Outcome::Fail(kStatusIoDeviceError), 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case with a fresh log, which the counts of exactly one request below depend
        // on.
        ASSERT_TRUE(driver.Reset());
        Arm();
        const auto log = Log();
        // Counts the requests without looking at their order, because the wait comes from the
        // notify thread and the switch-on from gp_srq.
        EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const Received& r) { return r.function == kSrqNotifyOn; }), 1);
        EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const Received& r) { return r.function == kSrqNotifyWait; }), 1);
        for (const Received& r : log) {
            if (r.function == kSrqNotifyWait) {
                // Room for the one 32-bit answer that Le32 builds.
                EXPECT_EQ(r.output_length, 4u);
            }
        }
        ASSERT_TRUE(driver.Release(kSrqNotifyWait, c.answer));
        ExpectOneNotice(c.notice);
    }
}

TEST_F(SrqNotifyTest, AWaitThatEndsPendingIsWaitedFor) {
    // The scripted wait completes by itself after pending, so this case calls neither Arm nor
    // Release.
    driver.Script(kSrqNotifyWait, Outcome::PendOk(Le32(1), 200));
    EXPECT_EQ(Gp().gp_srq(window.handle(), 1), 0);
    ExpectOneNotice(1);
}

TEST_F(SrqNotifyTest, SwitchingOffEndsTheWaitWithNotice4) {
    Arm();
    const size_t before = Log().size();
    EXPECT_EQ(Gp().gp_srq(window.handle(), 0), 0);
    const auto log = Log();
    // Switching off adds exactly one request; the held wait is answered, not sent again.
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_EQ(log.back(), Request(kSrqNotifyOff));
    ExpectOneNotice(4);
}

TEST_F(SrqNotifyTest, AFailedSwitchOnGivesMinus4AfterSwitchingOff) {
    driver.Script(kSrqNotifyOn, Outcome::Fail(kStatusDeviceNotReady));
    EXPECT_EQ(Gp().gp_srq(window.handle(), 1), -4);
    const auto log = Log();
    std::vector<Received> switches;
    // Tells whether the wait was logged ahead of the switch-off. In the order on, wait, off, one
    // switch has been seen at the wait, giving true; in the order on, off, wait, two have been
    // seen, giving false. It also stays false when no wait is logged yet.
    bool wait_before_off = false;
    for (const Received& r : log) {
        if (r.function == kSrqNotifyWait) {
            wait_before_off = switches.size() < 2;
        } else {
            switches.push_back(r);
        }
    }
    EXPECT_EQ(switches, (Requests{Request(kSrqNotifyOn), Request(kSrqNotifyOff)}));
    // The thread issues its wait just after its marker appears; should it
    // reach the driver only after the switch-off, answer it as the off would.
    if (!wait_before_off) {
        ASSERT_TRUE(driver.WaitHeld(kSrqNotifyWait));
        ASSERT_TRUE(driver.Release(kSrqNotifyWait, Outcome::Ok(Le32(4))));
    }
    ExpectOneNotice(4);
}

TEST_F(SrqNotifyTest, OtherModesMakeNoRequest) {
    EXPECT_EQ(Gp().gp_srq(window.handle(), 2), -1);
    EXPECT_EQ(Gp().gp_srq(window.handle(), -1), -1);
    EXPECT_EQ(Log(), Requests{});
    // Mode 0 sends its request even with nothing armed, but no notice follows.
    EXPECT_EQ(Gp().gp_srq(window.handle(), 0), 0);
    EXPECT_EQ(Log(), (Requests{Request(kSrqNotifyOff)}));
    EXPECT_FALSE(window.WaitSrq(50).has_value());
}

TEST_F(SrqNotifyTest, ArmingRightAfterSwitchingOffWorks) {
    Arm();
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // Arm follows at once, without WaitNotifyThreadGone, since that immediate re-arming is
        // what is tested.
        EXPECT_EQ(Gp().gp_srq(window.handle(), 0), 0);
        Arm();  // the switched-off thread has ended: not refused
        // This is the notice of the thread just switched off; the newly armed one is still held in
        // the driver and has nothing to report.
        const auto message = window.WaitSrq(5000);
        ASSERT_TRUE(message.has_value()) << "no WM_GP_SRQ";
        EXPECT_EQ(message->wParam, 4u);
    }
    // Ends the thread armed in the last round, so six armings give six notices in all.
    EXPECT_EQ(Gp().gp_srq(window.handle(), 0), 0);
    ExpectOneNotice(4);
}

TEST_F(SrqNotifyTest, ArmingAgainAfterANoticeWorks) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Arm();
        ASSERT_TRUE(driver.Release(kSrqNotifyWait, Outcome::Ok(Le32(1))));
        // Also waits for the thread to end, so each round starts with none running.
        ExpectOneNotice(1);
    }
}

}  // namespace
}  // namespace gpcard_windows
