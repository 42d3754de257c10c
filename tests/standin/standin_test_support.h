// Small fixtures for the stand-in tests: temporary directories, an
// environment variable for the length of a test, socket files, and one
// request's record.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "contract/contract.h"
#include "platform/standin/windows.h"

namespace standin_test {

// A private directory (mode 0700) removed with everything in it.
class TempDir {
   public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "gpcard-standin-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

   private:
    std::string path_;
};

class ScopedEnv {
   public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

   private:
    const char* name_;
    std::optional<std::string> old_;
};

// A Unix stream socket bound at path, or -1.  It is bound under a short name
// through its directory's descriptor and then renamed, so that paths and names
// too long for a socket address work too.
inline int BindSocket(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return -1;
    const int dir = open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    constexpr const char* kStaging = ".binding";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", dir, kStaging);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                    renameat(dir, kStaging, dir, path.c_str() + slash + 1) != 0)) {
        close(fd);
        fd = -1;
    }
    close(dir);
    return fd;
}

// A driver's listening socket at path, for as long as the object lives.
class Listener {
   public:
    explicit Listener(const std::string& path, int backlog = 4) : fd_(BindSocket(path)) {
        EXPECT_GE(fd_, 0) << path;
        EXPECT_EQ(listen(fd_, backlog), 0) << path;
    }
    ~Listener() {
        if (fd_ >= 0) close(fd_);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    int fd() const { return fd_; }

   private:
    int fd_;
};

// A socket file that nobody listens on, as a driver that ended leaves it.
inline void LeaveStaleSocket(const std::string& path) {
    const int fd = BindSocket(path);
    EXPECT_GE(fd, 0) << path;
    if (fd >= 0) close(fd);
}

using standin_contract::Overlapped;

inline constexpr GUID kTestClass = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

}  // namespace standin_test
