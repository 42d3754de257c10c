// The daemon as a child process on a temporary device directory, and a
// client that speaks the wire protocol to it as the library's stand-in would.
// Every daemon started here is stopped (and killed if need be) by its owner
// object, also when a test fails.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol.h"
#include "wire_codec.h"

// Daemon starts the binary with its stdout and stderr on pipes, and two LineReaders turn those
// pipes into lines with deadlines. WaitReady must come first, as it takes the banner and the ready
// line and yields the path a Client connects to. Client frames requests with RequestBytes and
// decodes replies from a 16-byte little-endian header followed by data. WireTest supplies the
// temporary directory, and its Env and SocketPath must describe the same place. Stop or Wait reaps
// the child, after which the readers run to the end of the pipes instead of waiting out their
// limits.
extern char** environ;

namespace gpsim {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace gpcard;
using wire::kReplyCompleted;
using wire::kReplyPending;

// Directory name between the device directory and the socket; SocketPath only matches while the
// daemon uses the same name.
const std::string kClassDir = "{8286AF40-9C5E-11D3-A2E3-0008C76B2933}";

// Reads what a child writes on one pipe, line by line, with a time limit.
class LineReader {
   public:
    // Takes ownership of fd, which the destructor closes; a copied reader would close it twice.
    explicit LineReader(int fd) : fd_(fd) {}
    ~LineReader() { ::close(fd_); }
    std::optional<std::string> Next(std::chrono::milliseconds limit) {
        // One deadline for the whole call, however many reads it takes. Lines already buffered are
        // returned before the clock is looked at.
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            // A timeout or an interrupted poll goes round again, and the deadline check above ends
            // the loop.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            // End of stream and a read error look alike here; an unfinished last line stays in
            // buffer_, where Rest picks it up.
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }
    // The limit applies to each line, not to the total: reading ends at the end of the stream or
    // once no full line comes within the limit.
    std::string Rest(std::chrono::milliseconds limit) {
        std::string all;
        while (auto l = Next(limit)) all += *l + "\n";
        return all + buffer_;
    }

