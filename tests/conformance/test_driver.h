// The test's own handle on the gpcard test driver: scripts the outcome of the
// card's requests and reads back what the driver received.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "protocol.h"

namespace gpcard_conformance {

using Bytes = std::vector<uint8_t>;

// The card's function numbers, from the library's protocol header (request
// code = 0x85202000 + 4 * (function - 0x800)).
constexpr uint32_t FunctionOf(uint32_t code) { return (code >> 2) & 0xFFFu; }
enum CardFunction : uint32_t {
    kGetResource = FunctionOf(gpcard::IOCTL_GP_GET_RESOURCE),
    kInByte = FunctionOf(gpcard::IOCTL_GP_IN_BYTE),
    kInWord = FunctionOf(gpcard::IOCTL_GP_IN_WORD),
    kOutByte = FunctionOf(gpcard::IOCTL_GP_OUT_BYTE),
    kOutWord = FunctionOf(gpcard::IOCTL_GP_OUT_WORD),
    kInit = FunctionOf(gpcard::IOCTL_GP_INIT),
    kClearInterface = FunctionOf(gpcard::IOCTL_GP_CLEAR_INTERFACE),
    kRemoteEnable = FunctionOf(gpcard::IOCTL_GP_REMOTE_ENABLE),
    kDeviceClear = FunctionOf(gpcard::IOCTL_GP_DEVICE_CLEAR),
    kWrite = FunctionOf(gpcard::IOCTL_GP_WRITE),
    kGetMyAddress = FunctionOf(gpcard::IOCTL_GP_GET_MY_ADDRESS),
    kSetAddressList = FunctionOf(gpcard::IOCTL_GP_SET_ADDRESS_LIST),
    kWait = FunctionOf(gpcard::IOCTL_GP_WAIT),
    kTriggerAll = FunctionOf(gpcard::IOCTL_GP_TRIGGER_ALL),
    kTrigger = FunctionOf(gpcard::IOCTL_GP_TRIGGER),
    kWaitSrq = FunctionOf(gpcard::IOCTL_GP_WAIT_SRQ),
    kSerialPoll = FunctionOf(gpcard::IOCTL_GP_SERIAL_POLL),
    kRead = FunctionOf(gpcard::IOCTL_GP_READ),
    kSrqNotifyOff = FunctionOf(gpcard::IOCTL_GP_SRQ_NOTIFY_OFF),
    kSrqNotifyOn = FunctionOf(gpcard::IOCTL_GP_SRQ_NOTIFY_ON),
    kSrqNotifyWait = FunctionOf(gpcard::IOCTL_GP_SRQ_NOTIFY_WAIT),
    kGoToLocal = FunctionOf(gpcard::IOCTL_GP_GO_TO_LOCAL),
    kLocalLockout = FunctionOf(gpcard::IOCTL_GP_LOCAL_LOCKOUT),
    kWaitSrqB = FunctionOf(gpcard::IOCTL_GP_WAIT_SRQ_B),
    kSetTimeout = FunctionOf(gpcard::IOCTL_GP_SET_TIMEOUT),
    kDelay = FunctionOf(gpcard::IOCTL_GP_DELAY),
    kSetDelay = FunctionOf(gpcard::IOCTL_GP_SET_DELAY),
    kGetCount = FunctionOf(gpcard::IOCTL_GP_GET_COUNT),
    kSetDelimiter = FunctionOf(gpcard::IOCTL_GP_SET_DELIMITER),
    kTransferOut = FunctionOf(gpcard::IOCTL_GP_TRANSFER_OUT),
    kTransferIn = FunctionOf(gpcard::IOCTL_GP_TRANSFER_IN),
    kTransferInInit = FunctionOf(gpcard::IOCTL_GP_TRANSFER_IN_INIT),
    kTransferInNext = FunctionOf(gpcard::IOCTL_GP_TRANSFER_IN_NEXT),
    kTransferInEnd = FunctionOf(gpcard::IOCTL_GP_TRANSFER_IN_END),
    kTransferOutUnt = FunctionOf(gpcard::IOCTL_GP_TRANSFER_OUT_UNT),
    kWriteBus = FunctionOf(gpcard::IOCTL_GP_WRITE_BUS),
    kSerialPoll1 = FunctionOf(gpcard::IOCTL_GP_SERIAL_POLL_1),
    kRead1 = FunctionOf(gpcard::IOCTL_GP_READ_1),
    kRead2 = FunctionOf(gpcard::IOCTL_GP_READ_2),
    kReadReset = FunctionOf(gpcard::IOCTL_GP_READ_RESET),
};

constexpr uint32_t CardCode(uint32_t function) { return gpcard::GpRequestCode(function); }

// NTSTATUS values a driver ends requests with.
constexpr int32_t kStatusSuccess = 0;
constexpr int32_t kStatusUnsuccessful = static_cast<int32_t>(0xC0000001u);
constexpr int32_t kStatusInvalidParameter = static_cast<int32_t>(0xC000000Du);
constexpr int32_t kStatusBufferTooSmall = static_cast<int32_t>(0xC0000023u);
constexpr int32_t kStatusDeviceNotReady = static_cast<int32_t>(0xC00000A3u);
constexpr int32_t kStatusIoDeviceError = static_cast<int32_t>(0xC0000185u);

// How the driver ends one request.
struct Outcome {
    enum class Kind : uint32_t { Complete = 0, Pend = 1, Hold = 2 };
    Kind kind = Kind::Complete;
    int32_t status = kStatusSuccess;
    Bytes output;                   // delivered on success, cut to the output size
    std::optional<uint32_t> count;  // bytes reported; default: the output's size
    uint32_t delay_ms = 0;          // Pend: completed this much later, from a timer DPC
    // Notification off only: leaves the held notify waits held, as a driver
    // that answers them later (or never); by default it answers them with 4.
    bool leaves_waits = false;

