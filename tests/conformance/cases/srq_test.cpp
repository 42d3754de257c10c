// gp_srq: the notify thread waits in the driver (which holds its request
// unless scripted otherwise, as the card does) and one WM_GP_SRQ reaches the
// window; notification off answers a held wait with 4, at once or, from a
// driver that takes its time, later.
#include <algorithm>
#include <ostream>
#include <string>
#include <thread>

#include "conformance.h"
#include "process_handles.h"
#include "srq_window.h"

namespace gpcard_conformance {
namespace {

// When the driver answers the held wait after a successful notification off.
enum class OffAnswers { AtOnce, Later };

class SrqTest : public CardTest {
   protected:
    void SetUp() override {
        CardTest::SetUp();
        ASSERT_NE(window.handle(), nullptr);
    }
    void TearDown() override {
        // Whatever a case left armed ends here: off answers a held wait with 4.
        Gp().gp_srq(window.handle(), 0);
        EXPECT_TRUE(WaitNotifyThreadGone());
        CardTest::TearDown();
    }

    // Arms, and waits until the notify thread's request is held.
    void Arm() {
        ASSERT_EQ(Gp().gp_srq(window.handle(), 1), 0);
        ASSERT_TRUE(driver.WaitHeld(kSrqNotifyWait)) << "the notify thread never reached the driver";
    }

    // The next message is the one notice, and no other follows it.
    void ExpectOneNotice(WPARAM notice) {
        const auto message = window.Wait(5000);
        ASSERT_TRUE(message.has_value()) << "no WM_GP_SRQ";
        EXPECT_EQ(message->hwnd, window.handle());
        EXPECT_EQ(message->message, static_cast<UINT>(WM_GP_SRQ));
        EXPECT_EQ(message->wParam, notice);
        EXPECT_EQ(message->lParam, 0);
        EXPECT_TRUE(WaitNotifyThreadGone());
        EXPECT_FALSE(window.Wait(100).has_value()) << "a second message";
    }

    // Makes the next notification off a driver's that finishes the off
    // request and answers the held wait with 4 only 30 ms later, as a driver
    // in another process may.  The thread returned does the answering.
    std::thread AnswerWaitAfterOff() {
        driver.Script(kSrqNotifyOff, Outcome::Held().LeavingWaits());
        return std::thread([this] {
            if (!driver.WaitHeld(kSrqNotifyOff)) return;
            driver.Release(kSrqNotifyOff, Outcome::Ok());
            Sleep(30);
            if (driver.WaitHeld(kSrqNotifyWait)) driver.Release(kSrqNotifyWait, Outcome::Ok(Le32(4)));
        });
    }

    // gp_srq(window, 0) through a driver that answers as `answers` says.
    int SwitchOff(OffAnswers answers) {
        std::thread answer;
        if (answers == OffAnswers::Later) answer = AnswerWaitAfterOff();
        const int status = Gp().gp_srq(window.handle(), 0);
        // The thread that the off answered has ended by the time gp_srq returns.
        EXPECT_EQ(NotifyThreads(), 0u);
        if (answer.joinable()) answer.join();
        return status;
    }

    SrqWindow window;
};

class SrqOffTest : public SrqTest, public ::testing::WithParamInterface<OffAnswers> {};

std::string OffAnswersName(const ::testing::TestParamInfo<OffAnswers>& info) {
    return info.param == OffAnswers::AtOnce ? "OffAnswersAtOnce" : "OffAnswersLater";
}

void PrintTo(OffAnswers answers, std::ostream* os) { *os << (answers == OffAnswers::AtOnce ? "at once" : "later"); }

TEST_F(SrqTest, AnArmedWindowGetsExactlyOneNoticeOfTheDriversAnswer) {
    const struct {
        const char* what;
        Outcome answer;
        WPARAM notice;
    } cases[] = {
        {"service request", Outcome::Ok(Le32(1)), 1},
        {"notification off", Outcome::Ok(Le32(4)), 4},
        {"other answer", Outcome::Ok(Le32(2)), 8},
        {"failed wait", Outcome::Fail(kStatusIoDeviceError), 8},
        {"pended instead of held", Outcome::PendOk(Le32(1), 200), 1},
        {"pended and failed", Outcome::PendFail(kStatusDeviceNotReady, 200), 8},
    };
    // One notice first: under Wine the process's first notify thread leaves
    // a handle that Wine keeps, which the rows' handle counts must not see.
    Arm();
    ASSERT_TRUE(driver.Release(kSrqNotifyWait, Outcome::Ok(Le32(1))));
    ExpectOneNotice(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(driver.Reset());
        const auto handles = OwnHandleCount();
        const bool pended = c.answer.kind == Outcome::Kind::Pend;
        if (pended) {
            driver.Script(kSrqNotifyWait, c.answer);
            ASSERT_EQ(Gp().gp_srq(window.handle(), 1), 0);
        } else {
            Arm();
            // The thread waits with its marker up, and nothing is posted yet.
            EXPECT_EQ(NotifyThreads(), 1u);
            const HANDLE marker = OpenEventA(EVENT_ALL_ACCESS, FALSE, "WAITISRTHREAD");
            EXPECT_NE(marker, nullptr);
            if (marker != nullptr) CloseHandle(marker);
            EXPECT_FALSE(window.Wait(0).has_value());
            ASSERT_TRUE(driver.Release(kSrqNotifyWait, c.answer));
        }
        ExpectOneNotice(c.notice);
        const auto log = Log();
        EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const Received& r) { return r.function == kSrqNotifyOn; }),
                  1);
        EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const Received& r) { return r.function == kSrqNotifyWait; }),
                  1);
        for (const Received& r : log) {
            if (r.function == kSrqNotifyWait) {
                EXPECT_EQ(r.output_length, 4u);
            }
        }
        // The thread's event, marker and handle are all closed.
        EXPECT_EQ(OwnHandleCount(), handles);
    }
}

