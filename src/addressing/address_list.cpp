#include "addressing/address_list.h"

#include <cstring>

namespace gpcard {

constinit std::atomic<uint16_t> g_ownAddress{0};

int ParseAddressList(const char* text, uint8_t flag, AddressListRequest& list) {
    // Into a record of its own; the caller's list is written only once the
    // whole string is found good: -1, for a bad byte or a 15th address, writes
    // nothing, and the own address (-2 only when nothing else is wrong) leaves
    // the addresses before it.
    uint8_t bytes[kMaxListAddresses];
    int ownAt;
    const int count = address_detail::ParseInto([&text] { return *text++; }, flag, bytes, &ownAt);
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

}  // namespace gpcard
