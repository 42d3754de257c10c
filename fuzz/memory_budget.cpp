// Linked with -Wl,--wrap=LocalAlloc: the library's LocalAlloc calls come here
// first, and a block above the fuzz memory budget fails as out of memory.
#include "fuzz_card.h"

extern "C" HLOCAL __real_LocalAlloc(UINT flags, SIZE_T bytes);

extern "C" HLOCAL __wrap_LocalAlloc(UINT flags, SIZE_T bytes) {
    if (bytes > gpcard::fuzz::kMemoryBudget) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return __real_LocalAlloc(flags, bytes);
}
