// gpcard-sim's request path: the input is the byte stream a client sends on
// its connection (framing, payloads, any lengths), fed to the daemon's event
// loop in slices over a socket pair, with small limits so that they are
// reached.  The daemon must not crash, and every reply it sends must keep the
// protocol: kind 0 or 1, a pending reply empty and without error, a
// completed one never carrying ERROR_IO_PENDING, no bytes with an error, and
// no more bytes than the request's output size.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "bench_loader.h"
#include "bus.h"
#include "dispatcher.h"
#include "protocol.h"
#include "wire_codec.h"
#include "wire_server.h"

using namespace gpsim;
namespace wire = gpcard::wire;

namespace {

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "protocol broken: %s\n", what);
    std::abort();
}

// The requests' output sizes by id, from the stream the client sent.
std::multimap<uint32_t, uint32_t> OutputSizes(const uint8_t* data, size_t size) {
    std::multimap<uint32_t, uint32_t> sizes;
    size_t at = 0;
    while (size - at >= wire::kHeaderSize) {
        const wire::RequestHeader h = wire::DecodeRequestHeader(data + at);
        sizes.emplace(h.id, h.output_size);
        at += wire::kHeaderSize;
        if (h.input_length > size - at) break;
        at += h.input_length;
    }
    return sizes;
}

void CheckReplies(const std::string& replies, const std::multimap<uint32_t, uint32_t>& sizes) {
    size_t at = 0;
    while (replies.size() - at >= wire::kHeaderSize) {
        const auto* p = reinterpret_cast<const unsigned char*>(replies.data() + at);
        const auto [id, kind, error, count] = wire::DecodeReplyHeader(p);
        auto [first, last] = sizes.equal_range(id);
        if (first == last) Broken("a reply to no request");
        uint32_t largest = 0;
        for (auto it = first; it != last; ++it) largest = std::max(largest, it->second);
        if (kind == wire::kReplyPending) {
            if (error != 0 || count != 0) Broken("a pending reply with an error or bytes");
        } else if (kind == wire::kReplyCompleted) {
            if (error == gpcard::driver_error::kIoPending) Broken("completed with ERROR_IO_PENDING");
            if (error != 0 && count != 0) Broken("bytes with an error");
            if (count > largest) Broken("more bytes than the output size");
        } else {
            Broken("an unknown kind");
        }
        if (count > replies.size() - at - wire::kHeaderSize) return;  // cut when the connection ended
        at += wire::kHeaderSize + count;
    }
}

void Drain(int fd, std::string& into) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) return;
        into.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Bench bench = LoadBench(GPCARD_SIM_BENCH_DIR "/default.yaml", BenchLoadOptions{GPCARD_SIM_BENCH_DIR});
    Bus bus(bench, 1);
    Dispatcher dispatcher(bus, nullptr);
    ServerLimits limits;
    limits.outstanding = 8;
    limits.connection_bytes = 4096;
    limits.whole_input = 512;
    WireServer server(-1, dispatcher, limits);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    server.Adopt(pair[0]);

    // The stream goes in slices, with turns of the loop and the replies
    // taken in between, as a client and the daemon would interleave.
    std::string replies;
    size_t sent = 0;
    for (int turn = 0; turn < 10000 && sent < size; ++turn) {
        const ssize_t n =
            ::send(pair[1], data + sent, std::min<size_t>(size - sent, 1000), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<size_t>(n);
        server.Turn(0);
        Drain(pair[1], replies);
        if (n < 0 && server.connections() == 0) break;
    }
    ::shutdown(pair[1], SHUT_WR);
    for (int turn = 0; turn < 100 && server.connections() > 0; ++turn) {
        server.Turn(0);
        Drain(pair[1], replies);
    }
    bus.Shutdown();
    server.CloseAll();
    Drain(pair[1], replies);
    ::close(pair[1]);
    CheckReplies(replies, OutputSizes(data, size));
    return 0;
}