    static Outcome Ok(Bytes out = {}) { return {Kind::Complete, kStatusSuccess, std::move(out), {}, 0}; }
    static Outcome Fail(int32_t status) { return {Kind::Complete, status, {}, {}, 0}; }
    static Outcome PendOk(Bytes out = {}, uint32_t ms = 20) {
        return {Kind::Pend, kStatusSuccess, std::move(out), {}, ms};
    }
    static Outcome PendFail(int32_t status, uint32_t ms = 20) { return {Kind::Pend, status, {}, {}, ms}; }
    static Outcome Held() { return {Kind::Hold, kStatusSuccess, {}, {}, 0}; }
    Outcome WithCount(uint32_t n) && {
        count = n;
        return std::move(*this);
    }
    Outcome LeavingWaits() && {
        leaves_waits = true;
        return std::move(*this);
    }
};

// One request as the driver received it.  input holds at most the first 64
// bytes; input_length is the full length.
struct Received {
    uint32_t function = 0;
    Bytes input;
    uint32_t input_length = 0;
    uint32_t output_length = 0;
    bool pended = false;
};

// What a test expects of one request: the function, the lengths and the
// first input.size() bytes of the input (the meaningful ones).
struct Expected {
    uint32_t function;
    Bytes input;
    uint32_t input_length;
    uint32_t output_length;
};

Expected Request(uint32_t function, Bytes input = {}, uint32_t output_length = 0);
// The addressing request: 16 bytes, the addresses, the end byte 0x28, a NUL.
Expected AddressList(Bytes addresses);

bool operator==(const Received& received, const Expected& expected);
void PrintTo(const Received& received, std::ostream* os);
void PrintTo(const Expected& expected, std::ostream* os);
bool operator==(const std::vector<Received>& received, const std::vector<Expected>& expected);

class TestDriver {
   public:
    TestDriver() = default;
    TestDriver(const TestDriver&) = delete;
    TestDriver& operator=(const TestDriver&) = delete;
    ~TestDriver();

    // Whether the card's device interface is listed at all; how many times.
    static bool Present();
    static unsigned Listed();

    // Opens the card interface listed at index (0: the one the library uses).
    bool Open(unsigned index = 0);
    // Forgets all scripts and the log; held requests end as cancelled.
    bool Reset();
    // The outcome of the next request of a function (standing: of every one).
    bool Script(uint32_t function, const Outcome& outcome, bool standing = false);
    std::vector<Received> Log();
    // Ends the oldest held request of a function with the outcome.
    bool Release(uint32_t function, const Outcome& outcome);
    uint32_t Held(uint32_t function);
    // Waits (at most timeout_ms) until a request of the function is held.
    bool WaitHeld(uint32_t function, DWORD timeout_ms = 5000);

   private:
    bool Control(uint32_t code, const void* input, DWORD input_length, void* output, DWORD output_length,
                 DWORD* returned = nullptr);
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace gpcard_conformance