TEST_F(SrqTest, ArmingTurnsNotificationOnAfterTheThreadIsWaiting) {
    Arm();
    EXPECT_EQ(Log(), (Requests{Request(kSrqNotifyWait, {}, 4), Request(kSrqNotifyOn)}));

    // A second arming while the thread still waits is refused and starts nothing.
    EXPECT_EQ(Gp().gp_srq(window.handle(), 1), -2);
    EXPECT_EQ(NotifyThreads(), 1u);
    EXPECT_EQ(Log().size(), 2u);

    ASSERT_TRUE(driver.Release(kSrqNotifyWait, Outcome::Ok(Le32(1))));
    ExpectOneNotice(1);
    // Arming again once the notice has arrived works at once.
    Arm();
    ASSERT_TRUE(driver.Release(kSrqNotifyWait, Outcome::Ok(Le32(4))));
    ExpectOneNotice(4);
}

TEST_F(SrqTest, OtherModesMakeNoRequestAndOffIsAlwaysSent) {
    EXPECT_EQ(Gp().gp_srq(window.handle(), 2), -1);
    EXPECT_EQ(Gp().gp_srq(window.handle(), -1), -1);
    EXPECT_EQ(Log(), Requests{});
    // Nothing armed: the request is still sent, and 0 whatever its outcome.
    EXPECT_EQ(Gp().gp_srq(window.handle(), 0), 0);
    driver.Script(kSrqNotifyOff, Outcome::Fail(kStatusDeviceNotReady));
    EXPECT_EQ(Gp().gp_srq(nullptr, 0), 0);
    EXPECT_EQ(Log(), (Requests{Request(kSrqNotifyOff), Request(kSrqNotifyOff)}));
    EXPECT_FALSE(window.Wait(50).has_value());
}

TEST_F(SrqTest, SwitchingOffEndsTheWaitWithNotice4) {
    Arm();
    const size_t before = Log().size();
    EXPECT_EQ(Gp().gp_srq(window.handle(), 0), 0);
    const auto log = Log();
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_EQ(log.back(), Request(kSrqNotifyOff));
    ExpectOneNotice(4);
}

TEST_P(SrqOffTest, AFailedSwitchOnGivesMinus4AfterSwitchingOff) {
    driver.Script(kSrqNotifyOn, Outcome::Fail(kStatusDeviceNotReady));
    std::thread answer;
    if (GetParam() == OffAnswers::Later) answer = AnswerWaitAfterOff();
    EXPECT_EQ(Gp().gp_srq(window.handle(), 1), -4);
    const auto log = Log();
    std::vector<Received> switches;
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
    if (GetParam() == OffAnswers::AtOnce && !wait_before_off) {
        ASSERT_TRUE(driver.WaitHeld(kSrqNotifyWait));
        ASSERT_TRUE(driver.Release(kSrqNotifyWait, Outcome::Ok(Le32(4))));
    } else {
        // The thread that notification off answered has ended: arming again works.
        EXPECT_EQ(NotifyThreads(), 0u);
        EXPECT_EQ(log.size(), 3u);
    }
    if (answer.joinable()) answer.join();
    ExpectOneNotice(4);
    Arm();
    ASSERT_TRUE(driver.Release(kSrqNotifyWait, Outcome::Ok(Le32(1))));
    ExpectOneNotice(1);
}

TEST_P(SrqOffTest, ArmingRightAfterSwitchingOffWorks) {
    Arm();
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(SwitchOff(GetParam()), 0);
        Arm();  // the switched-off thread has ended: not refused
        const auto message = window.Wait(5000);
        ASSERT_TRUE(message.has_value()) << "no WM_GP_SRQ";
        EXPECT_EQ(message->wParam, 4u);
        EXPECT_FALSE(window.Wait(0).has_value());
    }
    ASSERT_TRUE(driver.Release(kSrqNotifyWait, Outcome::Ok(Le32(1))));
    ExpectOneNotice(1);
}

INSTANTIATE_TEST_SUITE_P(BothDrivers, SrqOffTest, ::testing::Values(OffAnswers::AtOnce, OffAnswers::Later),
                         OffAnswersName);

TEST_F(SrqTest, AThreadThatStillWaitsAfterSwitchingOffRefusesTheNextArming) {
    Arm();
    // This driver does not answer the wait when notification goes off:
    // gp_srq(w, 0) gives up waiting for the thread and still returns 0.
    driver.Script(kSrqNotifyOff, Outcome::Ok().LeavingWaits());
    const DWORD start = GetTickCount();
    EXPECT_EQ(Gp().gp_srq(window.handle(), 0), 0);
    EXPECT_LT(GetTickCount() - start, 3000u);
    EXPECT_EQ(Gp().gp_srq(window.handle(), 1), -2);
    EXPECT_EQ(NotifyThreads(), 1u);
    ASSERT_TRUE(driver.Release(kSrqNotifyWait, Outcome::Ok(Le32(1))));
    ExpectOneNotice(1);
}

}  // namespace
}  // namespace gpcard_conformance
