// Address strings ("1,5 12") into the driver's 16-byte address list, and the
// addressing request that precedes every addressed operation.
#pragma once

#include <cstdint>

#include "protocol.h"

namespace gpcard {

// The maximum length of the address string that the plain forms pass in
// place of the w-forms' argument: 4095 for gp_red, gp_red2 and gp_trg.
constexpr int32_t kPlainMaxLength = 65535;
constexpr int32_t kShortPlainMaxLength = 4095;

// Read by the parser; written only by gp_init.
uint16_t OwnAddress();
void SetOwnAddress(uint16_t address);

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

// Copies at most maxLength bytes of the string, parses the copy and sends the
// list.  -2 for a maximum length of 0 or less, -3 without memory for the copy,
// -1 for a string the parser refuses (no request then).
AddressingResult SendAddressList(const char* text, int32_t maxLength, uint8_t flag);

}  // namespace gpcard
