// Service-request notification through a real message window.
#include <chrono>
#include <thread>

#include "card_fixture.h"

namespace gpcard::testing {
namespace {

using standin::test::FailNext;
using standin::test::HandleKind;
using standin::test::OpenHandles;
using standin::test::Service;

// Arms, disarms and re-arms notification through gp_srq while a scripted driver decides when and
// how the wait request ends, then checks the window messages, the order of requests and the open
// handle counts. The usual path is to script the wait as held, call gp_srq(window, 1), let
// WaitHeld confirm that the request reached the driver, release it with an answer and take the
// notice from the window's queue. The tests and the helpers share one window and one driver. A
// test must let its notify thread finish, because TearDown waits for that before it destroys the
// window.
class SrqTest : public CardTest {
   protected:
    void SetUp() override {
        CardTest::SetUp();
        window = gpcard_create_message_window();
        // A fatal failure here skips the test body, but TearDown still runs, then with a null
        // window.
        ASSERT_NE(window, nullptr);
    }
    void TearDown() override {
        // A notify thread that is still running could address its notice to a window already
        // destroyed, so its end comes first. EXPECT, unlike ASSERT, lets the rest of the teardown
        // run after a timeout.
        EXPECT_TRUE(NotifyThreadEnded());
        gpcard_destroy_message_window(window);
        CardTest::TearDown();
    }
    static bool NotifyThreadEnded() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Zero open thread handles stands for "ended", so the test counts every handle of that
        // kind, not one particular thread.
        while (OpenHandles(HandleKind::Thread) != 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // The next WM_GP_SRQ, within 5 s.
    bool NextNotice(MSG& msg) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // PeekMessageA returns at once on an empty queue, hence the polling. The 0, 0 range
        // filters nothing: any message for the window ends the wait, so callers check the
        // message's fields themselves.
        while (!PeekMessageA(&msg, window, 0, 0, PM_REMOVE)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // Looks at the queue only at this moment, and removes a message if it finds one. A true result
    // is final only once the notify thread has ended.
    bool NoMoreMessages() {
        MSG msg;
        return !PeekMessageA(&msg, window, 0, 0, PM_REMOVE);
    }
    // A driver that answers the held wait with 4 only some time after it has
    // finished the notification-off request, as a driver in another process may.
    std::thread AnswerWaitAfterOff() {
        // Scripted in the calling thread before the helper starts, so the caller's next
        // notification-off request is sure to be held.
        driver->Script(IOCTL_GP_SRQ_NOTIFY_OFF, Outcome::Held());
        // The caller must join the returned thread: it uses the fixture, and destroying a joinable
        // std::thread terminates the process.
        return std::thread([this] {
            if (!driver->WaitHeld(IOCTL_GP_SRQ_NOTIFY_OFF)) return;
            driver->ReleaseHeld(IOCTL_GP_SRQ_NOTIFY_OFF, Outcome::Ok());
            // During this gap the off request is finished but the wait is not. A gp_srq that did
            // not wait for its thread would return here, and the callers would still count one
            // thread handle.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            driver->ReleaseHeld(IOCTL_GP_SRQ_NOTIFY_WAIT, Outcome::Ok(Le32Bytes(4)));
        });
    }
    HWND window = nullptr;
};

// Answers 1 and 4 arrive as the notice unchanged; any other answer tried here, and a failed wait,
// arrives as 8.
TEST_F(SrqTest, AnArmedWindowGetsExactlyOneNoticeOfTheDriversAnswer) {
    const struct {
        const char* what;
        Outcome answer;
        WPARAM notice;
    } cases[] = {
        {"service request", Outcome::Ok(Le32Bytes(1)), 1},
        {"notification off", Outcome::Ok(Le32Bytes(4)), 4},
        {"other answer", Outcome::Ok(Le32Bytes(2)), 8},
        {"failed wait", Outcome::Fail(ERROR_IO_DEVICE), 8},
        {"pended instead of held", Outcome::PendOk(Le32Bytes(1)), 1},
        {"pended and failed", Outcome::PendFail(ERROR_NOT_READY), 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A pended outcome completes by itself and is never counted as held, so WaitHeld would
        // time out on it. The other answers go through a hold, which lets the test look at the
        // state while the thread waits.
        const bool pended = c.answer.kind == Outcome::Kind::Pend;
        driver->Script(IOCTL_GP_SRQ_NOTIFY_WAIT, pended ? c.answer : Outcome::Held());
        ASSERT_EQ(gp_srq(window, 1), 0);
        if (!pended) {
            ASSERT_TRUE(driver->WaitHeld(IOCTL_GP_SRQ_NOTIFY_WAIT));
            // A named event can be opened only while some handle keeps it alive, so success shows
            // that the marker exists during the wait. This extra handle must be closed, or the
            // event count at the end of the case would not be zero.
            const HANDLE marker = OpenEventA(EVENT_ALL_ACCESS, FALSE, "WAITISRTHREAD");
            EXPECT_NE(marker, nullptr);
            CloseHandle(marker);
            EXPECT_TRUE(NoMoreMessages());
            driver->ReleaseHeld(IOCTL_GP_SRQ_NOTIFY_WAIT, c.answer);
        }
        MSG msg{};
        ASSERT_TRUE(NextNotice(msg));
        EXPECT_EQ(msg.hwnd, window);
        EXPECT_EQ(msg.message, WM_GP_SRQ);
        EXPECT_EQ(msg.wParam, c.notice);
        EXPECT_EQ(msg.lParam, 0);
        ASSERT_TRUE(NotifyThreadEnded());
        EXPECT_TRUE(NoMoreMessages());
        EXPECT_EQ(OpenHandles(HandleKind::Event), 0u);
    }
}

TEST_F(SrqTest, ArmingTurnsNotificationOnAfterTheThreadIsWaiting) {
    driver->Script(IOCTL_GP_SRQ_NOTIFY_WAIT, Outcome::Held());
    ASSERT_EQ(gp_srq(window, 1), 0);
    ASSERT_TRUE(driver->WaitHeld(IOCTL_GP_SRQ_NOTIFY_WAIT));
    // The wait must come first in the log: with notification on before it, a service request could
    // arrive while nothing waits for it.
    const auto codes = driver->Codes();
    ASSERT_EQ(codes.size(), 2u);
    EXPECT_EQ(codes[0], IOCTL_GP_SRQ_NOTIFY_WAIT);
    EXPECT_EQ(codes[1], IOCTL_GP_SRQ_NOTIFY_ON);
    EXPECT_EQ(Log()[0].outputSize, 4u);

    // A second arming while the thread still waits is refused and starts nothing.
    EXPECT_EQ(gp_srq(window, 1), -2);
    EXPECT_EQ(OpenHandles(HandleKind::Thread), 1u);
    EXPECT_EQ(driver->Codes().size(), 2u);

    driver->ReleaseHeld(IOCTL_GP_SRQ_NOTIFY_WAIT, Outcome::Ok(Le32Bytes(1)));
    MSG msg;
    ASSERT_TRUE(NextNotice(msg));
    EXPECT_EQ(msg.wParam, 1u);
    // Arming again once the notice has arrived works at once.
    ASSERT_EQ(gp_srq(window, 1), 0);
    // Script stays in force until changed, so this second wait is held like the first.
    ASSERT_TRUE(driver->WaitHeld(IOCTL_GP_SRQ_NOTIFY_WAIT));
    driver->ReleaseHeld(IOCTL_GP_SRQ_NOTIFY_WAIT, Outcome::Ok(Le32Bytes(4)));
    ASSERT_TRUE(NextNotice(msg));
    EXPECT_EQ(msg.wParam, 4u);
}

TEST_F(SrqTest, OtherModes) {
    EXPECT_EQ(gp_srq(window, 2), -1);
    EXPECT_EQ(gp_srq(window, -1), -1);
    EXPECT_TRUE(Log().empty());
    // The failure of the off request is not passed on: mode 0 still returns 0.
    driver->Script(IOCTL_GP_SRQ_NOTIFY_OFF, Outcome::Fail(ERROR_NOT_READY));
    EXPECT_EQ(gp_srq(nullptr, 0), 0);  // nothing armed: the request is still sent
    EXPECT_EQ(driver->Codes(), std::vector<DWORD>{IOCTL_GP_SRQ_NOTIFY_OFF});
}

TEST_F(SrqTest, FailedNotificationOnGivesMinusFourAfterTurningItOff) {
    driver->Script(IOCTL_GP_SRQ_NOTIFY_WAIT, Outcome::Held());
    // Only the first notification-on fails; the arming at the end of the test gets the driver's
    // normal answer.
    driver->ScriptOnce(IOCTL_GP_SRQ_NOTIFY_ON, Outcome::Fail(ERROR_NOT_READY));
    // The helper has to be running before gp_srq is called, because gp_srq blocks on the held off
    // request until another thread releases it.
    std::thread answer = AnswerWaitAfterOff();
    EXPECT_EQ(gp_srq(window, 1), -4);
    // The thread that notification off answered has ended: arming again works.
    EXPECT_EQ(OpenHandles(HandleKind::Thread), 0u);
    answer.join();
    auto codes = driver->Codes();
    ASSERT_EQ(codes.size(), 3u);
    EXPECT_EQ(codes[1], IOCTL_GP_SRQ_NOTIFY_ON);
    EXPECT_EQ(codes[2], IOCTL_GP_SRQ_NOTIFY_OFF);
    MSG msg;
    // The failed arming still leaves a notice 4 in the queue. It is taken here so that the next
    // NextNotice sees the answer to the new wait.
    ASSERT_TRUE(NextNotice(msg));
    EXPECT_EQ(msg.wParam, 4u);
    EXPECT_EQ(gp_srq(window, 1), 0);
    ASSERT_TRUE(driver->WaitHeld(IOCTL_GP_SRQ_NOTIFY_WAIT));
    driver->ReleaseHeld(IOCTL_GP_SRQ_NOTIFY_WAIT, Outcome::Ok(Le32Bytes(1)));
    ASSERT_TRUE(NextNotice(msg));
    EXPECT_EQ(msg.wParam, 1u);
}

TEST_F(SrqTest, DisarmThenArmAgainWorksOnceTheDriverHasAnsweredTheWait) {
    // A slot left taken by one round's disarming would make the next round's arming return -2.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        driver->Script(IOCTL_GP_SRQ_NOTIFY_WAIT, Outcome::Held());
        ASSERT_EQ(gp_srq(window, 1), 0);
        ASSERT_TRUE(driver->WaitHeld(IOCTL_GP_SRQ_NOTIFY_WAIT));
        std::thread answer = AnswerWaitAfterOff();
        EXPECT_EQ(gp_srq(window, 0), 0);
        // gp_srq(w, 0) returned only once the answered thread had ended.
        EXPECT_EQ(OpenHandles(HandleKind::Thread), 0u);
        answer.join();
        MSG msg;
        ASSERT_TRUE(NextNotice(msg));
        EXPECT_EQ(msg.wParam, 4u);
        EXPECT_TRUE(NoMoreMessages());
    }
    EXPECT_EQ(gp_srq(window, 1), 0);
    ASSERT_TRUE(driver->WaitHeld(IOCTL_GP_SRQ_NOTIFY_WAIT));
    driver->ReleaseHeld(IOCTL_GP_SRQ_NOTIFY_WAIT, Outcome::Ok(Le32Bytes(1)));
    MSG msg;
    ASSERT_TRUE(NextNotice(msg));
    EXPECT_EQ(msg.wParam, 1u);
}

TEST_F(SrqTest, AThreadThatStillWaitsAfterDisarmingRefusesTheNextArming) {
    driver->Script(IOCTL_GP_SRQ_NOTIFY_WAIT, Outcome::Held());
    ASSERT_EQ(gp_srq(window, 1), 0);
    ASSERT_TRUE(driver->WaitHeld(IOCTL_GP_SRQ_NOTIFY_WAIT));
    // This driver does not answer the wait when notification goes off:
    // gp_srq(w, 0) gives up waiting for the thread and still returns 0.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(gp_srq(window, 0), 0);
    // The limit shows that the wait for the thread is bounded, even though the thread itself goes
    // on waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(gp_srq(window, 1), -2);
    EXPECT_EQ(OpenHandles(HandleKind::Thread), 1u);
    // An answer that comes after disarming is still delivered as a notice.
    driver->ReleaseHeld(IOCTL_GP_SRQ_NOTIFY_WAIT, Outcome::Ok(Le32Bytes(1)));
    MSG msg;
    ASSERT_TRUE(NextNotice(msg));
    EXPECT_EQ(msg.wParam, 1u);
    EXPECT_TRUE(NoMoreMessages());
}

TEST_F(SrqTest, ThreadThatCannotStartGivesMinusTwoWithNoRequest) {
    FailNext(Service::CreateThread, 1);
    // The same status as for an arming refused because a thread still waits.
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
        // The log accumulates, so without this the second round would find two notification-on
        // requests.
        driver->ClearLog();
        // The last argument is the number of calls let through first: 0 fails the request event, 1
        // fails the marker.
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
    FailNext(Service::CreateEventA, 1, 1);  // no marker: the wait runs to its limit
    // Puts the count at 2^32 - 300, so it reaches 0 after 300 ms. A limit computed as start + 1000
    // would wrap to 700 and seem already passed, while the unsigned difference now - start still
    // gives 1000 when the count reads 700.
    standin::test::SetTickOffset(0u - GetTickCount() - 300u);  // the offset was 0
    const auto before = std::chrono::steady_clock::now();
    const int status = gp_srq(window, 1);
    const auto waited = std::chrono::steady_clock::now() - before;
    // Read while the offset still applies: after a one-second wait it is about 700, whereas a
    // count that had not wrapped would be close to 2^32.
    const DWORD after = GetTickCount();
    // Reset before the checks, so that a fatal failure cannot leave the shifted clock to later
    // tests.
    standin::test::SetTickOffset(0);
    EXPECT_EQ(status, 0);
    EXPECT_LT(after, 5000u) << "the tick count did not wrap during the wait";
    EXPECT_GE(waited, std::chrono::milliseconds(990));
    EXPECT_LT(waited, std::chrono::seconds(5));
    ASSERT_TRUE(NotifyThreadEnded());
    EXPECT_EQ(driver->Codes(), std::vector<DWORD>{IOCTL_GP_SRQ_NOTIFY_ON});
}

}  // namespace
}  // namespace gpcard::testing
