// The card lock: one bus user at a time across the processes of a card.  The
// driver keeps one address list for the card, so an addressed call (the list,
// then its request) must not meet another process's.  gpsh holds it for each
// library call that uses the bus, as the gpcard Python package and its PyVISA
// backend do: an flock on card.lock in the card's class directory on Linux, a
// named mutex on Windows.  The system drops either when its process dies.
#pragma once

namespace gpsh {

class CardLock {
   public:
    CardLock();  // waits for the lock; without a card directory there is nothing to share
    ~CardLock();
    CardLock(const CardLock&) = delete;
    CardLock& operator=(const CardLock&) = delete;

    // The card's timeout or delimiters were changed: processes that keep track
    // of theirs set them again.
    void MarkSettings();

   private:
#ifdef _WIN32
    void* mutex_ = nullptr;
#else
    int fd_ = -1;
#endif
};

}  // namespace gpsh
