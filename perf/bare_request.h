// One device-control request issued directly, as the library issues it but
// with nothing around it: its own event, the call, the wait when it is left
// pending, and the event closed.  The baseline of every library benchmark.
#pragma once

#include <cstdint>

#include "channel/device.h"

namespace gpcard::perf {

// True on success; *count gets the driver's byte count.
inline bool BareRequest(DWORD code, const void* input, DWORD inputSize, void* output, DWORD outputSize,
                        DWORD* count = nullptr) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD transferred = 0;
    BOOL done = DeviceIoControl(g_hDevice, code, const_cast<void*>(input), inputSize, output, outputSize, &transferred,
                                &overlapped);
    if (!done && GetLastError() == ERROR_IO_PENDING &&
        WaitForSingleObject(overlapped.hEvent, INFINITE) == WAIT_OBJECT_0)
        done = GetOverlappedResult(g_hDevice, &overlapped, &transferred, TRUE);
    CloseHandle(overlapped.hEvent);
    if (count != nullptr) *count = transferred;
    return done != FALSE;
}

}  // namespace gpcard::perf
