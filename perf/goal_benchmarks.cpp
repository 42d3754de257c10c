// The goals of the simulated card, each against its floor in the same run,
// with client and daemon pinned to the same two CPUs (two_cpus) and both to
// one (one_cpu): a query (gp_wrt *IDN? + gp_red of the multimeter), a
// one-request call (gp_cli) back to back and after 30 µs of idleness, and
// 16 MiB block reads of the constant block and of the noisy waveform.  The
// library runs on a gpcard-sim of each layout with the shared ring on
// (library_ring) and off (library_socket): goal/FIGURE/LAYOUT/SIDE.  Within
// each benchmark the library and its floors take turns in blocks: the same
// bytes ping-ponged to a responder that does nothing else (goal_floors.h)
// over the socket and over the shared rings, or memcpy of the block; the
// counters are the medians over the blocks of each side's time per call and
// of the library's time over each floor's.
#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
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
// Between turns, untimed, asleep: longer than any side's spin after its last reply,
// so that no side's daemon still spins on the daemon's CPU when the next
// side's turn starts.
constexpr int64_t kSettleNs = 200'000;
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

// This process on the client's CPU for one benchmark, then back.  With two
// CPUs, client and daemon may each run on both: a process pinned to one CPU
// sees one, and the shared ring spins only where its process sees more.
class ClientPinned {
   public:
    explicit ClientPinned(const Layout& layout) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(g_client_cpu, &set);
        if (!layout.same_cpu) CPU_SET(g_daemon_cpu, &set);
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

double Median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

struct Side {
    std::string name;
    std::function<bool()> call;
};

// The sides in turns of `block` calls each, the first side first in one
// turn, the next in the next, so that each meets the same state of the
// machine and none always finds the caches another left (a sleep of
// kSettleNs and one call, untimed, before each turn).  With `idle` each
// call comes after kIdleNs of spinning, which is not timed.  Counters:
// NAME_ns, the median time per call of each side, and ratio_NAME, the median
// of the first side's time over that side's in the same turn.
void TimeInTurns(benchmark::State& state, bool idle, int block, const std::vector<Side>& sides) {
    for (const Side& side : sides)
        if (!side.call()) {
            state.SkipWithError(("the first call failed: " + side.name).c_str());
            return;
        }
    std::vector<std::vector<double>> times(sides.size());
    size_t first = 0;
    for (auto _ : state) {
        for (size_t n = 0; n < sides.size(); ++n) {
            const size_t k = (first + n) % sides.size();
            std::this_thread::sleep_for(std::chrono::nanoseconds(kSettleNs));
            benchmark::DoNotOptimize(sides[k].call());  // untimed: wakes the side's daemon
            double ns = 0;
            for (int i = 0; i < block; ++i) {
                if (idle) SpinFor(kIdleNs);
                const auto start = Clock::now();
                benchmark::DoNotOptimize(sides[k].call());
                ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
            }
            times[k].push_back(ns / block);
        }
        first = (first + 1) % sides.size();
    }
    if (times[0].empty()) return;
    for (size_t k = 0; k < sides.size(); ++k) {
        state.counters[sides[k].name + "_ns"] = Median(times[k]);
        if (k == 0) continue;
        std::vector<double> ratios;
        for (size_t t = 0; t < times[0].size(); ++t) ratios.push_back(times[0][t] / times[k][t]);
        state.counters["ratio_" + sides[k].name] = Median(ratios);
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

void TimeGoal(benchmark::State& state, const Figure& f, const Layout& layout, bool sharedRing) {
    if (!Started(state)) return;
    const ClientPinned pinned(layout);
    UnloadCard();  // connected anew under the pinning
    UsePinnedSimulator(g_simulators[layout.same_cpu][sharedRing]);
    state.counters["shared_ring_option"] = SimulatorHasSharedRingOption();
    if (f.steps == nullptr) {
        BlockReader reader(f.address, kBlockBytes);
        if (!reader.Ready()) {
            state.SkipWithError("the block read failed");
            return;
        }
        std::vector<uint8_t> from(kBlockBytes, 0x5A), to(kBlockBytes);
        auto copy = [&] {
            std::memcpy(to.data(), from.data(), kBlockBytes);
            benchmark::ClobberMemory();
            return true;
        };
        TimeInTurns(state, false, 1, {{"library", [&] { return reader.Read(); }}, {"memcpy", copy}});
        return;
    }
    Floor socketFloor(FloorPath::Socket, DaemonCpu(layout), !layout.same_cpu, f.steps());
    Floor sharedFloor(FloorPath::SharedMemory, DaemonCpu(layout), !layout.same_cpu, f.steps());
    if (!socketFloor.ok() || !sharedFloor.ok()) {
        state.SkipWithError("the floors' responder did not answer");
        return;
    }
    char answer[256];
    std::function<bool()> library = [] { return gp_cli() == 0; };
    if (f.steps == &QuerySteps) {
        library = [&answer] { return gp_wrt("22", "*IDN?") == 0 && gp_red("22", answer, 255) == 0; };
        state.counters["bus_bytes"] = QueryBusBytes();
    }
    TimeInTurns(state, f.idle, 16,
                {{"library", library},
                 {"floor_socket", [&] { return socketFloor.RoundTrip(); }},
                 {"floor_shm", [&] { return sharedFloor.RoundTrip(); }}});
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
            g_simulators[layout.same_cpu][ring] =
                StartPinnedSimulator(DaemonCpu(layout), layout.same_cpu ? -1 : g_client_cpu, ring);
    StartFloorResponder();
    g_started = true;
}

void RegisterGoalBenchmarks() {
    for (const Figure& f : kFigures)
        for (const Layout& layout : kLayouts) {
            const std::string head = std::string("goal/") + f.name + "/" + layout.name + "/";
            for (const bool ring : {true, false})
                benchmark::RegisterBenchmark(
                    (head + (ring ? "library_ring" : "library_socket")).c_str(),
                    [&f, &layout, ring](benchmark::State& state) { TimeGoal(state, f, layout, ring); })
                    ->UseRealTime();
        }
}

}  // namespace gpcard::perf
