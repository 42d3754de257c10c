// Every failure point of the services, failed one at a time for every
// exported function: the result that the failing step gives, no request after
// it, and every handle back.  LeakSanitizer (asan preset) covers the memory.
#include <chrono>
#include <set>
#include <string>

#include "export_calls.h"
#include "gpcard_exports.h"
#include "loaded_card.h"
#include "request_shapes.h"

namespace gpcard::testing {
namespace {

using standin::test::ClearFaults;
using standin::test::FailNext;
using standin::test::HandleKind;
using standin::test::OpenHandles;
using standin::test::Service;

constexpr size_t kMaxFailurePoints = 8;

DWORD WINAPI Noop(LPVOID) { return 0; }

// After the call: is the armed failure still waiting?  The service is called
// here up to `calls` times; one of them fails only if the function under test
// did not get as far as the armed call.
bool StillArmed(Service service, size_t calls) {
    for (size_t i = 0; i < calls; ++i) {
        switch (service) {
            case Service::LocalAlloc: {
                HLOCAL block = LocalAlloc(LMEM_FIXED, 1);
                if (block == nullptr) return true;
                LocalFree(block);
                break;
            }
            case Service::CreateEventA: {
                HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
                if (event == nullptr) return true;
                CloseHandle(event);
                break;
            }
            case Service::CreateThread: {
                HANDLE thread = CreateThread(nullptr, 0, Noop, nullptr, 0, nullptr);
                if (thread == nullptr) return true;
                WaitForSingleObject(thread, INFINITE);
                CloseHandle(thread);
                break;
            }
            case Service::WaitForSingleObject: {
                HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
                const DWORD waited = WaitForSingleObject(event, 0);
                CloseHandle(event);
                if (waited == WAIT_FAILED) return true;
                break;
            }
            default:
                ADD_FAILURE() << "no probe for this service";
                return false;
        }
    }
    return false;
}

class FaultInjectionTest : public CardTest {
   protected:
    // Fails the k-th call of the service for k = 0, 1, ... until the call no
    // longer reaches it; each failure must give its expected step result.
    // With `attempts` above 1 a step is tried again when it came out
    // otherwise: a pending request that the driver happened to finish before
    // the caller looked has no wait to fail.
    void FailEachInTurn(const ExportCall& call, Service service, const std::vector<StepFailure>& expected,
                        int attempts = 1) {
        SCOPED_TRACE(call.name);
        SetOwnAddress(0);
        const int64_t unfaulted = call.call();
        const size_t handles = OpenHandles(HandleKind::Any);
        for (size_t k = 0; k <= kMaxFailurePoints; ++k) {
            SCOPED_TRACE("failing call " + std::to_string(k));
            for (int attempt = 1;; ++attempt) {
                SetOwnAddress(0);
                driver->ClearLog();
                FailNext(service, 1, static_cast<int>(k));
                const int64_t result = call.call();
                const bool reached = !StillArmed(service, k + 1);
                ClearFaults();
                const size_t requests = driver->Log().size();
                EXPECT_TRUE(NotifyThreadsEnded());
                EXPECT_EQ(OpenHandles(HandleKind::Any), handles);
                const bool last = k == expected.size();
                const bool asExpected =
                    last ? !reached && result == unfaulted
                         : reached && result == expected[k].result && requests == expected[k].requests;
                if (!asExpected && attempt < attempts) continue;
                if (!reached) {
                    EXPECT_EQ(k, expected.size()) << "number of failure points";
                    EXPECT_EQ(result, unfaulted);
                    return;
                }
                if (last) {
                    ADD_FAILURE() << "more failure points than expected";
                    return;
                }
                EXPECT_EQ(result, expected[k].result);
                EXPECT_EQ(requests, expected[k].requests) << "requests made";
                break;
            }
        }
        ADD_FAILURE() << "no end to the failure points";
    }

