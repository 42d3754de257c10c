// The library's LocalAlloc calls, counted: the benchmark is linked with
// -Wl,--wrap=LocalAlloc, so every call from the library passes here first.
#pragma once

#include <cstdint>

namespace gpcard::bench {

struct LocalAllocCount {
    uint64_t calls;
    uint64_t bytes;
};

LocalAllocCount LocalAllocs();

}  // namespace gpcard::bench
