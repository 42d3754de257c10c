// The daemon itself: started on a temporary device directory and spoken to
// over its socket with the wire protocol, as the library's stand-in would.
// Every daemon started here is stopped (and killed if need be) by its owner
// object, also when a test fails.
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
#include <thread>
#include <string>
#include <vector>

#include "channel/protocol.h"
#include "wire_format.h"

extern char** environ;

namespace gpsim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace gpcard;

const std::string kClassDir = "{8286AF40-9C5E-11D3-A2E3-0008C76B2933}";

// Reads what a child writes on one pipe, line by line, with a time limit.
class LineReader {
   public:
    explicit LineReader(int fd) : fd_(fd) {}
    ~LineReader() { ::close(fd_); }
    std::optional<std::string> Next(std::chrono::milliseconds limit) {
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
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }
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
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> all = {GPCARD_SIM_BINARY};
        all.insert(all.end(), args.begin(), args.end());
        for (auto& s : all) argv.push_back(s.data());
        argv.push_back(nullptr);
        int out[2], err[2];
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
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Reads the banner and the ready line; the socket path on success.
    std::optional<std::string> WaitReady() {
        banner_ = out_->Next(10s).value_or("");
        auto ready = out_->Next(10s);
        if (!ready || ready->rfind("ready ", 0) != 0) return std::nullopt;
        return ready->substr(6);
    }
    const std::string& banner() const { return banner_; }

