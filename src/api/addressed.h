// The addressing step shared by the addressed operations.
#pragma once

#include "addressing/address_list.h"
#include "gpcard.h"

namespace gpcard {

// True when the operation's own request should follow: the list was sent and
// named at least one device.  Otherwise *result is what to return (the
// addressing status, or 0 for an empty list).
inline bool AddressDevices(const char* addresses, int32_t maxlen, uint8_t flag, int32_t* result) {
    const AddressingResult addressing = SendAddressList(addresses, maxlen, flag);
    *result = addressing.status;
    return addressing.status == GPCARD_OK && addressing.count > 0;
}

}  // namespace gpcard
