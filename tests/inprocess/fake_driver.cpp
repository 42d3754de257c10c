#include "fake_driver.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>

namespace gpcard::testing {

namespace {

void WriteOutcome(const standin::IoRequest& request, standin::IoCompletion& completion, const Outcome& outcome) {
    const size_t written = std::min(outcome.output.size(), request.output.size());
    if (written > 0) std::memcpy(request.output.data(), outcome.output.data(), written);
    completion.Complete(outcome.error, outcome.count.value_or(static_cast<uint32_t>(written)));
}

}  // namespace

void ParkedRequest::Finish(const Outcome& outcome) { WriteOutcome(request, completion, outcome); }

FakeDriver::~FakeDriver() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    delayedChanged_.notify_all();
    if (completer_.joinable()) completer_.join();
}

// Pending outcomes still queued at the end are finished at once.
void FakeDriver::RunCompleter() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (delayed_.empty()) {
            if (stopping_) return;
            delayedChanged_.wait(lock);
            continue;
        }
        if (!stopping_ && std::chrono::steady_clock::now() < delayed_.front().due) {
            delayedChanged_.wait_until(lock, delayed_.front().due);
            continue;
        }
        Delayed next = std::move(delayed_.front());
        delayed_.pop_front();
        lock.unlock();
        WriteOutcome(next.request, next.completion, next.outcome);
        lock.lock();
    }
}

bool FakeDriver::WaitParked(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return parked_.size() >= n; });
}

std::vector<ParkedRequest> FakeDriver::TakeParked() {
    std::lock_guard lock(mutex_);
    std::vector<ParkedRequest> taken;
    taken.swap(parked_);
    return taken;
}

size_t FakeDriver::ParkedCount(DWORD code) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(
        std::count_if(parked_.begin(), parked_.end(), [code](const ParkedRequest& p) { return p.seen.code == code; }));
}

bool FakeDriver::FinishParked(DWORD code, const Outcome& outcome) {
    std::unique_lock lock(mutex_);
    auto it =
        std::find_if(parked_.begin(), parked_.end(), [code](const ParkedRequest& p) { return p.seen.code == code; });
    if (it == parked_.end()) return false;
    ParkedRequest taken = std::move(*it);
    parked_.erase(it);
    lock.unlock();
    taken.Finish(outcome);
    return true;
}

void FakeDriver::SetPendDelay(std::chrono::microseconds delay) {
    std::lock_guard lock(mutex_);
    pendDelay_ = delay;
}

void FakeDriver::SetLogging(bool on) {
    std::lock_guard lock(mutex_);
    logging_ = on;
}

size_t FakeDriver::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakeDriver::Script(DWORD code, Outcome outcome) {
    std::lock_guard lock(mutex_);
    scripted_[code] = std::move(outcome);
}

void FakeDriver::ScriptOnce(DWORD code, Outcome outcome) {
    std::lock_guard lock(mutex_);
    once_[code].push_back(std::move(outcome));
}

void FakeDriver::ReleaseHeld(DWORD code, Outcome outcome) {
    std::lock_guard lock(mutex_);
    released_[code].push_back(std::move(outcome));
    changed_.notify_all();
}

bool FakeDriver::ReleaseOneHeld(DWORD code, const Outcome& outcome) {
    std::lock_guard lock(mutex_);
    auto& queue = released_[code];
    if (held_[code] <= queue.size()) return false;
    queue.push_back(outcome);
    changed_.notify_all();
    return true;
}

void FakeDriver::AnswerWaitsOn(DWORD trigger, DWORD waiting, Outcome answer) {
    std::lock_guard lock(mutex_);
    waitAnswer_ = WaitAnswer{trigger, waiting, std::move(answer)};
}

