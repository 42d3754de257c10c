// The NUL-padded text that the write requests carry, in its private block.
#pragma once

#include <climits>
#include <cstdint>
#include <cstring>

#include "channel/request.h"
#include "gpcard.h"
#include "platform/platform.h"

namespace gpcard {

// The bytes before the text's first NUL, counted up to INT32_MAX.  A short
// text is counted inline: a call of strnlen costs more than its few bytes.
inline int32_t MeasureText(const char* text) {
    if (text == nullptr) return 0;
    constexpr int32_t kInlineBytes = 16;
    for (int32_t n = 0; n < kInlineBytes; ++n)
        if (text[n] == '\0') return n;
    return kInlineBytes + static_cast<int32_t>(strnlen(text + kInlineBytes, INT32_MAX - kInlineBytes));
}

// Says that a length is MeasureText's of the same text: then no NUL comes
// before it, and the text need not be measured again.
struct Measured {};

// Fills a block of length + 1 bytes with the text up to its first NUL or
// length bytes, then NULs: the bytes a write request carries.  A length of 0
// reads nothing of the text, which may then be null.
inline const char* FillTextBlock(char* block, const char* text, int32_t length) {
    const size_t copied = length > 0 ? strnlen(text, static_cast<size_t>(length)) : 0;
    if (copied > 0) std::memcpy(block, text, copied);
    std::memset(block + copied, 0, static_cast<size_t>(length) + 1 - copied);
    return block;
}

// A write's text in its private block of length + 1 bytes, then the request:
// GPCARD_NO_DATA_MEM for a negative length or a block that cannot be had.  A
// measured text whose NUL was found already is those bytes and is carried as
// it is; its block is taken all the same, since the call's memory need (and
// its status when the block cannot be had) does not depend on how the text
// came.
template <class... Measure>
[[gnu::always_inline]] inline int32_t WriteText(DWORD code, const char* text, int32_t length, Measure...) {
    constexpr bool kMeasured = sizeof...(Measure) > 0;
    if (length < 0) return GPCARD_NO_DATA_MEM;
    const DWORD size = static_cast<DWORD>(length) + 1;
    auto block = static_cast<char*>(LocalAlloc(LMEM_FIXED, size));
    if (block == nullptr) return GPCARD_NO_DATA_MEM;
    // Measured, the text is followed by its NUL unless it was cut at INT32_MAX.
    const char* data = kMeasured && text != nullptr && length < INT32_MAX ? text : FillTextBlock(block, text, length);
    const int32_t status = IssueForStatus(code, {data, size, nullptr, 0});
    LocalFree(block);
    return status;
}

}  // namespace gpcard
