// The private, NUL-padded copy of a text that the write requests carry.
#pragma once

#include <climits>
#include <cstdint>
#include <cstring>

#include "platform/platform.h"

namespace gpcard {

// The bytes before the text's first NUL, counted up to INT32_MAX.
inline int32_t MeasureText(const char* text) {
    return text == nullptr ? 0 : static_cast<int32_t>(strnlen(text, INT32_MAX));
}

// Says that a length is MeasureText's of the same text: then no NUL comes
// before it, and the text need not be measured again.
struct Measured {};

// length + 1 bytes: the text up to its first NUL or length bytes, then NULs.
// Null for a negative length or when the memory cannot be had.
class TextBlock {
   public:
    TextBlock(const char* text, int32_t length) : TextBlock(text, length, false) {}
    TextBlock(const char* text, int32_t length, Measured) : TextBlock(text, length, true) {}
    ~TextBlock() {
        if (data_ != nullptr) LocalFree(data_);
    }
    TextBlock(const TextBlock&) = delete;
    TextBlock& operator=(const TextBlock&) = delete;

    const char* data() const { return data_; }
    DWORD size() const { return size_; }

   private:
    TextBlock(const char* text, int32_t length, bool measured) {
        if (length < 0) return;
        size_ = static_cast<DWORD>(length) + 1;
        data_ = static_cast<char*>(LocalAlloc(LMEM_FIXED, size_));
        if (data_ == nullptr) return;
        // A length of 0 reads nothing of the text, which may then be null.
        if (measured) {
            if (length > 0) std::memcpy(data_, text, size_ - 1);
            data_[size_ - 1] = '\0';
            return;
        }
        const size_t copied = length > 0 ? strnlen(text, static_cast<size_t>(length)) : 0;
        if (copied > 0) std::memcpy(data_, text, copied);
        std::memset(data_ + copied, 0, size_ - copied);
    }

    char* data_ = nullptr;
    DWORD size_ = 0;
};

}  // namespace gpcard
