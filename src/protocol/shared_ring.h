// The shared-memory path of a local driver connection: two single-producer
// single-consumer byte rings in one mapping, client to driver and driver to
// client, carrying exactly the bytes the socket would.  This file holds the
// layout, the offer that sets it up and the bounded operations on it, shared
// by both ends and the fuzzer; it makes no system call.
//
// The mapping is shared with the peer, so every word in it is untrusted: each
// end keeps its own position privately and only reads the peer's, which must
// stay within one capacity of its own (0 <= written - read <= capacity) and
// never go back.  A position outside that is a fault, reported and never
// followed; every copy is masked into the given data area and clamped to it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "protocol.h"
#include "wire_codec.h"

namespace gpcard::ring {

// The offer, sent as an ordinary request right after connect: a driver that
// does not know the code refuses it, and the connection stays on the socket.
// Its input is an Offer record; the memfd and the four doorbells ride with it
// (SCM_RIGHTS) in Bell order after the memfd.  Accepted only by a completed
// reply, error 0, whose 8 output bytes are kMagic and kVersion: any other
// answer leaves the connection on the socket.
constexpr uint32_t kOfferCode = GpRequestCode(0xFF0);
static_assert(kOfferCode == 0x85203FC0u);
constexpr uint32_t kMagic = 0x52535047;  // "GPSR"
constexpr uint32_t kVersion = 1;
constexpr std::size_t kOfferSize = 16;  // magic, version, capacity, control size
constexpr std::size_t kAcceptSize = 8;  // magic, version
constexpr int kDescriptors = 5;         // the memfd, then the bells

// The doorbells, eventfds the client makes: each is written by one end and
// waited on by the other, and rung only when the waiter announced its sleep.
enum Bell : int {
    kToServerData = 0,   // the client published requests
    kToClientSpace = 1,  // the server freed room in the client's ring
    kToClientData = 2,   // the server published replies
    kToServerSpace = 3,  // the client freed room in the server's ring
};

// The first page holds the two rings' positions and sleep flags; the data
// areas follow, client to server first.
constexpr std::size_t kControlSize = 4096;
constexpr std::size_t kMinCapacity = 4096;
constexpr std::size_t kMaxCapacity = std::size_t{16} << 20;
// A ring that stays in cache while a large block streams through it.
constexpr std::size_t kDefaultCapacity = std::size_t{256} << 10;
// A large copy is published in pieces of this size, so that the peer copies
// the first while this end copies the next.
constexpr std::size_t kPiece = std::size_t{32} << 10;

constexpr bool ValidCapacity(uint64_t c) { return c >= kMinCapacity && c <= kMaxCapacity && (c & (c - 1)) == 0; }
constexpr std::size_t MappingSize(std::size_t capacity) { return kControlSize + 2 * capacity; }

// One ring's words.  Each end writes one cache line: the producer's position
// and the flag saying it waits for room, the consumer's position and the flag
// saying it waits for data.  Either end may clear the other's flag when it
// rings (so one sleep gets one bell).
struct alignas(64) Control {
    alignas(64) uint64_t written;
    uint32_t producer_waiting;
    alignas(64) uint64_t read;
    uint32_t consumer_waiting;
};
static_assert(sizeof(Control) == 128);
constexpr std::size_t kToServerControl = 0;
constexpr std::size_t kToClientControl = 256;
static_assert(kToClientControl + sizeof(Control) <= kControlSize);

struct Offer {
    uint32_t magic = kMagic;
    uint32_t version = kVersion;
    uint32_t capacity = 0;
    uint32_t control_size = kControlSize;
};

inline void EncodeOffer(const Offer& o, uint8_t* out) {
    wire::PutLe32(out, o.magic);
    wire::PutLe32(out + 4, o.version);
    wire::PutLe32(out + 8, o.capacity);
    wire::PutLe32(out + 12, o.control_size);
}
inline Offer DecodeOffer(const uint8_t* in) {
    return {.magic = wire::GetLe32(in),
            .version = wire::GetLe32(in + 4),
            .capacity = wire::GetLe32(in + 8),
            .control_size = wire::GetLe32(in + 12)};
}
inline bool Acceptable(const Offer& o) {
    return o.magic == kMagic && o.version == kVersion && o.control_size == kControlSize && ValidCapacity(o.capacity);
}
inline void EncodeAccept(uint8_t* out) {
    wire::PutLe32(out, kMagic);
    wire::PutLe32(out + 4, kVersion);
}
inline bool IsAccept(const uint8_t* in, std::size_t size) {
    return size == kAcceptSize && wire::GetLe32(in) == kMagic && wire::GetLe32(in + 4) == kVersion;
}

// The peer writes these words at any time: every access is atomic, and
// sequentially consistent, so that a sleeper's flag and the position it
// looks at after it, and a publisher's position and the flag it looks at
// after it, cannot pass each other (one of the two always sees the other).
#if defined(__SANITIZE_THREAD__)
#define GPCARD_RING_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define GPCARD_RING_TSAN 1
#endif
#endif
#ifdef GPCARD_RING_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
// Both ends in one process (a test playing the driver) map the memory twice,
// and the thread sanitizer sees no order between two addresses: each ring's
// positions also release and acquire one address of the process.
inline char g_ring_order[2];
inline void* OrderOf(const uint64_t& word) {
    return &g_ring_order[(reinterpret_cast<uintptr_t>(&word) % kControlSize) >= kToClientControl];
}
inline uint64_t Load(uint64_t& word) {
    const uint64_t v = std::atomic_ref<uint64_t>(word).load();
    __tsan_acquire(OrderOf(word));
    return v;
}
inline void Store(uint64_t& word, uint64_t v) {
    __tsan_release(OrderOf(word));
    std::atomic_ref<uint64_t>(word).store(v);
}
#else
inline uint64_t Load(uint64_t& word) { return std::atomic_ref<uint64_t>(word).load(); }
inline void Store(uint64_t& word, uint64_t v) { std::atomic_ref<uint64_t>(word).store(v); }
#endif
inline std::atomic_ref<uint32_t> Flag(uint32_t& word) { return std::atomic_ref<uint32_t>(word); }

// One ring as one end sees it: its words, its data area of `capacity` bytes
// (a power of two) and the end's own position.
class End {
   public:
    End() = default;
    End(Control* control, uint8_t* data, uint64_t capacity) : control_(control), data_(data), capacity_(capacity) {}

