#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "card_lock.h"

namespace gpsh {
namespace {

// The device directory as the library finds it, then the card's class directory.
std::string LockFilePath() {
    std::string dir;
    if (const char* d = std::getenv("GPCARD_DEVICE_DIR"); d != nullptr && d[0] != '\0')
        dir = d;
    else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] != '\0')
        dir = std::string(runtime) + "/gpcard/devices";
    else
        dir = "/tmp/gpcard-" + std::to_string(geteuid()) + "/devices";
    return dir + "/{8286AF40-9C5E-11D3-A2E3-0008C76B2933}/card.lock";
}

}  // namespace

CardLock::CardLock() {
    fd_ = open(LockFilePath().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

CardLock::~CardLock() {
    if (fd_ >= 0) close(fd_);  // closing gives the lock back
}

// The record of the card's settings (its first 8 bytes) all zero: not known,
// so that the other processes set theirs again.
void CardLock::MarkSettings() {
    const unsigned char unknown[8] = {};
    if (fd_ >= 0) (void)!pwrite(fd_, unknown, sizeof unknown, 0);
}

}  // namespace gpsh
