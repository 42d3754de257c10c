// What every benchmark pair shares: the timed loops for the library side and
// the bare side, the library's LocalAlloc count per call, and the fixed
// payloads that the bare side sends in place of the library's own records.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define GPCARD_PERF_CALLGRIND 1
#endif

#include "bare_request.h"
#include "card.h"
#include "local_alloc_count.h"
#include "protocol.h"

namespace gpcard::perf {

// The address string "3" as the library sends it: with the flag for data
// requests, without it for serial polls.
inline const uint8_t kListOf3[16] = {0x83, AddressListEnd, 0x00};
inline const uint8_t kPollListOf3[16] = {0x03, AddressListEnd, 0x00};
inline const uint8_t kTextABC[4] = {'A', 'B', 'C', 0};

// The second, deterministic measure of an in-process pair: under callgrind
// (scripts/perf.sh runs the in-process benchmarks there once more), `calls`
// calls are counted apart, between a zeroing of the counts and a dump
// labelled "NAME calls=N".  A benchmark without a name is not counted.
struct Counted {
    std::string name;
    int calls = 1000;  // enough that the set-up of the count is lost in the average
};

template <class Call>
void CountInstructions([[maybe_unused]] const Counted& counted, [[maybe_unused]] Call& call) {
#ifdef GPCARD_PERF_CALLGRIND
    if (RUNNING_ON_VALGRIND == 0 || counted.name.empty()) return;
    const std::string label = counted.name + " calls=" + std::to_string(counted.calls);
    CALLGRIND_ZERO_STATS;
    for (int i = 0; i < counted.calls; ++i) benchmark::DoNotOptimize(call());
    CALLGRIND_DUMP_STATS_AT(label.c_str());
#endif
}

// Times `call` on the card and reports how many LocalAlloc calls and bytes
// the library made per call.  A first call must give `expected`.
template <class Call>
void TimeLibrary(benchmark::State& state, Card card, Call call, int64_t expected, const Counted& counted = {}) {
    UseCard(card);
    if (static_cast<int64_t>(call()) != expected) {
        state.SkipWithError("unexpected result");
        return;
    }
    CountInstructions(counted, call);
    const LocalAllocCount before = LocalAllocs();
    for (auto _ : state) benchmark::DoNotOptimize(call());
    const LocalAllocCount after = LocalAllocs();
    state.counters["local_allocs"] =
        benchmark::Counter(static_cast<double>(after.calls - before.calls), benchmark::Counter::kAvgIterations);
    state.counters["local_alloc_bytes"] =
        benchmark::Counter(static_cast<double>(after.bytes - before.bytes), benchmark::Counter::kAvgIterations);
}

// Times the bare requests; `requests` returns false when one failed.
template <class Requests>
void TimeBare(benchmark::State& state, Card card, Requests requests, const Counted& counted = {}) {
    UseCard(card);
    if (!requests()) {
        state.SkipWithError("a bare request failed");
        return;
    }
    CountInstructions(counted, requests);
    for (auto _ : state) benchmark::DoNotOptimize(requests());
}

// The library and its bare requests in alternating blocks of calls within one
// benchmark, so that both sides meet the same state of the machine: on a
// shared virtual machine a CPU's speed can halve from one moment to the next
// (the sibling thread's load), which makes two separately timed figures of a
// few hundred nanoseconds hard to compare.  Each block pair gives a ratio; the
// counters are the median ratio and the median time per call of each side.
// The side that goes first alternates, so that neither always has the caches
// the other left.
template <class Library, class Bare>
void TimePaired(benchmark::State& state, Card card, Library library, Bare bare, int64_t expected) {
    UseCard(card);
    if (static_cast<int64_t>(library()) != expected || !bare()) {
        state.SkipWithError("unexpected result");
        return;
    }
    constexpr int kBlock = 32;
    auto block = [](auto& call) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBlock; ++i) benchmark::DoNotOptimize(call());
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kBlock;
    };
    std::vector<double> ratios, libraryTimes, bareTimes;
    bool libraryFirst = true;
    for (auto _ : state) {
        double l, b;
        if (libraryFirst) {
            l = block(library);
            b = block(bare);
        } else {
            b = block(bare);
            l = block(library);
        }
        libraryFirst = !libraryFirst;
        ratios.push_back(l / b);
        libraryTimes.push_back(l);
        bareTimes.push_back(b);
    }
    auto median = [](std::vector<double>& v) {
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    if (ratios.empty()) return;
    state.counters["ratio"] = median(ratios);
    state.counters["library_ns"] = median(libraryTimes);
    state.counters["bare_ns"] = median(bareTimes);
}

inline std::string CardName(Card card) {
    switch (card) {
        case Card::Immediate:
            return "immediate";
        case Card::Pending:
            return "pending";
        case Card::Sim:
            return "sim";
        default:
            return "socket";
    }
}

// Block reads of `bytes` data bytes (gp_wrt :WAV:DATA? + gp_tfrin) from the
// instrument at `address` of the gpcard-sim loaded: the constant block (8) or
// the waveform (7) of tests/integration/benches/throughput.yaml.
class BlockReader {
   public:
    BlockReader(const char* address, size_t bytes);
    // Sets the block's size and reads it once; false when that failed.
    bool Ready();
    bool Read();

   private:
    const char* address_;
    size_t bytes_;
    std::vector<char> block_;
};
void TimeBlockReads(benchmark::State& state, const char* address, size_t bytes);

void RegisterRequestBenchmarks();
void RegisterGoalBenchmarks();
// The processes of the goal benchmarks, started with the driver processes.
void StartGoalProcesses();
void RegisterTransferBenchmarks();
void RegisterSocketBenchmarks();
void RegisterSimBenchmarks();
void RegisterSimLoadBenchmarks();
// A process of the simshare benchmarks: `calls` calls on a handle of its own.
int RunCallsChild(int calls);

}  // namespace gpcard::perf
