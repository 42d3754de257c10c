// The conformance suite's third back end, its Linux half: the fake card of
// the Linux back end (linux/fake_card.cpp) behind a TCP listener with the
// proof, for the simulation build of gpcard.dll under Wine.  It answers the
// card's requests as that back end's card does, and the kernel-mode test
// driver's control requests (windows/driver/testdrv_protocol.h) by
// scripting it, so that the Windows test program's TestDriver works over
// the same connection as the library.
//
//   gpcard_fake_card_host --connection-file PATH
//
// Listens on 127.0.0.1 at a free port, writes the connection file, prints
// "ready PORT" and serves every connection until it is stopped.
#include "fake_card_host.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "card_fixture.h"
#include "connection_file.h"
#include "hmac_sha256.h"
#include "stream_io.h"
#include "tcp_listener.h"
#include "test_driver.h"
#include "testdrv_protocol.h"
#include "wire_codec.h"
#include "wire_proof.h"

namespace {

using gpcard_conformance::Bytes;
using gpcard_conformance::Outcome;
using gpcard_conformance::TestDriver;
namespace wire = gpcard::wire;

// The one card, loaded once: the library in the Windows process keeps its
// connection for the whole run, and each case resets the card.
TestDriver g_driver;
HANDLE g_card = INVALID_HANDLE_VALUE;

// Waits up to timeout_ms (-1: without end) for each part of the bytes.
bool ReadFully(int fd, uint8_t* into, size_t size, int timeout_ms) {
    return gpcard::testing::ReceiveAll(fd, into, size, 0, [&] {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, timeout_ms) == 1;
    });
}

using gpcard::testing::SendAll;

class Connection {
   public:
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection() { close(fd_); }
    int fd() const { return fd_; }
    // Replies of several requests' threads never interleave.
    void Reply(uint32_t id, uint32_t kind, uint32_t error, const uint8_t* data = nullptr, uint32_t count = 0) {
        uint8_t header[wire::kHeaderSize];
        wire::EncodeReplyHeader({id, kind, error, count}, header);
        std::lock_guard lock(write_);
        if (SendAll(fd_, header, sizeof header) && count != 0) SendAll(fd_, data, count);
    }

   private:
    const int fd_;
    std::mutex write_;
};

// The server's side of the proof; false closes the connection.
bool Prove(int fd, const wire::Secret& secret) {
    uint8_t hello[wire::kClientHelloSize];
    wire::Nonce server_nonce;
    uint8_t answer[wire::kServerProofSize];
    wire::Tag expected, got;
    return ReadFully(fd, hello, sizeof hello, wire::kProofTimeoutMs) &&
           gpcard::wire_client::SystemRandom(server_nonce, sizeof server_nonce) &&
           wire::AnswerClientHello(secret, hello, server_nonce, answer, expected) &&
           SendAll(fd, answer, sizeof answer) && ReadFully(fd, got, sizeof got, wire::kProofTimeoutMs) &&
           wire::SameTag(expected, got);
}

// A request of the card: issued on the card's own handle, as the library's
// requests are, in a thread of its own, since a held one blocks its caller.
void ServeCardRequest(std::shared_ptr<Connection> connection, wire::RequestHeader h, Bytes input) {
    Bytes output(h.output_size);
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD count = 0;
    BOOL ok = DeviceIoControl(g_card, h.code, input.empty() ? nullptr : input.data(), h.input_length,
                              output.empty() ? nullptr : output.data(), h.output_size, &count, &overlapped);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        connection->Reply(h.id, wire::kReplyPending, 0);
        ok = GetOverlappedResult(g_card, &overlapped, &count, TRUE);
    }
    const DWORD error = ok ? 0 : GetLastError();
    CloseHandle(overlapped.hEvent);
    connection->Reply(h.id, wire::kReplyCompleted, error, output.data(), ok ? count : 0);
}

// TestdrvOutcome and its data, as windows/tests/test_driver.cpp encodes it.
bool DecodeOutcome(const Bytes& record, uint32_t* function, Outcome* outcome, bool* standing) {
    TestdrvOutcome head;
    if (record.size() < sizeof head) return false;
    std::memcpy(&head, record.data(), sizeof head);
    if (record.size() != sizeof head + head.data_length) return false;
    *function = head.function;
    outcome->kind = static_cast<Outcome::Kind>(head.action);
    outcome->status = head.status;
    outcome->output.assign(record.begin() + sizeof head, record.end());
    if (head.count != head.data_length) outcome->count = head.count;
    outcome->delay_ms = head.delay_ms;
    outcome->leaves_waits = (head.flags & TESTDRV_LEAVE_WAITS) != 0;
    *standing = (head.flags & TESTDRV_STANDING) != 0;
    return true;
}

