// sync.h on Windows: slim reader/writer locks, condition variables and
// CreateThread (Windows Vista and later; no C runtime needed).
#pragma once

#include <windows.h>

namespace gpcard::wire_client {

class Mutex {
   public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void Lock() { AcquireSRWLockExclusive(&lock_); }
    void Unlock() { ReleaseSRWLockExclusive(&lock_); }
    SRWLOCK* native() { return &lock_; }

   private:
    SRWLOCK lock_{};  // SRWLOCK_INIT: all zero
};

class Condition {
   public:
    Condition() = default;
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;
    void Wait(Mutex& mutex) { SleepConditionVariableSRW(&condition_, mutex.native(), INFINITE, 0); }
    void NotifyOne() { WakeConditionVariable(&condition_); }
    void NotifyAll() { WakeAllConditionVariable(&condition_); }

   private:
    CONDITION_VARIABLE condition_{};  // CONDITION_VARIABLE_INIT: all zero
};

// One thread's wait for one hand-over, under the client's mutex: Unpark is
// called with it held and wakes at once, so Wake has nothing left to do.
class Parking {
   public:
    Parking() = default;
    Parking(const Parking&) = delete;
    Parking& operator=(const Parking&) = delete;
    // Without the mutex held; returns once Unpark has been called.
    void Park(Mutex& mutex) {
        mutex.Lock();
        while (!set_) SleepConditionVariableSRW(&condition_, mutex.native(), INFINITE, 0);
        mutex.Unlock();
    }
    // With the mutex held, at most once.
    Parking* Unpark() {
        set_ = true;
        WakeConditionVariable(&condition_);
        return nullptr;
    }
    static void Wake(Parking*) {}

   private:
    CONDITION_VARIABLE condition_{};
    bool set_ = false;
};

class Thread {
   public:
    Thread() = default;
    ~Thread() {
        if (thread_ != nullptr) CloseHandle(thread_);
    }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    bool Start(void (*run)(void*), void* arg) {
        run_ = run;
        arg_ = arg;
        thread_ = CreateThread(nullptr, 0, &Trampoline, this, 0, nullptr);
        return thread_ != nullptr;
    }
    void Join() {
        if (thread_ == nullptr) return;
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        thread_ = nullptr;
    }
    void Forget() { thread_ = nullptr; }

   private:
    static DWORD WINAPI Trampoline(LPVOID self) {
        auto* t = static_cast<Thread*>(self);
        t->run_(t->arg_);
        return 0;
    }
    HANDLE thread_ = nullptr;
    void (*run_)(void*) = nullptr;
    void* arg_ = nullptr;
};

}  // namespace gpcard::wire_client
