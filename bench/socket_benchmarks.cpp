// The driver behind a socket: a request's round trip through the library
// against a bare socket ping-pong of the same bytes, with the bare
// DeviceIoControl through the stand-in's socket file in between.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "bench_support.h"
#include "gpcard.h"

namespace gpcard::bench {
namespace {

void PutWord(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// One request and its reply on a connection of our own, as the wire
// protocol carries them: 16-byte header and the input, 16-byte header and
// the output.
bool PingPong(int fd, uint32_t code, const void* input, uint32_t inputLength, uint32_t outputSize,
              std::vector<uint8_t>& scratch) {
    scratch.resize(16 + std::max(inputLength, outputSize));
    PutWord(scratch.data(), 1);
    PutWord(scratch.data() + 4, code);
    PutWord(scratch.data() + 8, inputLength);
    PutWord(scratch.data() + 12, outputSize);
    if (inputLength != 0) std::memcpy(scratch.data() + 16, input, inputLength);
    if (send(fd, scratch.data(), 16 + inputLength, MSG_NOSIGNAL) != static_cast<ssize_t>(16 + inputLength))
        return false;
    size_t want = 16 + outputSize, got = 0;
    while (got < want) {
        const ssize_t n = recv(fd, scratch.data() + got, want - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

struct SocketCase {
    const char* name;
    size_t payload;  // bytes of the transfer, 0 for interface clear
};

}  // namespace

void RegisterSocketBenchmarks() {
    for (const SocketCase c : {SocketCase{"gp_cli", 0}, SocketCase{"gp_tfrout_4096", 4096}}) {
        const std::string name = std::string("socket/") + c.name;
        benchmark::RegisterBenchmark((name + "/library").c_str(), [c](benchmark::State& state) {
            std::vector<uint8_t> data(c.payload, 0x5A);
            auto call = [&] {
                return c.payload == 0 ? int64_t{gp_cli()}
                                      : int64_t{gp_tfrout("3", static_cast<unsigned>(data.size()), data.data())};
            };
            TimeLibrary(state, Card::Socket, call, 0);
        })->UseRealTime();
        benchmark::RegisterBenchmark((name + "/device_io").c_str(), [c](benchmark::State& state) {
            std::vector<uint8_t> data(c.payload, 0x5A);
            TimeBare(state, Card::Socket, [&] {
                if (c.payload == 0) return BareRequest(IOCTL_GP_CLEAR_INTERFACE, nullptr, 0, nullptr, 0);
                return BareRequest(IOCTL_GP_SET_ADDRESS_LIST, kListOf3, 16, nullptr, 0) &&
                       BareRequest(IOCTL_GP_TRANSFER_OUT, data.data(), static_cast<DWORD>(data.size()), nullptr, 0);
            });
        })->UseRealTime();
        benchmark::RegisterBenchmark((name + "/bare").c_str(), [c](benchmark::State& state) {
            const int fd = ConnectToSocketDriver();
            std::vector<uint8_t> data(c.payload, 0x5A), scratch;
            auto exchange = [&] {
                if (c.payload == 0) return PingPong(fd, IOCTL_GP_CLEAR_INTERFACE, nullptr, 0, 0, scratch);
                return PingPong(fd, IOCTL_GP_SET_ADDRESS_LIST, kListOf3, 16, 0, scratch) &&
                       PingPong(fd, IOCTL_GP_TRANSFER_OUT, data.data(), static_cast<uint32_t>(data.size()), 0, scratch);
            };
            if (!exchange()) state.SkipWithError("the socket driver did not answer");
            for (auto _ : state) benchmark::DoNotOptimize(exchange());
            close(fd);
        })->UseRealTime();
    }
}

}  // namespace gpcard::bench