Bytes EncodeLog() {
    const std::vector<gpcard_conformance::Received> log = g_driver.Log();
    TestdrvLogHeader header{};
    header.total = static_cast<unsigned>(log.size());
    header.returned = static_cast<unsigned>(std::min<size_t>(log.size(), TESTDRV_LOG_CAPACITY));
    header.dropped = header.total - header.returned;
    Bytes out(sizeof header + header.returned * sizeof(TestdrvLogEntry));
    std::memcpy(out.data(), &header, sizeof header);
    for (unsigned i = 0; i < header.returned; ++i) {
        TestdrvLogEntry entry{};
        entry.code = gpcard_conformance::CardCode(log[i].function);
        entry.input_length = log[i].input_length;
        entry.output_length = log[i].output_length;
        entry.flags = log[i].pended ? TESTDRV_LOGGED_PENDED : 0;
        std::memcpy(entry.input, log[i].input.data(), std::min<size_t>(log[i].input.size(), TESTDRV_LOG_INPUT_MAX));
        std::memcpy(out.data() + sizeof header + i * sizeof entry, &entry, sizeof entry);
    }
    return out;
}

// A control request of the test driver: answered at once, in the reading
// thread, so that each takes effect before the next request is read.
void ServeControl(Connection& connection, const wire::RequestHeader& h, const Bytes& input) {
    uint32_t function = 0;
    Outcome outcome;
    bool standing = false;
    Bytes out;
    bool ok = true;
    switch (h.code) {
        case IOCTL_TESTDRV_RESET:
            ok = g_driver.Reset();
            break;
        case IOCTL_TESTDRV_SCRIPT:
            ok = DecodeOutcome(input, &function, &outcome, &standing) && g_driver.Script(function, outcome, standing);
            break;
        case IOCTL_TESTDRV_GET_LOG:
            out = EncodeLog();
            break;
        case IOCTL_TESTDRV_RELEASE: {
            ok = DecodeOutcome(input, &function, &outcome, &standing);
            const uint32_t released = ok && g_driver.Release(function, outcome) ? 1 : 0;
            out.assign(reinterpret_cast<const uint8_t*>(&released), reinterpret_cast<const uint8_t*>(&released + 1));
            break;
        }
        case IOCTL_TESTDRV_HELD: {
            ok = input.size() == sizeof function;
            if (ok) std::memcpy(&function, input.data(), sizeof function);
            const uint32_t held = ok ? g_driver.Held(function) : 0;
            out.assign(reinterpret_cast<const uint8_t*>(&held), reinterpret_cast<const uint8_t*>(&held + 1));
            break;
        }
    }
    if (!ok || out.size() > h.output_size) {
        connection.Reply(h.id, wire::kReplyCompleted, ok ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER);
        return;
    }
    connection.Reply(h.id, wire::kReplyCompleted, 0, out.data(), static_cast<uint32_t>(out.size()));
}

bool IsControl(uint32_t code) { return code >= IOCTL_TESTDRV_RESET && code <= IOCTL_TESTDRV_HELD; }

void Serve(int fd, const wire::Secret* secret) {
    auto connection = std::make_shared<Connection>(fd);
    if (!Prove(fd, *secret)) return;
    for (;;) {
        uint8_t header[wire::kHeaderSize];
        if (!ReadFully(fd, header, sizeof header, -1)) return;
        const wire::RequestHeader h = wire::DecodeRequestHeader(header);
        Bytes input(h.input_length);
        if (!ReadFully(fd, input.data(), input.size(), -1)) return;
        if (h.code == kFakeHostKill) raise(SIGKILL);
        if (IsControl(h.code))
            ServeControl(*connection, h, input);
        else
            std::thread(ServeCardRequest, connection, h, std::move(input)).detach();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--connection-file") != 0) {
        std::fprintf(stderr, "usage: %s --connection-file PATH\n", argv[0]);
        return 2;
    }
    if (!g_driver.Open()) {
        std::fprintf(stderr, "gpcard_fake_card_host: the fake card does not open\n");
        return 1;
    }
    g_card = CreateFileA(gpcard::testing::kCardPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
    gpsim::TcpEndpoint endpoint;
    std::string error;
    const int listener = gpsim::ListenTcp("127.0.0.1:0", &endpoint, &error);
    wire::Connection file{};
    std::snprintf(file.host, sizeof file.host, "127.0.0.1");
    file.port = static_cast<uint16_t>(endpoint.port);
    if (g_card == INVALID_HANDLE_VALUE || listener < 0 ||
        !gpcard::wire_client::SystemRandom(file.secret, sizeof file.secret) ||
        !(error = gpsim::WriteConnectionFile(argv[2], file)).empty()) {
        std::fprintf(stderr, "gpcard_fake_card_host: %s\n", error.empty() ? "cannot start" : error.c_str());
        return 1;
    }
    std::printf("ready %u\n", endpoint.port);
    std::fflush(stdout);
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) std::thread(Serve, fd, &file.secret).detach();
    }
}
