// gpcard-sim under load and at its cost per request, each against its floor
// in the same run:
// - simload/*: another client's bare query (the library's four requests)
//   while the daemon holds 8,064 waiting requests (the most 240 connections
//   may hold: 8 each and the 6,144 shared), and another client's request
//   (GET_RESOURCE) after a client has sent a batch of 1,400 large waveform
//   queries it never reads; against the same on the quiet daemon, in
//   alternating rounds (counters quiet_ns, loaded_ns, ratio: medians).  The
//   batch's client addresses its device before each request, and the address
//   list is the card's, shared by every client: a query of the other client
//   could read that device's block, so the probe there needs no addresses.
// - simcost/*: the CPU time the daemon spends per request, gpcard-sim against
//   the minimal event-loop driver (event_loop_driver.h), for the same bytes,
//   in alternating blocks (counters sim_cpu_ns, minimal_cpu_ns, ratio).
// - simshare/*: N threads calling through the one handle against N processes
//   with a handle each, all on gpcard-sim (counters threads_ns, processes_ns:
//   time per call of all together, and ratio), through the shared ring
//   (simshare/gp_cli/N) and through the socket (simshare/gp_cli/N/socket),
//   with the context switches per call of the threads and of the processes
//   (every thread of each: its sleeps and its preemptions).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gpcard.h"
#include "perf_support.h"
#include "wire_codec.h"
#include "wire_exchange.h"

extern char** environ;

namespace gpcard::perf {
namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

double Ns(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

bool GetResource(int fd) {
    CardResource resource{};
    return Exchange(fd, IOCTL_GP_GET_RESOURCE, nullptr, 0, &resource, sizeof resource);
}

struct Probes {
    double median = -1, longest = -1;  // -1 when one failed
};

// `count` probes on fd, one after the other.
Probes Probe(int fd, int count, bool (*probe)(int)) {
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        if (!probe(fd)) return {};
        times.push_back(Ns(Clock::now() - start));
    }
    return {Median(times), *std::max_element(times.begin(), times.end())};
}

void Append(std::string& out, uint32_t id, uint32_t code, const void* input, uint32_t length, uint32_t output) {
    uint8_t header[wire::kHeaderSize];
    wire::EncodeRequestHeader({.id = id, .code = code, .input_length = length, .output_size = output}, header);
    out.append(reinterpret_cast<const char*>(header), sizeof header);
    out.append(static_cast<const char*>(input), length);
}

// Connections the daemon keeps busy, closed when the load ends.
class Load {
   public:
    Load() = default;
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;
    ~Load() {
        for (int fd : fds_) close(fd);
    }
    int Open() { return fds_.emplace_back(ConnectToSimulator()); }

