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
    // Check the whole string, and count its addresses, before a byte of the
    // list is written: the record holds 14 addresses with its end and NUL.
    // A run of digits holds one address per two digits, rounded up.
    int addresses = 0;
    int run = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (IsDigit(*p)) {
            if (run++ % 2 == 0) ++addresses;
        } else if (IsSeparator(*p)) {
            run = 0;
        } else {
            return GPCARD_FAILED;
        }
    }
    if (addresses > kMaxListAddresses) return GPCARD_FAILED;

    int count = 0;
    const char* p = text;
    while (*p != '\0') {
        while (IsSeparator(*p)) ++p;
        if (*p == '\0') break;
        int value = *p++ - '0';
        if (IsDigit(*p)) value = value * 10 + (*p++ - '0');
        if (value == OwnAddress()) return kParsedOwnAddress;
        list.bytes[count++] = static_cast<uint8_t>(value | flag);
    }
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
    const size_t length = strnlen(text, static_cast<size_t>(maxLength));
    std::memcpy(copy, text, length);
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
