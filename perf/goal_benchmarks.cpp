// The goals of the simulated card, each against its floor in the same run,
// with client and daemon pinned to two CPUs (two_cpus) and both to one
// (one_cpu): a query (gp_wrt *IDN? + gp_red of the multimeter), a
// one-request call (gp_cli) back to back and after 30 µs of idleness, and
// 16 MiB block reads of the constant block and of the noisy waveform.  The
// library runs on a gpcard-sim of each layout with the shared ring on
// (library_ring) and off (library_socket); the floors are the same bytes
// ping-ponged to a responder that does nothing else (goal_floors.h) over the
// socket (floor_socket) and the shared rings (floor_shm), and memcpy of the
// block.  Names: goal/FIGURE/LAYOUT/SIDE.
#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "goal_floors.h"
#include "gpcard.h"
#include "perf_support.h"
#include "wire_codec.h"
#include "wire_exchange.h"

namespace gpcard::perf {
namespace {

using Clock = std::chrono::steady_clock;

struct Layout {
    const char* name;
    bool same_cpu;
};
constexpr Layout kLayouts[] = {{"two_cpus", false}, {"one_cpu", true}};

constexpr int64_t kIdleNs = 30'000;
constexpr size_t kBlockBytes = 16 * 1024 * 1024;

bool g_started = false;
int g_client_cpu = -1, g_daemon_cpu = -1;
cpu_set_t g_original;
int g_simulators[2][2];  // [layout][shared ring on]

int DaemonCpu(const Layout& layout) { return layout.same_cpu ? g_client_cpu : g_daemon_cpu; }

// Every thread of this process (the library's too) to `set`.
void PinProcess(const cpu_set_t& set) {
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') sched_setaffinity(std::atoi(e->d_name), sizeof set, &set);
        closedir(d);
    }
}

// This process on the client's CPU for one benchmark, then back.
class ClientPinned {
   public:
    ClientPinned() {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(g_client_cpu, &set);
        PinProcess(set);
    }
    ~ClientPinned() { PinProcess(g_original); }
    ClientPinned(const ClientPinned&) = delete;
    ClientPinned& operator=(const ClientPinned&) = delete;
};

void SpinFor(int64_t ns) {
    const auto until = Clock::now() + std::chrono::nanoseconds(ns);
    while (Clock::now() < until) {
    }
}

// Back to back, or each call after kIdleNs of spinning, which is not timed.
template <class Call>
void TimeCalls(benchmark::State& state, bool idle, Call call) {
    if (!idle) {
        for (auto _ : state) benchmark::DoNotOptimize(call());
        return;
    }
    for (auto _ : state) {
        SpinFor(kIdleNs);
        const auto start = Clock::now();
        benchmark::DoNotOptimize(call());
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

// The multimeter's answer to *IDN? as gpcard-sim sends it (with its LF).
uint32_t AnswerBytes() {
    static const uint32_t bytes = [] {
        const int fd = ConnectToSimulator();
        uint8_t answer[256];
        uint32_t count = 0;
        const bool ok = Exchange(fd, IOCTL_GP_SET_ADDRESS_LIST, kListOf22, 16, nullptr, 0) &&
                        Exchange(fd, IOCTL_GP_WRITE, kIdnText, sizeof kIdnText, nullptr, 0) &&
                        Exchange(fd, IOCTL_GP_SET_ADDRESS_LIST, kListOf22, 16, nullptr, 0) &&
                        Exchange(fd, IOCTL_GP_READ, nullptr, 0, answer, 255, &count);
        close(fd);
        return ok ? count : 0;
    }();
    return bytes;
}

// What the query puts on an IEEE 488.1 bus: before each of its two
// transfers the three addressing commands (UNL, the controller's talk or
// listen address, the multimeter's listen or talk address), "*IDN?" with
// its LF, and the answer.
uint32_t QueryBusBytes() { return 3 + 6 + 3 + AnswerBytes(); }

struct Figure {
    const char* name;
    bool idle;
    std::vector<Step> (*steps)();  // nullptr: a block read
    const char* address;           // of the block read
};

std::vector<Step> QuerySteps() {
    constexpr uint32_t h = wire::kHeaderSize;
    return {{h + 16, h}, {h + sizeof kIdnText, h}, {h + 16, h}, {h, h + AnswerBytes()}};
}
std::vector<Step> CallSteps() { return {{wire::kHeaderSize, wire::kHeaderSize}}; }

const Figure kFigures[] = {{"query", false, &QuerySteps, nullptr},
                           {"call", false, &CallSteps, nullptr},
                           {"call_idle", true, &CallSteps, nullptr},
                           {"constant", false, nullptr, "8"},
                           {"waveform", false, nullptr, "7"}};

bool Started(benchmark::State& state) {
    if (!g_started) state.SkipWithError("the goal benchmarks need two CPUs of their own to pin to");
    return g_started;
}

void TimeLibrary(benchmark::State& state, const Figure& f, const Layout& layout, bool sharedRing) {
    if (!Started(state)) return;
    const ClientPinned pinned;
    UnloadCard();  // connected anew under the pinning
    UsePinnedSimulator(g_simulators[layout.same_cpu][sharedRing]);
    state.counters["shared_ring_option"] = SimulatorHasSharedRingOption();
    if (f.steps == nullptr) {
        TimeBlockReads(state, f.address, kBlockBytes);
        return;
    }
    char answer[256];
    auto query = [&] { return int64_t{gp_wrt("22", "*IDN?")} | gp_red("22", answer, 255); };
    auto call = [] { return int64_t{gp_cli()}; };
    const bool isQuery = f.steps == &QuerySteps;
    if ((isQuery ? query() : call()) != 0) {
        state.SkipWithError("gpcard-sim did not answer the library");
        return;
    }
    if (isQuery)
        TimeCalls(state, f.idle, query);
    else
        TimeCalls(state, f.idle, call);
    if (isQuery) state.counters["bus_bytes"] = QueryBusBytes();
}

void TimeFloor(benchmark::State& state, const Figure& f, const Layout& layout, FloorPath path) {
    if (!Started(state)) return;
    const ClientPinned pinned;
    Floor floor(path, DaemonCpu(layout), !layout.same_cpu, f.steps());
    if (!floor.ok()) {
        state.SkipWithError("the floor's responder did not answer");
        return;
    }
    TimeCalls(state, f.idle, [&] { return floor.RoundTrip(); });
}

void TimeMemcpy(benchmark::State& state) {
    if (!Started(state)) return;
    const ClientPinned pinned;
    std::vector<uint8_t> from(kBlockBytes, 0x5A), to(kBlockBytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kBlockBytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlockBytes));
}

}  // namespace

void StartGoalProcesses() {
    if (sched_getaffinity(0, sizeof g_original, &g_original) != 0 || CPU_COUNT(&g_original) < 2) return;
    // GPCARD_PERF_GOAL_CPUS=CLIENT,DAEMON, else the last two CPUs this process may use.
    if (const char* cpus = std::getenv("GPCARD_PERF_GOAL_CPUS")) {
        if (std::sscanf(cpus, "%d,%d", &g_client_cpu, &g_daemon_cpu) != 2 || g_client_cpu == g_daemon_cpu ||
            g_client_cpu < 0 || g_daemon_cpu < 0 || g_client_cpu >= CPU_SETSIZE || g_daemon_cpu >= CPU_SETSIZE ||
            !CPU_ISSET(g_client_cpu, &g_original) || !CPU_ISSET(g_daemon_cpu, &g_original)) {
            std::fprintf(stderr, "GPCARD_PERF_GOAL_CPUS=%s: two different CPUs of this process, CLIENT,DAEMON\n", cpus);
            return;
        }
    }
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && g_daemon_cpu < 0; --cpu)
        if (CPU_ISSET(cpu, &g_original)) (g_client_cpu < 0 ? g_client_cpu : g_daemon_cpu) = cpu;
    for (const Layout& layout : kLayouts)
        for (const bool ring : {false, true})
            g_simulators[layout.same_cpu][ring] = StartPinnedSimulator(DaemonCpu(layout), ring);
    StartFloorResponder();
    g_started = true;
}

void RegisterGoalBenchmarks() {
    for (const Figure& f : kFigures)
        for (const Layout& layout : kLayouts) {
            const std::string head = std::string("goal/") + f.name + "/" + layout.name + "/";
            auto timed = [&f](benchmark::internal::Benchmark* b) {
                if (f.idle)
                    b->UseManualTime();
                else
                    b->UseRealTime();
            };
            for (const bool ring : {true, false})
                timed(benchmark::RegisterBenchmark(
                    (head + (ring ? "library_ring" : "library_socket")).c_str(),
                    [&f, &layout, ring](benchmark::State& state) { TimeLibrary(state, f, layout, ring); }));
            if (f.steps == nullptr) continue;
            for (const FloorPath path : {FloorPath::Socket, FloorPath::SharedMemory})
                timed(benchmark::RegisterBenchmark(
                    (head + (path == FloorPath::Socket ? "floor_socket" : "floor_shm")).c_str(),
                    [&f, &layout, path](benchmark::State& state) { TimeFloor(state, f, layout, path); }));
        }
    benchmark::RegisterBenchmark("goal/block/memcpy", &TimeMemcpy)->UseRealTime();
}

}  // namespace gpcard::perf
