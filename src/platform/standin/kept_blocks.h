// An allocator for the objects made and dropped on every request (the
// request record, the caller's event): a few freed blocks of each type are
// kept in atomic slots and handed out again, so the per-call pair costs a
// few instructions instead of a trip through malloc and free, and takes no
// lock.  The kept blocks are freed when the library is unloaded.  Under
// AddressSanitizer every block goes back to the allocator, so that a use
// after the end is caught.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>

#include "sanitizers.h"

namespace gpcard::standin {

namespace kept_detail {

constexpr int kKept = GPCARD_ADDRESS_SANITIZER ? 0 : 8;

struct Blocks {
    Blocks() = default;
    Blocks(const Blocks&) = delete;
    Blocks& operator=(const Blocks&) = delete;
    ~Blocks() {
        closed.store(true, std::memory_order_relaxed);
        for (std::atomic<void*>& slot : slots) ::operator delete(slot.exchange(nullptr, std::memory_order_acquire));
    }

    void* Take() {
        for (std::atomic<void*>& slot : slots)
            if (slot.load(std::memory_order_relaxed) != nullptr)
                if (void* block = slot.exchange(nullptr, std::memory_order_acquire)) return block;
        return nullptr;
    }
    bool Keep(void* block) {
        if (closed.load(std::memory_order_relaxed)) return false;
        for (std::atomic<void*>& slot : slots) {
            void* empty = nullptr;
            if (slot.load(std::memory_order_relaxed) == nullptr &&
                slot.compare_exchange_strong(empty, block, std::memory_order_release))
                return true;
        }
        return false;
    }

    std::atomic<void*> slots[kKept > 0 ? kKept : 1] = {};
    std::atomic<bool> closed{kKept == 0};
};

}  // namespace kept_detail

template <class T>
class KeptAllocator {
   public:
    using value_type = T;
    KeptAllocator() = default;
    template <class U>
    explicit KeptAllocator(const KeptAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n == 1)
            if (void* block = Kept().Take()) return static_cast<T*>(block);
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }

    void deallocate(T* p, std::size_t n) noexcept {
        if (n != 1 || !Kept().Keep(p)) ::operator delete(p);
    }

    template <class U>
    bool operator==(const KeptAllocator<U>&) const noexcept {
        return true;
    }

   private:
    static kept_detail::Blocks& Kept() {
        static kept_detail::Blocks blocks;
        return blocks;
    }
};

}  // namespace gpcard::standin