    bool faulted() const { return faulted_; }

   protected:
    // The peer's position, checked against ours; false (and faulted from
    // now on) when it is impossible.  `ahead`: the peer's may run ahead of
    // ours (the producer's, seen by the consumer) rather than behind.
    bool Peer(uint64_t& word, bool ahead, uint64_t* distance) {
        if (faulted_) return false;
        const uint64_t peer = Load(word);
        const uint64_t d = ahead ? peer - own_ : own_ - peer;
        if (d > capacity_ || Behind(peer)) {
            faulted_ = true;
            return false;
        }
        last_peer_ = peer;
        *distance = d;
        return true;
    }
    // The peer's position went back from where it was last seen.
    bool Behind(uint64_t peer) const { return static_cast<int64_t>(peer - last_peer_) < 0; }

    // Where our next byte is in the data area, and how many of `take`
    // bytes fit before its end.
    std::size_t At() const { return own_ & (capacity_ - 1); }
    std::size_t FirstPiece(std::size_t take) const { return take < capacity_ - At() ? take : capacity_ - At(); }

    // A sleep announced on flag, after which the sleeper looks at the ring
    // again.
    static void Announce(uint32_t& flag) { Flag(flag).store(1); }
    static void Withdraw(uint32_t& flag) { Flag(flag).store(0, std::memory_order_relaxed); }
    // After publishing: the peer announced its sleep and must be woken.  The
    // announcement is taken, so one sleep gets one bell.
    static bool TakeAnnouncement(uint32_t& flag) {
        auto f = Flag(flag);
        return f.load() != 0 && f.exchange(0) != 0;
    }

