/*
 * Ping-pongs messages of fixed sizes between a Floor and a responder process, over a Unix socket
 * or over two rings in shared memory. StartFloorResponder has to run first, as it sets the socket
 * path that the Floor constructor connects to. The constructor sends a Setup, with the memfd for
 * the shared path, and Respond then follows the same list of steps as RoundTrip. No lengths travel
 * with the messages, so both ends must take the steps in the same order and with the same sizes;
 * the bytes themselves are never looked at.
 */
#include "goal_floors.h"

#include <linux/futex.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>

#include "card.h"
#include "stream_io.h"

namespace gpcard::perf {
namespace {

constexpr uint32_t kRingBytes = 64 * 1024;
constexpr uint32_t kMaxSteps = 8;

// One direction: a single-producer, single-consumer byte ring.  `written`
// is also the futex word the consumer sleeps on, after it has said so in
// `sleeping`, which the producer reads after it has published its bytes.
struct alignas(64) Ring {
    // `written` and `taken` count bytes without being reduced to the ring's size, so their
    // difference is the number of bytes waiting. They may wrap at 2^32, which is a multiple of
    // kRingBytes, so the positions taken modulo the size still follow on.
    std::atomic<uint32_t> written{0};
    // The producer writes `written` and the consumer writes `taken`; separate cache lines keep one
    // side's store from invalidating the other's line.
    alignas(64) std::atomic<uint32_t> taken{0};
    alignas(64) std::atomic<uint32_t> sleeping{0};
    std::atomic<uint32_t> closed{0};
    alignas(64) uint8_t data[kRingBytes];
};
// The two ends are different processes, so an atomic that relied on a lock inside one process
// would not work, and the futex call needs the bare 32-bit word.
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// The set-up the client sends first, with the memfd for the shared path.
struct Setup {
    uint32_t cpu = 0, shared = 0, spin = 0, steps = 0;
    Step step[kMaxSteps];
};

int64_t NowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// The operations are passed without FUTEX_PRIVATE_FLAG, because waiter and waker are in different
// processes.
long Futex(std::atomic<uint32_t>& word, int op, uint32_t value, const timespec* timeout = nullptr) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op, value, timeout, nullptr, 0);
}

void Put(Ring& ring, const uint8_t* from, uint32_t size) {
    const uint32_t w = ring.written.load(std::memory_order_relaxed);
    // A ping-pong never has more than one message in a ring.
    while (kRingBytes - (w - ring.taken.load(std::memory_order_acquire)) < size) sched_yield();
    // A message may run over the end of the ring. With w = 65530 and size = 20, `at` is 65530 and
    // `first` is 6, so 6 bytes go to the end and the other 14 to the start.
    const uint32_t at = w % kRingBytes, first = std::min(size, kRingBytes - at);
    std::memcpy(ring.data + at, from, first);
    std::memcpy(ring.data, from + first, size - first);
    // This store and the load after it mirror the consumer, which stores `sleeping` and then loads
    // `written`. With all four sequentially consistent, at least one side sees the other's store,
    // so a wake-up is not lost; the system call is skipped when nobody sleeps.
    ring.written.store(w + size, std::memory_order_seq_cst);
    if (ring.sleeping.load(std::memory_order_seq_cst) != 0) Futex(ring.written, FUTEX_WAKE, 1);
}

// False when the ring was closed or, asked between sleeps, `alive` says the
// other side is gone.
template <class Alive>
bool Take(Ring& ring, uint8_t* into, uint32_t size, bool spin, Alive alive) {
    const uint32_t t = ring.taken.load(std::memory_order_relaxed);
    uint32_t w = ring.written.load(std::memory_order_acquire);
    if (w - t < size && spin) {
        const int64_t until = NowNs() + kFloorSpinNs;
        for (unsigned n = 1; (w = ring.written.load(std::memory_order_acquire)) - t < size; ++n) {
            // The clock is read only on every 64th round, so that the spin mostly watches the
            // ring.
            if (n % 64 == 0 && NowNs() > until) break;
            __builtin_ia32_pause();
        }
    }
    while (w - t < size) {
        if (ring.closed.load() != 0) return false;
        ring.sleeping.store(1, std::memory_order_seq_cst);
        w = ring.written.load(std::memory_order_seq_cst);
        if (w - t < size) {
            const timespec tick{0, 100'000'000};
            // The kernel sleeps only if `written` still equals w, so bytes published since the
            // load end the wait at once. The 100 ms limit brings the loop back to look at `closed`
            // and `alive`.
            Futex(ring.written, FUTEX_WAIT, w, &tick);
            w = ring.written.load(std::memory_order_acquire);
        }
        ring.sleeping.store(0, std::memory_order_relaxed);
        if (w - t < size && !alive()) return false;
    }
    const uint32_t at = t % kRingBytes, first = std::min(size, kRingBytes - at);
    std::memcpy(into, ring.data + at, first);
    std::memcpy(into + first, ring.data, size - first);
    // Release order gives the space back only after the bytes have been copied out.
    ring.taken.store(t + size, std::memory_order_release);
    return true;
}

std::string g_socket;

// Between sleeps: the other end sends nothing more on the connection, so
// that it is readable means it was closed.
bool PeerOpen(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

}  // namespace

