// A scriptable in-process card driver: records every request and answers each
// code as the test says (at once, pending and completed later, failing, or
// holding the call until released).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/standin/driver.h"

namespace gpcard::testing {

using Bytes = std::vector<uint8_t>;

struct Outcome {
    enum class Kind { Complete, Pend, Hold, Park };
    Kind kind = Kind::Complete;
    DWORD error = ERROR_SUCCESS;
    Bytes output;                   // written into the output buffer (cut to its size)
    std::optional<uint32_t> count;  // reported byte count; default: bytes written
    // Pend: how long it stays pending; default: the driver's pend delay.
    std::optional<std::chrono::microseconds> delay;
    // Leaves the requests that AnswerWaitsOn says this one answers waiting.
    bool leavesWaits = false;

    static Outcome Ok(Bytes out = {}) { return {Kind::Complete, ERROR_SUCCESS, std::move(out), {}, {}}; }
    static Outcome Fail(DWORD error) { return {Kind::Complete, error, {}, {}, {}}; }
    static Outcome PendOk(Bytes out = {}) { return {Kind::Pend, ERROR_SUCCESS, std::move(out), {}, {}}; }
    static Outcome PendFail(DWORD error) { return {Kind::Pend, error, {}, {}, {}}; }
    static Outcome Held() { return {Kind::Hold, ERROR_SUCCESS, {}, {}, {}}; }
    // Left pending until the test takes it (TakeParked) and finishes it, in
    // any order and from any thread.
    static Outcome Parked() { return {Kind::Park, ERROR_SUCCESS, {}, {}, {}}; }
    Outcome WithCount(uint32_t n) && {
        count = n;
        return std::move(*this);
    }
    Outcome After(std::chrono::microseconds pending) && {
        delay = pending;
        return std::move(*this);
    }
    Outcome LeavingWaits() && {
        leavesWaits = true;
        return std::move(*this);
    }
};

struct LoggedRequest {
    DWORD code;
    Bytes input;
    DWORD outputSize;
};

// A pending request that the test finishes itself.
struct ParkedRequest {
    LoggedRequest seen;
    standin::IoRequest request;
    standin::IoCompletion completion;
    // Writes the outcome's output and ends the request with its error/count.
    void Finish(const Outcome& outcome);
};

class FakeDriver : public standin::DeviceDriver {
   public:
    ~FakeDriver() override;

    // Every later request with this code gets the outcome (until changed).
    void Script(DWORD code, Outcome outcome);
    // The next request with this code gets the outcome, before any Script.
    void ScriptOnce(DWORD code, Outcome outcome);
    // A held request (Outcome::Held) is finished with this outcome.
    void ReleaseHeld(DWORD code, Outcome outcome);
    // The same, only when a request with this code is held and not yet
    // released; false when none is.
    bool ReleaseOneHeld(DWORD code, const Outcome& outcome);
    // From now on a request with code `trigger` whose outcome succeeds first
    // ends every held or parked request with code `waiting` with `answer`, as
    // a card's notification off answers its notify wait (unless the trigger's
    // outcome is LeavingWaits()).  Reset keeps the rule.
    void AnswerWaitsOn(DWORD trigger, DWORD waiting, Outcome answer);
    // Waits until n requests with this code are held; false after 5 s.
    bool WaitHeld(DWORD code, size_t n = 1);
    // Held and not yet released.
    size_t HeldCount(DWORD code) const;
    // Forgets every script and the log; held and parked requests end as
    // cancelled.
    void Reset();
    // Waits until n requests are parked; false after 5 s.
    bool WaitParked(size_t n);
    std::vector<ParkedRequest> TakeParked();
    size_t ParkedCount(DWORD code) const;
    // Finishes the oldest parked request with this code; false when none is.
    bool FinishParked(DWORD code, const Outcome& outcome);

    // How long a pending outcome (PendOk/PendFail) stays pending; 20 ms unless
    // changed.  Long enough that the caller has seen the request go pending.
    void SetPendDelay(std::chrono::microseconds delay);
    // Logging off keeps memory flat over long runs; Requests() still counts.
    void SetLogging(bool on);
    size_t Requests() const;

    std::vector<LoggedRequest> Log() const;
    std::vector<DWORD> Codes() const;
    // For each logged request: whether it went pending (pended, held or parked).
    std::vector<bool> Pended() const;
    void ClearLog();

    DWORD openError = ERROR_SUCCESS;
    DWORD Open() override { return openError; }
    void Dispatch(const standin::IoRequest& request, standin::IoCompletion completion) override;

   private:
    struct Delayed {
        std::chrono::steady_clock::time_point due;
        standin::IoRequest request;
        standin::IoCompletion completion;
        Outcome outcome;
    };
    Outcome Next(DWORD code);
    void RunCompleter();
    // AnswerWaitsOn's answer for a request with this code and outcome: the
    // held ones are released here, the parked ones handed back to finish.
    std::vector<ParkedRequest> AnswerWaitsLocked(DWORD code, const Outcome& outcome);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<DWORD, Outcome> scripted_;
    std::map<DWORD, std::deque<Outcome>> once_;
    std::map<DWORD, std::deque<Outcome>> released_;
    std::map<DWORD, size_t> held_;
    struct WaitAnswer {
        DWORD trigger;
        DWORD waiting;
        Outcome answer;
    };
    std::optional<WaitAnswer> waitAnswer_;
    // Bumped by Reset: a held request sees it and ends as cancelled.
    uint64_t resets_ = 0;
    std::vector<LoggedRequest> log_;
    std::vector<bool> pended_;
    bool logging_ = true;
    size_t requests_ = 0;
    std::vector<ParkedRequest> parked_;
    // One thread finishes every pending outcome, each when it falls due.
    std::chrono::microseconds pendDelay_{20000};
    std::deque<Delayed> delayed_;
    std::condition_variable delayedChanged_;
    bool stopping_ = false;
    std::thread completer_;
};

}  // namespace gpcard::testing
