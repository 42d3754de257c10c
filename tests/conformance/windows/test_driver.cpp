// The TestDriver of test_driver.h over the test driver's own requests
// (testdrv_protocol.h) on a handle of the card: under Windows to the
// kernel-mode test driver or, in the simulation build, to the fake card
// host over TCP; on Linux through the stand-in to the fake card host over a
// Unix socket.
#include "test_driver.h"

#ifdef _WIN32
#include <setupapi.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "testdrv_protocol.h"

// The test driver's own copy of the protocol facts it needs agrees with the
// library's.
static_assert(gpcard::GpRequestCode(0x800) == TESTDRV_CODE(0x800u));
static_assert(gpcard_conformance::kSrqNotifyOff == TESTDRV_FUNCTION_SRQ_NOTIFY_OFF);
static_assert(gpcard_conformance::kSrqNotifyWait == TESTDRV_FUNCTION_SRQ_NOTIFY_WAIT);
static_assert(gpcard_conformance::kGetResource == TESTDRV_CARD_FIRST_FUNCTION);
namespace {
constexpr GUID kTestDriverInterface = TESTDRV_CARD_INTERFACE;
constexpr bool IsTheCardInterfaceClass(const GUID& g) {
    for (int i = 0; i < 8; ++i) {
        if (g.Data4[i] != gpcard::kCardInterfaceData4[i]) return false;
    }
    return g.Data1 == gpcard::kCardInterfaceData1 && g.Data2 == gpcard::kCardInterfaceData2 &&
           g.Data3 == gpcard::kCardInterfaceData3;
}
static_assert(IsTheCardInterfaceClass(kTestDriverInterface));
}  // namespace

namespace gpcard_conformance {
namespace {

constexpr const uint8_t (&kData4)[8] = gpcard::kCardInterfaceData4;
const GUID kCardInterface = {gpcard::kCardInterfaceData1,
                             gpcard::kCardInterfaceData2,
                             gpcard::kCardInterfaceData3,
                             {kData4[0], kData4[1], kData4[2], kData4[3], kData4[4], kData4[5], kData4[6], kData4[7]}};

// The device path of the card interface listed at index, or "".
std::string CardPath(unsigned index) {
    HDEVINFO set = SetupDiGetClassDevsA(&kCardInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return {};
    std::string path;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &kCardInterface, index, &data)) {
        DWORD size = 0;
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &size, nullptr);
        if (size >= sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
            std::unique_ptr<std::byte[]> block(new std::byte[size]());
            auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(block.get());
            detail->cbSize = sizeof *detail;
            if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, size, nullptr, nullptr)) path = detail->DevicePath;
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return path;
}

Bytes OutcomeRecord(uint32_t function, const Outcome& outcome, bool standing) {
    TestdrvOutcome head{};
    head.function = function;
    head.action = static_cast<unsigned>(outcome.kind);
    head.status = outcome.status;
    head.count = outcome.count.value_or(static_cast<uint32_t>(outcome.output.size()));
    head.delay_ms = outcome.delay_ms;
    head.flags = (standing ? TESTDRV_STANDING : 0u) | (outcome.leaves_waits ? TESTDRV_LEAVE_WAITS : 0u);
    head.data_length = static_cast<unsigned>(outcome.output.size());
    Bytes record(sizeof head + outcome.output.size());
    std::memcpy(record.data(), &head, sizeof head);
    std::copy(outcome.output.begin(), outcome.output.end(), record.begin() + sizeof head);
    return record;
}

}  // namespace

}  // namespace gpcard_conformance

namespace gpcard_conformance {

std::string CardDevicePath() { return gpcard_conformance::CardPath(0); }

}  // namespace gpcard_conformance

namespace gpcard_conformance {

TestDriver::~TestDriver() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

bool TestDriver::Present() { return !CardPath(0).empty(); }

unsigned TestDriver::Listed() {
    unsigned listed = 0;
    while (!CardPath(listed).empty()) ++listed;
    return listed;
}

bool TestDriver::Open(unsigned index) {
    const std::string path = CardPath(index);
    if (path.empty()) return false;
    // Overlapped, as the stand-in's handles always are.
    handle_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    return handle_ != INVALID_HANDLE_VALUE;
}

bool TestDriver::Control(uint32_t code, const void* input, DWORD input_length, void* output, DWORD output_length,
                         DWORD* returned) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (overlapped.hEvent == nullptr) return false;
    DWORD count = 0;
    BOOL ok = DeviceIoControl(handle_, code, const_cast<void*>(input), input_length, output, output_length, &count,
                              &overlapped);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(handle_, &overlapped, &count, TRUE);
    CloseHandle(overlapped.hEvent);
    if (returned != nullptr) *returned = count;
    return ok != FALSE;
}

bool TestDriver::Reset() { return Control(IOCTL_TESTDRV_RESET, nullptr, 0, nullptr, 0); }

bool TestDriver::Script(uint32_t function, const Outcome& outcome, bool standing) {
    const Bytes record = OutcomeRecord(function, outcome, standing);
    return Control(IOCTL_TESTDRV_SCRIPT, record.data(), static_cast<DWORD>(record.size()), nullptr, 0);
}

std::vector<Received> TestDriver::Log() {
    std::vector<std::byte> buffer(TESTDRV_LOG_SIZE);
    DWORD returned = 0;
    std::vector<Received> log;
    if (!Control(IOCTL_TESTDRV_GET_LOG, nullptr, 0, buffer.data(), static_cast<DWORD>(buffer.size()), &returned) ||
        returned < sizeof(TestdrvLogHeader)) {
        return log;
    }
    TestdrvLogHeader header;
    std::memcpy(&header, buffer.data(), sizeof header);
    for (unsigned i = 0; i < header.returned; ++i) {
        TestdrvLogEntry entry;
        std::memcpy(&entry, buffer.data() + sizeof header + i * sizeof entry, sizeof entry);
        Received r;
        r.function = (entry.code >> 16) == 0x8520u ? TESTDRV_FUNCTION(entry.code) : entry.code;
        r.input.assign(entry.input, entry.input + std::min<unsigned>(entry.input_length, TESTDRV_LOG_INPUT_MAX));
        r.input_length = entry.input_length;
        r.output_length = entry.output_length;
        r.pended = (entry.flags & TESTDRV_LOGGED_PENDED) != 0;
        log.push_back(std::move(r));
    }
    return log;
}

bool TestDriver::Release(uint32_t function, const Outcome& outcome) {
    const Bytes record = OutcomeRecord(function, outcome, false);
    uint32_t released = 0;
    return Control(IOCTL_TESTDRV_RELEASE, record.data(), static_cast<DWORD>(record.size()), &released,
                   sizeof released) &&
           released == 1;
}

uint32_t TestDriver::Held(uint32_t function) {
    uint32_t count = 0;
    return Control(IOCTL_TESTDRV_HELD, &function, sizeof function, &count, sizeof count) ? count : 0;
}

}  // namespace gpcard_conformance
