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

int ParseAddressList(const char* text, uint8_t flag, AddressListRequest& list) {
    // One pass into a record of its own; the caller's list is written only
    // once the whole string is found good: -1, for a bad byte or a 15th
    // address, writes nothing, and the own address (-2 only when nothing else
    // is wrong) leaves the addresses before it.  A run of digits holds one
    // address per two digits.
    uint8_t bytes[kMaxListAddresses];
    int count = 0;
    int ownAt = -1;
    for (const char* p = text; *p != '\0';) {
        if (IsSeparator(*p)) {
            ++p;
            continue;
        }
        if (!IsDigit(*p)) return GPCARD_FAILED;
        auto value = static_cast<unsigned>(*p++ - '0');
        if (IsDigit(*p)) value = value * 10 + static_cast<unsigned>(*p++ - '0');
        if (count == kMaxListAddresses) return GPCARD_FAILED;
        // Read afresh for each address: a gp_init on another thread counts
        // from the next address on.
        if (ownAt < 0 && value == g_myAddress.load(std::memory_order_relaxed)) ownAt = count;
        bytes[count++] = static_cast<uint8_t>(value | flag);
    }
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
    // Only the copied bytes and their NUL are ever read, so the block need not
    // be zeroed beyond them: the cost stays that of the string, not of the
    // maximum length.
    const SIZE_T capacity = static_cast<SIZE_T>(maxLength) + 1;
    auto copy = static_cast<char*>(LocalAlloc(LMEM_FIXED, capacity));
    if (copy == nullptr) return {GPCARD_NO_ADDRESS_MEM, 0};
    // An address string is a few bytes: those are copied inline up to the
    // NUL, and only a long one is left to strnlen and memcpy.
    constexpr size_t kInlineBytes = 32;
    const auto limit = static_cast<size_t>(maxLength);
    size_t length = 0;
    while (length < limit && length < kInlineBytes && text[length] != '\0') {
        copy[length] = text[length];
        ++length;
    }
    if (length == kInlineBytes && length < limit) {
        const size_t rest = strnlen(text + length, limit - length);
        std::memcpy(copy + length, text + length, rest);
        length += rest;
    }
    copy[length] = '\0';

    AddressListRequest list{};
    const int parsed = ParseAddressList(copy, flag, list);
    LocalFree(copy);
    if (parsed < 0) return {GPCARD_FAILED, 0};

    // A failure that maps to status 0 sent no list: the caller acts as for an
    // empty one.
    const RequestResult result = IssueRequest(IOCTL_GP_SET_ADDRESS_LIST, {&list, sizeof list, nullptr, 0});
    return {result.status, result.succeeded ? parsed : 0};
}

}  // namespace gpcard
