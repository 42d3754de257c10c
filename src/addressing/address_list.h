// Address strings ("1,5 12") into the driver's 16-byte address list, and the
// addressing request that precedes every addressed operation.
#pragma once

#include <atomic>
#include <cstdint>

#include "channel/request.h"
#include "gpcard.h"
#include "platform/platform.h"
#include "protocol.h"

namespace gpcard {

// The maximum length of the address string that the plain forms pass in
// place of the w-forms' argument: 4095 for gp_red, gp_red2 and gp_trg.
constexpr int32_t kPlainMaxLength = 65535;
constexpr int32_t kShortPlainMaxLength = 4095;

// Read by the parser; written only by gp_init.  gp_init may store it while
// other threads parse: a reader sees the old or the new value, never a mix.
extern std::atomic<uint16_t> g_ownAddress;
inline uint16_t OwnAddress() { return g_ownAddress.load(std::memory_order_relaxed); }
inline void SetOwnAddress(uint16_t address) { g_ownAddress.store(address, std::memory_order_relaxed); }

// The parser's answer for a list that names the own address; SendAddressList
// refuses it as any bad list.
constexpr int kParsedOwnAddress = -2;

// The number of addresses written into list (then 0x28, 0x00); -1 for a byte
// other than a digit, blank or comma, or for more addresses than the list
// holds (nothing written in either case); -2 for the own address.
int ParseAddressList(const char* text, uint8_t flag, AddressListRequest& list);

struct AddressingResult {
    int32_t status;  // 0, or the status to return at once
    int count;       // addresses sent; 0 whenever status is not 0
};

namespace address_detail {

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsSeparator(char c) { return c == ' ' || c == ','; }

// The grammar over the bytes that next() yields up to its first NUL: the
// addresses go into bytes (room for kMaxListAddresses) and their number is
// returned, or -1 for a bad byte or a 15th address.  *ownAt gets the index of
// the first own address, -1 for none.  A run of digits holds one address per
// two digits.  One pass, inline in its callers, so that a short list costs a
// few instructions a byte.
template <class Next>
[[gnu::always_inline]] inline int ParseInto(Next next, uint8_t flag, uint8_t* bytes, int* ownAt) {
    int count = 0;
    *ownAt = -1;
    for (char c = next(); c != '\0';) {
        if (IsSeparator(c)) {
            c = next();
            continue;
        }
        if (!IsDigit(c)) return GPCARD_FAILED;
        auto value = static_cast<unsigned>(c - '0');
        c = next();
        if (IsDigit(c)) {
            value = value * 10 + static_cast<unsigned>(c - '0');
            c = next();
        }
        if (count == kMaxListAddresses) return GPCARD_FAILED;
        // Read afresh for each address: a gp_init on another thread counts
        // from the next address on.
        if (*ownAt < 0 && value == OwnAddress()) *ownAt = count;
        bytes[count++] = static_cast<uint8_t>(value | flag);
    }
    return count;
}

}  // namespace address_detail

// Copies at most maxLength bytes of the string, parses the copy and sends the
// list.  -2 for a maximum length of 0 or less, -3 without memory for the copy,
// -1 for a string the parser refuses (no request then).  Inline in every
// addressed call, which then makes its two requests in one frame.
[[gnu::always_inline]] inline AddressingResult SendAddressList(const char* text, int32_t maxLength, uint8_t flag) {
    if (maxLength <= 0) return {GPCARD_NO_ADDRESS_LEN, 0};
    if (text == nullptr) return {GPCARD_FAILED, 0};
    // Only the copied bytes and their NUL are ever written, so the block need
    // not be zeroed beyond them: the cost stays that of the string, not of the
    // maximum length.
    const SIZE_T capacity = static_cast<SIZE_T>(maxLength) + 1;
    auto copy = static_cast<char*>(LocalAlloc(LMEM_FIXED, capacity));
    if (copy == nullptr) return {GPCARD_NO_ADDRESS_MEM, 0};
    // The string is copied and parsed in the same pass, byte by byte, up to
    // its NUL or the maximum length, and never read beyond either.  The list
    // is the request's own record: on a refusal it is never sent.
    const auto limit = static_cast<size_t>(maxLength);
    size_t length = 0;
    const auto next = [text, copy, limit, &length] {
        const char c = length < limit ? text[length] : '\0';
        copy[length++] = c;
        return c;
    };
    AddressListRequest list{};
    int ownAt;
    const int count = address_detail::ParseInto(next, flag, list.bytes, &ownAt);
    LocalFree(copy);
    if (count < 0 || ownAt >= 0) return {GPCARD_FAILED, 0};
    list.bytes[count] = AddressListEnd;  // and 0x00 after it, as the record was cleared

    // A failure that maps to status 0 sent no list: the caller acts as for an
    // empty one.
    const RequestResult result = IssueRequest(IOCTL_GP_SET_ADDRESS_LIST, {&list, sizeof list, nullptr, 0});
    return {result.status, result.succeeded ? count : 0};
}

}  // namespace gpcard
