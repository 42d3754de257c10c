// Local memory, Sleep and GetTickCount.
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "fault_points.h"
#include "windows.h"

namespace {

// A 32-bit Windows process never gets a block this large, and refusing it here
// keeps a huge request a clean failure under every allocator, sanitizers too.
constexpr SIZE_T kLargestBlock = SIZE_T{0x7FFFFFFF};

}  // namespace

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
        block = (flags & LMEM_ZEROINIT) != 0 ? std::calloc(size, 1) : std::malloc(size);
    }
    if (block == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return block;
}

HLOCAL WINAPI LocalFree(HLOCAL memory) {
    std::free(memory);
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
