/*
 * Runs a small request-answering server in a forked child. StartEventLoopDriver binds and listens,
 * forks, and gives the caller the child's pid and socket path, while the child stays in Serve
 * until it is killed. Serve waits on one epoll set that holds the listener and the accepted
 * connections, and appends what a read brings to that connection's Pending. Answer then replies to
 * the whole requests found there and keeps an unfinished one for a later read.
 */
#include "event_loop_driver.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

#include "wire_codec.h"

namespace gpcard::perf {
namespace {

constexpr size_t kChunk = 64 * 1024;

// What a connection has read of its next requests.
struct Pending {
    std::vector<uint8_t> bytes;
};

// Answers every whole request in `in`, all replies in one send; false when
// the connection is gone.
bool Answer(int fd, Pending& in, std::vector<uint8_t>& out) {
    out.clear();
    size_t at = 0;
    // `at` moves only past whole requests: a partial header, or a header whose input is still
    // short, stays in `in` for the next read. The subtraction cannot wrap, as `at` never passes
    // the end of the bytes.
    while (in.bytes.size() - at >= wire::kHeaderSize) {
        const wire::RequestHeader h = wire::DecodeRequestHeader(in.bytes.data() + at);
        if (in.bytes.size() - at - wire::kHeaderSize < h.input_length) break;
        at += wire::kHeaderSize + h.input_length;
        const size_t reply = out.size();
        // `out` was cleared first, so resize fills the added bytes with zeros; those are the
        // reply's output, and only the header is written over them.
        out.resize(reply + wire::kHeaderSize + h.output_size);
        wire::EncodeReplyHeader({.id = h.id, .kind = wire::kReplyCompleted, .error = 0, .count = h.output_size},
                                out.data() + reply);
    }
    in.bytes.erase(in.bytes.begin(), in.bytes.begin() + static_cast<std::ptrdiff_t>(at));
    for (size_t sent = 0; sent < out.size();) {
        const ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

[[noreturn]] void Serve(int listener) {
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = listener;
    epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &e);
    std::map<int, Pending> connections;
    std::vector<uint8_t> buffer(kChunk), out;
    for (;;) {
        epoll_event ready[64];
        const int n = epoll_wait(epoll, ready, 64, -1);
        for (int i = 0; i < n; ++i) {
            const int fd = ready[i].data.fd;
            if (fd == listener) {
                const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (c < 0) continue;
                epoll_event ce{};
                ce.events = EPOLLIN;
                ce.data.fd = c;
                epoll_ctl(epoll, EPOLL_CTL_ADD, c, &ce);
                connections[c];
                continue;
            }
            const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
            Pending& in = connections[fd];
            if (got > 0) in.bytes.insert(in.bytes.end(), buffer.data(), buffer.data() + got);
            // After EAGAIN or EINTR the connection stays: what is left in `in` is less than one
            // request, so Answer sends nothing and returns true.
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR) || !Answer(fd, in, out)) {
                epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
                close(fd);
                // A later accept may return the same descriptor number, which must not inherit a
                // half-read request.
                connections.erase(fd);
            }
        }
    }
}

}  // namespace

EventLoopDriver StartEventLoopDriver() {
    char pattern[] = "/tmp/gpcard-perf-loop-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary directory");
    EventLoopDriver driver;
    driver.socket = std::string(pattern) + "/driver";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, driver.socket.c_str(), driver.socket.size() + 1);
    // Listening before the fork lets a client connect as soon as this function returns; the
    // connection waits in the backlog until the child accepts it.
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 64) != 0)
        throw std::runtime_error("cannot listen on " + driver.socket);
    driver.pid = fork();
    if (driver.pid < 0) throw std::runtime_error("cannot fork the event loop driver");
    if (driver.pid == 0) {
        // Serve never returns, so the kernel is asked to kill the child when the thread that
        // forked it ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        Serve(listener);
    }
    close(listener);
    return driver;
}

}  // namespace gpcard::perf
