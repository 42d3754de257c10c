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
