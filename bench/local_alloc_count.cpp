/*
 * Counts LocalAlloc calls and requested bytes in running totals that are never reset, so callers
 * subtract two readings.
 */
#include "local_alloc_count.h"

#include <atomic>

#include "platform/platform.h"

namespace {
std::atomic<uint64_t> g_calls{0};
std::atomic<uint64_t> g_bytes{0};
}  // namespace

extern "C" HLOCAL __real_LocalAlloc(UINT flags, SIZE_T bytes);

extern "C" HLOCAL __wrap_LocalAlloc(UINT flags, SIZE_T bytes) {
    // Counted before the allocation runs, so a failing call is included too.
    g_calls.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(bytes, std::memory_order_relaxed);
    return __real_LocalAlloc(flags, bytes);
}

namespace gpcard::bench {

LocalAllocCount LocalAllocs() {
    return {g_calls.load(std::memory_order_relaxed), g_bytes.load(std::memory_order_relaxed)};
}

}  // namespace gpcard::bench
