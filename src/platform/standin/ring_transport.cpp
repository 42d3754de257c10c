#include "ring_transport.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "direct_calls.h"
#include "fd_transport.h"
#include "platform/wire_client/spin.h"
#include "shared_ring.h"
#include "shared_ring_map.h"
#include "wire_codec.h"

namespace gpcard::standin {
namespace {

// How long the driver may take to answer the offer before the card counts
// as not there; a driver answers every request, also an unknown one.
constexpr int kAnswerTimeoutMs = 5000;
// A wait spins at most this long before it sleeps, and at least kMinSpinNs
// once it spins at all: past a few tens of microseconds a sleep costs less
// than the CPU the spin burns.
constexpr int64_t kMaxSpinNs = 30'000;
constexpr int64_t kMinSpinNs = 1'000;

using wire_client::MonotonicNs;

void CloseAll(const int* fds, int count) {
    const int saved = errno;
    for (int i = 0; i < count; ++i)
        if (fds[i] >= 0) close(fds[i]);
    errno = saved;
}

// How long a wait spins before it sleeps: about twice as long as data took
// to come lately, within [kMinSpinNs, kMaxSpinNs]; not at all on one CPU.
class SpinBudget {
   public:
    explicit SpinBudget(bool enabled) : enabled_(enabled), ns_(enabled ? kMaxSpinNs : 0) {}
    int64_t ns() const { return ns_; }
    // A wait ended after `waited` ns, in its spin or after a sleep.
    void Learn(int64_t waited, bool slept) {
        if (!enabled_) return;
        if (!slept)
            ns_ = Clamp(2 * waited);
        else if (waited < kMaxSpinNs)
            ns_ = Clamp(2 * (waited > ns_ ? waited : ns_));
        else
            ns_ = kMinSpinNs;  // a silence longer than any spin: spin little next time
    }

   private:
    static int64_t Clamp(int64_t ns) { return ns < kMinSpinNs ? kMinSpinNs : ns > kMaxSpinNs ? kMaxSpinNs : ns; }
    const bool enabled_;
    int64_t ns_;
};

// Spins until ready() or the budget is spent; whether it became ready.
template <class Ready>
bool Spin(const SpinBudget& budget, int64_t start, Ready ready) {
    return budget.ns() != 0 && wire_client::SpinUntil(start + budget.ns(), ready);
}

// The memory and doorbells of an offer, made before it is sent.
struct Offered {
    int memfd = -1;
    uint8_t* base = nullptr;
    std::size_t capacity = ring::kDefaultCapacity;
    int bells[4] = {-1, -1, -1, -1};

    Offered() = default;
    Offered(const Offered&) = delete;
    Offered& operator=(const Offered&) = delete;
    ~Offered() {
        if (base != nullptr) munmap(base, ring::MappingSize(capacity));
        CloseAll(&memfd, 1);
        CloseAll(bells, 4);
    }

