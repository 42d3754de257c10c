// The driver behind a socket, in a process of its own: a request's round trip
// through the library against a bare ping-pong of the same bytes to the same
// driver process (the floor: the wire protocol's sizes and nothing else;
// once blocking in recv, once waiting in epoll as a cancellable client must),
// with the bare DeviceIoControl through the stand-in's socket file in
// between; the same over loopback TCP (the proof once per connection, before
// the timing); and the one-request call from 1 to 16 threads on the one handle.
#include <unistd.h>

#include <cstring>
#include <vector>

#include "gpcard.h"
#include "perf_support.h"
#include "wire_exchange.h"

namespace gpcard::perf {
namespace {

struct SocketCase {
    const char* name;
    size_t payload;  // bytes of the transfer, 0 for interface clear
};

// The one-request call through the Unix socket is also counted under
// callgrind (the calling process only: the driver's process and the kernel
// are not), beside the bare ping-pong of the same bytes.
Counted CountedOnSocket(Card card, const SocketCase& c, const std::string& name) {
    return card == Card::Socket && c.payload == 0 ? Counted{name} : Counted{};
}

}  // namespace

void RegisterSocketBenchmarks() {
    struct Transport {
        const char* prefix;
        Card card;
        int (*connect)();
    };
    for (const Transport t : {Transport{"socket/", Card::Socket, &ConnectToSocketDriver},
                              Transport{"tcp/", Card::Tcp, &ConnectToTcpDriver}})
        for (const SocketCase c : {SocketCase{"gp_cli", 0}, SocketCase{"gp_tfrout_4096", 4096}}) {
            const std::string name = std::string(t.prefix) + c.name;
            benchmark::RegisterBenchmark((name + "/library").c_str(), [c, t, name](benchmark::State& state) {
                std::vector<uint8_t> data(c.payload, 0x5A);
                auto call = [&] {
                    return c.payload == 0 ? int64_t{gp_cli()}
                                          : int64_t{gp_tfrout("3", static_cast<unsigned>(data.size()), data.data())};
                };
                TimeLibrary(state, t.card, call, 0, CountedOnSocket(t.card, c, name + "/library"));
            })->UseRealTime();
            benchmark::RegisterBenchmark((name + "/device_io").c_str(), [c, t, name](benchmark::State& state) {
                std::vector<uint8_t> data(c.payload, 0x5A);
                TimeBare(
                    state, t.card,
                    [&] {
                        if (c.payload == 0) return BareRequest(IOCTL_GP_CLEAR_INTERFACE, nullptr, 0, nullptr, 0);
                        return BareRequest(IOCTL_GP_SET_ADDRESS_LIST, kListOf3, 16, nullptr, 0) &&
                               BareRequest(IOCTL_GP_TRANSFER_OUT, data.data(), static_cast<DWORD>(data.size()), nullptr,
                                           0);
                    },
                    CountedOnSocket(t.card, c, name + "/device_io"));
            })->UseRealTime();
            // The floor, twice: blocking in recv, and waiting in epoll on the
            // socket and an eventfd first, as a client must that a cancel or a
            // close can wake out of its wait (the stand-in's socket client does).
            for (const bool waits : {false, true}) {
                benchmark::RegisterBenchmark((name + (waits ? "/bare_poll" : "/bare")).c_str(), [c, t, waits,
                                                                                                 name](benchmark::State&
                                                                                                           state) {
                    const int fd = t.connect();
                    const CancellableWait wait = waits ? MakeCancellableWait(fd) : CancellableWait{};
                    const CancellableWait* w = waits ? &wait : nullptr;
                    std::vector<uint8_t> data(c.payload, 0x5A);
                    auto exchange = [&] {
                        if (c.payload == 0)
                            return Exchange(fd, IOCTL_GP_CLEAR_INTERFACE, nullptr, 0, nullptr, 0, nullptr, w);
                        return Exchange(fd, IOCTL_GP_SET_ADDRESS_LIST, kListOf3, 16, nullptr, 0, nullptr, w) &&
                               Exchange(fd, IOCTL_GP_TRANSFER_OUT, data.data(), static_cast<uint32_t>(data.size()),
                                        nullptr, 0, nullptr, w);
                    };
                    if (!exchange()) state.SkipWithError("the socket driver did not answer");
                    CountInstructions(CountedOnSocket(t.card, c, name + (waits ? "/bare_poll" : "/bare")), exchange);
                    for (auto _ : state) benchmark::DoNotOptimize(exchange());
                    if (waits) CloseCancellableWait(wait);
                    close(fd);
                })->UseRealTime();
            }
        }

    // Threads on the one handle: the time per call of all threads together.
    benchmark::RegisterBenchmark("threads/gp_cli/library",
                                 [](benchmark::State& state) {
                                     if (state.thread_index() == 0) UseCard(Card::Socket);
                                     for (auto _ : state) benchmark::DoNotOptimize(gp_cli());
                                 })
        ->UseRealTime()
        ->ThreadRange(1, 16);
    // Bare: each thread a connection of its own to the driver.
    benchmark::RegisterBenchmark(
        "threads/gp_cli/bare",
        [](benchmark::State& state) {
            const int fd = ConnectToSocketDriver();
            for (auto _ : state)
                benchmark::DoNotOptimize(Exchange(fd, IOCTL_GP_CLEAR_INTERFACE, nullptr, 0, nullptr, 0));
            close(fd);
        })
        ->UseRealTime()
        ->ThreadRange(1, 16);
}

}  // namespace gpcard::perf
