// The library's LocalAlloc calls, counted: the benchmark is linked with
// -Wl,--wrap=LocalAlloc, so every call from the library passes here first.
#pragma once

#include <cstdint>

namespace gpcard::perf {

struct LocalAllocCount {
    uint64_t calls;
    uint64_t bytes;
};

// Those made so far by the calling thread (the library allocates in the
// thread that calls it).
LocalAllocCount LocalAllocs();

}  // namespace gpcard::perf
