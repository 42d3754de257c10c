// A driver process in miniature for the socket tests: it listens on a Unix
// socket, or on loopback TCP with the proof of a connection file's secret,
// and lets the test read each request and write each reply by hand,
// including wrong ones.  On a Unix socket it may take the client's offer of
// shared rings, and then moves the same bytes through them.  Every wait is
// bounded.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "connection_file.h"
#include "shared_ring_map.h"
#include "standin_test_support.h"
#include "wire_codec.h"
#include "wire_proof.h"

namespace standin_test {

struct WireRequest {
    uint32_t id, code, input_length, output_size;
    std::vector<uint8_t> input;
};

class FakeSocketDriver {
   public:
    static constexpr int kTimeoutMs = 10000;

    // On a Unix socket at path.
    explicit FakeSocketDriver(const std::string& path) : listen_fd_(BindSocket(path)) {
        EXPECT_GE(listen_fd_, 0) << path;
        EXPECT_EQ(listen(listen_fd_, 4), 0) << path;
    }
    // On 127.0.0.1 at a free port, proving `secret` (Accept).
    explicit FakeSocketDriver(const gpcard::wire::Secret& secret) : tcp_(true) {
        std::memcpy(secret_, secret, sizeof secret_);
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(listen_fd_, 4), 0);
        EXPECT_EQ(getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port_ = ntohs(address.sin_port);
    }
    ~FakeSocketDriver() {
        Hangup();
        if (listen_fd_ >= 0) close(listen_fd_);
    }
    FakeSocketDriver(const FakeSocketDriver&) = delete;
    FakeSocketDriver& operator=(const FakeSocketDriver&) = delete;

    uint16_t port() const { return port_; }
    // Unix socket: Accept takes the client's offer of shared rings.
    void TakeRings() { rings_ = true; }
    bool ringed() const { return static_cast<bool>(map_); }
    // Writes a position of the client's ring that no driver could have
    // written (a whole ring and one byte ahead), and rings its bell.
    void SpoilRing() {
        namespace ring = gpcard::ring;
        ring::Control* c = ring::ControlAt(map_.base(), ring::kToClientControl);
        ring::Store(c->written, ring::Load(c->read) + map_.capacity() + 1);
        ring::Ring(map_.bell(ring::kToClientData));
    }
    // The connection file of the TCP driver, at path with mode 0600.
    void WriteConnectionFile(const std::string& path, const gpcard::wire::Secret& secret) const {
        gpcard::wire::Connection c;
        std::memcpy(c.host, "127.0.0.1", sizeof "127.0.0.1");
        c.port = port_;
        std::memcpy(c.secret, secret, sizeof c.secret);
        const std::string text = gpcard::wire::FormatConnectionFile(c);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << path;
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }

