/*
 * Gives the benchmarks a card backed by a chosen kind of driver: in this process, in forked
 * processes behind a Unix socket or loopback TCP, or in gpcard-sim. Switching cards unloads the
 * last one, sets the GPCARD_ environment variables, registers an in-process driver where one is
 * wanted and then attaches the library, which looks for its card at that moment. The driver
 * processes belong to function statics or to g_pinned, so they outlive a card switch. Raw
 * connections to the same drivers can also be opened past the library. The environment and the
 * record of the loaded card are process-wide state.
 */
#include "card.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "channel/device.h"
#include "connection_file.h"
#include "event_loop_driver.h"
#include "null_drivers.h"
#include "platform/standin/driver.h"
#include "wire_codec.h"
#include "wire_exchange.h"
#include "wire_proof.h"

#ifndef GPCARD_PERF_SIM
// Both names are defined together, so a build that sets GPCARD_PERF_SIM must set
// GPCARD_PERF_SIM_BENCH too. The exec calls below do not search PATH, so this bare name means a
// file in the current directory.
#define GPCARD_PERF_SIM "gpcard-sim"
#define GPCARD_PERF_SIM_BENCH "throughput.yaml"
#endif

namespace gpcard::perf {
namespace {

const char* kCardPath = "\\\\?\\root#gpcard#bench";

// Answers each request on the connection at once: completed, no error, the
// whole output written (as zeros).
void Serve(int fd) {
    // Kept across requests, so a run of equal-sized requests allocates once.
    std::vector<uint8_t> buffer;
    for (;;) {
        uint8_t header[wire::kHeaderSize];
        if (!ReadAll(fd, header, sizeof header)) break;
        const wire::RequestHeader h = wire::DecodeRequestHeader(header);
        // One buffer takes the input and then the reply, so it is sized for the larger of the two.
        buffer.resize(std::max<size_t>(h.input_length, wire::kHeaderSize + size_t{h.output_size}));
        if (!ReadAll(fd, buffer.data(), h.input_length)) break;
        // Must come after the input is read, because the input lies in the same bytes; without it
        // the caller would get its own data back as output.
        std::memset(buffer.data(), 0, wire::kHeaderSize + size_t{h.output_size});
        wire::EncodeReplyHeader({.id = h.id, .kind = wire::kReplyCompleted, .error = 0, .count = h.output_size},
                                buffer.data());
        // Header and output lie next to each other, so one WriteAll call sends the whole reply.
        if (!WriteAll(fd, buffer.data(), wire::kHeaderSize + size_t{h.output_size})) break;
    }
    close(fd);
}

// The driver process: forked here, it accepts on listener and serves each
// connection in a process of its own (after `opening`, when given, agrees).
void ServeInProcesses(int listener, bool (*opening)(int connection)) {
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("cannot fork the driver process");
    if (pid == 0) {
        // Has the kernel kill this process when its parent ends, so a benchmark that crashes
        // leaves no driver behind.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        signal(SIGCHLD, SIG_IGN);  // no zombies of the per-connection processes
        for (;;) {
            const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) _exit(0);
            // If this fork fails, the parent just closes the connection below and goes on
            // accepting.
            if (fork() == 0) {
                // A forked child does not inherit the death signal, so it is set again here; the
                // chain then runs from the benchmark through the acceptor to each connection.
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                close(listener);
                if (opening == nullptr || opening(connection)) Serve(connection);
                // Leaves without running the exit handlers and static destructors copied from the
                // benchmark process.
                _exit(0);
            }
            // The acceptor's copy has to go, or the client would not see end of file when the
            // serving process closes its own.
            close(connection);
        }
    }
    // The driver process holds its own copy, so the socket keeps listening after this one is
    // closed.
    close(listener);
}

}  // namespace

// Listens before forking, so a client may connect as soon as this returns: the connection waits in
// the backlog until the driver process accepts it. Nothing may exist at path yet, since bind
// creates the file and fails on an existing one.
void ServeOnSocket(const std::string& path, bool (*opening)(int connection)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 8) != 0)
        throw std::runtime_error("cannot listen on " + path);
    ServeInProcesses(listener, opening);
}