   private:
    std::vector<int> fds_;
};

// 240 connections with 34 notification waits each, of which the daemon
// holds 8,064; a request behind them tells when all have been taken.
std::unique_ptr<Load> Waiters() {
    auto load = std::make_unique<Load>();
    for (int c = 0; c < 240; ++c) {
        const int fd = load->Open();
        std::string waits;
        for (uint32_t id = 1; id <= 34; ++id) Append(waits, id, IOCTL_GP_SRQ_NOTIFY_WAIT, nullptr, 0, 4);
        Append(waits, 99, IOCTL_GP_GET_RESOURCE, nullptr, 0, sizeof(CardResource));
        WriteAll(fd, reinterpret_cast<const uint8_t*>(waits.data()), waits.size());
        for (;;) {  // refusals, then the reply to the last request
            uint8_t reply[wire::kHeaderSize + sizeof(CardResource)];
            if (!ReadAll(fd, reply, wire::kHeaderSize)) return load;
            const wire::ReplyHeader r = wire::DecodeReplyHeader(reply);
            if (r.count > 0 && !ReadAll(fd, reply + wire::kHeaderSize, r.count)) return load;
            if (r.id == 99) break;
        }
    }
    return load;
}

// A client that makes the digitizer's waveform 100,000 points (200,000 bytes
// a block) and sends 1,400 queries of it at once, never reading.
std::unique_ptr<Load> UnreadBatch() {
    auto load = std::make_unique<Load>();
    const int fd = load->Open();
    const uint8_t list7[16] = {0x80 | 7, AddressListEnd, 0x00};
    const char points[] = ":WAV:POIN 100000";
    const char data[] = ":WAV:DATA?";
    Exchange(fd, IOCTL_GP_SET_ADDRESS_LIST, list7, 16, nullptr, 0);
    Exchange(fd, IOCTL_GP_WRITE, points, sizeof points, nullptr, 0);
    std::string batch;
    for (uint32_t i = 0; i < 1400; ++i) {
        Append(batch, 4 * i + 1, IOCTL_GP_SET_ADDRESS_LIST, list7, 16, 0);
        Append(batch, 4 * i + 2, IOCTL_GP_WRITE, data, sizeof data, 0);
        Append(batch, 4 * i + 3, IOCTL_GP_SET_ADDRESS_LIST, list7, 16, 0);
        Append(batch, 4 * i + 4, IOCTL_GP_READ, nullptr, 0, 200'100);
    }
    WriteAll(fd, reinterpret_cast<const uint8_t*>(batch.data()), batch.size());
    return load;
}

void TimeUnderLoad(benchmark::State& state, std::unique_ptr<Load> (*make)(), bool (*probe)(int)) {
    UseCard(Card::Sim);
    const int fd = ConnectToSimulator();
    std::vector<double> quiet, loaded, longest, ratios;
    for (auto _ : state) {
        const Probes q = Probe(fd, 200, probe);
        Probes l;
        {
            const auto load = make();
            l = Probe(fd, 200, probe);
        }
        Probe(fd, 1, probe);  // the daemon has seen the load go
        if (q.median <= 0 || l.median <= 0) {
            state.SkipWithError("a probe failed");
            break;
        }
        quiet.push_back(q.median);
        loaded.push_back(l.median);
        longest.push_back(l.longest);
        ratios.push_back(l.median / q.median);
    }
    close(fd);
    state.counters["quiet_ns"] = Median(quiet);
    state.counters["loaded_ns"] = Median(loaded);
    state.counters["loaded_longest_ns"] = Median(longest);  // the worst probe under load, a median of rounds
    state.counters["ratio"] = Median(ratios);
}

double CpuNs(pid_t pid) {
    clockid_t clock;
    timespec t{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Blocks of bare GET_RESOURCE exchanges on a connection of each, gpcard-sim
// and the minimal driver in turn (the first of a pair alternates): the CPU
// time each daemon spends per request, and their ratio per pair of blocks.
// The client waits for each reply in epoll_wait, as the library's does: a
// client asleep in recv is woken by the daemon's own recv of its request
// (the room it frees in the socket), a wake-up that costs a daemon more the
// longer it takes to reply.
void TimeDaemonCpu(benchmark::State& state) {
    UseCard(Card::Sim);
    struct Side {
        int fd;
        pid_t pid;
        std::vector<double> cpu;
        CancellableWait wait;
    } sim{ConnectToSimulator(), SimulatorPid(), {}, {}},
        minimal{ConnectToEventLoopDriver(), EventLoopDriverPid(), {}, {}};
    sim.wait = MakeCancellableWait(sim.fd);
    minimal.wait = MakeCancellableWait(minimal.fd);
    constexpr int kBlock = 500;
    auto block = [&](Side& side) {
        const double before = CpuNs(side.pid);
        for (int i = 0; i < kBlock; ++i) {
            CardResource resource{};
            if (!Exchange(side.fd, IOCTL_GP_GET_RESOURCE, nullptr, 0, &resource, sizeof resource, nullptr, &side.wait))
                return false;
        }
        side.cpu.push_back((CpuNs(side.pid) - before) / kBlock);
        return true;
    };
    std::vector<double> ratios;
    bool sim_first = true;
    for (auto _ : state) {
        const bool ok = sim_first ? block(sim) && block(minimal) : block(minimal) && block(sim);
        if (!ok) {
            state.SkipWithError("a daemon did not answer");
            break;
        }
        sim_first = !sim_first;
        ratios.push_back(sim.cpu.back() / minimal.cpu.back());
    }
    for (Side* side : {&sim, &minimal}) {
        CloseCancellableWait(side->wait);
        close(side->fd);
    }
    state.counters["sim_cpu_ns"] = Median(sim.cpu);
    state.counters["minimal_cpu_ns"] = Median(minimal.cpu);
    state.counters["ratio"] = Median(ratios);
}

// N processes of this program (RunCallsChild below), each with its own
// handle: spawned, loaded and ready, then all started at once; the time from
// the start to the last one's end.
double ProcessesNs(int processes, int calls) {
    int ready[2], start[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(start, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    posix_spawn_file_actions_adddup2(&actions, start[0], 4);
    const std::string dir = "GPCARD_DEVICE_DIR=" + SimulatorDeviceDir();
    const std::string count = std::to_string(calls);
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>("--calls-child"),
                        const_cast<char*>(count.c_str()), nullptr};
        std::vector<char*> envp;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "GPCARD_DEVICE_DIR=", 18) != 0) envp.push_back(*e);
        envp.push_back(const_cast<char*>(dir.c_str()));
        envp.push_back(nullptr);
        pid_t pid;
        if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data()) == 0) children.push_back(pid);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(ready[1]);
    close(start[0]);
    char byte;
    int up = 0;
    while (up < static_cast<int>(children.size()) && read(ready[0], &byte, 1) == 1) ++up;
    const auto begin = Clock::now();
    close(start[1]);  // every child's read of it ends: they all start
    bool ok = up == processes;
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    const double ns = Ns(Clock::now() - begin);
    close(ready[0]);
    return ok ? ns : -1;
}

// Context switches, voluntary and not, of this process (every thread) or of
// its children that have been waited for.
double Switches(int who) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_nvcsw + u.ru_nivcsw);
}