    // The next connection that a client keeps: the lookup's check that a
    // Unix driver is there connects and closes again before anything is
    // sent.  Over TCP, the connection has passed the proof.
    bool Accept() {
        if (tcp_) return AcceptConnection() && Prove();
        if (rings_) return AcceptRings();
        for (;;) {
            if (!AcceptConnection()) return false;
            uint8_t byte;
            if (recv(connection_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0) return true;
            Hangup();
        }
    }
    // The next connection, as it comes.
    bool AcceptConnection() {
        if (!Readable(listen_fd_)) return false;
        connection_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        const int one = 1;  // each reply on the wire when written, as a driver sends it
        if (tcp_ && connection_ >= 0) setsockopt(connection_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return connection_ >= 0;
    }
    // The server's side of the proof, with the secret given at construction.
    bool Prove() {
        namespace wire = gpcard::wire;
        uint8_t hello[wire::kClientHelloSize], answer[wire::kServerProofSize], tag[wire::kClientProofSize];
        wire::Nonce nonce = {7};
        wire::Tag expected;
        if (!ReadExactly(hello, sizeof hello) || !wire::AnswerClientHello(secret_, hello, nonce, answer, expected))
            return false;
        SendRaw(std::vector<uint8_t>(answer, answer + sizeof answer));
        return ReadExactly(tag, sizeof tag) && wire::SameTag(tag, expected);
    }
    // Some client has connected within ms (nothing is accepted).
    bool ConnectionWaiting(int ms) {
        pollfd p{listen_fd_, POLLIN, 0};
        return poll(&p, 1, ms) == 1;
    }

    // A request's header alone; its input stays unread (ReadInput).
    std::optional<WireRequest> NextHeader() {
        uint8_t header[gpcard::wire::kHeaderSize];
        if (!ReadExactly(header, sizeof header)) return std::nullopt;
        const gpcard::wire::RequestHeader h = gpcard::wire::DecodeRequestHeader(header);
        return WireRequest{h.id, h.code, h.input_length, h.output_size, {}};
    }
    bool ReadInput(WireRequest& r) {
        r.input.resize(r.input_length);
        return ReadExactly(r.input.data(), r.input.size());
    }

    std::optional<WireRequest> Next() {
        std::optional<WireRequest> r = NextHeader();
        if (!r || !ReadInput(*r)) return std::nullopt;
        return r;
    }

    void Reply(uint32_t id, uint32_t kind, uint32_t error, const std::vector<uint8_t>& bytes = {}) {
        ReplyWithCount(id, kind, error, static_cast<uint32_t>(bytes.size()), bytes);
    }
    void Pending(uint32_t id) { Reply(id, 1, 0); }
    void ReplyWithCount(uint32_t id, uint32_t kind, uint32_t error, uint32_t count, const std::vector<uint8_t>& bytes) {
        std::vector<uint8_t> message(gpcard::wire::kHeaderSize);
        gpcard::wire::EncodeReplyHeader({.id = id, .kind = kind, .error = error, .count = count}, message.data());
        message.insert(message.end(), bytes.begin(), bytes.end());
        SendRaw(message);
    }
    void SendRaw(const std::vector<uint8_t>& bytes) {
        if (map_) {
            ASSERT_TRUE(ProduceAll(bytes.data(), bytes.size()));
            return;
        }
        ASSERT_EQ(send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // True when the client has closed its end (nothing more arrives).
    bool SeesClientGone() {
        uint8_t byte;
        return Readable(connection_) && recv(connection_, &byte, 1, 0) == 0;
    }
    // Nothing has arrived within a short while.
    bool Quiet(int ms = 50) {
        if (map_) return !AwaitRing(ends_.in, gpcard::ring::kToServerData, ms) && ends_.in.Available() == 0;
        pollfd p{connection_, POLLIN, 0};
        return poll(&p, 1, ms) == 0;
    }

    void Hangup() {
        if (connection_ >= 0) close(connection_);
        connection_ = -1;
        map_.Release();
    }

    bool ReadExactly(uint8_t* into, std::size_t size) {
        if (map_) return ConsumeAll(into, size);
        while (size > 0) {
            if (!Readable(connection_)) return false;
            const ssize_t got = recv(connection_, into, size, 0);
            if (got <= 0) return false;
            into += got;
            size -= static_cast<std::size_t>(got);
        }
        return true;
    }

   private:
    // The next connection that sends something (the lookup's probe sends
    // nothing), whose first request must be the offer; the acceptance goes
    // back on the socket, everything after it through the rings.
    bool AcceptRings() {
        namespace ring = gpcard::ring;
        for (;;) {
            if (!AcceptConnection() || !Readable(connection_)) return false;
            uint8_t byte;
            if (recv(connection_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0) break;
            Hangup();
        }
        uint8_t offer[gpcard::wire::kHeaderSize + ring::kOfferSize];
        std::vector<int> fds;
        if (ring::ReceiveWithDescriptors(connection_, offer, sizeof offer, MSG_WAITALL, fds) !=
            static_cast<ssize_t>(sizeof offer))
            return false;
        const gpcard::wire::RequestHeader h = gpcard::wire::DecodeRequestHeader(offer);
        EXPECT_EQ(h.code, ring::kOfferCode);
        const char* why =
            map_.Accept(ring::DecodeOffer(offer + gpcard::wire::kHeaderSize), fds.data(), static_cast<int>(fds.size()));
        EXPECT_EQ(why, nullptr) << why;
        if (why != nullptr) return false;
        std::vector<uint8_t> accept(ring::kAcceptSize);
        ring::EncodeAccept(accept.data());
        std::vector<uint8_t> reply(gpcard::wire::kHeaderSize);
        gpcard::wire::EncodeReplyHeader({.id = h.id, .kind = 0, .error = 0, .count = ring::kAcceptSize}, reply.data());
        reply.insert(reply.end(), accept.begin(), accept.end());
        ends_ = ring::ServerEnds(map_.base(), map_.capacity());
        return send(connection_, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size());
    }
    // Until the ring has something for `end`, the client has gone, or ms
    // pass; the client rings `bell` once asked to.
    template <class End>
    bool AwaitRing(End& end, gpcard::ring::Bell bell, int ms) {
        if (!end.ArmSleep()) return true;
        pollfd p[2] = {{map_.bell(bell), POLLIN, 0}, {connection_, POLLIN, 0}};
        const int n = poll(p, 2, ms);
        end.Disarm();
        if (p[0].revents & POLLIN) gpcard::ring::Drain(map_.bell(bell));
        return n > 0 && (p[0].revents & POLLIN) != 0;
    }
    bool ConsumeAll(uint8_t* into, std::size_t size) {
        namespace ring = gpcard::ring;
        while (size > 0) {
            const std::size_t got = ends_.in.Consume(into, size);
            if (got > 0 && ends_.in.PeerWantsBell()) ring::Ring(map_.bell(ring::kToClientSpace));
            into += got;
            size -= got;
            if (size > 0 && got == 0 && (ends_.in.faulted() || !AwaitRing(ends_.in, ring::kToServerData, kTimeoutMs)))
                return false;
        }
        return true;
    }
    bool ProduceAll(const uint8_t* from, std::size_t size) {
        namespace ring = gpcard::ring;
        while (size > 0) {
            const std::size_t put = ends_.out.Produce(from, size);
            if (put > 0 && ends_.out.PeerWantsBell()) ring::Ring(map_.bell(ring::kToClientData));
            from += put;
            size -= put;
            if (size > 0 && put == 0 &&
                (ends_.out.faulted() || !AwaitRing(ends_.out, ring::kToServerSpace, kTimeoutMs)))
                return false;
        }
        return true;
    }

    static bool Readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, kTimeoutMs) == 1;
    }

    int listen_fd_ = -1;
    bool tcp_ = false;
    uint16_t port_ = 0;
    gpcard::wire::Secret secret_ = {};
    int connection_ = -1;
    bool rings_ = false;
    gpcard::ring::Mapping map_;
    gpcard::ring::Ends ends_;
};

}  // namespace standin_test