namespace {

// The driver in a process of its own, as a real one is: forked at start-up
// (before this process has threads), one process per connection, so that the
// socket benchmarks measure a round trip between two processes.
class SocketDriver {
   public:
    SocketDriver() {
        char pattern[] = "/tmp/gpcard-perf-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary directory");
        dir_ = pattern;
        // The socket lies one level down, in a directory named after the interface class, the same
        // layout in which Simulator looks for its socket.
        const std::string classDir = dir_ + "/" + standin::GuidString(kCardInterfaceClass);
        mkdir(classDir.c_str(), 0700);
        path_ = classDir + "/bench0";
        ServeOnSocket(path_, nullptr);
    }
    const std::string& dir() const { return dir_; }
    const std::string& path() const { return path_; }

   private:
    std::string dir_, path_;
};

// The first call forks the driver, which is why StartDriverProcesses makes it early; later calls
// return the same one.
SocketDriver& TheSocketDriver() {
    static SocketDriver driver;
    return driver;
}

// Shared by both ends: the forked server inherits it, the connection file carries it, and
// ConnectToTcpDriver uses it directly.
constexpr wire::Secret kTcpSecret = {0x7c, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                     16,   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

void NoDelay(int fd) {
    // Turns off Nagle's algorithm, which could hold a small request or reply back until earlier
    // data is acknowledged and so distort the round-trip times.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The server's side of the proof; false to close.
bool ProveServer(int fd) {
    uint8_t hello[wire::kClientHelloSize], answer[wire::kServerProofSize], tag[wire::kClientProofSize];
    wire::Nonce nonce = {};
    wire::Tag expected;
    // The && chain fixes the order of the handshake: hello in, fresh nonce, answer out, client's
    // tag in, comparison. The first failure ends it, and the connection's process then exits
    // without serving a request.
    return ReadAll(fd, hello, sizeof hello) && wire_client::SystemRandom(nonce, sizeof nonce) &&
           wire::AnswerClientHello(kTcpSecret, hello, nonce, answer, expected) && WriteAll(fd, answer, sizeof answer) &&
           ReadAll(fd, tag, sizeof tag) && wire::SameTag(tag, expected);
}

// The socket driver's Serve over loopback TCP after the proof, forked at
// start-up like it, with its connection file (mode 0600).
class TcpDriver {
   public:
    TcpDriver() {
        char pattern[] = "/tmp/gpcard-perf-tcp-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary directory");
        dir_ = pattern;
        connection_file_ = dir_ + "/connection";
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port was left 0, so the kernel picks a free one at bind, and getsockname writes it
        // back into address for the connection file.
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 8) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on loopback TCP");
        port_ = ntohs(address.sin_port);
        wire::Connection c;
        std::memcpy(c.host, "127.0.0.1", sizeof "127.0.0.1");
        c.port = port_;
        std::memcpy(c.secret, kTcpSecret, sizeof c.secret);
        const std::string text = wire::FormatConnectionFile(c);
        const int file = open(connection_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // A short write counts as a failure, so a truncated connection file is never used.
        const bool written = file >= 0 && write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (file >= 0) close(file);
        if (!written) throw std::runtime_error("cannot write " + connection_file_);
        // The fork comes last, so a failure in an earlier step leaves no process behind. The
        // lambda captures nothing and therefore converts to the plain function pointer.
        ServeInProcesses(listener, [](int connection) {
            NoDelay(connection);
            return ProveServer(connection);
        });
    }
    const std::string& dir() const { return dir_; }
    const std::string& connection_file() const { return connection_file_; }
    uint16_t port() const { return port_; }

   private:
    std::string dir_, connection_file_;
    uint16_t port_ = 0;
};

TcpDriver& TheTcpDriver() {
    static TcpDriver driver;
    return driver;
}

// gpcard-sim as a child process with the benchmarks' bench file, on a device
// directory of its own; pinned to `cpu` and `second_cpu` where they are not
// -1, with --no-shared-ring when `sharedRing` is false and the option is there.
class Simulator {
   public:
    explicit Simulator(int cpu = -1, int second_cpu = -1, bool sharedRing = true) : shared_ring_(sharedRing) {
        char pattern[] = "/tmp/gpcard-perf-sim-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary directory");
        dir_ = pattern;
        std::vector<const char*> argv = {GPCARD_PERF_SIM, "--bench", GPCARD_PERF_SIM_BENCH, "--seed", "1"};
        // The option is probed first because gpcard-sim refuses to start with one it does not
        // know.
        if (!sharedRing && SimulatorHasSharedRingOption()) argv.push_back("--no-shared-ring");
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("cannot fork gpcard-sim");
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The mask survives execv. With cpu 2 and second_cpu 3 the simulator may run on both;
            // with cpu -1 it is not pinned, whatever second_cpu says.
            if (cpu >= 0) {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(cpu, &set);
                if (second_cpu >= 0) CPU_SET(second_cpu, &set);
                if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(126);
            }
            // Set in the child, so the benchmark's own environment stays as it was.
            setenv("GPCARD_DEVICE_DIR", dir_.c_str(), 1);
            execv(GPCARD_PERF_SIM, const_cast<char* const*>(argv.data()));
            _exit(127);
        }
        // Up once its socket is there.
        const std::string classDir = dir_ + "/" + standin::GuidString(kCardInterfaceClass);
        // Up to 500 tries with a 10 ms sleep after each miss, so about 5 s in all. The directory
        // may not exist at first, in which case opendir fails and the loop just tries again. A
        // child that could not start also ends up here, as a missing socket.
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
    bool shared_ring() const { return shared_ring_; }

   private:
    std::string dir_, socket_;
    pid_t pid_ = -1;
    bool shared_ring_ = true;
};

