// The daemon's event loop in this process, driven turn by turn over socket
// pairs: what a request costs it in system calls (counted by wrapping them at
// link time) and in allocations (operator new, counted while the loop
// turns), and what waiting requests cost it while they wait (the bus's
// count of steps).  The client side uses read and write, which are not
// counted.
#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "bench_loader.h"
#include "bus.h"
#include "dispatcher.h"
#include "wire_server.h"
#include "wire_support.h"

namespace {

struct SystemCalls {
    std::atomic<long> recv{0}, sendmsg{0}, epoll_wait{0}, epoll_ctl{0};
    long Total() const { return recv + sendmsg + epoll_wait + epoll_ctl; }
};
SystemCalls g_calls;
std::atomic<bool> g_count_allocations{false};
std::atomic<long> g_allocations{0};

}  // namespace

// The replacements pair malloc with free, which the compiler's check of
// new against delete cannot see through once they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(size_t size) {
    if (g_count_allocations.load(std::memory_order_relaxed)) ++g_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

extern "C" {
ssize_t __real_recv(int fd, void* buffer, size_t length, int flags);
ssize_t __real_sendmsg(int fd, const msghdr* message, int flags);
int __real_epoll_wait(int fd, epoll_event* events, int count, int timeout);
int __real_epoll_ctl(int fd, int op, int target, epoll_event* event);

ssize_t __wrap_recv(int fd, void* buffer, size_t length, int flags) {
    ++g_calls.recv;
    return __real_recv(fd, buffer, length, flags);
}
ssize_t __wrap_sendmsg(int fd, const msghdr* message, int flags) {
    ++g_calls.sendmsg;
    return __real_sendmsg(fd, message, flags);
}
int __wrap_epoll_wait(int fd, epoll_event* events, int count, int timeout) {
    ++g_calls.epoll_wait;
    return __real_epoll_wait(fd, events, count, timeout);
}
int __wrap_epoll_ctl(int fd, int op, int target, epoll_event* event) {
    ++g_calls.epoll_ctl;
    return __real_epoll_ctl(fd, op, target, event);
}
}

namespace gpsim {
namespace {

const std::string kListOf22 = std::string("\x96\x28", 2) + std::string(14, '\0');
const std::string kIdn = std::string("*IDN?\0", 6);

class WireLoopTest : public ::testing::Test {
   protected:
    WireLoopTest()
        : bench_(LoadBench(SIM_BENCHES "/default.yaml", BenchLoadOptions{SIM_BENCHES})),
          bus_(bench_, 1),
          dispatcher_(bus_, nullptr),
          server_(-1, dispatcher_) {}
    ~WireLoopTest() override {
        server_.CloseAll();
        for (int fd : clients_) ::close(fd);
    }

    int Connect() {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        server_.Adopt(pair[0]);
        ::fcntl(pair[1], F_SETFL, O_NONBLOCK);
        clients_.push_back(pair[1]);
        return pair[1];
    }
    static void Send(int fd, const std::string& bytes) {
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // The next reply on fd, turning the loop until it has come (5 s at most).
    std::optional<Reply> Next(int fd) {
        std::string& got = received_[fd];
        for (int turn = 0; turn < 5000; ++turn) {
            if (got.size() >= wire::kHeaderSize) {
                const auto* p = reinterpret_cast<const unsigned char*>(got.data());
                const size_t count = wire::GetLe32(p + 12);
                if (got.size() >= wire::kHeaderSize + count) {
                    Reply r{wire::GetLe32(p), wire::GetLe32(p + 4), wire::GetLe32(p + 8),
                            got.substr(wire::kHeaderSize, count)};
                    got.erase(0, wire::kHeaderSize + count);
                    return r;
                }
            }
            char buffer[65536];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                got.append(buffer, static_cast<size_t>(n));
                continue;
            }
            g_count_allocations = true;
            server_.Turn(1);
            g_count_allocations = false;
        }
        return std::nullopt;
    }
    // A request's completed reply, through its pending reply if it has one.
    Reply Call(int fd, uint32_t code, const std::string& input = {}, uint32_t output_size = 0) {
        Send(fd, RequestBytes(++last_id_, code, input, output_size));
        for (;;) {
            auto r = Next(fd);
            if (!r) return {};
            if (r->kind == kReplyCompleted) return *r;
        }
    }
    void Query(int fd) {
        EXPECT_EQ(Call(fd, IOCTL_GP_SET_ADDRESS_LIST, kListOf22).error, 0u);
        EXPECT_EQ(Call(fd, IOCTL_GP_WRITE, kIdn).error, 0u);
        EXPECT_EQ(Call(fd, IOCTL_GP_SET_ADDRESS_LIST, kListOf22).error, 0u);
        EXPECT_EQ(Call(fd, IOCTL_GP_READ, {}, 100).data, "GPCARD,DMM-1000,SIM00022,1.0\n");
    }
    // Turns until the loop has nothing left to do at once.
    void Idle() {
        for (int i = 0; i < 100; ++i) server_.Turn(0);
    }

