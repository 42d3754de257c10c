// The locks, condition waits and the thread that the wire client core uses,
// from the system: one file per system, with the same three classes.
//   Mutex:     Lock(), Unlock(); not recursive.
//   Condition: Wait(Mutex&) (held on entry and return; wakes may be
//              spurious), NotifyOne(), NotifyAll().
//   Parking:   one wait for one hand-over: Park(Mutex&) without the lock
//              until Unpark() (lock held, once) has been called; Unpark's
//              result goes to the static Wake() once the lock is dropped.
//   Thread:    bool Start(void (*run)(void*), void* arg), Join(), and
//              Forget() (drops it without joining: the child of a fork).
// None of them throws; all are default-constructible and not copyable.
#pragma once

#if defined(_WIN32)
#include "sync_win32.h"
#else
#include "sync_posix.h"
#endif

namespace gpcard::wire_client {

class MutexLock {
   public:
    explicit MutexLock(Mutex& mutex) : mutex_(mutex) { mutex_.Lock(); }
    ~MutexLock() { mutex_.Unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

   private:
    Mutex& mutex_;
};

}  // namespace gpcard::wire_client
