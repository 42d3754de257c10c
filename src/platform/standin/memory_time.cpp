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
constexpr size_t kHeader = alignof(std::max_align_t);  // the block's size class, and the alignment kept
constexpr unsigned kSmallestClass = 5, kLargestClass = 17;
constexpr size_t kSlotsPerClass = 2;

// Constant-initialised, without a destructor: the library has no static
// initialisers; the loader's unload step frees what is kept.
struct KeptBlocks {
    std::atomic<void*> slots[kLargestClass - kSmallestClass + 1][kSlotsPerClass];
};
constinit KeptBlocks g_kept{};

// The size class of a block of at least one byte, 0 for one that is not kept.
unsigned SizeClass(SIZE_T size) {
    if (size > (SIZE_T{1} << kLargestClass)) return 0;
    return std::max(kSmallestClass, static_cast<unsigned>(std::bit_width(size - 1)));
}

void* Allocate(SIZE_T size, bool zero) {
    const unsigned kind = SizeClass(size);
    if (kind != 0) {
        // A slot seen empty is passed over without a locked instruction.
        for (auto& slot : g_kept.slots[kind - kSmallestClass]) {
            if (slot.load(std::memory_order_relaxed) == nullptr) continue;
            if (void* base = slot.exchange(nullptr, std::memory_order_acquire)) {
                if (zero) std::memset(static_cast<char*>(base) + kHeader, 0, size);
                return static_cast<char*>(base) + kHeader;
            }
        }
    }
    // A kept size gets its whole class, so that any request of the class fits.
    const size_t room = kind != 0 ? size_t{1} << kind : size;
    void* base = zero ? std::calloc(kHeader + room, 1) : std::malloc(kHeader + room);
    if (base == nullptr) return nullptr;
    std::memcpy(base, &kind, sizeof kind);
    return static_cast<char*>(base) + kHeader;
}

void Release(void* block) {
    if (block == nullptr) return;
    void* base = static_cast<char*>(block) - kHeader;
    unsigned kind;
    std::memcpy(&kind, base, sizeof kind);
    if (kind != 0) {
        for (auto& slot : g_kept.slots[kind - kSmallestClass]) {
            if (slot.load(std::memory_order_relaxed) != nullptr) continue;
            void* empty = nullptr;
            if (slot.compare_exchange_strong(empty, base, std::memory_order_release, std::memory_order_relaxed)) return;
        }
    }
    std::free(base);
}
void FreeKept() {
    for (auto& kind : g_kept.slots)
        for (auto& slot : kind) std::free(slot.exchange(nullptr, std::memory_order_acquire));
}
#else
void* Allocate(SIZE_T size, bool zero) { return zero ? std::calloc(size, 1) : std::malloc(size); }
void Release(void* block) { std::free(block); }
void FreeKept() {}
#endif

}  // namespace

namespace gpcard::standin {

// Called by the loader when the library is unloaded, after DllMain.
void ReleaseKeptLocalBlocks() { FreeKept(); }

}  // namespace gpcard::standin

extern "C" {

HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes) {
    GPCARD_FAULT_POINT(LocalAlloc, ERROR_NOT_ENOUGH_MEMORY, nullptr);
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
