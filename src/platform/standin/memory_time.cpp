// Local memory, Sleep and GetTickCount.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "fault_points.h"
#include "local_heap.h"
#include "windows.h"

namespace {

// A 32-bit Windows process never gets a block this large, and refusing it here
// keeps a huge request a clean failure under every allocator, sanitizers too.
constexpr SIZE_T kLargestBlock = SIZE_T{0x7FFFFFFF};

// Under AddressSanitizer local blocks go straight to malloc, so that it
// sees every use after free; ThreadSanitizer checks the kept blocks' slots.
#if defined(__SANITIZE_ADDRESS__)
#define GPCARD_LOCAL_HEAP_PLAIN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GPCARD_LOCAL_HEAP_PLAIN 1
#endif
#endif

#ifndef GPCARD_LOCAL_HEAP_PLAIN
// Local blocks are asked for and freed once for every addressed call (the
// private copy of the address string: 4 KiB or 64 KiB), and glibc's free of
// a block of that size consolidates its fast bins each time; the write calls
// add a small block for their text, which glibc's thread cache serves in
// three times the instructions of a slot.  So a few freed blocks of each
// power-of-two size from 32 bytes to 128 KiB are kept, in slots that any
// thread takes from or fills with one atomic exchange, and given out again.
// Only these calls use them; the process's malloc is untouched.  (No
// thread-local cache: its destructors would keep the library from being
// unloaded.)
constexpr size_t kHeader = alignof(std::max_align_t);  // the block's slots, and the alignment kept
constexpr unsigned kSmallestClass = 5, kLargestClass = 17;
constexpr SIZE_T kLargestKept = SIZE_T{1} << kLargestClass;
constexpr size_t kSlotsPerClass = 2;

// Constant-initialised, without a destructor: the library has no static
// initialisers; the loader's unload step frees what is kept.  Indexed by
// the class less one (those under the smallest stay empty), and each block's
// header names its class's slots, so that neither LocalAlloc's common call
// nor LocalFree computes more than an address.
using Slots = std::atomic<void*>[kSlotsPerClass];
constinit Slots g_kept[kLargestClass]{};

// The class of a block of 1 to kLargestKept bytes: 2 to its power is its room.
unsigned SizeClass(SIZE_T size) {
    return static_cast<unsigned>(std::bit_width((size - 1) | ((SIZE_T{1} << kSmallestClass) - 1)));
}
// Its slots (the class less one is the index of the highest bit set: one
// instruction).
std::atomic<void*>* SlotsOf(SIZE_T size) { return g_kept[SizeClass(size) - 1]; }

// One of the kept blocks of the slots, or null.  A slot seen empty is passed
// over without a locked instruction.
void* TakeKept(std::atomic<void*>* slots) {
    for (std::atomic<void*>* slot = slots; slot != slots + kSlotsPerClass; ++slot)
        if (slot->load(std::memory_order_relaxed) != nullptr)
            if (void* base = slot->exchange(nullptr, std::memory_order_acquire)) return base;
    return nullptr;
}

void* Allocate(SIZE_T size, bool zero) {
    std::atomic<void*>* const slots = size <= kLargestKept ? SlotsOf(size) : nullptr;
    if (slots != nullptr) {
        if (void* base = TakeKept(slots)) {
            if (zero) std::memset(static_cast<char*>(base) + kHeader, 0, size);
            return static_cast<char*>(base) + kHeader;
        }
    }
    // A kept size gets its whole class, so that any request of the class fits.
    const size_t room = slots != nullptr ? size_t{1} << SizeClass(size) : size;
    void* base = zero ? std::calloc(kHeader + room, 1) : std::malloc(kHeader + room);
    if (base == nullptr) return nullptr;
    std::memcpy(base, &slots, sizeof slots);  // NOLINT(bugprone-sizeof-expression): the header holds the pointer
    return static_cast<char*>(base) + kHeader;
}

// The common call, a fixed block of a kept size with a block kept in the
// first slot of its class: the class and one exchange.  Null otherwise, for
// the full path (an empty slot costs a locked instruction then, next to a
// malloc).
inline void* AllocateFixedKept(UINT flags, SIZE_T bytes) {
    if (flags != LMEM_FIXED || bytes - 1 >= kLargestKept) return nullptr;
    void* base = SlotsOf(bytes)[0].exchange(nullptr, std::memory_order_acquire);
    return base != nullptr ? static_cast<char*>(base) + kHeader : nullptr;
}

void Release(void* block) {
    if (block == nullptr) return;
    void* base = static_cast<char*>(block) - kHeader;
    std::atomic<void*>* slots;
    std::memcpy(&slots, base, sizeof slots);  // NOLINT(bugprone-sizeof-expression): the header holds the pointer
    if (slots != nullptr) {
        // Into the first slot at once; a block found there moves on to the
        // second slot or goes back to malloc.  Slots are full only when more
        // blocks than slots are out, and then free() costs far more than the
        // exchange.
        static_assert(kSlotsPerClass == 2);
        void* displaced = slots[0].exchange(base, std::memory_order_acq_rel);
        if (displaced == nullptr) return;
        void* empty = nullptr;
        if (slots[1].compare_exchange_strong(empty, displaced, std::memory_order_release, std::memory_order_relaxed))
            return;
        base = displaced;
    }
    std::free(base);
}
void FreeKept() {
    for (Slots& kind : g_kept)
        for (auto& slot : kind) std::free(slot.exchange(nullptr, std::memory_order_acquire));
}
#else
void* Allocate(SIZE_T size, bool zero) { return zero ? std::calloc(size, 1) : std::malloc(size); }
inline void* AllocateFixedKept(UINT, SIZE_T) { return nullptr; }
void Release(void* block) { std::free(block); }
void FreeKept() {}
#endif

// LocalAlloc's every other case, out of line so that the common call saves
// no registers.
[[gnu::noinline]] HLOCAL AllocateLocal(UINT flags, SIZE_T bytes) {
    if ((flags & ~LMEM_ZEROINIT) != 0) {  // only fixed blocks exist here
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void* block = nullptr;
    if (bytes <= kLargestBlock) {
        // Zero-sized blocks are valid and distinct, as on Windows.
        const SIZE_T size = bytes == 0 ? 1 : bytes;
        block = Allocate(size, (flags & LMEM_ZEROINIT) != 0);
    }
    if (block == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return block;
}

}  // namespace

namespace gpcard::standin {

// Called by the loader when the library is unloaded, after DllMain.
void ReleaseKeptLocalBlocks() { FreeKept(); }

}  // namespace gpcard::standin

extern "C" {

HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes) {
    GPCARD_FAULT_POINT(LocalAlloc, ERROR_NOT_ENOUGH_MEMORY, nullptr);
    if (void* kept = AllocateFixedKept(flags, bytes)) return kept;
    return AllocateLocal(flags, bytes);
}

HLOCAL WINAPI LocalFree(HLOCAL memory) {
    Release(memory);
    return nullptr;
}

void WINAPI Sleep(DWORD milliseconds) {
    if (milliseconds == INFINITE) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

DWORD WINAPI GetTickCount(void) {
    // Milliseconds since boot, like the Windows count; it wraps after 49.7 days.
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    auto ticks =
        static_cast<DWORD>(static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u);
#ifdef GPCARD_STANDIN_TEST_HOOKS
    ticks += gpcard::standin::test::TickOffset();
#endif
    return ticks;
}

}  // extern "C"
