// A driver process in miniature for the socket tests: it listens on a Unix
// socket and lets the test read each request and write each reply by hand,
// including wrong ones.  Every wait is bounded.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "standin_test_support.h"
#include "wire_codec.h"

namespace standin_test {

struct WireRequest {
    uint32_t id, code, input_length, output_size;
    std::vector<uint8_t> input;
};

class FakeSocketDriver {
   public:
    static constexpr int kTimeoutMs = 10000;

    explicit FakeSocketDriver(const std::string& path) : listener_(path) {}
    ~FakeSocketDriver() { Hangup(); }
    FakeSocketDriver(const FakeSocketDriver&) = delete;
    FakeSocketDriver& operator=(const FakeSocketDriver&) = delete;

    // The next connection that a client keeps: the lookup's check that a
    // driver is there connects and closes again before anything is sent.
    bool Accept() {
        for (;;) {
            if (!Readable(listener_.fd())) return false;
            connection_ = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (connection_ < 0) return false;
            uint8_t byte;
            if (recv(connection_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0) return true;
            Hangup();
        }
    }
    // Some client has connected within ms (nothing is accepted).
    bool ConnectionWaiting(int ms) {
        pollfd p{listener_.fd(), POLLIN, 0};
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

   private:
    static bool Readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, kTimeoutMs) == 1;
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

    Listener listener_;
    int connection_ = -1;
};

}  // namespace standin_test