    Control* control_ = nullptr;
    uint8_t* data_ = nullptr;
    uint64_t capacity_ = 0;
    uint64_t own_ = 0;
    uint64_t last_peer_ = 0;
    bool faulted_ = false;
};

class Producer : public End {
   public:
    using End::End;

    // Room for this many bytes now (0 also after a fault).
    std::size_t Space() {
        uint64_t used;
        return Peer(control_->read, false, &used) ? capacity_ - used : 0;
    }
    // Copies what fits of [p, p + n) and, unless told not to yet, publishes
    // it; how much it took.
    std::size_t Produce(const uint8_t* p, std::size_t n, bool publish = true) {
        const std::size_t room = Space();
        const std::size_t total = n < room ? n : room;
        for (std::size_t done = 0; done < total;) {
            const std::size_t left = total - done;
            const std::size_t take = FirstPiece(left < kPiece ? left : kPiece);
            std::memcpy(data_ + At(), p + done, take);
            own_ += take;
            done += take;
            if (publish) Publish();
        }
        return total;
    }
    // Lets the consumer see everything produced so far.
    void Publish() { Store(control_->written, own_); }
    // After publishing: the consumer sleeps and must be woken.
    bool PeerWantsBell() { return TakeAnnouncement(control_->consumer_waiting); }
    // Before sleeping for room: announces it and checks again; false when
    // room came meanwhile (or the ring faulted), and the caller must not sleep.
    bool ArmSleep() {
        Announce(control_->producer_waiting);
        if (Space() == 0 && !faulted()) return true;
        Disarm();
        return false;
    }
    void Disarm() { Withdraw(control_->producer_waiting); }
};

class Consumer : public End {
   public:
    using End::End;

    // Bytes there to read now (0 also after a fault).
    std::size_t Available() {
        uint64_t avail;
        return Peer(control_->written, true, &avail) ? avail : 0;
    }
    // Copies up to n bytes of what is there into `into` and frees their room.
    std::size_t Consume(uint8_t* into, std::size_t n) {
        const std::size_t avail = Available();
        const std::size_t total = n < avail ? n : avail;
        for (std::size_t done = 0; done < total;) {
            const std::size_t left = total - done;
            const std::size_t take = FirstPiece(left < kPiece ? left : kPiece);
            std::memcpy(into + done, data_ + At(), take);
            own_ += take;
            done += take;
            Store(control_->read, own_);
        }
        return total;
    }
    // After freeing room: the producer waits for room and must be woken.
    bool PeerWantsBell() { return TakeAnnouncement(control_->producer_waiting); }
    // Before sleeping for data: announces it and checks again; false when
    // data came meanwhile (or the ring faulted).
    bool ArmSleep() {
        Announce(control_->consumer_waiting);
        if (Available() == 0 && !faulted()) return true;
        Disarm();
        return false;
    }
    void Disarm() { Withdraw(control_->consumer_waiting); }
};

// Both rings of a mapping of MappingSize(capacity) bytes, as one end sees them.
struct Ends {
    Producer out;
    Consumer in;
};
inline Control* ControlAt(uint8_t* mapping, std::size_t offset) {
    return static_cast<Control*>(static_cast<void*>(mapping + offset));
}
inline Ends ClientEnds(uint8_t* mapping, std::size_t capacity) {
    return {Producer(ControlAt(mapping, kToServerControl), mapping + kControlSize, capacity),
            Consumer(ControlAt(mapping, kToClientControl), mapping + kControlSize + capacity, capacity)};
}
inline Ends ServerEnds(uint8_t* mapping, std::size_t capacity) {
    return {Producer(ControlAt(mapping, kToClientControl), mapping + kControlSize + capacity, capacity),
            Consumer(ControlAt(mapping, kToServerControl), mapping + kControlSize, capacity)};
}

}  // namespace gpcard::ring
