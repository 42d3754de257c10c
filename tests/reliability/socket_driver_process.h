// Starts the miniature driver process (socket_driver_main.cpp) on a socket in
// a private device directory, follows the requests it reports, and kills it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace gpcard::testing {

inline constexpr const char* kCardClassDirectory = "{8286AF40-9C5E-11D3-A2E3-0008C76B2933}";

// A fresh device directory with the card's class directory in it; the
// library's socket lookup reads it through GPCARD_DEVICE_DIR.
inline std::string MakeDeviceDirectory() {
    char pattern[] = "/tmp/gpcard-rel-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) return {};
    const std::string dir = made;
    mkdir((dir + "/" + kCardClassDirectory).c_str(), 0700);
    setenv("GPCARD_DEVICE_DIR", dir.c_str(), 1);
    return dir;
}

class SocketDriverProcess {
   public:
    SocketDriverProcess(const std::string& deviceDir, const std::vector<std::string>& rules) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> args{GPCARD_TEST_SOCKET_DRIVER, deviceDir + "/" + kCardClassDirectory + "/card0"};
        args.insert(args.end(), rules.begin(), rules.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (spawned != 0) {
            pid_ = -1;
            close(out[0]);
            return;
        }
        reader_ = std::thread([this, fd = out[0]] { ReadReports(fd); });
        ready_ = WaitForLine("ready");
    }
    ~SocketDriverProcess() {
        Kill();
        if (reader_.joinable()) reader_.join();
    }
    SocketDriverProcess(const SocketDriverProcess&) = delete;
    SocketDriverProcess& operator=(const SocketDriverProcess&) = delete;

    // Listening and ready for a load step.
    bool ready() const { return ready_; }

    // The driver has read a request with this code; false after 10 s.
    bool WaitForRequest(uint32_t code) {
        char line[16];
        std::snprintf(line, sizeof line, "%08x", code);
        return WaitForLine(line);
    }

    // The driver process dies at once, whatever it holds.
    void Kill() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

   private:
    void ReadReports(int fd) {
        std::string partial;
        char chunk[256];
        for (;;) {
            const ssize_t got = read(fd, chunk, sizeof chunk);
            if (got <= 0) break;
            partial.append(chunk, static_cast<size_t>(got));
            size_t newline;
            while ((newline = partial.find('\n')) != std::string::npos) {
                std::lock_guard lock(mutex_);
                lines_.push_back(partial.substr(0, newline));
                partial.erase(0, newline + 1);
                changed_.notify_all();
            }
        }
        close(fd);
    }

    bool WaitForLine(const std::string& line) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
            for (const auto& l : lines_)
                if (l == line) return true;
            return false;
        });
    }

    pid_t pid_ = -1;
    bool ready_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::thread reader_;
};

}  // namespace gpcard::testing
