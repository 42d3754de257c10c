// The conformance suite's fake card in a process of its own: the fake card
// of the Linux back end (linux/fake_card.cpp) behind a listener.  It answers
// the card's requests as that back end's card does, and the kernel-mode test
// driver's control requests (windows/driver/testdrv_protocol.h) by scripting
// it, so that a test program's TestDriver works over the same kind of
// connection as the library.
//
//   gpcard_fake_card_host --connection-file PATH
//   gpcard_fake_card_host --device-dir DIR [--no-shared-ring]
//
// The first, for the simulation build of gpcard.dll under Wine: listens on
// 127.0.0.1 at a free port with the proof, writes the connection file,
// prints "ready PORT" and serves until it is stopped.  The second, for the
// Linux library: listens on a Unix socket in the card's class directory of
// DIR, where the stand-in lists it, takes each connection's offer of shared
// rings (refuses it with --no-shared-ring), prints "ready PATH" and serves
// until its standard input ends (the test program holds the other end).
#include "fake_card_host.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
#include "device_dir.h"
#include "hmac_sha256.h"
#include "shared_ring_server.h"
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
namespace ring = gpcard::ring;

// The paths the connections took (kFakeHostPaths), and whether the offer of
// shared rings is taken.
std::atomic<uint32_t> g_on_rings{0}, g_on_socket{0};
bool g_take_rings = true;

// One client's stream, on the socket or, once its offer is taken, through
// the shared rings, whose doorbells are slept on together with the socket:
// a client that has gone is seen there, after what it had put in the ring
// has been read.
class Connection {
   public:
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection() {
        CloseOffered();
        close(fd_);
    }
    int fd() const { return fd_; }
    bool ringed() const { return ring_ != nullptr; }