   private:
    int fd_;
    std::string buffer_;
};

// A child process of the daemon binary, with its own environment.
class Daemon {
   public:
    // Entries in env override the inherited environment, and an entry without a value unsets the
    // variable.
    Daemon(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env) {
        std::vector<std::string> env_strings;
        for (char** e = environ; *e; ++e) {
            std::string s = *e;
            std::string key = s.substr(0, s.find('='));
            if (!env.count(key)) env_strings.push_back(s);
        }
        for (const auto& [k, v] : env)
            if (v) env_strings.push_back(k + "=" + *v);
        std::vector<char*> envp, argv;
        // The pointers refer into env_strings, which therefore must not change between here and
        // the spawn.
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> all = {GPCARD_SIM_BINARY};
        all.insert(all.end(), args.begin(), args.end());
        for (auto& s : all) argv.push_back(s.data());
        argv.push_back(nullptr);
        int out[2], err[2];
        // Close-on-exec keeps the original pipe ends out of this child and of daemons spawned
        // later, while the dup2 copies on 1 and 2 survive the exec. A stray write end would keep
        // the readers from ever seeing the end of the stream.
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        EXPECT_EQ(posix_spawn(&pid_, GPCARD_SIM_BINARY, &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_.emplace(out[0]);
        err_.emplace(err[0]);
    }
    ~Daemon() {
        // Wait sets pid_ to -1 once the child is reaped; without this check kill(-1) would signal
        // every process the user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Reads the banner and the ready line; the socket path on success.
    std::optional<std::string> WaitReady() {
        // Each line has its own ten seconds. A daemon that exits early closes the pipe, so a
        // failed start returns without waiting them out.
        banner_ = out_->Next(10s).value_or("");
        auto ready = out_->Next(10s);
        if (!ready || ready->rfind("ready ", 0) != 0) return std::nullopt;
        return ready->substr(6);
    }
    const std::string& banner() const { return banner_; }
    pid_t pid() const { return pid_; }

    // SIGTERM, then the exit status (-1 if it had to be killed) and what it
    // printed after the ready line.
    int Stop(std::string* output = nullptr) {
        ::kill(pid_, SIGTERM);
        return Wait(output);
    }
    // Polls 1000 times at 10 ms, about ten seconds. -1 means death by a signal or no exit in time;
    // in the second case pid_ stays set, so the destructor still kills the child.
    int Wait(std::string* output = nullptr) {
        int status = 0;
        for (int i = 0; i < 1000; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                // Read only after the exit, so whatever the child prints after the ready line has
                // to fit in the pipe.
                if (output) *output = out_->Rest(200ms);
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    // On a daemon that still runs this returns only after 500 ms without a new line.
    std::string Errors() { return err_->Rest(500ms); }

   private:
    pid_t pid_ = -1;
    std::optional<LineReader> out_, err_;
    std::string banner_;
};

inline std::string Le32(uint32_t v) {
    uint8_t bytes[4];
    wire::PutLe32(bytes, v);
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// A request's header, written out field by field as the protocol lays it
// down (not through the daemon's own codec).
inline std::string HeaderBytes(uint32_t id, uint32_t code, uint32_t input_length, uint32_t output_size) {
    return Le32(id) + Le32(code) + Le32(input_length) + Le32(output_size);
}

// A whole request: its header and its input.
inline std::string RequestBytes(uint32_t id, uint32_t code, const std::string& input = {}, uint32_t output_size = 0) {
    return HeaderBytes(id, code, static_cast<uint32_t>(input.size()), output_size) + input;
}

// The first three words of a reply's header; the fourth, the length, survives as data.size().
struct Reply {
    uint32_t id = 0, kind = 0, error = 0;
    std::string data;
};

class Client {
   public:
    // A path too long for a socket address is reached through its
    // directory's descriptor, as the library connects.
    explicit Client(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        int dir = -1;
        if (path.size() < sizeof a.sun_path) {
            std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        } else {
            const size_t slash = path.find_last_of('/');
            dir = ::open(path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            std::snprintf(a.sun_path, sizeof a.sun_path, "/proc/self/fd/%d/%s", dir, path.c_str() + slash + 1);
        }
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (dir >= 0) ::close(dir);
    }
    ~Client() { ::close(fd_); }
    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    void SendRaw(const std::string& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    void Send(uint32_t id, uint32_t code, const std::string& input = {}, uint32_t output_size = 0) {
        SendRaw(RequestBytes(id, code, input, output_size));
    }
    // The next reply, or nothing within the limit (or at the end of the stream).
    std::optional<Reply> Receive(std::chrono::milliseconds limit = 5s) {
        std::string head;
        if (!ReadBytes(16, limit, &head)) return std::nullopt;
        auto p = reinterpret_cast<const unsigned char*>(head.data());
        Reply r{wire::GetLe32(p), wire::GetLe32(p + 4), wire::GetLe32(p + 8), {}};
        if (!ReadBytes(wire::GetLe32(p + 12), limit, &r.data)) return std::nullopt;
        return r;
    }
    // The completed reply of a request, skipping one pending reply.
    Reply Call(uint32_t code, const std::string& input = {}, uint32_t output_size = 0) {
        Send(++last_id_, code, input, output_size);
        for (int i = 0; i < 2; ++i) {
            auto r = Receive();
            if (!r) break;
            EXPECT_EQ(r->id, last_id_);
            if (r->kind == kReplyCompleted) return *r;
        }
        ADD_FAILURE() << "no completed reply";
        return {};
    }
    Reply List(std::vector<int> addresses, uint8_t flag = 0x80) {
        std::string r;
        for (int a : addresses) r += static_cast<char>(a | flag);
        r += '\x28';
        r.resize(16, '\0');
        return Call(IOCTL_GP_SET_ADDRESS_LIST, r);
    }
    bool Closed() {
        char c;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 2000) == 1 && ::recv(fd_, &c, 1, 0) == 0;
    }

   private:
    bool ReadBytes(size_t n, std::chrono::milliseconds limit, std::string* out) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (out->size() < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buf[4096];
            // Never asks for more than is missing, so the start of the next reply stays in the
            // socket.
            ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out->size()), 0);
            if (got <= 0) return false;
            out->append(buf, static_cast<size_t>(got));
        }
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
    // Call numbers from 101 up, clear of the small ids that tests pick by hand for Send.
    uint32_t last_id_ = 100;
};

class WireTest : public ::testing::Test {
   protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array.
        char name[] = "/tmp/gpsim-wire-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // The devices directory is not created here, so the daemon has to make it unless a test does
    // so first.
    std::map<std::string, std::optional<std::string>> Env() const { return {{"GPCARD_DEVICE_DIR", dir_ + "/devices"}}; }
    std::string SocketPath() const { return dir_ + "/devices/" + kClassDir + "/gpcard-sim"; }

    std::string dir_;
};

// Figures of a running process from /proc/PID/status: a line's first number.
inline long ProcStatus(pid_t pid, const std::string& key) {
    // The colon keeps a key from matching a longer one, and stol skips the blanks and stops at a
    // unit: "VmRSS:   1234 kB" gives 1234. A missing process or key gives -1.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    return -1;
}

}  // namespace gpsim