    // SIGTERM, then the exit status (-1 if it had to be killed) and what it
    // printed after the ready line.
    int Stop(std::string* output = nullptr) {
        ::kill(pid_, SIGTERM);
        return Wait(output);
    }
    int Wait(std::string* output = nullptr) {
        int status = 0;
        for (int i = 0; i < 1000; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                if (output) *output = out_->Rest(200ms);
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    std::string Errors() { return err_->Rest(500ms); }

   private:
    pid_t pid_ = -1;
    std::optional<LineReader> out_, err_;
    std::string banner_;
};

struct Reply {
    uint32_t id = 0, kind = 0, error = 0;
    std::string data;
};

class Client {
   public:
    explicit Client(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { ::close(fd_); }
    bool connected() const { return connected_; }

    void SendRaw(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
    void Send(uint32_t id, uint32_t code, const std::string& input = {}, uint32_t output_size = 0) {
        std::string b;
        AppendLe32(b, id);
        AppendLe32(b, code);
        AppendLe32(b, static_cast<uint32_t>(input.size()));
        AppendLe32(b, output_size);
        SendRaw(b + input);
    }
    // The next reply, or nothing within the limit (or at the end of the stream).
    std::optional<Reply> Receive(std::chrono::milliseconds limit = 5s) {
        std::string head;
        if (!ReadBytes(16, limit, &head)) return std::nullopt;
        auto p = reinterpret_cast<const unsigned char*>(head.data());
        Reply r{ReadLe32(p), ReadLe32(p + 4), ReadLe32(p + 8), {}};
        if (!ReadBytes(ReadLe32(p + 12), limit, &r.data)) return std::nullopt;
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
            ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out->size()), 0);
            if (got <= 0) return false;
            out->append(buf, static_cast<size_t>(got));
        }
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
    uint32_t last_id_ = 100;
};

std::string Le32(uint32_t v) {
    std::string s;
    AppendLe32(s, v);
    return s;
}

class WireTest : public ::testing::Test {
   protected:
    void SetUp() override {
        char name[] = "/tmp/gpsim-wire-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::map<std::string, std::optional<std::string>> Env() const { return {{"GPCARD_DEVICE_DIR", dir_ + "/devices"}}; }
    std::string SocketPath() const { return dir_ + "/devices/" + kClassDir + "/gpcard-sim"; }

    std::string dir_;
};

TEST_F(WireTest, ReadyLineQueryRoundTripAndTrace) {
    Daemon d({"--trace", "--seed", "5"}, Env());
    auto path = d.WaitReady();
    ASSERT_TRUE(path) << d.Errors();
    EXPECT_EQ(*path, SocketPath());
    EXPECT_NE(d.banner().find("card socket " + SocketPath()), std::string::npos) << d.banner();
    EXPECT_NE(d.banner().find("default.yaml"), std::string::npos) << d.banner();
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/devices").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    Client c(*path);
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.List({22}).error, 0u);
    EXPECT_EQ(c.Call(IOCTL_GP_WRITE, std::string("*IDN?\0", 6)).error, 0u);
    Reply r = c.Call(IOCTL_GP_READ, {}, 100);
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(r.data, "GPCARD,DMM-1000,SIM00022,1.0\n");
    Reply count = c.Call(IOCTL_GP_GET_COUNT, {}, 4);
    EXPECT_EQ(count.kind, kReplyCompleted);
    EXPECT_EQ(count.data, Le32(29));

    std::string output;
    EXPECT_EQ(d.Stop(&output), 0);
    EXPECT_FALSE(fs::exists(SocketPath()));
    EXPECT_NE(output.find("SET_ADDRESS_LIST hex 96 28 00 -> OK ([22])"), std::string::npos) << output;
    EXPECT_NE(output.find("WRITE [22] \"*IDN?\" -> OK (to 22, 5 bytes with EOI; 22: \"*IDN?\" common command *IDN?)"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("READ [22] size 100 -> OK \"GPCARD,DMM-1000,SIM00022,1.0\\n\""), std::string::npos) << output;
}

TEST_F(WireTest, MalformedRequestsGetErrorsAndOthersAreStillServed) {
    Daemon d({}, Env());
    auto path = d.WaitReady();
    ASSERT_TRUE(path) << d.Errors();
    Client c(*path);
    EXPECT_EQ(c.Call(GpRequestCode(0x803)).error, 1u);                      // not a code of this card
    EXPECT_EQ(c.Call(0x12345678).error, 1u);
    EXPECT_EQ(c.Call(IOCTL_GP_WRITE, "abc").error, 87u);                    // no NUL at the end
    EXPECT_EQ(c.Call(IOCTL_GP_WRITE, "").error, 87u);
    EXPECT_EQ(c.Call(IOCTL_GP_GET_RESOURCE, {}, 8).error, 87u);             // output too small
    EXPECT_EQ(c.Call(IOCTL_GP_SET_TIMEOUT, "\x01\x02").error, 87u);         // input too short
    EXPECT_EQ(c.Call(IOCTL_GP_SET_ADDRESS_LIST, std::string(16, '\x83')).error, 87u);   // no end byte

    // Garbage framing ends only that connection.
    Client bad(*path);
    bad.Send(1, IOCTL_GP_WRITE, {}, 0);
    bad.SendRaw(std::string("\x01\x00\x00\x00\x38\x20\x20\x85\xFF\xFF\xFF\xFF\x00\x00\x00\x00", 16));
    auto first = bad.Receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->error, 87u);
    EXPECT_TRUE(bad.Closed());

    Reply r = c.Call(IOCTL_GP_GET_RESOURCE, {}, 16);
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(r.data.substr(0, 2), "\xE0\x02");
    EXPECT_EQ(d.Stop(), 0);
}

TEST_F(WireTest, NotifyWaitIsHeldAndAnsweredByNotifyOff) {
    Daemon d({}, Env());
    auto path = d.WaitReady();
    ASSERT_TRUE(path) << d.Errors();
    Client c(*path);
    c.Send(7, IOCTL_GP_SRQ_NOTIFY_WAIT, {}, 4);
    c.Send(8, IOCTL_GP_GET_RESOURCE, {}, 16);
    // The first reply is the resource's: the wait got no reply at all, not
    // even a pending one.
    auto r = c.Receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, 8u);
    EXPECT_EQ(r->kind, kReplyCompleted);
    c.Send(9, IOCTL_GP_SRQ_NOTIFY_ON);
    r = c.Receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, 9u);
    EXPECT_FALSE(c.Receive(100ms));   // on, no SRQ: still held
    c.Send(10, IOCTL_GP_SRQ_NOTIFY_OFF);
    std::map<uint32_t, Reply> got;
    for (int i = 0; i < 2; ++i) {
        auto x = c.Receive();
        ASSERT_TRUE(x);
        EXPECT_EQ(x->kind, kReplyCompleted);
        got[x->id] = *x;
    }
    ASSERT_EQ(got.count(7), 1u);
    EXPECT_EQ(got[7].error, 0u);
    EXPECT_EQ(got[7].data, Le32(4));
    EXPECT_EQ(got[10].error, 0u);
}

