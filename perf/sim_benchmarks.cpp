// Through gpcard-sim (tests/integration/benches/throughput.yaml): the rate of a query (gp_wrt of
// *IDN? and gp_red of the answer) against the same four requests sent bare on
// a connection of the benchmark's own, the bare query again while another
// connection sends one endless message of "*CLS;" units to another
// instrument, and block reads of 64 KiB to 16 MiB, a constant block and a
// sine-with-noise waveform.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gpcard.h"
#include "perf_support.h"
#include "wire_exchange.h"

namespace gpcard::perf {
namespace {

const uint8_t kListOf8[16] = {0x80 | 8, AddressListEnd, 0x00};

// IEEE 488.2 definite-length block of `bytes` data bytes, with its
// terminator: "#" digits length data "\n".
size_t BlockLength(size_t bytes) { return 2 + std::to_string(bytes).size() + bytes + 1; }

}  // namespace

BlockReader::BlockReader(const char* address, size_t bytes)
    : address_(address), bytes_(bytes), block_(BlockLength(bytes) + 1) {}

bool BlockReader::Ready() {
    const std::string points = ":WAV:POIN " + std::to_string(bytes_ / 2);
    return gp_wrt(address_, points.c_str()) == 0 && Read() && block_[0] == '#';
}

bool BlockReader::Read() {
    return gp_wrt(address_, ":WAV:DATA?") == 0 &&
           gp_tfrin(address_, static_cast<unsigned>(block_.size()), block_.data()) == 0;  // ends at EOI
}

void TimeBlockReads(benchmark::State& state, const char* address, size_t bytes) {
    BlockReader reader(address, bytes);
    if (!reader.Ready()) {
        state.SkipWithError("the block read failed");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(reader.Read());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void RegisterSimBenchmarks() {
    benchmark::RegisterBenchmark("sim/query/library", [](benchmark::State& state) {
        char answer[256];
        TimeLibrary(
            state, Card::Sim, [&] { return int64_t{gp_wrt("22", "*IDN?")} | gp_red("22", answer, 255); }, 0);
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    })->UseRealTime();
    benchmark::RegisterBenchmark("sim/query/bare", [](benchmark::State& state) {
        UseCard(Card::Sim);  // the same daemon, loaded as on the library's side
        const int fd = ConnectToSimulator();
        if (!BareQuery(fd)) state.SkipWithError("gpcard-sim did not answer the bare query");
        for (auto _ : state) benchmark::DoNotOptimize(BareQuery(fd));
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
        close(fd);
    })->UseRealTime();
    // The same while another connection streams a message of many units to
    // instrument 8: one write of 2 GiB without EOI, so that its listener is
    // taken once, at its arrival, and the message goes on for as long as the
    // benchmark runs.  Against sim/query/bare it is the cost of the neighbour:
    // the loop serves the query between the slices of the message.
    benchmark::RegisterBenchmark("sim/query/beside_units", [](benchmark::State& state) {
        UseCard(Card::Sim);
        const int fd = ConnectToSimulator(), writer = ConnectToSimulator();
        std::string units;
        while (units.size() < (1u << 20)) units += "*CLS;";
        constexpr uint32_t kLength = 2u << 30;
        uint8_t header[wire::kHeaderSize];
        wire::EncodeRequestHeader(
            {.id = 1, .code = IOCTL_GP_TRANSFER_OUT_UNT, .input_length = kLength, .output_size = 0}, header);
        if (!Exchange(writer, IOCTL_GP_SET_ADDRESS_LIST, kListOf8, 16, nullptr, 0) ||
            !WriteAll(writer, header, sizeof header) ||
            !WriteAll(writer, reinterpret_cast<const uint8_t*>(units.data()), units.size())) {
            state.SkipWithError("the neighbour's message was refused");
            return;
        }
        std::atomic<bool> stop{false};
        std::thread neighbour([&] {
            size_t sent = units.size();
            while (!stop && sent + units.size() < kLength &&
                   WriteAll(writer, reinterpret_cast<const uint8_t*>(units.data()), units.size()))
                sent += units.size();
        });
        if (!BareQuery(fd)) state.SkipWithError("gpcard-sim did not answer the bare query");
        for (auto _ : state) benchmark::DoNotOptimize(BareQuery(fd));
        stop = true;
        shutdown(writer, SHUT_RDWR);  // the daemon drops the rest of the message
        neighbour.join();
        // Its unfinished message is cleared from instrument 8 for the benchmarks after this one.
        usleep(100 * 1000);
        if (!Exchange(fd, IOCTL_GP_SET_ADDRESS_LIST, kListOf8, 16, nullptr, 0) ||
            !Exchange(fd, IOCTL_GP_DEVICE_CLEAR, nullptr, 0, nullptr, 0))
            state.SkipWithError("instrument 8 could not be cleared");
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
        close(writer);
        close(fd);
    })->UseRealTime();

    for (const char* address : {"8", "7"}) {
        const std::string kind = address[0] == '8' ? "constant" : "waveform";
        for (size_t bytes = 64 * 1024; bytes <= 16 * 1024 * 1024; bytes *= 4) {
            const std::string name = "simblock/" + kind + "/" + std::to_string(bytes) + "/library";
            benchmark::RegisterBenchmark(name.c_str(), [address, bytes](benchmark::State& state) {
                UseCard(Card::Sim);
                TimeBlockReads(state, address, bytes);
            })->UseRealTime();
        }
    }
}

}  // namespace gpcard::perf