std::vector<ParkedRequest> FakeDriver::AnswerWaitsLocked(DWORD code, const Outcome& outcome) {
    std::vector<ParkedRequest> answered;
    if (!waitAnswer_ || code != waitAnswer_->trigger || outcome.error != ERROR_SUCCESS || outcome.leavesWaits)
        return answered;
    const DWORD waiting = waitAnswer_->waiting;
    auto& queue = released_[waiting];
    while (queue.size() < held_[waiting]) queue.push_back(waitAnswer_->answer);
    changed_.notify_all();
    for (auto it = parked_.begin(); it != parked_.end();) {
        if (it->seen.code == waiting) {
            answered.push_back(std::move(*it));
            it = parked_.erase(it);
        } else {
            ++it;
        }
    }
    return answered;
}

bool FakeDriver::WaitHeld(DWORD code, size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return held_[code] >= n; });
}

size_t FakeDriver::HeldCount(DWORD code) const {
    std::lock_guard lock(mutex_);
    auto held = held_.find(code);
    auto released = released_.find(code);
    const size_t count = held != held_.end() ? held->second : 0;
    const size_t going = released != released_.end() ? released->second.size() : 0;
    return count > going ? count - going : 0;
}

void FakeDriver::Reset() {
    std::vector<ParkedRequest> parked;
    {
        std::lock_guard lock(mutex_);
        scripted_.clear();
        once_.clear();
        released_.clear();
        log_.clear();
        pended_.clear();
        parked.swap(parked_);
        ++resets_;
        changed_.notify_all();
    }
    for (auto& p : parked) p.Finish(Outcome::Fail(ERROR_OPERATION_ABORTED));
}

std::vector<bool> FakeDriver::Pended() const {
    std::lock_guard lock(mutex_);
    return pended_;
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
    pended_.clear();
}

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

void FakeDriver::Dispatch(const standin::IoRequest& request, standin::IoCompletion completion) {
    std::unique_lock lock(mutex_);
    ++requests_;
    Outcome outcome = Next(request.code);
    LoggedRequest seen{request.code, {}, static_cast<DWORD>(request.output.size())};
    if (logging_ || outcome.kind == Outcome::Kind::Park) seen.input.assign(request.input.begin(), request.input.end());
    if (logging_) {
        log_.push_back(seen);
        pended_.push_back(outcome.kind != Outcome::Kind::Complete);
    }
    std::vector<ParkedRequest> answered = AnswerWaitsLocked(request.code, outcome);
    if (!answered.empty()) {
        const Outcome answer = waitAnswer_->answer;
        lock.unlock();
        for (auto& p : answered) p.Finish(answer);
        lock.lock();
    }
    switch (outcome.kind) {
        case Outcome::Kind::Complete:
            lock.unlock();
            WriteOutcome(request, completion, outcome);
            return;
        case Outcome::Kind::Pend: {
            // Completed from the completer thread once the caller has seen
            // the request go pending.
            const auto due = std::chrono::steady_clock::now() + outcome.delay.value_or(pendDelay_);
            auto at = delayed_.end();
            while (at != delayed_.begin() && std::prev(at)->due > due) --at;
            delayed_.insert(at, Delayed{due, request, std::move(completion), std::move(outcome)});
            if (!completer_.joinable()) completer_ = std::thread([this] { RunCompleter(); });
            delayedChanged_.notify_all();
            return;
        }
        case Outcome::Kind::Park:
            parked_.push_back({std::move(seen), request, std::move(completion)});
            changed_.notify_all();
            return;
        case Outcome::Kind::Hold: {
            ++held_[request.code];
            changed_.notify_all();
            const uint64_t resets = resets_;
            changed_.wait(lock, [&] { return !released_[request.code].empty() || resets_ != resets; });
            Outcome release = Outcome::Fail(ERROR_OPERATION_ABORTED);
            if (resets_ == resets) {
                auto& queue = released_[request.code];
                release = std::move(queue.front());
                queue.pop_front();
            }
            --held_[request.code];
            lock.unlock();
            WriteOutcome(request, completion, release);
            return;
        }
    }
}

}  // namespace gpcard::testing
