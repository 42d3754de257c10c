// What every benchmark pair shares: the timed loops for the library side and
// the bare side, the library's LocalAlloc count per call, and the fixed
// payloads that the bare side sends in place of the library's own records.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bare_request.h"
#include "card.h"
#include "channel/protocol.h"
#include "local_alloc_count.h"

namespace gpcard::bench {

// The address string "3" as the library sends it: with the flag for data
// requests, without it for serial polls.
inline const uint8_t kListOf3[16] = {0x83, AddressListEnd, 0x00};
inline const uint8_t kPollListOf3[16] = {0x03, AddressListEnd, 0x00};
inline const uint8_t kTextABC[4] = {'A', 'B', 'C', 0};

// Times `call` on the card and reports how many LocalAlloc calls and bytes
// the library made per call.  A first call must give `expected`.
template <class Call>
void TimeLibrary(benchmark::State& state, Card card, Call call, int64_t expected) {
    UseCard(card);
    if (static_cast<int64_t>(call()) != expected) {
        state.SkipWithError("unexpected result");
        return;
    }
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
void TimeBare(benchmark::State& state, Card card, Requests requests) {
    UseCard(card);
    if (!requests()) {
        state.SkipWithError("a bare request failed");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(requests());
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

void RegisterRequestBenchmarks();
void RegisterTransferBenchmarks();
void RegisterSocketBenchmarks();
void RegisterSimBenchmarks();

}  // namespace gpcard::bench
