#include "local_alloc_count.h"

#include "platform/platform.h"

namespace {
// Per thread, and no atomic operation: the count must not add to the cost
// it sits in (a locked add per call is a few percent of a short call).
thread_local uint64_t t_calls = 0;
thread_local uint64_t t_bytes = 0;
}  // namespace

extern "C" HLOCAL __real_LocalAlloc(UINT flags, SIZE_T bytes);

extern "C" HLOCAL __wrap_LocalAlloc(UINT flags, SIZE_T bytes) {
    ++t_calls;
    t_bytes += bytes;
    return __real_LocalAlloc(flags, bytes);
}

namespace gpcard::perf {

LocalAllocCount LocalAllocs() { return {t_calls, t_bytes}; }

}  // namespace gpcard::perf