double ThreadsNs(Card card, int threads, int calls) {
    UseCard(card);
    std::vector<std::thread> workers;
    std::atomic<bool> go{false}, ok{true};
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < calls; ++i)
                if (gp_cli() != 0) ok = false;
        });
    const auto begin = Clock::now();
    go = true;
    for (auto& w : workers) w.join();
    const double ns = Ns(Clock::now() - begin);
    return ok ? ns : -1;
}

// Rounds of n threads and of n processes, each making the same calls; with
// the daemon's CPU time per call of each (the processes' with their start).
// The processes take the library's setting of the shared ring from the
// environment ThreadsNs loaded the card with.
void TimeSharing(benchmark::State& state, Card card, int n) {
    constexpr int kCalls = 2000;
    std::vector<double> threads, processes, ratios, threads_cpu, processes_cpu, threads_switches, processes_switches;
    for (auto _ : state) {
        const double cpu0 = CpuNs(SimulatorPid()), self0 = Switches(RUSAGE_SELF);
        const double t = ThreadsNs(card, n, kCalls) / (n * kCalls);
        const double cpu1 = CpuNs(SimulatorPid()), self1 = Switches(RUSAGE_SELF), children1 = Switches(RUSAGE_CHILDREN);
        const double p = ProcessesNs(n, kCalls) / (n * kCalls);
        const double cpu2 = CpuNs(SimulatorPid()), children2 = Switches(RUSAGE_CHILDREN);
        threads_switches.push_back((self1 - self0) / (n * kCalls));
        processes_switches.push_back((children2 - children1) / (n * kCalls));
        if (t <= 0 || p <= 0) {
            state.SkipWithError("a call failed");
            break;
        }
        threads.push_back(t);
        processes.push_back(p);
        ratios.push_back(t / p);
        threads_cpu.push_back((cpu1 - cpu0) / (n * kCalls));
        processes_cpu.push_back((cpu2 - cpu1) / (n * kCalls));
    }
    state.counters["threads_ns"] = Median(threads);
    state.counters["processes_ns"] = Median(processes);
    state.counters["ratio"] = Median(ratios);
    state.counters["threads_sim_cpu_ns"] = Median(threads_cpu);
    state.counters["processes_sim_cpu_ns"] = Median(processes_cpu);
    state.counters["threads_switches"] = Median(threads_switches);
    state.counters["processes_switches"] = Median(processes_switches);
}

}  // namespace

int RunCallsChild(int calls) {
    AttachToDeviceDir(std::getenv("GPCARD_DEVICE_DIR"));
    if (gp_cli() != 0) return 1;
    char byte = 1;
    if (write(3, &byte, 1) != 1) return 1;
    if (read(4, &byte, 1) != 0) return 1;  // the start: the parent closes its end
    for (int i = 0; i < calls; ++i)
        if (gp_cli() != 0) return 1;
    UnloadCard();
    return 0;
}

void RegisterSimLoadBenchmarks() {
    benchmark::RegisterBenchmark("simload/waiters_8064/query",
                                 [](benchmark::State& state) { TimeUnderLoad(state, Waiters, BareQuery); })
        ->Iterations(5)
        ->UseRealTime();
    benchmark::RegisterBenchmark("simload/unread_batch/get_resource",
                                 [](benchmark::State& state) { TimeUnderLoad(state, UnreadBatch, GetResource); })
        ->Iterations(5)
        ->UseRealTime();

    benchmark::RegisterBenchmark("simcost/get_resource", TimeDaemonCpu)->Iterations(40)->UseRealTime();

    for (const Card card : {Card::Sim, Card::SimSocket})
        for (const int n : {4, 16}) {
            const std::string name =
                "simshare/gp_cli/" + std::to_string(n) + (card == Card::SimSocket ? "/socket" : "");
            benchmark::RegisterBenchmark(name.c_str(),
                                         [card, n](benchmark::State& state) { TimeSharing(state, card, n); })
                ->Iterations(5)
                ->UseRealTime();
        }
}

}  // namespace gpcard::perf
