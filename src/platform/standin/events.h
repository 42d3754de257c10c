// Event objects: manual or auto reset, optionally named.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "kernel_object.h"

namespace gpcard::standin {

class Event : public Waitable {
   public:
    static constexpr ObjectKind kKind = ObjectKind::Event;
    Event(bool manual_reset, bool initial_state, std::string name = {});
    ~Event() override;

    void Set();
    void Reset();
    DWORD Wait(DWORD milliseconds) override;
    // A kept event made anew: only while nothing else refers to it.
    void Renew(bool manual_reset, bool initial_state);

   private:
    static constexpr uint32_t kSignalled = 1, kOneWaiter = 2;
    // Takes the signal (auto reset) or sees it (manual); true if signalled.
    bool Take();

    // kSignalled, plus kOneWaiter for each thread asleep on it: Set and
    // Reset make no system call when nobody waits.
    std::atomic<uint32_t> state_;
    bool manual_reset_;
    const std::string name_;
};

// Waits on a condition variable for `ready` with a Windows timeout; true when
// ready.  The lock is held on entry and on return.
template <class Ready>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, DWORD milliseconds, Ready ready) {
    if (milliseconds == INFINITE) {
        cv.wait(lock, ready);
        return true;
    }
    return cv.wait_for(lock, std::chrono::milliseconds(milliseconds), ready);
}

}  // namespace gpcard::standin
