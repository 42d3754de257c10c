// A driver process in miniature for the socket tests: it listens on a Unix
// socket, or on loopback TCP with the proof of a connection file's secret,
// and lets the test read each request and write each reply by hand,
// including wrong ones.  Every wait is bounded.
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
        ASSERT_EQ(send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // True when the client has closed its end (nothing more arrives).
    bool SeesClientGone() {
        uint8_t byte;
        return Readable(connection_) && recv(connection_, &byte, 1, 0) == 0;
    }
    // Nothing has arrived within a short while.
    bool Quiet(int ms = 50) {
        pollfd p{connection_, POLLIN, 0};
        return poll(&p, 1, ms) == 0;
    }

    void Hangup() {
        if (connection_ >= 0) close(connection_);
        connection_ = -1;
    }

    bool ReadExactly(uint8_t* into, std::size_t size) {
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
    static bool Readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, kTimeoutMs) == 1;
    }

    int listen_fd_ = -1;
    bool tcp_ = false;
    uint16_t port_ = 0;
    gpcard::wire::Secret secret_ = {};
    int connection_ = -1;
};

}  // namespace standin_test
