// DeviceIoControl with in-process drivers: METHOD_BUFFERED copies, the three
// ways a driver can answer, cancel and close.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/standin/driver.h"
#include "platform/standin/test_hooks.h"
#include "standin_test_support.h"

namespace {

using gpcard::standin::DeviceDriver;
using gpcard::standin::IoCompletion;
using gpcard::standin::IoRequest;
using gpcard::standin::RegisterDevice;
using gpcard::standin::UnregisterAllDevices;
using gpcard::standin::test::HandleKind;
using gpcard::standin::test::OpenHandles;
using standin_test::kTestClass;
using standin_test::Overlapped;

// Upper limit for waits on another thread's progress. It is generous because reaching it counts as
// a failure; it does not measure speed.
constexpr auto kBound = std::chrono::seconds(10);

// A driver whose Dispatch the test writes; it keeps completions the test
// wants to finish later.
class ScriptedDriver : public DeviceDriver {
   public:
    // The script gets the completion by reference, so leaving it untouched is how a test makes a
    // request stay pending. Set it before the first request: calling an empty std::function
    // throws.
    std::function<void(const IoRequest&, IoCompletion&)> dispatch;
    DWORD open_result = ERROR_SUCCESS;

    DWORD Open() override { return open_result; }
    // Runs the script without holding the mutex, so a script may block for as long as the test
    // likes. A completion that the script neither finished nor moved away still tests true and is
    // stored. Its output span is stored beside it because a later completion has to fill that
    // buffer after Dispatch has returned.
    void Dispatch(const IoRequest& request, IoCompletion completion) override {
        dispatch(request, completion);
        if (completion) {
            std::lock_guard lock(mutex_);
            kept_.push_back(std::move(completion));
            outputs_.push_back(request.output);
        }
    }
    // The oldest kept completion with its output buffer.
    std::pair<IoCompletion, std::span<uint8_t>> TakeKept() {
        // At least one completion must be kept, since front() on an empty vector is undefined.
        // Tests therefore call this only after a request has been left pending. Both vectors lose
        // their first element together, which keeps each completion paired with its own buffer.
        std::lock_guard lock(mutex_);
        auto c = std::move(kept_.front());
        auto o = outputs_.front();
        kept_.erase(kept_.begin());
        outputs_.erase(outputs_.begin());
        return {std::move(c), o};
    }
    std::size_t Kept() {
        std::lock_guard lock(mutex_);
        return kept_.size();
    }