TEST_F(WireTest, PendingReadIsFinishedWhenAnotherConnectionMakesTheDeviceTalk) {
    Daemon d({}, Env());
    auto path = d.WaitReady();
    ASSERT_TRUE(path) << d.Errors();
    Client a(*path), b(*path);
    EXPECT_EQ(a.Call(IOCTL_GP_SET_TIMEOUT, Le32(0)).error, 0u);
    a.List({5});
    a.Send(1, IOCTL_GP_READ, {}, 64);
    auto pending = a.Receive();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->kind, kReplyPending);
    EXPECT_EQ(pending->error, 0u);
    EXPECT_TRUE(pending->data.empty());
    // The same connection keeps being served while its read waits.
    EXPECT_EQ(a.Call(IOCTL_GP_GET_MY_ADDRESS, {}, 4).error, 0u);
    b.List({5});
    EXPECT_EQ(b.Call(IOCTL_GP_WRITE, std::string("*IDN?\0", 6)).error, 0u);
    auto done = a.Receive();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->id, 1u);
    EXPECT_EQ(done->kind, kReplyCompleted);
    EXPECT_EQ(done->data, "GPCARD,PSU-3003,SIM00005,1.0\n");
}

TEST_F(WireTest, StopFinishesOutstandingRequestsAndRemovesTheSocket) {
    Daemon d({}, Env());
    auto path = d.WaitReady();
    ASSERT_TRUE(path) << d.Errors();
    Client c(*path);
    c.Call(IOCTL_GP_SET_TIMEOUT, Le32(0));
    c.List({7});
    c.Send(1, IOCTL_GP_READ, {}, 64);
    ASSERT_TRUE(c.Receive());   // pending
    c.Send(2, IOCTL_GP_SRQ_NOTIFY_WAIT, {}, 4);
    EXPECT_FALSE(c.Receive(100ms));
    EXPECT_EQ(d.Stop(), 0);
    std::map<uint32_t, uint32_t> errors;
    for (int i = 0; i < 2; ++i)
        if (auto r = c.Receive()) errors[r->id] = r->error;
    EXPECT_EQ(errors, (std::map<uint32_t, uint32_t>{{1, 995}, {2, 995}}));
    EXPECT_FALSE(fs::exists(SocketPath()));
}

