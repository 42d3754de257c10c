// Service-request notification where only the stand-in can reach: a notify
// thread or its objects that cannot be made, and the tick count wrapping
// during the readiness wait.  The rest of gp_srq is in the conformance suite
// (tests/conformance/cases/srq_test.cpp), on both back ends.
#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "card_fixture.h"

namespace gpcard::testing {
namespace {

using standin::test::FailNext;
using standin::test::HandleKind;
using standin::test::OpenHandles;
using standin::test::Service;

class SrqTest : public CardTest {
   protected:
    void SetUp() override {
        CardTest::SetUp();
        window = gpcard_create_message_window();
        ASSERT_NE(window, nullptr);
    }
    void TearDown() override {
        EXPECT_TRUE(NotifyThreadEnded());
        gpcard_destroy_message_window(window);
        CardTest::TearDown();
    }
    static bool NotifyThreadEnded() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (OpenHandles(HandleKind::Thread) != 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // The next WM_GP_SRQ, within 5 s.
    bool NextNotice(MSG& msg) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!PeekMessageA(&msg, window, 0, 0, PM_REMOVE)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    bool NoMoreMessages() {
        MSG msg;
        return !PeekMessageA(&msg, window, 0, 0, PM_REMOVE);
    }
    HWND window = nullptr;
};

TEST_F(SrqTest, ThreadThatCannotStartGivesMinusTwoWithNoRequest) {
    FailNext(Service::CreateThread, 1);
    EXPECT_EQ(gp_srq(window, 1), -2);
    EXPECT_TRUE(Log().empty());
    // The slot is free again.
    driver->Script(IOCTL_GP_SRQ_NOTIFY_WAIT, Outcome::Ok(Le32Bytes(1)));
    EXPECT_EQ(gp_srq(window, 1), 0);
    MSG msg;
    EXPECT_TRUE(NextNotice(msg));
}

TEST_F(SrqTest, ThreadWithoutItsEventOrMarkerEndsWithoutRequestOrMessage) {
    // The thread creates its request event first, then its marker.
    for (const int skip : {0, 1}) {
        SCOPED_TRACE(skip == 0 ? "request event" : "marker");
        driver->ClearLog();
        FailNext(Service::CreateEventA, 1, skip);
        EXPECT_EQ(gp_srq(window, 1), 0);  // after the full readiness wait
        ASSERT_TRUE(NotifyThreadEnded());
        EXPECT_EQ(driver->Codes(), std::vector<DWORD>{IOCTL_GP_SRQ_NOTIFY_ON});
        EXPECT_TRUE(NoMoreMessages());
        EXPECT_EQ(OpenHandles(HandleKind::Event), 0u);
    }
}

// The readiness wait measures its second with the tick count, which wraps at
// 32 bits: a wrap 300 ms into the wait must neither end it early nor hold it
// past its second.
TEST_F(SrqTest, ReadinessWaitKeepsItsSecondWhenTheTickCountWraps) {
    FailNext(Service::CreateEventA, 1, 1);                     // no marker: the wait runs to its limit
    standin::test::SetTickOffset(0u - GetTickCount() - 300u);  // the offset was 0
    const auto before = std::chrono::steady_clock::now();
    const int status = gp_srq(window, 1);
    const auto waited = std::chrono::steady_clock::now() - before;
    const DWORD after = GetTickCount();
    standin::test::SetTickOffset(0);
    EXPECT_EQ(status, 0);
    EXPECT_LT(after, 5000u) << "the tick count did not wrap during the wait";
    EXPECT_GE(waited, std::chrono::milliseconds(990));
    EXPECT_LT(waited, std::chrono::seconds(5));
    ASSERT_TRUE(NotifyThreadEnded());
    EXPECT_EQ(driver->Codes(), std::vector<DWORD>{IOCTL_GP_SRQ_NOTIFY_ON});
}

// An arming whose notification-on fails waits for its own thread to end, also
// when the thread before it is still ending: that thread is held where it
// closes its own handle, and goes on only once the new arming's thread waits
// in the driver.  The -4 must not come while the new thread still waits, and
// arming again right after is not refused.
TEST_F(SrqTest, FailedArmingWaitsForItsOwnThreadWhileTheLastOneEnds) {
    driver->Script(IOCTL_GP_SRQ_NOTIFY_WAIT, Outcome::Held());
    ASSERT_EQ(gp_srq(window, 1), 0);
    ASSERT_TRUE(driver->WaitHeld(IOCTL_GP_SRQ_NOTIFY_WAIT));
    standin::test::HoldNextThreadClose();
    driver->ReleaseHeld(IOCTL_GP_SRQ_NOTIFY_WAIT, Outcome::Ok(Le32Bytes(1)));
    ASSERT_TRUE(standin::test::WaitThreadCloseHeld());

    driver->ScriptOnce(IOCTL_GP_SRQ_NOTIFY_ON, Outcome::Fail(ERROR_NOT_READY));
    driver->ScriptOnce(IOCTL_GP_SRQ_NOTIFY_OFF, Outcome::Ok().LeavingWaits());
    driver->ClearLog();
    size_t stillWaiting = 0;
    auto arming = std::async(std::launch::async, [&] {
        const int status = gp_srq(window, 1);
        stillWaiting = driver->HeldCount(IOCTL_GP_SRQ_NOTIFY_WAIT);
        return status;
    });
    const auto waitFor = [](auto done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    };
    EXPECT_TRUE(waitFor([&] { return driver->HeldCount(IOCTL_GP_SRQ_NOTIFY_WAIT) == 1; }));
    standin::test::ReleaseThreadClose();
    MSG msg;
    ASSERT_TRUE(NextNotice(msg));
    EXPECT_EQ(msg.wParam, 1u);
    const auto offSent = [&] {
        const auto codes = driver->Codes();
        return std::find(codes.begin(), codes.end(), IOCTL_GP_SRQ_NOTIFY_OFF) != codes.end();
    };
    EXPECT_TRUE(waitFor(offSent));
    // Time for a clean-up that does not wait for its own thread to return.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    driver->ReleaseHeld(IOCTL_GP_SRQ_NOTIFY_WAIT, Outcome::Ok(Le32Bytes(4)));
    EXPECT_EQ(arming.get(), -4);
    EXPECT_EQ(stillWaiting, 0u);
    ASSERT_TRUE(NextNotice(msg));

    driver->AnswerWaitsOn(IOCTL_GP_SRQ_NOTIFY_OFF, IOCTL_GP_SRQ_NOTIFY_WAIT, Outcome::Ok(Le32Bytes(4)));
    EXPECT_EQ(gp_srq(window, 1), 0);
    EXPECT_EQ(gp_srq(window, 0), 0);
}

}  // namespace
}  // namespace gpcard::testing
