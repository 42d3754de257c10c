// A table of objects named by index + 1, with a free list so that a closed
// slot is the next one handed out.  Lookups sit on the per-request path: a
// shared lock and a reference count, no allocation.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

namespace gpcard::standin {

template <class Object>
class ObjectTable {
   public:
    // 0 when the table cannot grow.
    uintptr_t Insert(std::shared_ptr<Object> object) {
        std::unique_lock lock(mutex_);
        try {
            if (free_.empty()) {
                // Room in the free list for every slot, so Remove never allocates.
                if (free_.capacity() < slots_.size() + 1) free_.reserve(2 * (slots_.size() + 1));
                slots_.push_back(std::move(object));
                ++live_;
                return slots_.size();
            }
        } catch (...) {
            return 0;
        }
        const std::size_t index = free_.back();
        free_.pop_back();
        slots_[index] = std::move(object);
        ++live_;
        return index + 1;
    }

    std::shared_ptr<Object> Find(uintptr_t value) const {
        std::shared_lock lock(mutex_);
        if (value == 0 || value > slots_.size()) return nullptr;
        return slots_[value - 1];
    }

    // Removes the entry if `accept` says yes; the object is returned so that
    // the caller drops it outside the lock.
    template <class Accept>
    std::shared_ptr<Object> Remove(uintptr_t value, Accept accept) {
        std::unique_lock lock(mutex_);
        if (value == 0 || value > slots_.size()) return nullptr;
        std::shared_ptr<Object>& slot = slots_[value - 1];
        if (!slot || !accept(*slot)) return nullptr;
        std::shared_ptr<Object> object = std::move(slot);
        slot.reset();
        free_.push_back(value - 1);  // capacity reserved at Insert
        --live_;
        return object;
    }

    template <class Visit>
    void ForEach(Visit visit) const {
        std::shared_lock lock(mutex_);
        for (const auto& slot : slots_)
            if (slot) visit(*slot);
    }

    std::size_t Live() const {
        std::shared_lock lock(mutex_);
        return live_;
    }

    // Held across a fork (pthread_atfork), so that the child never inherits
    // it locked by a thread that is not there.  The child makes it afresh: a
    // reader/writer lock knows its writer by thread id, which the child's
    // thread does not share, so it cannot unlock the inherited one.
    void LockForFork() const { mutex_.lock(); }
    void UnlockInParent() const { mutex_.unlock(); }
    void RenewInChild() const { new (&mutex_) std::shared_mutex; }

   private:
    mutable std::shared_mutex mutex_;
    std::vector<std::shared_ptr<Object>> slots_;
    std::vector<std::size_t> free_;
    std::size_t live_ = 0;
};

}  // namespace gpcard::standin
