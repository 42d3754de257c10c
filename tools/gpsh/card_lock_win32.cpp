#include <windows.h>

#include "card_lock.h"

namespace gpsh {

CardLock::CardLock() {
    mutex_ = CreateMutexA(nullptr, FALSE, "Local\\gpcard-card-lock");
    if (mutex_ == nullptr) return;
    // WAIT_ABANDONED: the holder died, and the mutex is this thread's now.
    const DWORD waited = WaitForSingleObject(mutex_, INFINITE);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        CloseHandle(mutex_);
        mutex_ = nullptr;
    }
}

CardLock::~CardLock() {
    if (mutex_ == nullptr) return;
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
}

void CardLock::MarkSettings() {}

}  // namespace gpsh