    Bench bench_;
    Bus bus_;
    Dispatcher dispatcher_;
    WireServer server_;
    std::vector<int> clients_;
    std::map<int, std::string> received_;
    uint32_t last_id_ = 0;
};

// A request and its reply, one after the other: the loop waits, reads and
// sends once each, and changes nothing it watches.
TEST_F(WireLoopTest, ARequestInTheSteadyStateCostsAWaitAReadAndASend) {
    const int fd = Connect();
    Query(fd);
    constexpr int kQueries = 50;
    g_calls.recv = g_calls.sendmsg = g_calls.epoll_wait = g_calls.epoll_ctl = 0;
    for (int i = 0; i < kQueries; ++i) Query(fd);
    EXPECT_EQ(g_calls.recv, 4 * kQueries) << "no read that is known to fail";
    EXPECT_EQ(g_calls.sendmsg, 4 * kQueries);
    EXPECT_EQ(g_calls.epoll_wait, 4 * kQueries);
    EXPECT_EQ(g_calls.epoll_ctl, 0);
}

// One request after another: the loop allocates the request's operation and
// its reply's bytes (GET_RESOURCE's 16 do not fit in a string of their
// own), and a block of the reply queue every few replies; nothing for a turn.
TEST_F(WireLoopTest, ARequestInTheSteadyStateAllocatesItsOperationAndItsReplyOnly) {
    const int fd = Connect();
    for (int i = 0; i < 20; ++i) Call(fd, IOCTL_GP_GET_RESOURCE, {}, 16);
    constexpr long kRequests = 70;
    g_allocations = 0;
    for (long i = 0; i < kRequests; ++i) EXPECT_EQ(Call(fd, IOCTL_GP_GET_RESOURCE, {}, 16).data.size(), 16u);
    EXPECT_LE(g_allocations, 2 * kRequests + kRequests / 4);
}

// A batch of slow requests (queries of a waveform of 100,000 points, each
// made anew with its noise) is dispatched in slices of bounded time: one turn
// starts fewer than a slice's count of 16 of them, and later turns the rest.
TEST_F(WireLoopTest, ABatchOfSlowRequestsIsDispatchedInSlicesOfBoundedTime) {
    const int fd = Connect();
    const std::string list7 = std::string("\x87\x28", 2) + std::string(14, '\0');
    ASSERT_EQ(Call(fd, IOCTL_GP_SET_ADDRESS_LIST, list7).error, 0u);
    ASSERT_EQ(Call(fd, IOCTL_GP_WRITE, std::string(":WAV:POIN 100000\0", 17)).error, 0u);
    std::string batch;
    uint32_t id = 3000;
    for (int i = 0; i < 4; ++i) {
        batch += RequestBytes(++id, IOCTL_GP_SET_ADDRESS_LIST, list7);
        batch += RequestBytes(++id, IOCTL_GP_WRITE, std::string(":WAV:DATA?\0", 11));
        batch += RequestBytes(++id, IOCTL_GP_SET_ADDRESS_LIST, list7);
        batch += RequestBytes(++id, IOCTL_GP_READ, {}, 200'100);
    }
    const uint64_t before = bus_.Started().count;
    Send(fd, batch);
    server_.Turn(0);
    EXPECT_LT(bus_.Started().count - before, 16u) << "requests started in the batch's first turn";
    for (uint32_t last = 0; last != id;) {
        auto r = Next(fd);
        ASSERT_TRUE(r);
        last = r->id;
    }
    EXPECT_EQ(bus_.Started().count - before, 16u);
}

// 500 waits of three kinds on one connection, and another client's queries:
// nothing the queries change concerns the waits, so none is stepped; the
// change that does concern them answers them all.
TEST_F(WireLoopTest, WaitingRequestsAreNotSteppedByChangesTheyCannotSee) {
    const int holder = Connect(), other = Connect();
    std::string waits;
    uint32_t id = 1000;
    for (int i = 0; i < 400; ++i) waits += RequestBytes(++id, IOCTL_GP_SRQ_NOTIFY_WAIT, {}, 4);
    for (int i = 0; i < 90; ++i) waits += RequestBytes(++id, IOCTL_GP_WAIT_SRQ, Le32(60000));
    for (int i = 0; i < 10; ++i) waits += RequestBytes(++id, IOCTL_GP_WAIT, Le32(60000));
    Send(holder, waits);
    Idle();
    const uint64_t before = bus_.Continued();
    for (int i = 0; i < 25; ++i) Query(other);
    EXPECT_EQ(bus_.Continued() - before, 0u) << "steps of waiting requests during 100 requests of another client";

    EXPECT_EQ(Call(other, IOCTL_GP_SRQ_NOTIFY_OFF).error, 0u);
    int answered = 0;
    while (answered < 400) {
        auto r = Next(holder);
        ASSERT_TRUE(r);
        if (r->kind == kReplyCompleted) {
            EXPECT_EQ(r->data, Le32(4));
            ++answered;
        }
    }
}

// Reads waiting for a talker that has nothing to say: another client's
// queries of another device change the bus but not that talker's output, so
// the reads are not stepped; a response of their talker answers one of them.
TEST_F(WireLoopTest, ReadsWaitingForATalkerAreSteppedOnlyWhenItsOutputChanges) {
    const int holder = Connect(), other = Connect();
    const std::string list7 = std::string("\x87\x28", 2) + std::string(14, '\0');
    ASSERT_EQ(Call(holder, IOCTL_GP_SET_ADDRESS_LIST, list7).error, 0u);
    std::string reads;
    for (uint32_t id = 2000; id < 2008; ++id) reads += RequestBytes(id, IOCTL_GP_READ, {}, 100);
    Send(holder, reads);
    Idle();
    const uint64_t before = bus_.Continued();
    for (int i = 0; i < 25; ++i) Query(other);
    EXPECT_EQ(bus_.Continued() - before, 0u) << "steps of the waiting reads during 100 requests to another device";

    ASSERT_EQ(Call(other, IOCTL_GP_SET_ADDRESS_LIST, list7).error, 0u);
    ASSERT_EQ(Call(other, IOCTL_GP_WRITE, kIdn).error, 0u);
    for (;;) {
        auto r = Next(holder);
        ASSERT_TRUE(r);
        if (r->kind != kReplyCompleted) continue;
        EXPECT_EQ(r->error, 0u);
        EXPECT_NE(r->data.find(",DIG"), std::string::npos) << r->data;
        break;
    }
}

// A device that raises SRQ of its own accord, when its triggered operation
// ends: the waits for SRQ see it with no request in between.
TEST_F(WireLoopTest, AWaitForSrqEndsWhenADeviceRaisesItOnItsOwn) {
    const int holder = Connect(), other = Connect();
    const std::string list7 = std::string("\x87\x28", 2) + std::string(14, '\0');
    ASSERT_EQ(Call(other, IOCTL_GP_SET_ADDRESS_LIST, list7).error, 0u);
    ASSERT_EQ(Call(other, IOCTL_GP_WRITE, std::string("*CLS;*ESE 1;*SRE 32\0", 20)).error, 0u);
    ASSERT_EQ(Call(other, IOCTL_GP_SET_ADDRESS_LIST, list7).error, 0u);
    ASSERT_EQ(Call(other, IOCTL_GP_WRITE, std::string("*TRG;*OPC\0", 10)).error, 0u);
    EXPECT_FALSE(bus_.Inspect([](BusState& s) { return s.SrqAsserted(); })) << "busy for 200 ms";
    Send(holder, RequestBytes(1, IOCTL_GP_WAIT_SRQ, Le32(60000)) + RequestBytes(2, IOCTL_GP_SRQ_NOTIFY_WAIT, {}, 4));
    EXPECT_EQ(Call(other, IOCTL_GP_SRQ_NOTIFY_ON).error, 0u);
    std::map<uint32_t, Reply> done;
    while (done.size() < 2) {
        auto r = Next(holder);
        ASSERT_TRUE(r);
        if (r->kind == kReplyCompleted) done[r->id] = *r;
    }
    EXPECT_EQ(done[1].error, 0u);
    EXPECT_EQ(done[2].data, Le32(1)) << "notified of the SRQ";
}

}  // namespace
}  // namespace gpsim
