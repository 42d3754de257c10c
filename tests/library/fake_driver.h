// A scriptable in-process card driver: records every request and answers each
// code as the test says (at once, pending and completed later, failing, or
// holding the call until released).
#pragma once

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
    enum class Kind { Complete, Pend, Hold };
    Kind kind = Kind::Complete;
    DWORD error = ERROR_SUCCESS;
    Bytes output;                  // written into the output buffer (cut to its size)
    std::optional<uint32_t> count; // reported byte count; default: bytes written

    static Outcome Ok(Bytes out = {}) { return {Kind::Complete, ERROR_SUCCESS, std::move(out), std::nullopt}; }
    static Outcome Fail(DWORD error) { return {Kind::Complete, error, {}, std::nullopt}; }
    static Outcome PendOk(Bytes out = {}) { return {Kind::Pend, ERROR_SUCCESS, std::move(out), std::nullopt}; }
    static Outcome PendFail(DWORD error) { return {Kind::Pend, error, {}, std::nullopt}; }
    static Outcome Held() { return {Kind::Hold, ERROR_SUCCESS, {}, std::nullopt}; }
    Outcome WithCount(uint32_t n) && {
        count = n;
        return std::move(*this);
    }
};

struct LoggedRequest {
    DWORD code;
    Bytes input;
    DWORD outputSize;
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
    // Waits until n requests with this code are held; false after 5 s.
    bool WaitHeld(DWORD code, size_t n = 1);

    std::vector<LoggedRequest> Log() const;
    std::vector<DWORD> Codes() const;
    void ClearLog();

    DWORD openError = ERROR_SUCCESS;
    DWORD Open() override { return openError; }
    void Dispatch(const standin::IoRequest& request, standin::IoCompletion completion) override;

   private:
    Outcome Next(DWORD code);
    static void Finish(const standin::IoRequest& request, standin::IoCompletion& completion, const Outcome& outcome);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<DWORD, Outcome> scripted_;
    std::map<DWORD, std::deque<Outcome>> once_;
    std::map<DWORD, std::deque<Outcome>> released_;
    std::map<DWORD, size_t> held_;
    std::vector<LoggedRequest> log_;
    std::vector<std::thread> completers_;
};

}  // namespace gpcard::testing
