// A table of objects named by index + 1, with a free list so that a closed
// slot is the next one handed out.  Lookups sit on the per-request path, and
// so do an insert and a removal for the event of every call: none of them
// takes a lock.  Each slot has a state word (open, kept, and the lookups
// reading it); a removal closes the slot, then waits the few instructions
// until the lookups that saw it open have copied their reference.  A kept
// slot keeps its object when it is closed, for its owner to open again
// (the event a thread makes for each of its calls).  Slots come in chunks
// that never move or go away, as the tables live as long as the process.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>

#include "sanitizers.h"

namespace gpcard::standin {

template <class Object>
class ObjectTable {
   public:
    ObjectTable() = default;
    ObjectTable(const ObjectTable&) = delete;
    ObjectTable& operator=(const ObjectTable&) = delete;

    // 0 when the table cannot grow.  A kept entry's slot stays its own when
    // it is removed (see Reopen and Unkeep).
    uintptr_t Insert(std::shared_ptr<Object> object, bool kept = false) {
        uint32_t index = PopFree();
        if (index == kNone) {
            index = used_.fetch_add(1, std::memory_order_relaxed);
            if (index >= kCapacity || !MakeChunkFor(index)) return 0;
        }
        Slot& slot = At(index);
        slot.object = std::move(object);
        slot.state.fetch_or(kept ? kOpen | kKept : kOpen, std::memory_order_release);
        live_.fetch_add(1, std::memory_order_relaxed);
        return uintptr_t{index} + 1;
    }

    std::shared_ptr<Object> Find(uintptr_t value) const {
        return Find(value, [](const Object&) { return true; });
    }
    // The entry if `accept` says yes to its object.
    template <class Accept>
    std::shared_ptr<Object> Find(uintptr_t value, Accept accept) const {
        Slot* slot = Lookup(value);
        if (slot == nullptr) return nullptr;
        std::shared_ptr<Object> found;
        if ((slot->state.fetch_add(kReader, std::memory_order_acquire) & kOpen) && accept(*slot->object))
            found = slot->object;
        slot->state.fetch_sub(kReader, std::memory_order_release);
        return found;
    }

    // Removes the entry if `accept` says yes; the object is returned so that
    // the caller drops it.  Of two removals of one entry, one wins.  A kept
    // entry is closed, with its object left in the slot: null, and *kept set.
    template <class Accept>
    std::shared_ptr<Object> Remove(uintptr_t value, Accept accept, bool* kept = nullptr) {
        Slot* slot = Lookup(value);
        if (slot == nullptr) return nullptr;
        uint32_t seen = slot->state.fetch_add(kReader, std::memory_order_acquire) + kReader;
        for (;;) {
            if (!(seen & kOpen) || !accept(*slot->object)) {
                slot->state.fetch_sub(kReader, std::memory_order_release);
                return nullptr;
            }
            if (slot->state.compare_exchange_weak(seen, (seen & ~kOpen) - kReader, std::memory_order_acq_rel)) break;
        }
        live_.fetch_sub(1, std::memory_order_relaxed);
        if (seen & kKept) {
            if (kept != nullptr) *kept = true;
            return nullptr;
        }
        return Free(*slot, value);
    }

    // The owner of a closed kept entry opens it again if `renew` accepts the
    // object, which no one else refers to then; else the slot is freed.
    // InUse: the entry is still open, and still kept.
    enum class Reopened { Yes, Freed, InUse };
    template <class Renew>
    Reopened Reopen(uintptr_t value, Renew renew) {
        Slot* slot = Lookup(value);
        if (slot == nullptr) return Reopened::Freed;
        const uint32_t seen = slot->state.load(std::memory_order_acquire);
        if (seen & kOpen) return Reopened::InUse;
        if (!(seen & kKept)) return Reopened::Freed;
        AwaitReaders(*slot);
        if (!Alone(slot->object) || !renew(*slot->object)) {
            slot->state.fetch_and(~kKept, std::memory_order_relaxed);
            Free(*slot, value);
            return Reopened::Freed;
        }
        slot->state.fetch_or(kOpen, std::memory_order_release);
        live_.fetch_add(1, std::memory_order_relaxed);
        return Reopened::Yes;
    }

    // The owner lets a kept entry go (its thread ends): freed now if closed,
    // else a normal entry that its removal frees.
    void Unkeep(uintptr_t value) {
        Slot* slot = Lookup(value);
        if (slot == nullptr) return;
        uint32_t seen = slot->state.load(std::memory_order_relaxed);
        while (!slot->state.compare_exchange_weak(seen, seen & ~kKept, std::memory_order_acq_rel)) {
        }
        if ((seen & (kOpen | kKept)) == kKept) Free(*slot, value);
    }