TEST_F(WireTest, RefusesDirectoriesOthersCanWriteOrOwn) {
    const std::string devices = dir_ + "/devices";
    ASSERT_EQ(::mkdir(devices.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(devices.c_str(), 0777), 0);
    {
        Daemon d({}, Env());
        EXPECT_EQ(d.Wait(), 1);
        EXPECT_NE(d.Errors().find("writable by group or others"), std::string::npos);
    }
    ASSERT_EQ(::chmod(devices.c_str(), 0700), 0);
    const std::string cls = devices + "/" + kClassDir;
    ASSERT_EQ(::mkdir(cls.c_str(), 0770), 0);
    ASSERT_EQ(::chmod(cls.c_str(), 0770), 0);
    {
        Daemon d({}, Env());
        EXPECT_EQ(d.Wait(), 1);
        EXPECT_NE(d.Errors().find("refusing " + cls), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(SocketPath()));
    if (::geteuid() != 0) GTEST_SKIP() << "changing a directory's owner needs root";
    ASSERT_EQ(::chmod(cls.c_str(), 0700), 0);
    ASSERT_EQ(::chown(cls.c_str(), 65534, 65534), 0);
    {
        Daemon d({}, Env());
        EXPECT_EQ(d.Wait(), 1);
        EXPECT_NE(d.Errors().find("owned by user 65534"), std::string::npos);
    }
}

TEST_F(WireTest, FallbackDirectoryIsMadePrivate) {
    const std::string runtime = dir_ + "/run";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    Daemon d({}, {{"GPCARD_DEVICE_DIR", std::nullopt}, {"XDG_RUNTIME_DIR", runtime}});
    auto path = d.WaitReady();
    ASSERT_TRUE(path) << d.Errors();
    EXPECT_EQ(*path, runtime + "/gpcard/devices/" + kClassDir + "/gpcard-sim");
    for (const std::string& p : {runtime + "/gpcard", runtime + "/gpcard/devices", runtime + "/gpcard/devices/" + kClassDir}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
}

TEST_F(WireTest, LiveSocketRefusedStaleSocketReplaced) {
    {
        Daemon first({}, Env());
        ASSERT_TRUE(first.WaitReady()) << first.Errors();
        Daemon second({}, Env());
        EXPECT_EQ(second.Wait(), 1);
        EXPECT_NE(second.Errors().find("already serving"), std::string::npos);
        Client c(SocketPath());
        EXPECT_TRUE(c.connected());   // the first is untouched
    }
    // A socket left behind by a killed daemon: nobody listens on it.
    ASSERT_TRUE(fs::exists(SocketPath()));
    Daemon third({}, Env());
    ASSERT_TRUE(third.WaitReady()) << third.Errors();
    Client c(SocketPath());
    EXPECT_EQ(c.Call(IOCTL_GP_GET_RESOURCE, {}, 16).error, 0u);
}

TEST_F(WireTest, MalformedBenchStopsTheStart) {
    const std::string bench = dir_ + "/bad.yaml";
    std::ofstream(bench) << "spec: \"1.0\"\ndevices:\n  d:\n    properties:\n      p: {getter: {q: \"P?\"}}\n";
    Daemon d({"--bench", bench}, Env());
    EXPECT_EQ(d.Wait(), 1);
    std::string err = d.Errors();
    EXPECT_NE(err.find(bench + ":5: property 'p' needs a default"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(SocketPath()));
}

// Arguments and benches that cannot start a card: a clear message and exit
// status, never an abort (a directory gave 134) or a hang (a FIFO).
TEST_F(WireTest, BadArgumentsAndBenchesSayWhy) {
    const std::string fifo = dir_ + "/fifo.yaml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::vector<std::string> args;
        int status;
        bool on_stdout;
        std::string text;
    } cases[] = {
        {{"--bench", dir_}, 1, false, "gpcard-sim: " + dir_ + ":1: the bench is a directory"},
        {{"--bench", fifo}, 1, false, "gpcard-sim: " + fifo + ":1: the bench is not a regular file"},
        {{"--bench"}, 2, false, "gpcard-sim: --bench needs a bench file"},
        {{"--bench", "--trace"}, 2, false, "gpcard-sim: --bench needs a bench file"},
        {{"--seed"}, 2, false, "gpcard-sim: --seed needs a number"},
        {{"--bench=" + dir_}, 1, false, "the bench is a directory"},
        {{"--version"}, 0, true, "gpcard-sim "},
        {{"--frobnicate"}, 2, false, "gpcard-sim: unknown argument --frobnicate"},
    };
    for (const auto& c : cases) {
        Daemon d(c.args, Env());
        std::string out;
        EXPECT_EQ(d.Wait(&out), c.status) << c.args[0];
        const std::string shown = c.on_stdout ? out : d.Errors();
        EXPECT_NE(shown.find(c.text), std::string::npos) << c.args[0] << ": " << shown;
    }
    EXPECT_FALSE(fs::exists(SocketPath()));
}

TEST_F(WireTest, BenchWarningsAreShownAtTheStart) {
    const std::string bench = dir_ + "/typo.yaml";
    std::ofstream(bench) << "spec: \"1.0\"\ndevices:\n  d:\n    eom: {GPIB INSTR: {q: \"\\n\", r: \"\\n\"}}\n"
                            "    dialogue:\n      - {q: \"A?\", r: \"1\"}\nresources:\n  GPIB::3::INSTR: {device: d}\n";
    Daemon d({"--bench", bench}, Env());
    ASSERT_TRUE(d.WaitReady()) << d.Errors();
    const std::string err = d.Errors();
    EXPECT_NE(err.find("gpcard-sim: " + bench + ":5: warning: unknown key 'dialogue' in device 'd' (did you mean 'dialogues'?)"),
              std::string::npos)
        << err;
}

TEST_F(WireTest, UserSampleAnswersOverTheSocket) {
    Daemon d({"--bench", SIM_FIXTURES "/user-sample.yaml"}, Env());
    auto path = d.WaitReady();
    ASSERT_TRUE(path) << d.Errors();
    Client c(*path);
    c.List({8});
    c.Call(IOCTL_GP_WRITE, std::string("?IDN\0", 5));
    EXPECT_EQ(c.Call(IOCTL_GP_READ, {}, 100).data, "LSG Serial #1234\n");
}

}  // namespace
}  // namespace gpsim