   private:
    std::mutex mutex_;
    std::vector<IoCompletion> kept_;
    // Element i belongs to kept_[i], and both are guarded by mutex_. The spans only refer to the
    // request's buffer and own nothing.
    std::vector<std::span<uint8_t>> outputs_;
};

class DeviceIo : public ::testing::Test {
   protected:
    void SetUp() override {
        driver_ = std::make_shared<ScriptedDriver>();
        RegisterDevice(kTestClass, kPath, driver_);
        device_ =
            CreateFileA(kPath, GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(device_, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        if (device_ != INVALID_HANDLE_VALUE) CloseHandle(device_);
        UnregisterAllDevices();
        EXPECT_EQ(OpenHandles(HandleKind::File), 0u);
    }
    static constexpr const char* kPath = "/inprocess/device-io";
    std::shared_ptr<ScriptedDriver> driver_;
    HANDLE device_ = INVALID_HANDLE_VALUE;
};

TEST_F(DeviceIo, DriverSeesACopyOfTheInputAndExactlyTheReportedBytesComeBack) {
    // The driver fills its whole output buffer, but only the reported bytes may reach the caller.
    // Reporting 3 of 8 copies 3; reporting 12 of 8 is cut to 8, and the count and InternalHigh say
    // 8 as well; reporting 5 with no buffer gives 0.
    struct Case {
        uint32_t reported;
        DWORD out_size;
        uint32_t copied;
    } cases[] = {{0, 8, 0}, {3, 8, 3}, {8, 8, 8}, {12, 8, 8} /* clamped */, {5, 0, 0}};
    for (const Case& c : cases) {
        uint8_t input[4] = {1, 2, 3, 4};
        driver_->dispatch = [&](const IoRequest& r, IoCompletion& done) {
            EXPECT_EQ(r.code, 0x85202000u);
            ASSERT_EQ(r.input.size(), 4u);
            EXPECT_NE(r.input.data(), input);
            EXPECT_EQ(r.input[3], 4);
            input[3] = 99;  // the copy does not change with the caller's buffer
            EXPECT_EQ(r.input[3], 4);
            ASSERT_EQ(r.output.size(), c.out_size);
            for (auto& b : r.output) b = 0x5A;
            done.Complete(ERROR_SUCCESS, c.reported);
        };
        // Four bytes more than the call is told about, all preset to 0xEE, so a write past the
        // reported count or past the buffer shows up. With out_size 8 and 3 reported, bytes 0 to 2
        // become 0x5A and bytes 3 to 11 stay 0xEE.
        std::vector<uint8_t> out(c.out_size + 4, 0xEE);
        Overlapped ov;
        DWORD count = 0xDEAD;
        ASSERT_TRUE(DeviceIoControl(device_, 0x85202000u, input, 4, c.out_size ? out.data() : nullptr, c.out_size,
                                    &count, &ov.record));
        EXPECT_EQ(count, c.copied) << c.reported;
        EXPECT_EQ(ov.record.Internal, 0u);
        EXPECT_EQ(ov.record.InternalHigh, c.copied);
        EXPECT_TRUE(ov.Signalled());
        for (std::size_t i = 0; i < out.size(); ++i)
            EXPECT_EQ(out[i], i < c.copied ? 0x5A : 0xEE) << "reported " << c.reported << " byte " << i;
    }
}

TEST_F(DeviceIo, ImmediateFailureLeavesCountEventAndOutputAlone) {
    driver_->dispatch = [](const IoRequest& r, IoCompletion& done) {
        r.output[0] = 1;
        // Claims one byte along with the error. The caller must still see its own 0xEE, because a
        // request that fails at once copies nothing back.
        done.Complete(ERROR_NOT_READY, 1);
    };
    uint8_t out[2] = {0xEE, 0xEE};
    Overlapped ov;
    DWORD count = 0xDEAD;
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(device_, 7, nullptr, 0, out, 2, &count, &ov.record));
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    // Count keeps its preset value and the event stays unset, so the return value and the last
    // error are the only signs of this failure. Waiting on the event here would not end.
    EXPECT_EQ(count, 0xDEADu);
    EXPECT_FALSE(ov.Signalled());
    EXPECT_EQ(out[0], 0xEE);
}

TEST_F(DeviceIo, PendingRequestCompletesLaterIntoTheCallersBuffer) {
    driver_->dispatch = [](const IoRequest&, IoCompletion&) {};  // kept: pending
    uint8_t out[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    Overlapped ov;
    DWORD count = 0xDEAD;
    SetLastError(0);
    ASSERT_FALSE(DeviceIoControl(device_, 7, nullptr, 0, out, 4, &count, &ov.record));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    // The record itself shows the pending state. A GetOverlappedResult that does not wait answers
    // ERROR_IO_INCOMPLETE until the driver finishes.
    EXPECT_EQ(ov.record.Internal, STATUS_PENDING);
    EXPECT_FALSE(ov.Signalled());
    DWORD got = 0;
    EXPECT_FALSE(GetOverlappedResult(device_, &ov.record, &got, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

    auto [completion, system_output] = driver_->TakeKept();
    // The binding goes in through an init-capture: clang 14 cannot capture
    // structured bindings.
    std::thread later([&output = system_output, c = std::move(completion)]() mutable {
        // Gives the main thread time to enter its waiting GetOverlappedResult, so the completion
        // normally has to wake it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        output[0] = 'o';
        output[1] = 'k';
        c.Complete(ERROR_SUCCESS, 2);
    });
    EXPECT_TRUE(GetOverlappedResult(device_, &ov.record, &got, TRUE));
    later.join();
    // The call offered four bytes and the driver reported two, so out[2] keeps its 0xEE.
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(count, 0xDEADu);  // the pending path never writes it
    EXPECT_TRUE(ov.Signalled());
    EXPECT_EQ(out[0], 'o');
    EXPECT_EQ(out[1], 'k');
    EXPECT_EQ(out[2], 0xEE);
}

// A thread's closed event may come back from its next CreateEventA, but
// never while a request still owes it a signal or a thread still waits on
// it: the late completion signals the old event alone.
TEST_F(DeviceIo, AClosedEventThatARequestOrAWaiterStillHoldsIsNotHandedOutAgain) {
    driver_->dispatch = [](const IoRequest&, IoCompletion&) {};  // kept: pending
    for (const bool waiter : {false, true}) {
        SCOPED_TRACE(waiter ? "a waiter holds it" : "a request holds it");
        HANDLE first = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(first, nullptr);
        OVERLAPPED record{};
        record.hEvent = first;
        std::promise<DWORD> waited;
        std::thread waiting;
        if (waiter) {
            waiting = std::thread([&] { waited.set_value(WaitForSingleObject(first, 1000)); });
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // asleep in the wait
        } else {
            ASSERT_FALSE(DeviceIoControl(device_, 7, nullptr, 0, nullptr, 0, nullptr, &record));
            ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        }
        ASSERT_TRUE(CloseHandle(first));
        EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_FAILED);
        HANDLE second = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(second, nullptr);
        if (waiter) {
            EXPECT_TRUE(SetEvent(second));
            waiting.join();
            EXPECT_EQ(waited.get_future().get(), static_cast<DWORD>(WAIT_TIMEOUT));
        } else {
            driver_->TakeKept().first.Complete(ERROR_SUCCESS, 0);
            EXPECT_EQ(record.Internal, 0u);
            EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
        }
        ASSERT_TRUE(CloseHandle(second));
    }
    // With nothing holding it, the closed event comes back, unsignalled.
    HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ASSERT_TRUE(CloseHandle(event));
    HANDLE again = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(again));
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_TIMEOUT);  // auto reset now
    EXPECT_TRUE(CloseHandle(again));
}

TEST_F(DeviceIo, PendingRequestEndingWithAnErrorIsReportedByGetOverlappedResult) {
    driver_->dispatch = [](const IoRequest&, IoCompletion&) {};
    Overlapped ov;
    DWORD count = 0;
    ASSERT_FALSE(DeviceIoControl(device_, 7, nullptr, 0, nullptr, 0, &count, &ov.record));
    driver_->TakeKept().first.Complete(ERROR_IO_DEVICE);
    // A pending request that ends in an error does signal its event, unlike one that fails at
    // once.
    EXPECT_EQ(WaitForSingleObject(ov.event, 10000), WAIT_OBJECT_0);
    SetLastError(0);
    EXPECT_FALSE(GetOverlappedResult(device_, &ov.record, &count, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
    // The status wraps the Win32 code in the form of NTSTATUS_FROM_WIN32. ERROR_IO_DEVICE is 1117,
    // or 0x45D, which gives 0xC007045D.
    EXPECT_EQ(ov.record.Internal, 0xC0070000u | ERROR_IO_DEVICE);
}

TEST_F(DeviceIo, HeldCallReturnsOnlyWhenTheDriverCompletesAndCompletingTwiceIsHarmless) {
    // The first promise tells the test that Dispatch is running, the second lets Dispatch go on. A
    // promise can be set only once, so this script serves a single request.
    std::promise<void> entered;
    std::promise<void> release;
    driver_->dispatch = [&](const IoRequest& r, IoCompletion& done) {
        entered.set_value();
        release.get_future().wait();
        r.output[0] = 42;
        done.Complete(ERROR_SUCCESS, 1);
        // The first completion decides the outcome. If this one counted, the call would return
        // FALSE instead of TRUE with one byte.
        done.Complete(ERROR_IO_DEVICE, 0);
    };
    uint8_t out = 0;
    Overlapped ov;
    DWORD count = 0;
    // Needs its own thread, because DeviceIoControl does not return while the script is waiting
    // for release.
    auto call = std::async(std::launch::async,
                           [&] { return DeviceIoControl(device_, 7, nullptr, 0, &out, 1, &count, &ov.record); });
    ASSERT_EQ(entered.get_future().wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(call.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(call.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(call.get());
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(out, 42);
}

TEST_F(DeviceIo, CompletionFromAnotherThreadBeforeDispatchReturnsIsImmediate) {
    driver_->dispatch = [](const IoRequest&, IoCompletion& done) {
        // The join makes the completion finish before Dispatch returns, so the caller sees plain
        // success and never ERROR_IO_PENDING, although another thread did the work.
        std::thread([c = std::move(done)]() mutable { c.Complete(ERROR_SUCCESS, 0); }).join();
    };
    Overlapped ov;
    DWORD count = 5;
    EXPECT_TRUE(DeviceIoControl(device_, 7, nullptr, 0, nullptr, 0, &count, &ov.record));
    EXPECT_EQ(count, 0u);
}

TEST_F(DeviceIo, CancelEndsTheMatchingRequestsAndTheDriversLateCompletionIsIgnored) {
    driver_->dispatch = [](const IoRequest&, IoCompletion&) {};
    uint8_t out_a = 0xEE;
    Overlapped a, b;
    DWORD count = 0;
    ASSERT_FALSE(DeviceIoControl(device_, 7, nullptr, 0, &out_a, 1, &count, &a.record));
    ASSERT_FALSE(DeviceIoControl(device_, 7, nullptr, 0, nullptr, 0, &count, &b.record));
    // Kept completions come out oldest first, so this one belongs to a; b's stays with the driver.
    auto [late_a, system_a] = driver_->TakeKept();

    ASSERT_TRUE(CancelIoEx(device_, &a.record));
    EXPECT_TRUE(a.Signalled());
    EXPECT_FALSE(b.Signalled());
    SetLastError(0);
    EXPECT_FALSE(GetOverlappedResult(device_, &a.record, &count, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    // The request has already ended, so a second cancel finds nothing to match.
    EXPECT_FALSE(CancelIoEx(device_, &a.record));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

    // The driver may still write its buffer; the caller's stays untouched.
    system_a[0] = 1;
    late_a.Complete(ERROR_SUCCESS, 1);
    EXPECT_EQ(out_a, 0xEE);
    EXPECT_EQ(a.record.Internal, 0xC0070000u | ERROR_OPERATION_ABORTED);

    // A null record cancels whatever is still outstanding on the handle, which by now is only b.
    ASSERT_TRUE(CancelIoEx(device_, nullptr));
    EXPECT_TRUE(b.Signalled());
    EXPECT_FALSE(CancelIoEx(device_, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
}

// A short delay that the compiler cannot drop.
void Spin(int count) {
    // The count is a number of loop turns, not a time. Delays this short can move two threads past
    // each other in small steps, which a sleep is too coarse to do.
    for (int i = 0; i < count; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
}

// The driver completes from its own thread while the caller cancels: before
// Dispatch returns, after DeviceIoControl has returned and before the cancel,
// or racing the caller anywhere in between and after.  Once CancelIoEx has
// returned, the request has ended: aborted, or with the driver's own outcome
// (ERROR_IO_INCOMPLETE among them), and never left pending.
TEST_F(DeviceIo, CancelRacingTheDriversCompletionEndsTheRequestEveryTime) {
    enum Mode { kRace, kCompletedBeforeDispatchReturns, kCompletedBeforeCancel, kModes };
    // ERROR_IO_INCOMPLETE is the awkward one: GetOverlappedResult gives the same code for a
    // request that is still pending. The rounds therefore also check the record with
    // HasOverlappedIoCompleted after the cancel.
    const DWORD errors[] = {ERROR_SUCCESS, ERROR_IO_DEVICE, ERROR_IO_INCOMPLETE};
    // The completer spins, so that it takes the completion over at once; the
    // rounds shift its delay against the caller's.
    IoCompletion handed;
    // This value also decides who may touch handed, which has no lock. The release store of 1
    // passes it to the completer and the store of 2 passes it back; the acquire loads make the
    // earlier writes visible, so error and driver_delay can be read relaxed.
    std::atomic<int> step{0};  // 1: handed over, 2: completed, -1: stop
    std::atomic<DWORD> error{0};
    std::atomic<int> driver_delay{0};
    auto completed = [&step] {
        while (step.load(std::memory_order_acquire) != 2) std::this_thread::yield();
    };
    std::thread completer([&] {
        unsigned idle = 0;
        for (int now; (now = step.load(std::memory_order_acquire)) >= 0;) {
            if (now != 1) {
                if (++idle % 16384 == 0) std::this_thread::yield();  // a machine of few cores
                continue;
            }
            Spin(driver_delay.load(std::memory_order_relaxed));
            // Must come before the store of 2, which tells the other side that the completion is
            // over and handed may be reused.
            handed.Complete(error.load(std::memory_order_relaxed));
            step.store(2, std::memory_order_release);
        }
    });
    Mode mode = kRace;
    int dispatch_delay = 0;
    driver_->dispatch = [&](const IoRequest&, IoCompletion& done) {
        handed = std::move(done);
        step.store(1, std::memory_order_release);
        // Holding Dispatch here until the completer is done forces the outcome to be known before
        // DeviceIoControl can return.
        if (mode == kCompletedBeforeDispatchReturns) completed();
        Spin(dispatch_delay);
    };
    uint32_t seed = 1;
    auto next = [&seed](uint32_t below) {
        // A small generator with a fixed seed, so every run uses the same sequence of delays.
        // Unsigned arithmetic wraps at 32 bits, and the low 8 bits are dropped because they repeat
        // with short periods. The first step gives 1015568748, which shifted is 3967065, so
        // next(10000) returns 7065.
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int>((seed >> 8) % below);
    };
    for (int round = 0; round < 4000 && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        // Mode changes every round and the error every three, so nine rounds cover all nine pairs.
        // Round 7 has mode 1 and error index 2: ERROR_IO_INCOMPLETE, completed before Dispatch
        // returns.
        mode = static_cast<Mode>(round % kModes);
        error = errors[round / kModes % std::size(errors)];
        driver_delay = next(10000);
        // About half the rounds return from Dispatch without delay, which favours a pending
        // request; the others give the completer a chance to finish first.
        dispatch_delay = next(2) == 0 ? next(30000) : 0;
        const int caller_delay = next(30000);
        Overlapped ov;
        DWORD count = 0;
        SetLastError(0);
        const BOOL at_once = DeviceIoControl(device_, 7, nullptr, 0, nullptr, 0, &count, &ov.record);
        // A driver outcome of ERROR_SUCCESS or another error means that the request ended at once,
        // and then there is nothing to cancel.
        const bool pending = !at_once && GetLastError() == ERROR_IO_PENDING;
        if (mode == kCompletedBeforeDispatchReturns) {
            EXPECT_FALSE(pending);
        }
        bool aborted = false;
        if (pending) {
            if (mode == kCompletedBeforeCancel) completed();
            Spin(caller_delay);
            // FALSE means that the driver's completion won the race. Either way the request must
            // have ended by the time this returns, which the next two checks confirm.
            aborted = CancelIoEx(device_, &ov.record) != FALSE;
            EXPECT_TRUE(HasOverlappedIoCompleted(&ov.record));
            EXPECT_TRUE(ov.Signalled());
            if (mode == kCompletedBeforeCancel) {
                EXPECT_FALSE(aborted);  // nothing left to cancel
            }
        }
        // Waits even after a successful cancel, because the completer may still be working on this
        // round. Resetting step too early would let its late store of 2 pass for the next round's
        // completion. Waiting twice does no harm, as step stays 2 until the reset.
        completed();
        step = 0;
        SetLastError(0);
        // Asked for requests that failed at once too, so the record must hold the driver's error
        // in that case as well.
        const BOOL ok = GetOverlappedResult(device_, &ov.record, &count, FALSE);
        const DWORD expected = aborted ? ERROR_OPERATION_ABORTED : error.load();
        EXPECT_EQ(ok != FALSE, expected == ERROR_SUCCESS);
        if (expected != ERROR_SUCCESS) {
            EXPECT_EQ(GetLastError(), expected);
        }
    }
    // By now step is 0 and the completer is idle, so the stop value overwrites nothing. The loop
    // uses EXPECT and not ASSERT so that this point is always reached: returning with the thread
    // unjoined would end the whole program.
    step = -1;
    completer.join();
}

TEST_F(DeviceIo, DroppedCompletionAbortsAndCloseAbortsWhatIsOutstanding) {
    driver_->dispatch = [](const IoRequest&, IoCompletion&) {};
    Overlapped dropped, outstanding;
    DWORD count = 0;
    ASSERT_FALSE(DeviceIoControl(device_, 7, nullptr, 0, nullptr, 0, &count, &dropped.record));
    ASSERT_FALSE(DeviceIoControl(device_, 7, nullptr, 0, nullptr, 0, &count, &outstanding.record));
    { auto gone = driver_->TakeKept(); }
    // The block above destroyed the oldest completion without completing it, and that alone must
    // end its request as aborted.
    EXPECT_TRUE(dropped.Signalled());
    EXPECT_FALSE(GetOverlappedResult(device_, &dropped.record, &count, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);

    ASSERT_TRUE(CloseHandle(device_));
    // Keeps TearDown from closing the handle a second time.
    device_ = INVALID_HANDLE_VALUE;
    EXPECT_TRUE(outstanding.Signalled());
    EXPECT_EQ(outstanding.record.Internal, 0xC0070000u | ERROR_OPERATION_ABORTED);
    // The driver still holds the second completion after the handle is gone, and finishing it then
    // must have no effect.
    driver_->TakeKept().first.Complete(ERROR_SUCCESS);  // after close: ignored
}

TEST_F(DeviceIo, BadHandlesAndRecordsFailAtOnce) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    struct Case {
        HANDLE device;
        bool with_record;
        DWORD error;
    } cases[] = {
        {nullptr, true, ERROR_INVALID_HANDLE},
        {INVALID_HANDLE_VALUE, true, ERROR_INVALID_HANDLE},
        {event, true, ERROR_INVALID_HANDLE},
        {device_, false, ERROR_INVALID_PARAMETER},
    };
    bool dispatched = false;
    driver_->dispatch = [&](const IoRequest&, IoCompletion& done) {
        dispatched = true;
        done.Complete(0);
    };
    for (const Case& c : cases) {
        Overlapped ov;
        DWORD count = 0;
        SetLastError(0);
        EXPECT_FALSE(
            DeviceIoControl(c.device, 7, nullptr, 0, nullptr, 0, &count, c.with_record ? &ov.record : nullptr));
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_FALSE(dispatched);
    CloseHandle(event);
}

TEST_F(DeviceIo, OpenAsksTheDriverAndUnknownPathsAreNotFound) {
    // The fixture's own open has already succeeded, so this affects only the opens that follow.
    driver_->open_result = ERROR_NOT_READY;
    SetLastError(0);
    EXPECT_EQ(CreateFileA(kPath, 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    EXPECT_EQ(CreateFileA("/inprocess/nothing-here", 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Only the fixture's handle remains, so the two failed opens left nothing in the handle table.
    EXPECT_EQ(OpenHandles(HandleKind::File), 1u);
}

TEST_F(DeviceIo, ManyThreadsShareTheHandleAndLeaveNoHandleBehind) {
    const std::size_t before = OpenHandles(HandleKind::Any);
    std::atomic<int> calls{0};
    driver_->dispatch = [&](const IoRequest& r, IoCompletion& done) {
        calls.fetch_add(1);
        r.output[0] = r.input[0];
        if (r.input[0] % 2 == 0) {
            done.Complete(ERROR_SUCCESS, 1);
        } else {
            std::thread([c = std::move(done)]() mutable { c.Complete(ERROR_SUCCESS, 1); }).detach();
        }
    };
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                uint8_t in = static_cast<uint8_t>(t * 100 + i), out = 0;
                Overlapped ov;
                DWORD count = 0;
                BOOL ok = DeviceIoControl(device_, 7, &in, 1, &out, 1, &count, &ov.record);
                if (!ok && GetLastError() == ERROR_IO_PENDING)
                    ok = GetOverlappedResult(device_, &ov.record, &count, TRUE);
                if (!ok || count != 1 || out != in) wrong.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(calls.load(), 800);
    EXPECT_EQ(OpenHandles(HandleKind::Any), before);
}

}  // namespace
