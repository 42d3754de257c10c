// The NUL-padded text that the write requests carry, and its private block.
#pragma once

#include <climits>
#include <cstdint>
#include <cstring>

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

// The length + 1 bytes a write request carries: the text up to its first NUL
// or length bytes, then NULs, in a private block of that size.  A measured
// text whose NUL was found already is those bytes and is carried as it is;
// its block is taken all the same, since the call's memory need (and its
// status when the block cannot be had) does not depend on how the text came.
// data() is null for a negative length or when the block cannot be had.
class TextBlock {
   public:
    TextBlock(const char* text, int32_t length) : TextBlock(text, length, false) {}
    TextBlock(const char* text, int32_t length, Measured) : TextBlock(text, length, true) {}
    ~TextBlock() {
        if (block_ != nullptr) LocalFree(block_);
    }
    TextBlock(const TextBlock&) = delete;
    TextBlock& operator=(const TextBlock&) = delete;

    const char* data() const { return data_; }
    DWORD size() const { return size_; }

   private:
    [[gnu::always_inline]] TextBlock(const char* text, int32_t length, bool measured) {
        if (length < 0) return;
        size_ = static_cast<DWORD>(length) + 1;
        block_ = static_cast<char*>(LocalAlloc(LMEM_FIXED, size_));
        if (block_ == nullptr) return;
        // Measured, the text is followed by its NUL unless it was cut at INT32_MAX.
        if (measured && text != nullptr && length < INT32_MAX) {
            data_ = text;
            return;
        }
        // A length of 0 reads nothing of the text, which may then be null.
        data_ = block_;
        const size_t copied = length > 0 ? strnlen(text, static_cast<size_t>(length)) : 0;
        if (copied > 0) std::memcpy(block_, text, copied);
        std::memset(block_ + copied, 0, size_ - copied);
    }

    char* block_ = nullptr;
    const char* data_ = nullptr;
    DWORD size_ = 0;
};

}  // namespace gpcard
