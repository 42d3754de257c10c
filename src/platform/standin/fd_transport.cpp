#include "fd_transport.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "direct_calls.h"

namespace gpcard::standin {

constinit std::atomic<unsigned> g_fork_generation{0};

namespace {

void InForkedChild() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

int CloseKeepingErrno(int fd) {
    const int saved = errno;
    if (fd >= 0) close(fd);
    errno = saved;
    return -1;
}

class FdTransport : public wire_client::Transport {
   public:
    FdTransport(int fd, int wake_fd, int wait_fd) : fd_(fd), wake_fd_(wake_fd), wait_fd_(wait_fd) {}
    // Releases the descriptors only: a shutdown would end the stream for
    // every process that shares it (the parent of a fork).
    ~FdTransport() override {
        close(fd_);
        close(wake_fd_);
        close(wait_fd_);
    }

    // The first try inline, its retries and failures out of line, so that
    // the common call keeps nothing across the system call.
    Io Send(const wire_client::ConstBytes* parts, int count, std::size_t* sent) override {
        iovec iov[4];
        if (count > 4) count = 4;
        for (int i = 0; i < count; ++i) iov[i] = {const_cast<uint8_t*>(parts[i].data), parts[i].size};
        msghdr message{};
        message.msg_iov = iov;
        message.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t n = SendMessage(fd_, &message, kSendFlags);
        if (n < 0) return SendAgain(message, sent);
        *sent = static_cast<std::size_t>(n);
        return Io::Done;
    }

    Wait AwaitWritable() override {
        pollfd p{fd_, POLLOUT, 0};
        int n;
        while ((n = poll(&p, 1, -1)) < 0 && errno == EINTR) {
        }
        return n == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0 ? Wait::Ready : Wait::Lost;
    }

    Io Receive(uint8_t* into, std::size_t size, std::size_t* got) override {
        const ssize_t n = ReceiveSome(fd_, into, size, MSG_DONTWAIT);
        if (n <= 0) return ReceiveAgain(n, into, size, got);
        *got = static_cast<std::size_t>(n);
        return Io::Done;
    }

    // The wait is in epoll, whose set of the two descriptors is made once: a
    // poll of both per reply costs more, and a recv tried before waiting
    // rarely finds the reply there yet (both measured).
    Wait AwaitReadable(int timeout_ms) override {
        epoll_event ready[2];
        const int n = WaitForEvents(wait_fd_, ready, 2, timeout_ms);
        if (n == 1 && ready[0].data.fd != wake_fd_) return Wait::Ready;  // the common case
        return Woke(n, ready);
    }

    // The wait's other outcomes: a failure, the time passed, a wake-up.
    [[gnu::noinline]] Wait Woke(int n, const epoll_event* ready) {
        if (n < 0) return errno == EINTR ? Wait::Woken : Wait::Lost;
        if (n == 0) return Wait::TimedOut;
        bool readable = false;
        for (int i = 0; i < n; ++i) {
            if (ready[i].data.fd != wake_fd_) {
                readable = true;
            } else {
                uint64_t count;
                [[maybe_unused]] const ssize_t r = read(wake_fd_, &count, sizeof count);
            }
        }
        return readable ? Wait::Ready : Wait::Woken;
    }

    void Wake() override {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(wake_fd_, &one, sizeof one);
    }

    void Shut() override { shutdown(fd_, SHUT_RDWR); }

   private:
    static constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;

    // After a send that failed: again while interrupted.
    [[gnu::noinline]] Io SendAgain(const msghdr& message, std::size_t* sent) {
        for (;;) {
            if (errno != EINTR) return errno == EAGAIN ? Io::WouldBlock : Io::Lost;  // EWOULDBLOCK is EAGAIN on Linux
            const ssize_t n = SendMessage(fd_, &message, kSendFlags);
            if (n >= 0) {
                *sent = static_cast<std::size_t>(n);
                return Io::Done;
            }
        }
    }

    // After a receive that got nothing: n is its result, 0 the end of the
    // stream.
    [[gnu::noinline]] Io ReceiveAgain(ssize_t n, uint8_t* into, std::size_t size, std::size_t* got) {
        while (n < 0 && errno == EINTR) n = ReceiveSome(fd_, into, size, MSG_DONTWAIT);
        if (n > 0) {
            *got = static_cast<std::size_t>(n);
            return Io::Done;
        }
        return n < 0 && errno == EAGAIN ? Io::WouldBlock : Io::Lost;
    }

    const int fd_;
    const int wake_fd_;
    const int wait_fd_;
};

}  // namespace

void WatchForks() {
    static const bool registered = pthread_atfork(nullptr, nullptr, &InForkedChild) == 0;
    (void)registered;
}

wire_client::Transport* MakeFdTransport(int fd) {
    WatchForks();
    // Wakes a caller that reads the socket when its request is cancelled.
    const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The reader's wait: the connection and the wake-up together.
    const int wait_fd = wake_fd < 0 ? -1 : epoll_create1(EPOLL_CLOEXEC);
    bool watched = wait_fd >= 0;
    for (const int watched_fd : {fd, wake_fd}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = watched_fd;
        watched = watched && epoll_ctl(wait_fd, EPOLL_CTL_ADD, watched_fd, &event) == 0;
    }
    wire_client::Transport* transport = watched ? new (std::nothrow) FdTransport(fd, wake_fd, wait_fd) : nullptr;
    if (transport == nullptr) {
        if (watched) errno = ENOMEM;
        CloseKeepingErrno(fd);
        CloseKeepingErrno(wake_fd);
        CloseKeepingErrno(wait_fd);
    }
    return transport;
}

}  // namespace gpcard::standin
