// Block transfers from 1 byte to 16 MiB: the exported call, the bare requests,
// and a plain memcpy of the same size, all in bytes per second; and the call
// and its bare requests in alternating blocks (paired/...).  The driver
// reports the whole buffer moved, so a transfer in ends with 61 (buffer
// filled) and a staged piece with 0.
#include <cstring>
#include <vector>

#include "gpcard.h"
#include "perf_support.h"

namespace gpcard::perf {
namespace {

const size_t kSizes[] = {1, 64, 4096, 65536, size_t{1} << 20, size_t{16} << 20};

// Every buffer starts 64 bytes into its block.  Two blocks of the same size
// start at the same offset in their pages, and this machine's memcpy is many
// times slower when source and destination are a few bytes apart modulo 4 KiB;
// the offset keeps that coincidence out of every side of the comparison.
constexpr size_t kOffset = 64;

struct Buffer {
    explicit Buffer(size_t size, uint8_t fill) : block(size + kOffset, fill) {}
    uint8_t* data() { return block.data() + kOffset; }
    std::vector<uint8_t> block;
};

struct Transfer {
    const char* name;
    int64_t (*library)(Buffer& buffer, size_t size);
    bool (*bare)(Buffer& buffer, size_t size);
    int expected;
};

const Transfer kTransfers[] = {
    {"gp_tfrout", [](Buffer& b, size_t size) { return int64_t{gp_tfrout("3", static_cast<unsigned>(size), b.data())}; },
     [](Buffer& b, size_t size) {
         return BareRequest(IOCTL_GP_SET_ADDRESS_LIST, kListOf3, 16, nullptr, 0) &&
                BareRequest(IOCTL_GP_TRANSFER_OUT, b.data(), static_cast<DWORD>(size), nullptr, 0);
     },
     0},
    {"gp_tfrin", [](Buffer& b, size_t size) { return int64_t{gp_tfrin("3", static_cast<unsigned>(size), b.data())}; },
     [](Buffer& b, size_t size) {
         return BareRequest(IOCTL_GP_SET_ADDRESS_LIST, kListOf3, 16, nullptr, 0) &&
                BareRequest(IOCTL_GP_TRANSFER_IN, nullptr, 0, b.data(), static_cast<DWORD>(size));
     },
     61},
    {"gp_tfrins", [](Buffer& b, size_t size) { return int64_t{gp_tfrins(static_cast<unsigned>(size), b.data())}; },
     [](Buffer& b, size_t size) {
         return BareRequest(IOCTL_GP_TRANSFER_IN_NEXT, nullptr, 0, b.data(), static_cast<DWORD>(size));
     },
     0},
};

void CountBytes(benchmark::State& state, size_t size) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

}  // namespace

void RegisterTransferBenchmarks() {
    for (const Transfer& t : kTransfers) {
        for (size_t size : kSizes) {
            const std::string name = std::string("transfer/") + t.name + "/" + std::to_string(size);
            // Under callgrind a few calls suffice for the large blocks, whose
            // copies are the same on every call.
            const int calls = size >= (size_t{1} << 20) ? 10 : 1000;
            const Counted library{name + "/library", calls}, bare{name + "/bare", calls};
            benchmark::RegisterBenchmark(library.name.c_str(), [t, size, library](benchmark::State& state) {
                Buffer buffer(size, 0x5A);
                TimeLibrary(
                    state, Card::Immediate, [&] { return t.library(buffer, size); }, t.expected, library);
                CountBytes(state, size);
            })->UseRealTime();
            benchmark::RegisterBenchmark(bare.name.c_str(), [t, size, bare](benchmark::State& state) {
                Buffer buffer(size, 0x5A);
                TimeBare(
                    state, Card::Immediate, [&] { return t.bare(buffer, size); }, bare);
                CountBytes(state, size);
            })->UseRealTime();
            benchmark::RegisterBenchmark(("paired/" + name).c_str(), [t, size](benchmark::State& state) {
                Buffer buffer(size, 0x5A);
                TimePaired(
                    state, Card::Immediate, [&] { return t.library(buffer, size); },
                    [&] { return t.bare(buffer, size); }, t.expected);
            })->UseRealTime();
            benchmark::RegisterBenchmark((name + "/memcpy").c_str(), [size](benchmark::State& state) {
                Buffer from(size, 0x5A), to(size, 0);
                for (auto _ : state) {
                    std::memcpy(to.data(), from.data(), size);
                    benchmark::ClobberMemory();
                }
                CountBytes(state, size);
            })->UseRealTime();
        }
    }
}

}  // namespace gpcard::perf
