// The shared rings' bounded operations with a peer that writes impossible
// positions, and a driver's check of the descriptors a client offers.
#include "shared_ring.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "shared_ring_map.h"

namespace {

namespace ring = gpcard::ring;

constexpr std::size_t kCapacity = ring::kMinCapacity;

// One mapping's worth of memory, seen by both ends.
struct Pair {
    std::vector<uint8_t> memory = std::vector<uint8_t>(ring::MappingSize(kCapacity) + 64);
    uint8_t* base = memory.data() + (64 - reinterpret_cast<uintptr_t>(memory.data()) % 64) % 64;
    ring::Ends client = ring::ClientEnds(base, kCapacity);
    ring::Ends server = ring::ServerEnds(base, kCapacity);
    ring::Control& to_server() { return *ring::ControlAt(base, ring::kToServerControl); }
};

TEST(SharedRing, BytesArriveInOrderThroughManyWrapsOfTheRing) {
    Pair p;
    std::vector<uint8_t> sent(kCapacity * 9 + 13), got(sent.size());
    std::iota(sent.begin(), sent.end(), uint8_t{1});
    std::size_t put = 0, taken = 0;
    // Odd piece sizes, so that copies split at the end of the data area.
    for (std::size_t step = 1; taken < sent.size(); step = step * 7 % 1021 + 1) {
        put += p.client.out.Produce(sent.data() + put, std::min(step * 5, sent.size() - put));
        taken += p.server.in.Consume(got.data() + taken, std::min(step * 3, got.size() - taken));
        ASSERT_LE(taken, put);
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(p.client.out.Space(), kCapacity);
    EXPECT_FALSE(p.client.out.faulted() || p.server.in.faulted());
}

// Each peer position here is impossible: the end reports it and copies
// nothing, then and afterwards, whatever the peer writes next.
TEST(SharedRing, AnImpossiblePeerPositionIsAFaultNotFollowed) {
    struct Case {
        const char* what;
        bool consumer;  // the consumer meets it (else the producer)
        std::function<void(ring::Control&)> write;
    } cases[] = {
        {"written more than a capacity ahead", true, [](ring::Control& c) { c.written = 10 + kCapacity + 1; }},
        {"written behind what was read", true, [](ring::Control& c) { c.written = 9; }},
        {"written going back", true, [](ring::Control& c) { c.written = 15; }},
        {"read ahead of what was written", false, [](ring::Control& c) { c.read = 100; }},
        {"read going back", false, [](ring::Control& c) { c.read = 5; }},
        {"read a whole range away", false, [](ring::Control& c) { c.read = uint64_t{1} << 63; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        uint8_t bytes[64] = {};
        // Some traffic first, so that "going back" has a place to go back from.
        ASSERT_EQ(p.client.out.Produce(bytes, 10), 10u);
        ASSERT_EQ(p.server.in.Consume(bytes, 10), 10u);
        ASSERT_EQ(p.client.out.Space(), kCapacity);
        ASSERT_EQ(p.client.out.Produce(bytes, 10), 10u);
        ASSERT_EQ(p.server.in.Available(), 10u);
        c.write(p.to_server());
        std::vector<uint8_t> into(8, 0xEE);
        if (c.consumer) {
            EXPECT_EQ(p.server.in.Consume(into.data(), into.size()), 0u);
            EXPECT_TRUE(p.server.in.faulted());
            p.to_server().written = 20;  // possible again: the fault stays
            EXPECT_EQ(p.server.in.Consume(into.data(), into.size()), 0u);
            EXPECT_FALSE(p.server.in.ArmSleep());
        } else {
            EXPECT_EQ(p.client.out.Produce(bytes, 8), 0u);
            EXPECT_TRUE(p.client.out.faulted());
            EXPECT_EQ(p.client.out.Space(), 0u);
            EXPECT_FALSE(p.client.out.ArmSleep());
        }
        EXPECT_EQ(into, std::vector<uint8_t>(8, 0xEE));
    }
}

TEST(SharedRing, ABellIsAskedForOnlyAfterTheSleepIsAnnouncedAndOnlyOnce) {
    Pair p;
    uint8_t byte = 1;
    p.client.out.Produce(&byte, 1);
    EXPECT_FALSE(p.client.out.PeerWantsBell());
    EXPECT_FALSE(p.server.in.ArmSleep());  // data there: no sleep
    ASSERT_EQ(p.server.in.Consume(&byte, 1), 1u);
    EXPECT_TRUE(p.server.in.ArmSleep());
    p.client.out.Produce(&byte, 1);
    EXPECT_TRUE(p.client.out.PeerWantsBell());
    p.client.out.Produce(&byte, 1);
    EXPECT_FALSE(p.client.out.PeerWantsBell());
}

// A ring adds one to a doorbell's counter and a drain empties it.  The
// doorbell's O_NONBLOCK flag is the peer's too: with it cleared, a drain of
// an empty counter and a ring of a full one still return at once (a blocked
// call is released by the test and reported).
TEST(SharedRing, ABellNeitherRingsNorDrainsIntoAWaitThePeerArranged) {
    constexpr uint64_t kFull = ~uint64_t{0} - 1;  // no room for one more
    struct Case {
        const char* what;
        uint64_t count;
        void (*call)(int);
        uint64_t release;  // written (or, when 0, read) to free a blocked call
    } cases[] = {
        {"drain of an empty bell", 0, ring::Drain, 1},
        {"ring of a full bell", kFull, ring::Ring, 0},
    };
    {
        const int bell = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ring::Ring(bell);
        ring::Ring(bell);
        uint64_t count = 0;
        EXPECT_EQ(read(bell, &count, sizeof count), 8);
        EXPECT_EQ(count, 2u);
        ring::Ring(bell);
        ring::Drain(bell);
        EXPECT_EQ(read(bell, &count, sizeof count), -1);  // nothing left
        close(bell);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int bell = eventfd(0, EFD_CLOEXEC);  // blocking, as a peer may leave it
        ASSERT_GE(bell, 0);
        if (c.count != 0) {
            ASSERT_EQ(write(bell, &c.count, sizeof c.count), 8);
        }
        std::promise<void> returned;
        std::thread caller([&] {
            c.call(bell);
            returned.set_value();
        });
        const bool at_once = returned.get_future().wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        uint64_t v = c.release;
        if (!at_once) {
            [[maybe_unused]] const ssize_t n = c.release != 0 ? write(bell, &v, sizeof v) : read(bell, &v, sizeof v);
        }
        caller.join();
        EXPECT_TRUE(at_once);
        close(bell);
    }
}

// What a driver is offered, made as a client makes it, then spoilt.
struct OfferedFds {
    int fds[ring::kDescriptors];
    explicit OfferedFds(std::size_t size, int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) {
        fds[0] = memfd_create("test-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        EXPECT_EQ(ftruncate(fds[0], static_cast<off_t>(size)), 0);
        if (seals != 0) {
            EXPECT_EQ(fcntl(fds[0], F_ADD_SEALS, seals), 0);
        }
        for (int i = 1; i < ring::kDescriptors; ++i) fds[i] = eventfd(0, EFD_CLOEXEC);
    }
    void Replace(int i, int fd) {
        close(fds[i]);
        fds[i] = fd;
    }
    // Every descriptor has been closed by the refusal.
    bool AllClosed() const {
        for (int fd : fds) {
            if (fcntl(fd, F_GETFD) != -1) return false;
        }
        return true;
    }
};

int PlainFile() {
    char name[] = "/tmp/gpcard-ring-test-XXXXXX";
    const int fd = mkstemp(name);
    unlink(name);
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(ring::MappingSize(kCapacity))), 0);
    return fd;
}

TEST(SharedRingOffer, TheDriverMapsOnlyASealedMemfdOfTheOfferedSizeWithEventfdBells) {
    const ring::Offer good{.capacity = kCapacity};
    const std::size_t size = ring::MappingSize(kCapacity);
    struct Case {
        const char* what;
        std::function<void(OfferedFds&)> spoil;
        ring::Offer offer;
        std::size_t size;
        int seals;
        int count;
    } cases[] = {
        {"larger than offered", nullptr, good, size + 4096, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL, 5},
        {"smaller than offered", nullptr, good, size - 4096, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL, 5},
        {"not sealed", nullptr, good, size, 0, 5},
        {"may still shrink", nullptr, good, size, F_SEAL_GROW | F_SEAL_SEAL, 5},
        {"may still grow", nullptr, good, size, F_SEAL_SHRINK | F_SEAL_SEAL, 5},
        {"not a memfd", [](OfferedFds& o) { o.Replace(0, PlainFile()); }, good, size, 0, 5},
        {"a bell that is a memfd", [](OfferedFds& o) { o.Replace(2, memfd_create("x", MFD_CLOEXEC)); }, good, size,
         F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL, 5},
        {"a bell missing", nullptr, good, size, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL, 4},
        {"a capacity not a power of two", nullptr, ring::Offer{.capacity = 3 * 4096}, ring::MappingSize(3 * 4096),
         F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL, 5},
        {"another version", nullptr, ring::Offer{.version = 2, .capacity = kCapacity}, size,
         F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OfferedFds offered(c.size, c.seals);
        if (c.spoil) c.spoil(offered);
        ring::Mapping map;
        EXPECT_NE(map.Accept(c.offer, offered.fds, c.count), nullptr);
        EXPECT_FALSE(map);
        if (c.count < ring::kDescriptors) close(offered.fds[ring::kDescriptors - 1]);
        EXPECT_TRUE(offered.AllClosed());
    }

    OfferedFds offered(size);
    ring::Mapping map;
    EXPECT_EQ(map.Accept(good, offered.fds, ring::kDescriptors), nullptr);
    ASSERT_TRUE(map);
    EXPECT_EQ(fcntl(offered.fds[0], F_GETFD), -1);  // the memfd is closed once mapped
    for (int i = 1; i < ring::kDescriptors; ++i) EXPECT_EQ(map.bell(ring::Bell(i - 1)), offered.fds[i]);
    map.base()[size - 1] = 1;  // the whole mapping is there
}

}  // namespace
