// A card driver process in miniature, for the driver-fault tests: it listens
// on a Unix socket, speaks the driver wire protocol and answers every request
// at once with success, except as its rules say:
//
//   hold=<code>         never answer requests with this code
//   pend=<code>         answer "pending" first, then complete
//   bad=<kind>@<code>   answer the first such request with a malformed reply:
//                       unknown-id, long-count, bad-kind, pending-count,
//                       pending-twice, cut-header, cut-output, pending-error
//
// It prints "ready" once it listens and the code (hex) of each request it
// reads, one a line, and dies with its parent.
#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "wire_codec.h"

namespace {

constexpr uint32_t kCompleted = gpcard::wire::kReplyCompleted;
constexpr uint32_t kPending = gpcard::wire::kReplyPending;
constexpr uint8_t kFill = 0x55;

struct Rules {
    std::set<uint32_t> hold;
    std::set<uint32_t> pend;
    std::map<uint32_t, std::string> bad;  // code -> kind, used once
};

bool ReadExactly(int fd, uint8_t* into, size_t size) {
    while (size > 0) {
        const ssize_t got = recv(fd, into, size, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        into += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::vector<uint8_t> Reply(uint32_t id, uint32_t kind, uint32_t error, uint32_t count, size_t bytes) {
    std::vector<uint8_t> message(gpcard::wire::kHeaderSize + bytes, kFill);
    gpcard::wire::EncodeReplyHeader({.id = id, .kind = kind, .error = error, .count = count}, message.data());
    return message;
}

// false: hang up on this connection.
bool Answer(int fd, uint32_t id, uint32_t code, uint32_t outputSize, Rules& rules) {
    if (rules.hold.contains(code)) return true;
    auto bad = rules.bad.find(code);
    if (bad != rules.bad.end()) {
        const std::string kind = bad->second;
        rules.bad.erase(bad);
        if (kind == "unknown-id") return SendAll(fd, Reply(id + 1000, kCompleted, 0, 0, 0));
        if (kind == "long-count") return SendAll(fd, Reply(id, kCompleted, 0, outputSize + 1, outputSize + 1));
        if (kind == "bad-kind") return SendAll(fd, Reply(id, 2, 0, 0, 0));
        if (kind == "pending-count") return SendAll(fd, Reply(id, kPending, 0, 4, 0));
        if (kind == "pending-twice")
            return SendAll(fd, Reply(id, kPending, 0, 0, 0)) && SendAll(fd, Reply(id, kPending, 0, 0, 0));
        if (kind == "pending-error") return SendAll(fd, Reply(id, kCompleted, 997, 0, 0));  // ERROR_IO_PENDING
        if (kind == "cut-header") {
            std::vector<uint8_t> half = Reply(id, kCompleted, 0, 0, 0);
            half.resize(8);
            SendAll(fd, half);
            return false;
        }
        if (kind == "cut-output") {
            std::vector<uint8_t> cut = Reply(id, kCompleted, 0, outputSize, outputSize / 2);
            SendAll(fd, cut);
            return false;
        }
        std::fprintf(stderr, "unknown malformation %s\n", kind.c_str());
        std::exit(2);
    }
    if (rules.pend.contains(code) && !SendAll(fd, Reply(id, kPending, 0, 0, 0))) return false;
    return SendAll(fd, Reply(id, kCompleted, 0, outputSize, outputSize));
}

void Serve(int fd, Rules& rules) {
    for (;;) {
        uint8_t header[gpcard::wire::kHeaderSize];
        if (!ReadExactly(fd, header, sizeof header)) return;
        const gpcard::wire::RequestHeader h = gpcard::wire::DecodeRequestHeader(header);
        std::vector<uint8_t> input(h.input_length);
        if (!ReadExactly(fd, input.data(), input.size())) return;
        std::printf("%08x\n", h.code);
        std::fflush(stdout);
        if (!Answer(fd, h.id, h.code, h.output_size, rules)) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s socket-path [rule...]\n", argv[0]);
        return 2;
    }
    Rules rules;
    for (int i = 2; i < argc; ++i) {
        const std::string rule = argv[i];
        const size_t eq = rule.find('=');
        const std::string name = rule.substr(0, eq), value = eq == std::string::npos ? "" : rule.substr(eq + 1);
        if (name == "hold") {
            rules.hold.insert(static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 0)));
        } else if (name == "pend") {
            rules.pend.insert(static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 0)));
        } else if (name == "bad" && value.find('@') != std::string::npos) {
            const size_t at = value.find('@');
            rules.bad[static_cast<uint32_t>(std::strtoul(value.c_str() + at + 1, nullptr, 0))] = value.substr(0, at);
        } else {
            std::fprintf(stderr, "unknown rule %s\n", rule.c_str());
            return 2;
        }
    }

    // Bound under a private name, then renamed: the socket appears only once
    // it accepts connections.
    const std::string path = argv[1];
    const std::string staging = path + ".starting";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (staging.size() >= sizeof address.sun_path) return 2;
    std::memcpy(address.sun_path, staging.c_str(), staging.size() + 1);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unlink(staging.c_str());
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 4) != 0 || rename(staging.c_str(), path.c_str()) != 0) {
        std::perror("listen");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        Serve(connection, rules);
        close(connection);
    }
}