Simulator& TheSimulator() {
    static Simulator sim;
    return sim;
}

EventLoopDriver& TheEventLoopDriver() {
    static EventLoopDriver driver = StartEventLoopDriver();
    return driver;
}

// The caller owns the returned descriptor and closes it.
int Connect(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("no connection to " + path);
    return fd;
}

// g_card means something only while g_loaded is true.
bool g_loaded = false;
Card g_card = Card::Immediate;

// GPCARD_SHARED_RING as this process was given it: the pinned simulators set
// it for their own loads (on or off), every other card loads with the
// caller's setting.
const char* const g_shared_ring_setting = [] {
    // Copied, because later setenv and unsetenv calls may invalidate the pointer getenv returned.
    // It is read during static initialisation, before any card load here changes the variable.
    const char* v = std::getenv("GPCARD_SHARED_RING");
    return v == nullptr ? nullptr : strdup(v);
}();

void RestoreSharedRingSetting() {
    if (g_shared_ring_setting == nullptr)
        unsetenv("GPCARD_SHARED_RING");
    else
        setenv("GPCARD_SHARED_RING", g_shared_ring_setting, 1);
}
// Entries are only appended, so an index handed out by StartPinnedSimulator stays valid.
std::vector<std::unique_ptr<Simulator>> g_pinned;
// Not reset on unload, so it counts only together with g_loaded and Card::PinnedSim.
int g_pinned_loaded = -1;

// The environment and any registered driver must be in place before this call. On a throw g_loaded
// stays false, so the next UnloadCard skips the detach.
void Load(Card card) {
    DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
    if (g_hDevice == nullptr || g_hDevice == INVALID_HANDLE_VALUE) throw std::runtime_error("the card was not found");
    g_loaded = true;
    g_card = card;
}

}  // namespace

void UnloadCard() {
    // The library lets go of its device before the drivers are unregistered. With nothing loaded,
    // just the unregistering is done.
    if (g_loaded) DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    g_loaded = false;
    standin::UnregisterAllDevices();
}

void UseCard(Card card) {
    if (g_loaded && g_card == card) return;
    UnloadCard();
    // Comes before the SimSocket case below, which overrides the restored value; the other way
    // round the override would be lost.
    RestoreSharedRingSetting();
    // The TCP card is listed before any socket; its device directory is
    // its own, empty one.
    setenv("GPCARD_DEVICE_DIR",
           card == Card::Sim || card == Card::SimSocket ? TheSimulator().dir().c_str()
           : card == Card::Tcp                          ? TheTcpDriver().dir().c_str()
                                                        : TheSocketDriver().dir().c_str(),
           1);
    if (card == Card::Tcp)
        setenv("GPCARD_CONNECTION", TheTcpDriver().connection_file().c_str(), 1);
    else
        unsetenv("GPCARD_CONNECTION");
    if (card == Card::SimSocket) setenv("GPCARD_SHARED_RING", "0", 1);
    // The in-process drivers are registered after UnloadCard, which would otherwise remove them
    // again.
    if (card == Card::Immediate)
        standin::RegisterDevice(kCardInterfaceClass, kCardPath, std::make_shared<ImmediateDriver>());
    if (card == Card::Pending)
        standin::RegisterDevice(kCardInterfaceClass, kCardPath, std::make_shared<PendingDriver>());
    Load(card);
}