    template <class Visit>
    void ForEach(Visit visit) const {
        for (uintptr_t value = 1; value <= Used(); ++value) {
            Slot* slot = Lookup(value);
            if (slot == nullptr) continue;
            if (slot->state.fetch_add(kReader, std::memory_order_acquire) & kOpen) visit(*slot->object);
            slot->state.fetch_sub(kReader, std::memory_order_release);
        }
    }

    std::size_t Live() const { return live_.load(std::memory_order_relaxed); }

    // In the child of a fork: the lookups that other threads of the parent
    // had under way are not there, and no removal may wait for them.
    void RenewInChild() {
        for (uintptr_t value = 1; value <= Used(); ++value)
            if (Slot* slot = Lookup(value)) slot->state.fetch_and(kOpen | kKept, std::memory_order_relaxed);
    }

   private:
    static constexpr uint32_t kOpen = 1, kKept = 2, kReader = 4;
    static constexpr uint32_t kChunkSlots = 256, kChunks = 4096;
    static constexpr uint32_t kCapacity = kChunkSlots * kChunks;
    static constexpr uint32_t kNone = UINT32_MAX;

    struct Slot {
        std::atomic<uint32_t> state{0};
        std::atomic<uint32_t> next_free{kNone};
        std::shared_ptr<Object> object;
    };

    // The lookups that saw the slot open are copying their reference.
    static void AwaitReaders(Slot& slot) {
        for (int spins = 0; slot.state.load(std::memory_order_acquire) >= kReader; ++spins)
            if (spins > 64) sched_yield();
    }

    // Whether the slot's reference is the only one.  The count is read
    // plainly; what the other holders did with the object before their drop
    // must come before what the caller does next: an acquire fence orders it,
    // or, under ThreadSanitizer (which does not follow fences), a copy, an
    // ordered change of the count after every other drop.
    static bool Alone(const std::shared_ptr<Object>& object) {
#if GPCARD_THREAD_SANITIZER
        if (object.use_count() != 1) return false;
        const std::shared_ptr<Object> ordered = object;
        return ordered.use_count() == 2;
#else
        if (object.use_count() != 1) return false;
        std::atomic_thread_fence(std::memory_order_acquire);
        return true;
#endif
    }

    // A closed slot, not kept: its object goes to the caller.
    std::shared_ptr<Object> Free(Slot& slot, uintptr_t value) {
        AwaitReaders(slot);
        std::shared_ptr<Object> object = std::move(slot.object);
        PushFree(static_cast<uint32_t>(value - 1));
        return object;
    }

    uint32_t Used() const { return std::min(used_.load(std::memory_order_relaxed), kCapacity); }

    // A slot past the last one handed out, in a chunk already made, is
    // closed and not kept, as a removed one is: every operation declines it.
    // (0 is no handle: its index wraps past the capacity.)
    Slot* Lookup(uintptr_t value) const {
        const uintptr_t index = value - 1;
        if (index >= kCapacity) return nullptr;
        Slot* chunk = chunks_[index / kChunkSlots].load(std::memory_order_acquire);
        return chunk == nullptr ? nullptr : &chunk[index % kChunkSlots];
    }
    Slot& At(uint32_t index) const {
        return chunks_[index / kChunkSlots].load(std::memory_order_acquire)[index % kChunkSlots];
    }

    bool MakeChunkFor(uint32_t index) {
        std::atomic<Slot*>& chunk = chunks_[index / kChunkSlots];
        if (chunk.load(std::memory_order_acquire) != nullptr) return true;
        Slot* made = new (std::nothrow) Slot[kChunkSlots];
        if (made == nullptr) return false;
        Slot* expected = nullptr;
        if (!chunk.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) delete[] made;
        return true;
    }

    // The free list: a stack threaded through the slots, its head tagged
    // with a count of changes so that a pop never takes a stale link.
    static uint32_t HeadIndex(uint64_t head) { return static_cast<uint32_t>(head); }
    static uint64_t Head(uint64_t old, uint32_t index) { return ((old >> 32) + 1) << 32 | index; }

    uint32_t PopFree() {
        uint64_t head = free_.load(std::memory_order_acquire);
        while (HeadIndex(head) != kNone) {
            const uint32_t next = At(HeadIndex(head)).next_free.load(std::memory_order_relaxed);
            if (free_.compare_exchange_weak(head, Head(head, next), std::memory_order_acquire)) return HeadIndex(head);
        }
        return kNone;
    }
    void PushFree(uint32_t index) {
        uint64_t head = free_.load(std::memory_order_relaxed);
        do At(index).next_free.store(HeadIndex(head), std::memory_order_relaxed);
        while (!free_.compare_exchange_weak(head, Head(head, index), std::memory_order_release));
    }

    mutable std::atomic<Slot*> chunks_[kChunks] = {};
    std::atomic<uint32_t> used_{0};
    std::atomic<uint64_t> free_{kNone};
    std::atomic<std::size_t> live_{0};
};

}  // namespace gpcard::standin