    // Sealed against resizing, so that neither end can cut the memory under
    // the other (a SIGBUS on its next access).
    bool Make() {
        memfd = memfd_create("gpcard-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (memfd < 0 || ftruncate(memfd, static_cast<off_t>(ring::MappingSize(capacity))) != 0 ||
            fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
            return false;
        void* at = mmap(nullptr, ring::MappingSize(capacity), PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
        if (at == MAP_FAILED) return false;
        base = static_cast<uint8_t*>(at);
        for (int& bell : bells)
            if ((bell = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) return false;
        return true;
    }
};

enum class Answer { Accepted, Refused, Broken };

bool ReadWithin(int fd, uint8_t* into, std::size_t size, int64_t deadline) {
    while (size > 0) {
        const int64_t left_ms = (deadline - MonotonicNs()) / 1'000'000;
        if (left_ms <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left_ms));
        if (ready < 0 && errno == EINTR) continue;  // a signal handled meanwhile: the deadline still holds
        if (ready != 1) return false;
        const ssize_t n = recv(fd, into, size, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        into += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Sends the offer with its descriptors and reads the driver's answer: the
// accepting bytes, a refusal (any error, or a success that is not the
// acceptance), or a broken protocol.
Answer MakeOffer(int fd, const Offered& offered) {
    constexpr uint32_t kId = 1;
    const int fds[ring::kDescriptors] = {offered.memfd, offered.bells[0], offered.bells[1], offered.bells[2],
                                         offered.bells[3]};
    const ssize_t sent = ring::SendOffer(fd, kId, static_cast<uint32_t>(offered.capacity), fds);
    if (sent != static_cast<ssize_t>(wire::kHeaderSize + ring::kOfferSize)) return Answer::Broken;

    const int64_t deadline = MonotonicNs() + int64_t{kAnswerTimeoutMs} * 1'000'000;
    for (bool pending_seen = false;;) {
        uint8_t head[wire::kHeaderSize];
        if (!ReadWithin(fd, head, sizeof head, deadline)) return Answer::Broken;
        const wire::ReplyHeader reply = wire::DecodeReplyHeader(head);
        if (reply.id != kId) return Answer::Broken;
        if (reply.kind == wire::kReplyPending) {
            if (pending_seen || reply.error != 0 || reply.count != 0) return Answer::Broken;
            pending_seen = true;
            continue;
        }
        if (reply.kind != wire::kReplyCompleted || reply.count > ring::kAcceptSize ||
            reply.error == driver_error::kIoPending)
            return Answer::Broken;
        uint8_t output[ring::kAcceptSize];
        if (!ReadWithin(fd, output, reply.count, deadline)) return Answer::Broken;
        return reply.error == 0 && ring::IsAccept(output, reply.count) ? Answer::Accepted : Answer::Refused;
    }
}

// Requests and replies through the rings; the socket stays for liveness and
// close (a driver that ends or closes is seen on it, and nothing else may
// come on it).  Waits sleep on eventfds in an epoll set with the socket, not
// on a futex: a futex tells nothing of a peer that died, and the driver's
// one event loop could not wait for it beside its other connections.
class RingTransport : public wire_client::Transport {
   public:
    RingTransport(int fd, Offered& offered, int wake_fd, int rx_wait, int tx_wait, bool may_spin)
        : fd_(fd),
          wake_fd_(wake_fd),
          rx_wait_(rx_wait),
          tx_wait_(tx_wait),
          base_(offered.base),
          capacity_(offered.capacity),
          ends_(ring::ClientEnds(offered.base, offered.capacity)),
          rx_spin_(may_spin),
          tx_spin_(may_spin) {
        for (int i = 0; i < 4; ++i) {
            bells_[i] = offered.bells[i];
            offered.bells[i] = -1;
        }
        offered.base = nullptr;
    }
    // Releases what it holds only (see FdTransport).
    ~RingTransport() override {
        munmap(base_, ring::MappingSize(capacity_));
        const int fds[] = {fd_, wake_fd_, rx_wait_, tx_wait_, bells_[0], bells_[1], bells_[2], bells_[3]};
        CloseAll(fds, 8);
    }

    Io Send(const wire_client::ConstBytes* parts, int count, std::size_t* sent) override {
        if (lost_.load(std::memory_order_relaxed)) return Io::Lost;
        ring::Producer& out = ends_.out;
        std::size_t total = 0;
        for (int i = 0; i < count; ++i) {
            const std::size_t n = out.Produce(parts[i].data, parts[i].size, false);
            total += n;
            if (n < parts[i].size) break;
        }
        if (out.faulted()) return LoseNow();
        if (total == 0) return Io::WouldBlock;
        out.Publish();
        if (out.PeerWantsBell()) ring::Ring(bells_[ring::kToServerData]);
        *sent = total;
        return Io::Done;
    }

    Wait AwaitWritable() override {
        ring::Producer& out = ends_.out;
        auto ready = [&] { return out.Space() > 0 || out.faulted() || Gone(); };
        const int64_t start = MonotonicNs();
        bool slept = false;
        if (!ready() && !Spin(tx_spin_, start, ready) && out.ArmSleep()) {
            slept = true;
            epoll_event events[2];
            const int n = WaitForEvents(tx_wait_, events, 2, -1);
            out.Disarm();
            if (n < 0 && errno != EINTR) return Wait::Lost;
            for (int i = 0; i < n; ++i) Handle(events[i].data.fd);
        }
        tx_spin_.Learn(MonotonicNs() - start, slept);
        return out.faulted() || Gone() ? Wait::Lost : Wait::Ready;
    }

    Io Receive(uint8_t* into, std::size_t size, std::size_t* got) override {
        ring::Consumer& in = ends_.in;
        const std::size_t n = in.Consume(into, size);
        if (n > 0) {
            if (in.PeerWantsBell()) ring::Ring(bells_[ring::kToServerSpace]);
            *got = n;
            return Io::Done;
        }
        // What the driver wrote before it went is read before its end.
        if (in.faulted()) return LoseNow();
        return Gone() ? Io::Lost : Io::WouldBlock;
    }

    Wait AwaitReadable(int timeout_ms) override {
        ring::Consumer& in = ends_.in;
        auto readable = [&] { return in.Available() > 0 || in.faulted() || Gone(); };
        if (readable()) return Wait::Ready;
        if (woken_.exchange(false)) return Wait::Woken;
        const int64_t start = MonotonicNs();
        if (timeout_ms != 0 &&
            Spin(rx_spin_, start, [&] { return readable() || woken_.load(std::memory_order_relaxed); })) {
            rx_spin_.Learn(MonotonicNs() - start, false);
            return readable() ? Wait::Ready : (woken_.store(false), Wait::Woken);
        }
        if (!in.ArmSleep()) return Wait::Ready;
        epoll_event events[3];
        const int n = WaitForEvents(rx_wait_, events, 3, timeout_ms);
        in.Disarm();
        if (n < 0) return errno == EINTR ? Wait::Woken : Wait::Lost;
        if (n == 0) return Wait::TimedOut;
        bool woken = false;
        for (int i = 0; i < n; ++i) woken = Handle(events[i].data.fd) || woken;
        rx_spin_.Learn(MonotonicNs() - start, true);
        if (readable()) return Wait::Ready;
        woken_.store(false);
        return woken ? Wait::Woken : Wait::Ready;  // a bell rung early: Receive finds nothing and waits again
    }

    void Wake() override {
        woken_.store(true);
        ring::Ring(wake_fd_);
    }

    void Shut() override { shutdown(fd_, SHUT_RDWR); }

   private:
    // An event of one of the waits; true for the wake-up.
    bool Handle(int fd) {
        if (fd == fd_) {
            CheckSocket();
            return false;
        }
        ring::Drain(fd);
        return fd == wake_fd_;
    }
    // The socket became readable: the driver has gone or closed (or sent
    // bytes beside the rings, which breaks the protocol).
    void CheckSocket() {
        uint8_t byte;
        const ssize_t n = ReceiveSome(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        lost_.store(true);
    }
    // The socket said the driver has gone (a spin does not look: it is short).
    bool Gone() { return lost_.load(std::memory_order_relaxed); }
    Io LoseNow() {
        lost_.store(true);
        return Io::Lost;
    }

    const int fd_, wake_fd_, rx_wait_, tx_wait_;
    uint8_t* const base_;
    const std::size_t capacity_;
    int bells_[4];
    ring::Ends ends_;
    SpinBudget rx_spin_, tx_spin_;
    std::atomic<bool> lost_{false};
    std::atomic<bool> woken_{false};
};

bool Watch(int epoll, int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    return epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

wire_client::Transport* OverRing(int fd, Offered& offered) {
    int fds[3] = {eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), epoll_create1(EPOLL_CLOEXEC), epoll_create1(EPOLL_CLOEXEC)};
    const bool made = fds[0] >= 0 && fds[1] >= 0 && fds[2] >= 0 && Watch(fds[1], fd) && Watch(fds[1], fds[0]) &&
                      Watch(fds[1], offered.bells[ring::kToClientData]) && Watch(fds[2], fd) &&
                      Watch(fds[2], offered.bells[ring::kToClientSpace]);
    wire_client::Transport* transport =
        made ? new (std::nothrow) RingTransport(fd, offered, fds[0], fds[1], fds[2], wire_client::MayRunOnSeveralCpus())
             : nullptr;
    if (transport == nullptr) {
        if (made) errno = ENOMEM;
        CloseAll(fds, 3);
        CloseAll(&fd, 1);
    }
    return transport;
}

bool RingWanted() {
    const char* value = getenv("GPCARD_SHARED_RING");
    return value == nullptr || strcmp(value, "0") != 0;
}

}  // namespace

wire_client::Transport* MakeLocalTransport(int fd) {
    WatchForks();
    if (!RingWanted()) return MakeFdTransport(fd);
    Offered offered;
    // Without the memory or the doorbells here, the socket serves.
    if (!offered.Make()) return MakeFdTransport(fd);
    switch (MakeOffer(fd, offered)) {
        case Answer::Accepted:
            return OverRing(fd, offered);
        case Answer::Refused:
            return MakeFdTransport(fd);
        case Answer::Broken:
            break;
    }
    CloseAll(&fd, 1);
    errno = ECONNRESET;
    return nullptr;
}

}  // namespace gpcard::standin