// Meant to run before the process has threads, since a fork copies only the calling thread. It
// returns once gpcard-sim's socket has appeared.
void StartDriverProcesses() {
    TheSocketDriver();
    TheTcpDriver();
    TheSimulator();
    TheEventLoopDriver();
}

bool SimulatorHasSharedRingOption() {
    // Asked once per process and remembered, as each probe costs a fork and an exec.
    static const bool has = [] {
        // An unknown option ends gpcard-sim with status 2 before --version answers.
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(GPCARD_PERF_SIM, GPCARD_PERF_SIM, "--no-shared-ring", "--version", static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        // Only a normal exit with status 0 means yes: a refused option (2), a failed exec (127), a
        // death by signal and a failed fork all give false.
        return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    return has;
}

int StartPinnedSimulator(int cpu, int second_cpu, bool sharedRing) {
    g_pinned.push_back(std::make_unique<Simulator>(cpu, second_cpu, sharedRing));
    // The first simulator gets 0, the second 1; the number is what UsePinnedSimulator takes.
    return static_cast<int>(g_pinned.size()) - 1;
}

void UsePinnedSimulator(int simulator) {
    if (g_loaded && g_card == Card::PinnedSim && g_pinned_loaded == simulator) return;
    UnloadCard();
    // An unknown number throws from at(), and so does a negative one, which becomes a huge size_t.
    // The previous card is already unloaded by then.
    const Simulator& sim = *g_pinned.at(static_cast<size_t>(simulator));
    setenv("GPCARD_DEVICE_DIR", sim.dir().c_str(), 1);
    unsetenv("GPCARD_CONNECTION");
    if (sim.shared_ring())
        unsetenv("GPCARD_SHARED_RING");  // on, whatever the caller's setting
    else
        setenv("GPCARD_SHARED_RING", "0", 1);
    Load(Card::PinnedSim);
    // Recorded only after Load succeeded, so a failed load is not taken for this simulator later.
    g_pinned_loaded = simulator;
}

int ConnectToSocketDriver() { return Connect(TheSocketDriver().path()); }
int ConnectToSimulator() { return Connect(TheSimulator().socket()); }
int ConnectToEventLoopDriver() { return Connect(TheEventLoopDriver().socket); }
pid_t SimulatorPid() { return TheSimulator().pid(); }
pid_t EventLoopDriverPid() { return TheEventLoopDriver().pid; }
std::string SimulatorDeviceDir() { return TheSimulator().dir(); }

// Changes only the device directory; GPCARD_CONNECTION and GPCARD_SHARED_RING keep their current
// values.
void AttachToDeviceDir(const std::string& dir) {
    UnloadCard();
    setenv("GPCARD_DEVICE_DIR", dir.c_str(), 1);
    Load(Card::Sim);
}

int ConnectToTcpDriver() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(TheTcpDriver().port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("no connection to the TCP driver");
    NoDelay(fd);
    wire::Nonce nonce = {1};
    uint8_t hello[wire::kClientHelloSize], proof[wire::kServerProofSize];
    wire::EncodeClientHello(nonce, hello);
    wire::Tag tag;
    // The client's half of ProveServer, in matching order: CheckServerProof must accept the
    // server's answer before the tag is sent back, and the server serves requests only after that
    // tag matched.
    if (!WriteAll(fd, hello, sizeof hello) || !ReadAll(fd, proof, sizeof proof) ||
        !wire::CheckServerProof(kTcpSecret, nonce, proof, tag) || !WriteAll(fd, tag, sizeof tag))
        throw std::runtime_error("the TCP driver's proof failed");
    return fd;
}

}  // namespace gpcard::perf