    // Exactly size bytes of the client's stream (timeout_ms on the socket
    // only, -1: without end); false when it ended or broke the protocol.
    bool Read(uint8_t* into, size_t size, int timeout_ms) {
        if (!ring_) return ReadFully(fd_, into, size, timeout_ms);
        ring::Consumer& in = ring_->ends.in;
        while (size > 0) {
            const size_t got = ring_->Receive(into, size);
            if (in.faulted()) return false;
            into += got;
            size -= got;
            if (got != 0 || !in.ArmSleep()) continue;
            if (!Sleep(ring::kToServerData) && in.Available() == 0) return false;
        }
        return true;
    }
    // The first bytes of a Unix connection, and the descriptors that an
    // offer brings with them.
    bool ReadFirst(uint8_t* into, size_t size) {
        while (size > 0) {
            const ssize_t n = ring::ReceiveWithDescriptors(fd_, into, size, 0, offered_);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            into += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    void CloseOffered() {
        for (int fd : offered_)
            if (fd >= 0) close(fd);
        offered_.clear();
    }

    // The connection's first request offers the rings: taken, the
    // acceptance is the socket's last reply and every later byte goes
    // through the rings; refused as the card refuses an unknown request.
    void TakeOffer(const wire::RequestHeader& h, const Bytes& input) {
        if (!g_take_rings) {
            CloseOffered();
            Reply(h.id, wire::kReplyCompleted, ERROR_INVALID_FUNCTION);
            return;
        }
        auto link = std::make_unique<ring::ServerLink>();
        if (const char* why = link->Accept(input.data(), input.size(), offered_)) {
            std::fprintf(stderr, "gpcard_fake_card_host: %s\n", why);
            Reply(h.id, wire::kReplyCompleted, ERROR_INVALID_PARAMETER);
            return;
        }
        uint8_t accept[ring::kAcceptSize];
        ring::EncodeAccept(accept);
        Reply(h.id, wire::kReplyCompleted, 0, accept, sizeof accept);
        std::lock_guard lock(write_);
        ring_ = std::move(link);
        ++g_on_rings;
    }

    // Replies of several requests' threads never interleave.
    void Reply(uint32_t id, uint32_t kind, uint32_t error, const uint8_t* data = nullptr, uint32_t count = 0) {
        Bytes reply(wire::kHeaderSize + count);
        wire::EncodeReplyHeader({id, kind, error, count}, reply.data());
        if (count != 0) std::memcpy(reply.data() + wire::kHeaderSize, data, count);
        std::lock_guard lock(write_);
        if (!ring_) {
            SendAll(fd_, reply.data(), reply.size());
            return;
        }
        ring::Producer& out = ring_->ends.out;
        const uint8_t* from = reply.data();
        for (size_t left = reply.size(); left > 0;) {
            iovec part{const_cast<uint8_t*>(from), left};
            const size_t sent = ring_->Send(&part, 1);
            if (out.faulted()) return;
            from += sent;
            left -= sent;
            if (left == 0 || sent != 0 || !out.ArmSleep()) continue;
            if (!Sleep(ring::kToServerSpace)) return;
        }
    }

   private:
    // Sleeps until the doorbell rings or something comes on the socket;
    // false when the client has gone (or sent a byte beside the rings).
    bool Sleep(ring::Bell bell) {
        pollfd p[2] = {{ring_->map.bell(bell), POLLIN, 0}, {fd_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) return errno == EINTR;
        if (p[0].revents != 0) ring::Drain(p[0].fd);
        if (p[1].revents == 0) return true;
        uint8_t byte;
        const ssize_t n = recv(fd_, &byte, 1, MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EINTR);
    }

    const int fd_;
    std::mutex write_;
    std::vector<int> offered_;
    std::unique_ptr<ring::ServerLink> ring_;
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
        std::copy_n(log[i].input.begin(), std::min<size_t>(log[i].input.size(), TESTDRV_LOG_INPUT_MAX), entry.input);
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
        case kFakeHostPaths: {
            const uint32_t paths[2] = {g_on_rings.load(), g_on_socket.load()};
            out.assign(reinterpret_cast<const uint8_t*>(paths), reinterpret_cast<const uint8_t*>(paths + 2));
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

bool IsControl(uint32_t code) {
    return (code >= IOCTL_TESTDRV_RESET && code <= IOCTL_TESTDRV_HELD) || code == kFakeHostPaths;
}

// A connection over TCP proves that it knows the secret first; one over a
// Unix socket may offer the shared rings with its first request.
void Serve(std::shared_ptr<Connection> connection, const wire::Secret* secret) {
    if (secret != nullptr && !Prove(connection->fd(), *secret)) return;
    for (bool first = true, counted = false;; first = false) {
        uint8_t header[wire::kHeaderSize];
        const bool got = first && secret == nullptr ? connection->ReadFirst(header, sizeof header)
                                                    : connection->Read(header, sizeof header, -1);
        if (!got) return;
        const wire::RequestHeader h = wire::DecodeRequestHeader(header);
        Bytes input(h.input_length);
        if (!connection->Read(input.data(), input.size(), -1)) return;
        if (first && secret == nullptr && h.code == ring::kOfferCode) {
            connection->TakeOffer(h, input);
            if (connection->ringed()) counted = true;
            continue;
        }
        connection->CloseOffered();
        if (!counted) ++g_on_socket;
        counted = true;
        if (h.code == kFakeHostKill) raise(SIGKILL);
        if (IsControl(h.code))
            ServeControl(*connection, h, input);
        else
            std::thread(ServeCardRequest, connection, h, std::move(input)).detach();
    }
}

// Listens at DIR's class directory for the card, where the stand-in lists it.
int ListenInDeviceDir(const char* dir, std::string* path, std::string* error) {
    setenv("GPCARD_DEVICE_DIR", dir, 1);
    static gpsim::SocketLocation where;
    *error = gpsim::PrepareSocketLocation("fake-card", &where);
    if (!error->empty()) return -1;
    *path = where.socket_path;
    return gpsim::ListenAt(where, error);
}

// The test program that started the host holds its standard input: the
// host ends with it, also when that program dies.
void EndWithStandardInput() {
    char byte;
    while (read(0, &byte, 1) > 0 || errno == EINTR) {
    }
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    const bool tcp = argc == 3 && std::strcmp(argv[1], "--connection-file") == 0;
    const bool unix_socket = (argc == 3 || (argc == 4 && std::strcmp(argv[3], "--no-shared-ring") == 0)) &&
                             std::strcmp(argv[1], "--device-dir") == 0;
    if (!tcp && !unix_socket) {
        std::fprintf(stderr, "usage: %s --connection-file PATH | --device-dir DIR [--no-shared-ring]\n", argv[0]);
        return 2;
    }
    g_take_rings = argc == 3;
    // The listener first: opening the fake card points GPCARD_DEVICE_DIR
    // of this process at an empty directory.
    std::string error, ready;
    int listener = -1;
    gpsim::TcpEndpoint endpoint;
    wire::Connection file{};
    if (tcp) {
        listener = gpsim::ListenTcp("127.0.0.1:0", &endpoint, &error);
        std::snprintf(file.host, sizeof file.host, "127.0.0.1");
        file.port = static_cast<uint16_t>(endpoint.port);
        ready = std::to_string(endpoint.port);
    } else {
        listener = ListenInDeviceDir(argv[2], &ready, &error);
    }
    if (!g_driver.Open()) {
        std::fprintf(stderr, "gpcard_fake_card_host: the fake card does not open\n");
        return 1;
    }
    g_card = CreateFileA(gpcard::testing::kCardPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
    if (g_card == INVALID_HANDLE_VALUE || listener < 0 ||
        (tcp && (!gpcard::wire_client::SystemRandom(file.secret, sizeof file.secret) ||
                 !(error = gpsim::WriteConnectionFile(argv[2], file)).empty()))) {
        std::fprintf(stderr, "gpcard_fake_card_host: %s\n", error.empty() ? "cannot start" : error.c_str());
        return 1;
    }
    std::printf("ready %s\n", ready.c_str());
    std::fflush(stdout);
    if (unix_socket) std::thread(EndWithStandardInput).detach();
    const wire::Secret* secret = tcp ? &file.secret : nullptr;
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) std::thread(Serve, std::make_shared<Connection>(fd), secret).detach();
    }
}
