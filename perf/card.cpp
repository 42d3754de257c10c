#include "card.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "channel/device.h"
#include "event_loop_driver.h"
#include "null_drivers.h"
#include "platform/standin/driver.h"
#include "wire_codec.h"
#include "wire_exchange.h"

#ifndef GPCARD_PERF_SIM
#define GPCARD_PERF_SIM "gpcard-sim"
#define GPCARD_PERF_SIM_BENCH "throughput.yaml"
#endif

namespace gpcard::perf {
namespace {

const char* kCardPath = "\\\\?\\root#gpcard#bench";

// Answers each request on the connection at once: completed, no error, the
// whole output written (as zeros).
void Serve(int fd) {
    std::vector<uint8_t> buffer;
    for (;;) {
        uint8_t header[wire::kHeaderSize];
        if (!ReadAll(fd, header, sizeof header)) break;
        const wire::RequestHeader h = wire::DecodeRequestHeader(header);
        buffer.resize(std::max<size_t>(h.input_length, wire::kHeaderSize + size_t{h.output_size}));
        if (!ReadAll(fd, buffer.data(), h.input_length)) break;
        std::memset(buffer.data(), 0, wire::kHeaderSize + size_t{h.output_size});
        wire::EncodeReplyHeader({.id = h.id, .kind = wire::kReplyCompleted, .error = 0, .count = h.output_size},
                                buffer.data());
        if (!WriteAll(fd, buffer.data(), wire::kHeaderSize + size_t{h.output_size})) break;
    }
    close(fd);
}

// The driver in a process of its own, as a real one is: forked at start-up
// (before this process has threads), one process per connection, so that the
// socket benchmarks measure a round trip between two processes.
class SocketDriver {
   public:
    SocketDriver() {
        char pattern[] = "/tmp/gpcard-perf-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary directory");
        dir_ = pattern;
        const std::string classDir = dir_ + "/" + standin::GuidString(kCardInterfaceClass);
        mkdir(classDir.c_str(), 0700);
        path_ = classDir + "/bench0";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 8) != 0)
            throw std::runtime_error("cannot listen on " + path_);
        const pid_t pid = fork();
        if (pid < 0) throw std::runtime_error("cannot fork the driver process");
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            signal(SIGCHLD, SIG_IGN);  // no zombies of the per-connection processes
            for (;;) {
                const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) _exit(0);
                if (fork() == 0) {
                    prctl(PR_SET_PDEATHSIG, SIGKILL);
                    close(listener);
                    Serve(connection);
                    _exit(0);
                }
                close(connection);
            }
        }
        close(listener);
    }
    const std::string& dir() const { return dir_; }
    const std::string& path() const { return path_; }

   private:
    std::string dir_, path_;
};

SocketDriver& TheSocketDriver() {
    static SocketDriver driver;
    return driver;
}

// gpcard-sim as a child process with the benchmarks' bench file, on a device
// directory of its own.
class Simulator {
   public:
    Simulator() {
        char pattern[] = "/tmp/gpcard-perf-sim-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary directory");
        dir_ = pattern;
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("cannot fork gpcard-sim");
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            setenv("GPCARD_DEVICE_DIR", dir_.c_str(), 1);
            execl(GPCARD_PERF_SIM, GPCARD_PERF_SIM, "--bench", GPCARD_PERF_SIM_BENCH, "--seed", "1",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        // Up once its socket is there.
        const std::string classDir = dir_ + "/" + standin::GuidString(kCardInterfaceClass);
        for (int i = 0; i < 500 && socket_.empty(); ++i) {
            if (DIR* d = opendir(classDir.c_str())) {
                while (dirent* e = readdir(d))
                    if (e->d_name[0] != '.') socket_ = classDir + "/" + e->d_name;
                closedir(d);
            }
            if (socket_.empty()) usleep(10000);
        }
        if (socket_.empty()) throw std::runtime_error("gpcard-sim did not start");
    }
    const std::string& dir() const { return dir_; }
    const std::string& socket() const { return socket_; }
    pid_t pid() const { return pid_; }

   private:
    std::string dir_, socket_;
    pid_t pid_ = -1;
};

Simulator& TheSimulator() {
    static Simulator sim;
    return sim;
}

EventLoopDriver& TheEventLoopDriver() {
    static EventLoopDriver driver = StartEventLoopDriver();
    return driver;
}

int Connect(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("no connection to " + path);
    return fd;
}

bool g_loaded = false;
Card g_card = Card::Immediate;

void Load(Card card) {
    DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
    if (g_hDevice == nullptr || g_hDevice == INVALID_HANDLE_VALUE) throw std::runtime_error("the card was not found");
    g_loaded = true;
    g_card = card;
}

}  // namespace

void UnloadCard() {
    if (g_loaded) DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    g_loaded = false;
    standin::UnregisterAllDevices();
}

void UseCard(Card card) {
    if (g_loaded && g_card == card) return;
    UnloadCard();
    setenv("GPCARD_DEVICE_DIR", card == Card::Sim ? TheSimulator().dir().c_str() : TheSocketDriver().dir().c_str(), 1);
    if (card == Card::Immediate)
        standin::RegisterDevice(kCardInterfaceClass, kCardPath, std::make_shared<ImmediateDriver>());
    if (card == Card::Pending)
        standin::RegisterDevice(kCardInterfaceClass, kCardPath, std::make_shared<PendingDriver>());
    Load(card);
}

void StartDriverProcesses() {
    TheSocketDriver();
    TheSimulator();
    TheEventLoopDriver();
}

int ConnectToSocketDriver() { return Connect(TheSocketDriver().path()); }
int ConnectToSimulator() { return Connect(TheSimulator().socket()); }
int ConnectToEventLoopDriver() { return Connect(TheEventLoopDriver().socket); }
pid_t SimulatorPid() { return TheSimulator().pid(); }
pid_t EventLoopDriverPid() { return TheEventLoopDriver().pid; }
std::string SimulatorDeviceDir() { return TheSimulator().dir(); }

void AttachToDeviceDir(const std::string& dir) {
    UnloadCard();
    setenv("GPCARD_DEVICE_DIR", dir.c_str(), 1);
    Load(Card::Sim);
}

}  // namespace gpcard::perf
