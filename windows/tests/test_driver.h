// The test's own handle on the gpcard test driver: scripts the outcome of the
// card's requests and reads back what the driver received.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

namespace gpcard_windows {

using Bytes = std::vector<uint8_t>;

// The card's function numbers (request code = 0x85202000 + 4 * (function - 0x800)).
enum CardFunction : uint32_t {
    kGetResource = 0x800,
    kInByte = 0x801,
    kInWord = 0x802,
    kOutByte = 0x804,
    kOutWord = 0x805,
    kInit = 0x80A,
    kClearInterface = 0x80B,
    kRemoteEnable = 0x80C,
    kDeviceClear = 0x80D,
    kWrite = 0x80E,
    kGetMyAddress = 0x80F,
    kSetAddressList = 0x810,
    kWait = 0x811,
    kTriggerAll = 0x812,
    kTrigger = 0x813,
    kWaitSrq = 0x814,
    kSerialPoll = 0x815,
    kRead = 0x816,
    kSrqNotifyOff = 0x817,
    kSrqNotifyOn = 0x818,
    kSrqNotifyWait = 0x819,
    kGoToLocal = 0x81A,
    kLocalLockout = 0x81B,
    kWaitSrqB = 0x81C,
    kSetTimeout = 0x81D,
    kDelay = 0x81E,
    kSetDelay = 0x81F,
    kGetCount = 0x820,
    kSetDelimiter = 0x821,
    kTransferOut = 0x822,
    kTransferIn = 0x823,
    kTransferInInit = 0x824,
    kTransferInNext = 0x825,
    kTransferInEnd = 0x826,
    kTransferOutUnt = 0x827,
    kWriteBus = 0x828,
    kSerialPoll1 = 0x829,
    kRead1 = 0x82A,
    kRead2 = 0x82B,
    kReadReset = 0x82C,
};

constexpr uint32_t CardCode(uint32_t function) { return (0x8520u << 16) | (function << 2); }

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
    Bytes output;                  // delivered on success, cut to the output size
    std::optional<uint32_t> count; // bytes reported; default: the output's size
    uint32_t delay_ms = 0;         // Pend: completed this much later, from a timer DPC

    static Outcome Ok(Bytes out = {}) { return {Kind::Complete, kStatusSuccess, std::move(out), {}, 0}; }
    static Outcome Fail(int32_t status) { return {Kind::Complete, status, {}, {}, 0}; }
    static Outcome PendOk(Bytes out = {}, uint32_t ms = 20) { return {Kind::Pend, kStatusSuccess, std::move(out), {}, ms}; }
    static Outcome PendFail(int32_t status, uint32_t ms = 20) { return {Kind::Pend, status, {}, {}, ms}; }
    static Outcome Held() { return {Kind::Hold, kStatusSuccess, {}, {}, 0}; }
    Outcome WithCount(uint32_t n) && {
        count = n;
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

}  // namespace gpcard_windows
