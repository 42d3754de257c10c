// A gpcard-sim process serving a private device directory, owned by one
// object: it is killed when the object goes, at exit if the object never
// went, and by the kernel when this process dies first (the kernel ties it
// to the thread that started it, so start daemons from the main thread).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace gpcard::integration {

inline constexpr const char* kCardClassDirectory = "{8286AF40-9C5E-11D3-A2E3-0008C76B2933}";

// A fresh directory under /tmp with mode 0700, removed with what it holds.
class PrivateDirectory {
   public:
    PrivateDirectory();
    ~PrivateDirectory();
    PrivateDirectory(const PrivateDirectory&) = delete;
    PrivateDirectory& operator=(const PrivateDirectory&) = delete;

    bool made() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

   private:
    std::string path_;
};

class SimDaemon {
   public:
    // Starts gpcard-sim with GPCARD_DEVICE_DIR = device_dir and these arguments.
    SimDaemon(const std::string& device_dir, const std::vector<std::string>& args);
    ~SimDaemon();
    SimDaemon(const SimDaemon&) = delete;
    SimDaemon& operator=(const SimDaemon&) = delete;

    // Waits for the line starting with "ready"; false when the daemon ended
    // or said nothing of the kind in time.
    bool WaitReady(std::chrono::milliseconds limit = std::chrono::seconds(10));
    const std::string& socket_path() const { return socket_path_; }

    // Standard output so far, line by line (the banner, ready, trace lines).
    std::vector<std::string> Lines() const;
    // Waits until some line from index `from` on satisfies `match`; its index.
    std::optional<size_t> WaitForLine(size_t from, const std::function<bool(const std::string&)>& match,
                                      std::chrono::milliseconds limit);
    // Standard error so far, and standard output with it, for failure messages.
    std::string Diagnostics() const;

    // Sends the signal and waits for the end: the exit status, or -1 for a
    // death by signal or no end within the limit (then it is killed).
    int Stop(int signal, std::chrono::milliseconds limit = std::chrono::seconds(5));
    bool running() const { return pid_ > 0; }

   private:
    void ReadOutput(int out_fd, int err_fd);

    pid_t pid_ = -1;
    std::string socket_path_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::string partial_line_, errors_;
    bool output_ended_ = false;
    std::thread reader_;
};

}  // namespace gpcard::integration
