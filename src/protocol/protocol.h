// The request protocol between the library and the card driver: the 40
// device-control codes and their fixed payload records.  Every record is
// little-endian with no gaps; the static_asserts pin the sizes the driver
// expects, on every build.
#pragma once

#include <cstdint>
#include <cstring>

#include "driver_errors.h"

namespace gpcard {

// CTL_CODE(0x8520, 0x800 + n, METHOD_BUFFERED, FILE_ANY_ACCESS)
constexpr uint32_t GpRequestCode(uint32_t function) { return (0x8520u << 16) | (function << 2); }

enum : uint32_t {
    IOCTL_GP_GET_RESOURCE = GpRequestCode(0x800),
    IOCTL_GP_IN_BYTE = GpRequestCode(0x801),
    IOCTL_GP_IN_WORD = GpRequestCode(0x802),
    IOCTL_GP_OUT_BYTE = GpRequestCode(0x804),
    IOCTL_GP_OUT_WORD = GpRequestCode(0x805),
    IOCTL_GP_INIT = GpRequestCode(0x80A),
    IOCTL_GP_CLEAR_INTERFACE = GpRequestCode(0x80B),
    IOCTL_GP_REMOTE_ENABLE = GpRequestCode(0x80C),
    IOCTL_GP_DEVICE_CLEAR = GpRequestCode(0x80D),
    IOCTL_GP_WRITE = GpRequestCode(0x80E),
    IOCTL_GP_GET_MY_ADDRESS = GpRequestCode(0x80F),
    IOCTL_GP_SET_ADDRESS_LIST = GpRequestCode(0x810),
    IOCTL_GP_WAIT = GpRequestCode(0x811),
    IOCTL_GP_TRIGGER_ALL = GpRequestCode(0x812),
    IOCTL_GP_TRIGGER = GpRequestCode(0x813),
    IOCTL_GP_WAIT_SRQ = GpRequestCode(0x814),
    IOCTL_GP_SERIAL_POLL = GpRequestCode(0x815),
    IOCTL_GP_READ = GpRequestCode(0x816),
    IOCTL_GP_SRQ_NOTIFY_OFF = GpRequestCode(0x817),
    IOCTL_GP_SRQ_NOTIFY_ON = GpRequestCode(0x818),
    IOCTL_GP_SRQ_NOTIFY_WAIT = GpRequestCode(0x819),
    IOCTL_GP_GO_TO_LOCAL = GpRequestCode(0x81A),
    IOCTL_GP_LOCAL_LOCKOUT = GpRequestCode(0x81B),
    IOCTL_GP_WAIT_SRQ_B = GpRequestCode(0x81C),
    IOCTL_GP_SET_TIMEOUT = GpRequestCode(0x81D),
    IOCTL_GP_DELAY = GpRequestCode(0x81E),
    IOCTL_GP_SET_DELAY = GpRequestCode(0x81F),
    IOCTL_GP_GET_COUNT = GpRequestCode(0x820),
    IOCTL_GP_SET_DELIMITER = GpRequestCode(0x821),
    IOCTL_GP_TRANSFER_OUT = GpRequestCode(0x822),
    IOCTL_GP_TRANSFER_IN = GpRequestCode(0x823),
    IOCTL_GP_TRANSFER_IN_INIT = GpRequestCode(0x824),
    IOCTL_GP_TRANSFER_IN_NEXT = GpRequestCode(0x825),
    IOCTL_GP_TRANSFER_IN_END = GpRequestCode(0x826),
    IOCTL_GP_TRANSFER_OUT_UNT = GpRequestCode(0x827),
    IOCTL_GP_WRITE_BUS = GpRequestCode(0x828),
    IOCTL_GP_SERIAL_POLL_1 = GpRequestCode(0x829),
    IOCTL_GP_READ_1 = GpRequestCode(0x82A),
    IOCTL_GP_READ_2 = GpRequestCode(0x82B),
    IOCTL_GP_READ_RESET = GpRequestCode(0x82C),
};

// Function 0xFF0 (0x85203FC0) is no request of the card: a local connection
// offers shared rings with it (shared_ring.h, ring::kOfferCode).

static_assert(IOCTL_GP_GET_RESOURCE == 0x85202000u);
static_assert(IOCTL_GP_READ_RESET == 0x852020B0u);

// The card's device interface class.
constexpr uint32_t kCardInterfaceData1 = 0x8286AF40u;
constexpr uint16_t kCardInterfaceData2 = 0x9C5Eu;
constexpr uint16_t kCardInterfaceData3 = 0x11D3u;
constexpr uint8_t kCardInterfaceData4[8] = {0xA2, 0xE3, 0x00, 0x08, 0xC7, 0x6B, 0x29, 0x33};

// Bit 7 of an address-list byte: set for listeners of data, clear for polls.
constexpr uint8_t AddressFlag = 0x80;
constexpr uint8_t PollAddressFlag = 0x00;
constexpr uint8_t AddressValueMask = 0x7F;
constexpr uint8_t AddressListEnd = 0x28;
constexpr int kMaxListAddresses = 14;

// Little-endian fields kept as bytes, so that the records have the driver's
// layout whatever the host's byte order and alignment.
struct Le16 {
    uint8_t b[2];
    static constexpr Le16 From(uint16_t v) { return {{uint8_t(v), uint8_t(v >> 8)}}; }
    constexpr uint16_t Get() const { return uint16_t(b[0] | (b[1] << 8)); }
};
struct Le32 {
    uint8_t b[4];
    static constexpr Le32 From(uint32_t v) {
        return {{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}};
    }
    constexpr uint32_t Get() const { return b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24); }
};

// The little-endian field at `at`, from a byte buffer of any type.
inline uint16_t LoadLe16(const void* at) {
    Le16 v;
    std::memcpy(&v, at, sizeof v);
    return v.Get();
}
inline uint32_t LoadLe32(const void* at) {
    Le32 v;
    std::memcpy(&v, at, sizeof v);
    return v.Get();
}

struct CardResource {
    Le16 portBase;
    uint8_t unused1[10];
    Le16 secondWord;
    uint8_t unused2[2];
};
struct PortAddress {
    Le16 port;
};
struct PortWriteByte {
    Le16 port;
    uint8_t value;
    uint8_t reserved;  // carries nothing; always sent as 0
};
struct PortWriteWord {
    Le16 port;
    Le16 value;
};
struct OwnAddressRecord {
    Le16 address;
};
struct AddressListRequest {
    uint8_t bytes[16];
};
struct TimeValue {
    Le32 milliseconds;
};
struct PlainValue {
    Le32 value;
};
struct DelimiterPair {
    Le32 first;
    Le32 second;
};
struct SerialPollReply {
    uint8_t status[16];
};
struct Answer32 {
    Le32 value;
};

static_assert(sizeof(CardResource) == 16);
static_assert(sizeof(PortAddress) == 2);
static_assert(sizeof(PortWriteByte) == 4);
static_assert(sizeof(PortWriteWord) == 4);
static_assert(sizeof(OwnAddressRecord) == 2);
static_assert(sizeof(AddressListRequest) == 16);
static_assert(sizeof(TimeValue) == 4);
static_assert(sizeof(PlainValue) == 4);
static_assert(sizeof(DelimiterPair) == 8);
static_assert(sizeof(SerialPollReply) == 16);
static_assert(sizeof(Answer32) == 4);

}  // namespace gpcard
