/*
 * Plays a driver whose answers the test scripts by control code. Dispatch logs each request, picks
 * its outcome and completes it at once, completes it later from another thread, or blocks the
 * caller until the test releases it. One mutex guards the scripts, log and counters, and one
 * condition variable serves both held requests and the tests waiting for them.
 */
#include "fake_driver.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace gpcard::testing {

// The threads are taken out under the lock and joined without it, so pending completions have run
// before the members go.
FakeDriver::~FakeDriver() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(completers_);
    }
    for (auto& t : threads) t.join();
}

void FakeDriver::Script(DWORD code, Outcome outcome) {
    std::lock_guard lock(mutex_);
    scripted_[code] = std::move(outcome);
}

// Queued outcomes are used up in order, ahead of the lasting one set by Script.
void FakeDriver::ScriptOnce(DWORD code, Outcome outcome) {
    std::lock_guard lock(mutex_);
    once_[code].push_back(std::move(outcome));
}

void FakeDriver::ReleaseHeld(DWORD code, Outcome outcome) {
    std::lock_guard lock(mutex_);
    released_[code].push_back(std::move(outcome));
    // Waiters for different codes share changed_, so all are woken and each checks its own
    // condition.
    changed_.notify_all();
}

bool FakeDriver::WaitHeld(DWORD code, size_t n) {
    std::unique_lock lock(mutex_);
    // Counts requests held at this moment, not all ever held; false after 5 seconds.
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return held_[code] >= n; });
}

std::vector<LoggedRequest> FakeDriver::Log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<DWORD> FakeDriver::Codes() const {
    std::lock_guard lock(mutex_);
    std::vector<DWORD> codes;
    for (const auto& r : log_) codes.push_back(r.code);
    return codes;
}

void FakeDriver::ClearLog() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

// The caller must hold mutex_. A code with nothing scripted succeeds.
Outcome FakeDriver::Next(DWORD code) {
    auto once = once_.find(code);
    if (once != once_.end() && !once->second.empty()) {
        Outcome outcome = std::move(once->second.front());
        once->second.pop_front();
        return outcome;
    }
    auto scripted = scripted_.find(code);
    return scripted != scripted_.end() ? scripted->second : Outcome::Ok();
}

void FakeDriver::Finish(const standin::IoRequest& request, standin::IoCompletion& completion, const Outcome& outcome) {
    // Ten scripted bytes for a buffer of four copy four and report four, unless the outcome sets
    // its own count.
    const size_t written = std::min(outcome.output.size(), request.output.size());
    if (written > 0) std::memcpy(request.output.data(), outcome.output.data(), written);
    completion.Complete(outcome.error, outcome.count.value_or(static_cast<uint32_t>(written)));
}

void FakeDriver::Dispatch(const standin::IoRequest& request, standin::IoCompletion completion) {
    std::unique_lock lock(mutex_);
    log_.push_back({request.code, Bytes(request.input.begin(), request.input.end()),
                    static_cast<DWORD>(request.output.size())});
    Outcome outcome = Next(request.code);
    switch (outcome.kind) {
        case Outcome::Kind::Complete:
            // Unlocked first, so that a completion leading back into this driver does not
            // deadlock.
            lock.unlock();
            Finish(request, completion, outcome);
            return;
        case Outcome::Kind::Pend:
            // Completed from another thread once the caller has seen the
            // request go pending.
            completers_.emplace_back([request, c = std::move(completion), outcome]() mutable {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                Finish(request, c, outcome);
            });
            return;
        case Outcome::Kind::Hold: {
            ++held_[request.code];
            changed_.notify_all();
            auto& queue = released_[request.code];
            // The wait gives up mutex_, letting ReleaseHeld in; an outcome released beforehand
            // ends it at once.
            changed_.wait(lock, [&] { return !queue.empty(); });
            Outcome release = std::move(queue.front());
            queue.pop_front();
            --held_[request.code];
            lock.unlock();
            Finish(request, completion, release);
            return;
        }
    }
}

}  // namespace gpcard::testing
