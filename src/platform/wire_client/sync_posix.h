// sync.h on Linux: a lock and a condition wait on atomic words with futexes,
// so that an uncontended lock is one atomic operation each way and a notify
// with nobody waiting makes no system call; the thread is a pthread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "futex.h"
#include "spin.h"

namespace gpcard::wire_client {

class Mutex {
   public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void Lock() {
        uint32_t expected = kFree;
        if (state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire)) return;
        // Held for a few dozen instructions at a time: with another CPU to
        // run the holder, a short spin takes the lock without the sleep and
        // the wake-up that make the holder's unlock a system call.
        for (int spins = SpinLimit(); spins > 0; --spins) {
            CpuRelax();
            expected = kFree;
            if (state_.load(std::memory_order_relaxed) == kFree &&
                state_.compare_exchange_weak(expected, kLocked, std::memory_order_acquire))
                return;
        }
        LockContended();
    }
    void Unlock() {
        if (state_.exchange(kFree, std::memory_order_release) == kContended) FutexWake(state_, 1);
    }
    // After a wait on a condition: others may be asleep on the lock too.
    void LockContended() {
        while (state_.exchange(kContended, std::memory_order_acquire) != kFree) FutexWait(state_, kContended);
    }

   private:
    static constexpr uint32_t kFree = 0, kLocked = 1, kContended = 2;
    // No spin when the process has one CPU: the holder cannot run meanwhile.
    static int SpinLimit() {
        static const int limit = MayRunOnSeveralCpus() ? 100 : 0;
        return limit;
    }
    std::atomic<uint32_t> state_{kFree};
};

// Every Notify moves the sequence on; a waiter sleeps only while it has not
// moved since it looked, under the lock, so no notify between its unlock and
// its sleep is lost.
class Condition {
   public:
    Condition() = default;
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;
    void Wait(Mutex& mutex) {
        const uint32_t seen = sequence_.load(std::memory_order_relaxed);
        waiters_.fetch_add(1, std::memory_order_relaxed);
        mutex.Unlock();
        FutexWait(sequence_, seen);
        waiters_.fetch_sub(1, std::memory_order_relaxed);
        mutex.LockContended();
    }
    void NotifyOne() { Notify(1); }
    void NotifyAll() { Notify(INT_MAX); }

   private:
    // Called with the mutex held, as every notify of the client is.
    void Notify(int count) {
        sequence_.fetch_add(1, std::memory_order_relaxed);
        if (waiters_.load(std::memory_order_relaxed) != 0) FutexWake(sequence_, count);
    }
    std::atomic<uint32_t> sequence_{0};
    std::atomic<uint32_t> waiters_{0};
};

// One thread's wait for one hand-over (the wire client's parked callers):
// Park spins a while on its own word, as the reply it waits for often comes
// within microseconds on another CPU, then sleeps on it.  Unpark is called
// with the client's mutex held, Wake once it is dropped, so that the woken
// thread never runs into a held lock.  Wake may come after the parked
// thread has seen its word and gone (its word can be another's by then):
// a futex wake only ever makes a spurious return of a wait that looks
// again, as every wait here does.
class Parking {
   public:
    Parking() = default;
    Parking(const Parking&) = delete;
    Parking& operator=(const Parking&) = delete;
    // Without the mutex held; returns once Unpark has been called.
    void Park(Mutex&) {
        if (const int64_t ns = SpinNs();
            ns > 0 && SpinUntil(MonotonicNs() + ns, [&] { return word_.load(std::memory_order_acquire) == kSet; }))
            return;
        uint32_t expected = kWaiting;
        if (!word_.compare_exchange_strong(expected, kAsleep, std::memory_order_acquire)) return;  // set
        do FutexWait(word_, kAsleep);
        while (word_.load(std::memory_order_acquire) != kSet);
    }
    // With the mutex held, at most once: what to pass to Wake after it is
    // dropped (null when the parked thread is not asleep).
    Parking* Unpark() { return word_.exchange(kSet, std::memory_order_release) == kAsleep ? this : nullptr; }
    static void Wake(Parking* parked) {
        if (parked != nullptr) FutexWake(parked->word_, 1);
    }

   private:
    static constexpr uint32_t kWaiting = 0, kAsleep = 1, kSet = 2;
    // A few tens of microseconds, past which a sleep costs less than the
    // spin; none on one CPU, where the spin only keeps the reader off it.
    static int64_t SpinNs() {
        static const int64_t ns = MayRunOnSeveralCpus() ? 30'000 : 0;
        return ns;
    }
    std::atomic<uint32_t> word_{kWaiting};
};

class Thread {
   public:
    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    bool Start(void (*run)(void*), void* arg) {
        run_ = run;
        arg_ = arg;
        started_ = pthread_create(&thread_, nullptr, &Trampoline, this) == 0;
        return started_;
    }
    void Join() {
        if (started_) pthread_join(thread_, nullptr);
        started_ = false;
    }
    void Forget() { started_ = false; }

   private:
    static void* Trampoline(void* self) {
        auto* t = static_cast<Thread*>(self);
        t->run_(t->arg_);
        return nullptr;
    }
    pthread_t thread_{};
    void (*run_)(void*) = nullptr;
    void* arg_ = nullptr;
    bool started_ = false;
};

}  // namespace gpcard::wire_client
