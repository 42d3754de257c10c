// The replies of one connection, queued faster than its client reads them:
// several go out per send as header and data, and a send that the socket
// takes only in part goes on where it stopped, inside a header or inside
// data, so the client gets every reply whole and in order.
#include <sys/socket.h>

#include "bench_loader.h"
#include "wire_server.h"
#include "wire_support.h"

namespace gpsim {
namespace {

TEST(ReplyStreamTest, RepliesSentInPartsArriveWholeAndInOrder) {
    // Short replies and replies larger than what the socket takes at once.
    const Bench bench = LoadBenchText(R"(spec: "1.1"
devices:
  talker:
    eom:
      GPIB INSTR: {q: "\n", r: "\n"}
    dialogues:
      - {q: "SHORT?", r: "0123456789ABCDEFGHIJ"}
      - q: "LONG?"
        block: {samples: 3000, type: int8, shape: constant, offset: 7}
resources:
  GPIB0::3::INSTR: {device: talker}
)",
                                      "talker.yaml");
    Bus bus(bench, 1);
    Dispatcher dispatcher(bus, nullptr);
    WireServer server(-1, dispatcher);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const int small = 2048;  // the kernel makes it a little larger; far less than the replies
    ASSERT_EQ(::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    server.Adopt(pair[0]);

    constexpr uint32_t kQueries = 300;
    std::string requests =
        RequestBytes(1, IOCTL_GP_SET_ADDRESS_LIST, std::string("\x83\x28", 2) + std::string(14, '\0'), 0);
    for (uint32_t q = 0; q < kQueries; ++q) {
        const std::string query = q % 3 == 0 ? std::string("LONG?\0", 6) : std::string("SHORT?\0", 7);
        requests += RequestBytes(2 + 2 * q, IOCTL_GP_WRITE, query, 0);
        requests += RequestBytes(3 + 2 * q, IOCTL_GP_READ, {}, 4000);
    }
    std::string stream;
    size_t sent = 0;
    const std::string long_reply = "#43000" + std::string(3000, '\x07') + "\n";
    const size_t expected =
        16 + kQueries * (16 + 16) + (kQueries / 3) * long_reply.size() + (kQueries - kQueries / 3) * 21;
    // The client reads at most 700 bytes between turns of the daemon's loop.
    for (int turn = 0; turn < 200000 && stream.size() < expected; ++turn) {
        if (sent < requests.size()) {
            const ssize_t n = ::send(pair[1], requests.data() + sent, std::min<size_t>(requests.size() - sent, 4096),
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<size_t>(n);
        }
        server.Turn(0);
        char piece[700];
        const ssize_t got = ::recv(pair[1], piece, sizeof piece, MSG_DONTWAIT);
        if (got > 0) stream.append(piece, static_cast<size_t>(got));
    }
    ASSERT_EQ(stream.size(), expected);
    auto word = [&](size_t at) { return wire::GetLe32(reinterpret_cast<const unsigned char*>(stream.data()) + at); };
    size_t at = 0;
    for (uint32_t id = 1; id < 2 + 2 * kQueries; ++id) {
        ASSERT_EQ(word(at), id) << "at " << at;
        EXPECT_EQ(word(at + 4), kReplyCompleted) << id;
        EXPECT_EQ(word(at + 8), 0u) << id;
        const uint32_t count = word(at + 12);
        const bool read = id >= 3 && id % 2 == 1;
        const std::string reply = !read ? "" : ((id - 3) / 2) % 3 == 0 ? long_reply : "0123456789ABCDEFGHIJ\n";
        ASSERT_EQ(count, reply.size()) << id;
        EXPECT_EQ(stream.substr(at + 16, count), reply) << id;
        at += 16 + count;
    }
    server.CloseAll();
    ::close(pair[1]);
}

}  // namespace
}  // namespace gpsim