struct FloorRings {
    Ring to_server, to_client;
};

namespace {

// Reads the Setup and the descriptor that came with it; `memfd` is -1 when none came, which is
// accepted only for the socket path.
bool ReceiveSetup(int fd, Setup& setup, int& memfd) {
    iovec part{&setup, sizeof setup};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (recvmsg(fd, &message, MSG_WAITALL | MSG_CMSG_CLOEXEC) != sizeof setup || setup.steps > kMaxSteps) return false;
    memfd = -1;
    if (const cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr && c->cmsg_type == SCM_RIGHTS)
        std::memcpy(&memfd, CMSG_DATA(c), sizeof memfd);
    return setup.shared == 0 || memfd >= 0;
}

// The responder's side of one connection, in its own process.
bool Respond(int fd) {
    Setup setup;
    int memfd = -1;
    if (!ReceiveSetup(fd, setup, memfd)) return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(setup.cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) return false;
    std::vector<uint8_t> buffer(kRingBytes);
    // The loops below end only when an exchange fails, so this function returns false on every
    // path, which tells ServeOnSocket that the connection has been served here.
    if (setup.shared == 0) {
        for (;;)
            for (uint32_t i = 0; i < setup.steps; ++i)
                if (!testing::ReceiveAll(fd, buffer.data(), setup.step[i].request) ||
                    !testing::SendAll(fd, buffer.data(), setup.step[i].reply))
                    return false;
    }
    void* mapping = mmap(nullptr, sizeof(FloorRings), PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    if (mapping == MAP_FAILED) return false;
    auto* rings = static_cast<FloorRings*>(mapping);
    auto alive = [fd] { return PeerOpen(fd); };
    for (;;)
        for (uint32_t i = 0; i < setup.steps; ++i) {
            if (!Take(rings->to_server, buffer.data(), setup.step[i].request, setup.spin != 0, alive)) return false;
            Put(rings->to_client, buffer.data(), setup.step[i].reply);
        }
}

}  // namespace

void StartFloorResponder() {
    char pattern[] = "/tmp/gpcard-perf-floor-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary directory");
    g_socket = std::string(pattern) + "/floor";
    ServeOnSocket(g_socket, &Respond);
}

Floor::Floor(FloorPath path, int cpu, bool spin, std::vector<Step> steps)
    : path_(path), spin_(spin), steps_(std::move(steps)), buffer_(kRingBytes) {
    Setup setup;
    setup.cpu = static_cast<uint32_t>(cpu);
    setup.shared = path == FloorPath::SharedMemory;
    setup.spin = spin;
    setup.steps = static_cast<uint32_t>(std::min<size_t>(steps_.size(), kMaxSteps));
    for (uint32_t i = 0; i < setup.steps; ++i) {
        // Put waits until the whole message has room, so one larger than the ring would wait
        // forever.
        if (steps_[i].request > kRingBytes || steps_[i].reply > kRingBytes) return;
        setup.step[i] = steps_[i];
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, g_socket.c_str(), g_socket.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (g_socket.empty() || connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    int memfd = -1;
    if (setup.shared != 0) {
        memfd = memfd_create("gpcard-perf-floor", MFD_CLOEXEC);
        if (memfd < 0 || ftruncate(memfd, sizeof(FloorRings)) != 0) return;
        void* mapping = mmap(nullptr, sizeof(FloorRings), PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
        if (mapping == MAP_FAILED) return;
        // The rings are constructed before the descriptor is sent, so the responder maps them
        // ready for use.
        rings_ = new (mapping) FloorRings();
    }
    iovec part{&setup, sizeof setup};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (memfd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &memfd, sizeof memfd);
    }
    ok_ = sendmsg(fd_, &message, MSG_NOSIGNAL) == sizeof setup;
    // The mapping outlives the descriptor, and the responder receives a descriptor of its own.
    if (memfd >= 0) close(memfd);
    // A connection alone does not show that the responder could pin itself and map the rings; one
    // full round trip does.
    ok_ = ok_ && RoundTrip();
}

Floor::~Floor() {
    if (rings_ != nullptr) {
        // `closed` is set before the wake, so that a responder roused here finds it on its next
        // pass. It has its own mapping, which the munmap below leaves in place.
        rings_->to_server.closed.store(1);
        Futex(rings_->to_server.written, FUTEX_WAKE, 1);
        rings_->~FloorRings();
        munmap(rings_, sizeof(FloorRings));
    }
    if (fd_ >= 0) close(fd_);
}

// Each reply is awaited before the next request goes out, which keeps at most one message in a
// ring.
bool Floor::RoundTrip() {
    for (const Step& s : steps_) {
        if (path_ == FloorPath::Socket) {
            if (!testing::SendAll(fd_, buffer_.data(), s.request) || !testing::ReceiveAll(fd_, buffer_.data(), s.reply))
                return false;
            continue;
        }
        Put(rings_->to_server, buffer_.data(), s.request);
        if (!Take(rings_->to_client, buffer_.data(), s.reply, spin_, [this] { return PeerOpen(fd_); })) return false;
    }
    return true;
}

}  // namespace gpcard::perf
