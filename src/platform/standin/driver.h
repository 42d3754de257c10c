// In-process device drivers for the stand-in: tests and benchmarks register a
// driver under an interface class before the library's load step runs, and
// the stand-in's SetupAPI then lists it like a card.  The library cannot tell
// such a driver from one behind a socket (docs/driver-protocol.md).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "windows.h"

namespace gpcard::standin {

class IoState;

// One request as the driver sees it (METHOD_BUFFERED): a private copy of the
// input and a system output buffer of the caller's output size.
struct IoRequest {
    DWORD code;
    std::span<const uint8_t> input;
    std::span<uint8_t> output;
};

// The right to finish one request, exactly once, from any thread.  Finishing
// before Dispatch returns completes the request at once; finishing later makes
// it a pending request, whose caller sees ERROR_IO_PENDING.  A driver that
// holds a call simply blocks in Dispatch.  Dropping an unfinished completion
// finishes the request with ERROR_OPERATION_ABORTED.
class IoCompletion {
   public:
    IoCompletion() = default;
    // Holds a reference to the request until it is finished.
    explicit IoCompletion(IoState& state);
    IoCompletion(IoCompletion&&) noexcept;
    IoCompletion& operator=(IoCompletion&&) noexcept;
    IoCompletion(const IoCompletion&) = delete;
    IoCompletion& operator=(const IoCompletion&) = delete;
    ~IoCompletion();

    // error is a Windows error code, 0 for success; count is the number of
    // bytes of the output buffer that the driver wrote (more than its size is
    // a driver fault and is clamped).
    void Complete(DWORD error, uint32_t count = 0);
    explicit operator bool() const { return state_ != nullptr; }

   private:
    IoState* state_ = nullptr;
};

class DeviceDriver {
   public:
    virtual ~DeviceDriver() = default;
    // CreateFileA on the device path: 0 to accept, or the Windows error.
    virtual DWORD Open() { return ERROR_SUCCESS; }
    // output stays valid until completion.Complete (or its drop).
    virtual void Dispatch(const IoRequest& request, IoCompletion completion) = 0;
};

// Lists the driver under the interface class with the given device path, after
// the drivers registered before it and before any socket of that class.
void RegisterDevice(const GUID& interface_class, const std::string& path, std::shared_ptr<DeviceDriver> driver);
void UnregisterAllDevices();

// "{8286AF40-9C5E-11D3-A2E3-0008C76B2933}": the directory name of a class.
std::string GuidString(const GUID& guid);

}  // namespace gpcard::standin
