/*
 * Runs gpcard-sim as a child process and turns its two output pipes into text that tests can wait
 * on. The constructor builds the arguments and environment, forks, records the pid for cleanup at
 * exit and starts a reader thread, which fills the shared buffers under one mutex and wakes
 * waiters when standard output grows or ends. The socket path is empty until WaitReady succeeds.
 * Stop and the destructor both reap the child first and then join the reader.
 */
#include "sim_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

extern char** environ;

namespace gpcard::integration {
namespace {

using namespace std::chrono_literals;

// Daemons still alive, killed by an exit that skipped their owners' destructors.
class LiveChildren {
   public:
    static LiveChildren& Get() {
        static LiveChildren* children = new LiveChildren;  // outlives every static destructor
        return *children;
    }
    void Add(pid_t pid) {
        std::lock_guard lock(mutex_);
        // atexit returns 0 on success, so the hook is registered once, and a failed registration
        // is tried again at the next Add.
        if (!hooked_) hooked_ = std::atexit([] { Get().KillAll(); }) == 0;
        pids_.insert(pid);
    }
    void Remove(pid_t pid) {
        std::lock_guard lock(mutex_);
        pids_.erase(pid);
    }

   private:
    void KillAll() {
        std::lock_guard lock(mutex_);
        for (pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        pids_.clear();
    }
    std::mutex mutex_;
    std::set<pid_t> pids_;
    bool hooked_ = false;
};

}  // namespace

PrivateDirectory::PrivateDirectory() {
    char pattern[] = "/tmp/gpcard-integ-XXXXXX";  // short: the socket path must fit in 107 bytes
    // mkdtemp fills in the pattern in place; on failure path_ stays empty, which made() reports
    // and the destructor takes as nothing to remove.
    if (const char* made = ::mkdtemp(pattern)) path_ = made;
}

PrivateDirectory::~PrivateDirectory() {
    if (path_.empty()) return;
    ::chmod(path_.c_str(), 0700);  // a test may have opened it up
    std::error_code ignored;
    // The error_code overload reports failure without throwing a filesystem error out of a
    // destructor.
    std::filesystem::remove_all(path_, ignored);
}

SimDaemon::SimDaemon(const std::string& device_dir, const std::vector<std::string>& args) {
    // Everything the child needs is built before fork: after it, only calls
    // that are safe in the copy of a threaded process.
    std::vector<std::string> argv_strings{GPCARD_SIM_BINARY};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<std::string> env_strings;
    // An inherited GPCARD_DEVICE_DIR is dropped (18 is the length of the name with its equals
    // sign), so the child finds just the one added below.
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "GPCARD_DEVICE_DIR=", 18) != 0) env_strings.emplace_back(*e);
    env_strings.push_back("GPCARD_DEVICE_DIR=" + device_dir);
    // These hold pointers into the strings above, which must not be changed or moved until execve
    // has run.
    std::vector<char*> argv, envp;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    // Close-on-exec keeps the pipe ends out of other programs this process starts, where an open
    // write end would hold back end of file. dup2 clears the flag on the child's copies, so its
    // standard output and error survive execve.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Dies with the thread that started it, even when that is a crash.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before prctl took effect sends no death signal; the changed parent
        // pid shows it.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        return;
    }
    pid_ = pid;
    LiveChildren::Get().Add(pid_);
    // Started last, when the members it uses are set up; the thread takes over both read ends and
    // closes them.
    reader_ = std::thread([this, o = out[0], e = err[0]] { ReadOutput(o, e); });
}

SimDaemon::~SimDaemon() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        LiveChildren::Get().Remove(pid_);
        pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
}

void SimDaemon::ReadOutput(int out_fd, int err_fd) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        // No timeout is needed: the loop ends when both pipes do, and poll skips entries whose
        // descriptor is negative.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (auto& p : fds) {
            if (p.fd < 0 || p.revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(p.fd);
                p.fd = -1;
                --open_fds;
                continue;
            }
            std::lock_guard lock(mutex_);
            if (p.fd == err_fd) {
                errors_.append(buffer, static_cast<size_t>(n));
                continue;
            }
            partial_line_.append(buffer, static_cast<size_t>(n));
            // A read may end in mid-line: "rea" and then "dy /x\nab" give the line "ready /x" and
            // leave "ab" for the next read.
            for (size_t nl; (nl = partial_line_.find('\n')) != std::string::npos;) {
                lines_.push_back(partial_line_.substr(0, nl));
                partial_line_.erase(0, nl + 1);
            }
            changed_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    // Tells waiters that no further line can come; an unfinished last line stays in partial_line_,
    // which only Diagnostics shows.
    output_ended_ = true;
    changed_.notify_all();
}

bool SimDaemon::WaitReady(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return false;
    auto ready = WaitForLine(
        0, [](const std::string& line) { return line.rfind("ready", 0) == 0; }, limit);
    if (!ready) return false;
    std::lock_guard lock(mutex_);
    const std::string& line = lines_[*ready];
    // Skips "ready" and one separator: "ready /tmp/s" gives "/tmp/s", and a bare "ready" gives an
    // empty path.
    socket_path_ = line.size() > 6 ? line.substr(6) : "";
    return true;
}

std::vector<std::string> SimDaemon::Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

// match runs with mutex_ held, so it must not call this object's locking methods, such as Lines.
std::optional<size_t> SimDaemon::WaitForLine(size_t from, const std::function<bool(const std::string&)>& match,
                                             std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    for (size_t next = from;;) {
        for (; next < lines_.size(); ++next)
            if (match(lines_[next])) return next;
        // Checked after the scan, so a line printed just before the daemon ended is still found.
        if (output_ended_) return std::nullopt;
        // A timeout gives up only if no line arrived meanwhile; otherwise the new lines are
        // scanned once more.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && next == lines_.size())
            return std::nullopt;
    }
}

std::string SimDaemon::Diagnostics() const {
    std::lock_guard lock(mutex_);
    std::string all = "gpcard-sim standard output:\n";
    for (const auto& line : lines_) all += line + "\n";
    all += partial_line_;
    return all + "gpcard-sim standard error:\n" + errors_;
}

int SimDaemon::Stop(int signal, std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    pid_t ended = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, so this polls every 5 ms until
    // the deadline.
    while ((ended = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    if (ended != pid_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        status = -1;
    }
    LiveChildren::Get().Remove(pid_);
    // From here a second Stop returns -1 and the destructor has nothing to kill.
    pid_ = -1;
    if (reader_.joinable()) reader_.join();  // the pipes end with the process
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace gpcard::integration