    void PendEveryRequest() {
        driver->SetPendDelay(std::chrono::milliseconds(2));
        for (const RequestShape& shape : kRequestShapes) driver->Script(shape.code, Outcome::PendOk());
    }
};

TEST_F(FaultInjectionTest, EachLocalAllocInTurn) {
    for (const ExportCall& call : ExportCalls()) FailEachInTurn(call, Service::LocalAlloc, call.allocFailures);
}

TEST_F(FaultInjectionTest, EachRequestEventInTurn) {
    for (const ExportCall& call : ExportCalls()) FailEachInTurn(call, Service::CreateEventA, call.eventFailures);
}

TEST_F(FaultInjectionTest, NoCallButArmingStartsAThread) {
    for (const ExportCall& call : ExportCalls()) FailEachInTurn(call, Service::CreateThread, {});
}

// A failed wait gives what a missing event gives, once the request is in the
// driver; the request is ended before the call returns.
TEST_F(FaultInjectionTest, EachFailedWaitOnAPendingRequestInTurn) {
    PendEveryRequest();
    for (const ExportCall& call : ExportCalls()) {
        std::vector<StepFailure> expected;
        for (const StepFailure& step : call.eventFailures) expected.push_back({step.result, step.requests + 1});
        FailEachInTurn(call, Service::WaitForSingleObject, expected, 5);
    }
}

// The calls are written by hand; the export list decides what they must cover.
TEST_F(FaultInjectionTest, TheTableHasEveryExportedFunctionAndNoOther) {
    std::set<std::string> exported;
#define GPCARD_EXPORT_NAME(name, ordinal, bytes) exported.insert(#name);
    GPCARD_EXPORTS(GPCARD_EXPORT_NAME)
#undef GPCARD_EXPORT_NAME
    EXPECT_EQ(exported.size(), size_t{GPCARD_EXPORT_COUNT}) << "a name is listed twice";
    std::set<std::string> covered;
    for (const ExportCall& call : ExportCalls()) {
        const std::string name = call.ExportName();
        EXPECT_TRUE(exported.contains(name)) << call.name << ": not an exported function";
        covered.insert(name);
    }
    for (const std::string& name : exported) EXPECT_TRUE(covered.contains(name)) << name << ": no call in the table";
}

// Arming: the notify thread's two events, then the notification-on request's.
class ArmingFaultTest : public CardTest {
   protected:
    struct Step {
        int result;
        size_t requests;
        WPARAM notice;  // 0: no message
    };
    void SetUp() override {
        CardTest::SetUp();
        window = gpcard_create_message_window();
        ASSERT_NE(window, nullptr);
    }
    void TearDown() override {
        gpcard_destroy_message_window(window);
        CardTest::TearDown();
    }

    void FailEachInTurn(Service service, const std::vector<Step>& expected) {
        driver->Script(IOCTL_GP_SRQ_NOTIFY_WAIT, Outcome::Held());
        const size_t handles = OpenHandles(HandleKind::Any);
        const std::vector<Step> unfaulted{{0, 2, 1}};
        for (size_t k = 0; k <= expected.size(); ++k) {
            SCOPED_TRACE("failing call " + std::to_string(k));
            const bool last = k == expected.size();
            const Step& step = last ? unfaulted[0] : expected[k];
            driver->ClearLog();
            FailNext(service, 1, static_cast<int>(k));
            EXPECT_EQ(gp_srq(window, 1), step.result);
            EXPECT_EQ(StillArmed(service, k + 1), last);
            ClearFaults();
            if (step.notice != 0) {
                ASSERT_TRUE(driver->WaitHeld(IOCTL_GP_SRQ_NOTIFY_WAIT));
                driver->ReleaseHeld(IOCTL_GP_SRQ_NOTIFY_WAIT, Outcome::Ok(Le32Bytes(1)));
            }
            ASSERT_TRUE(NotifyThreadsEnded());
            EXPECT_EQ(driver->Log().size(), step.requests);
            MSG msg{};
            if (step.notice != 0) {
                // The thread gives up its handle before it posts its message.
                EXPECT_TRUE(WaitUntil([&] { return PeekMessageA(&msg, window, 0, 0, PM_REMOVE) != FALSE; }));
                EXPECT_EQ(msg.wParam, step.notice);
            }
            EXPECT_FALSE(PeekMessageA(&msg, window, 0, 0, PM_REMOVE));
            EXPECT_EQ(OpenHandles(HandleKind::Any), handles);
        }
    }

    HWND window = nullptr;
};

TEST_F(ArmingFaultTest, EachEventInTurn) {
    FailEachInTurn(Service::CreateEventA, {
                                              {0, 1, 0},   // the thread's request event: it ends silently
                                              {0, 1, 0},   // its marker: the same
                                              {-4, 2, 1},  // notification on: turned off again
                                          });
}

TEST_F(ArmingFaultTest, TheThread) { FailEachInTurn(Service::CreateThread, {{-2, 0, 0}}); }

TEST_F(ArmingFaultTest, NoLocalAlloc) { FailEachInTurn(Service::LocalAlloc, {}); }

TEST_F(ArmingFaultTest, TheWaitForNotificationOn) {
    // Long enough that the request is still pending when gp_srq waits for it.
    driver->SetPendDelay(std::chrono::milliseconds(20));
    driver->Script(IOCTL_GP_SRQ_NOTIFY_ON, Outcome::PendOk());
    driver->Script(IOCTL_GP_SRQ_NOTIFY_OFF, Outcome::PendOk());
    FailEachInTurn(Service::WaitForSingleObject, {{-4, 3, 1}});
}

}  // namespace
}  // namespace gpcard::testing
