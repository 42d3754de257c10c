#include "addressing/address_list.h"

#include <atomic>
#include <cstring>

#include "channel/request.h"
#include "gpcard.h"
#include "platform/platform.h"

namespace gpcard {

namespace {

// gp_init may store it while other threads parse: a reader sees the old or
// the new value, never a mix.
constinit std::atomic<uint16_t> g_myAddress{0};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSeparator(char c) { return c == ' ' || c == ','; }

}  // namespace

uint16_t OwnAddress() { return g_myAddress.load(std::memory_order_relaxed); }
void SetOwnAddress(uint16_t address) { g_myAddress.store(address, std::memory_order_relaxed); }

namespace {

// The grammar over the bytes that next() yields up to its first NUL: the
// addresses go into bytes (room for kMaxListAddresses) and their number is
// returned, or -1 for a bad byte or a 15th address.  *ownAt gets the index of
// the first own address, -1 for none.  A run of digits holds one address per
// two digits.  One pass, inline in both callers, so that a short list costs a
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
        if (*ownAt < 0 && value == g_myAddress.load(std::memory_order_relaxed)) *ownAt = count;
        bytes[count++] = static_cast<uint8_t>(value | flag);
    }
    return count;
}

}  // namespace

int ParseAddressList(const char* text, uint8_t flag, AddressListRequest& list) {
    // Into a record of its own; the caller's list is written only once the
    // whole string is found good: -1, for a bad byte or a 15th address, writes
    // nothing, and the own address (-2 only when nothing else is wrong) leaves
    // the addresses before it.
    uint8_t bytes[kMaxListAddresses];
    int ownAt;
    const int count = ParseInto([&text] { return *text++; }, flag, bytes, &ownAt);
    if (count < 0) return count;
    if (ownAt >= 0) {
        std::memcpy(list.bytes, bytes, static_cast<size_t>(ownAt));
        return kParsedOwnAddress;
    }
    std::memcpy(list.bytes, bytes, static_cast<size_t>(count));
    list.bytes[count] = AddressListEnd;
    list.bytes[count + 1] = 0x00;
    return count;
}

AddressingResult SendAddressList(const char* text, int32_t maxLength, uint8_t flag) {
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
    const int count = ParseInto(next, flag, list.bytes, &ownAt);
    LocalFree(copy);
    if (count < 0 || ownAt >= 0) return {GPCARD_FAILED, 0};
    list.bytes[count] = AddressListEnd;  // and 0x00 after it, as the record was cleared

    // A failure that maps to status 0 sent no list: the caller acts as for an
    // empty one.
    const RequestResult result = IssueRequest(IOCTL_GP_SET_ADDRESS_LIST, {&list, sizeof list, nullptr, 0});
    return {result.status, result.succeeded ? count : 0};
}

}  // namespace gpcard
