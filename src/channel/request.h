// Issuing one device-control request on the card and turning its outcome into
// a status.  Each request owns its event, completion record and transferred
// count for the length of the call; nothing is pooled.
#pragma once

#include <cstdint>

#include "channel/device.h"
#include "gpcard.h"
#include "platform/platform.h"

namespace gpcard {

// 0 for ERROR_SUCCESS, ERROR_IO_INCOMPLETE and ERROR_IO_PENDING; 60, 61 and 53
// for ERROR_NOT_READY, ERROR_INSUFFICIENT_BUFFER and ERROR_IO_DEVICE; -9 else.
int32_t MapSystemError(DWORD error);

struct Payload {
    const void* input = nullptr;
    DWORD inputSize = 0;
    void* output = nullptr;
    DWORD outputSize = 0;
};

struct RequestResult {
    int32_t status;
    // The driver finished the request with success: only then is its output
    // there to read.  A failure can still map to status 0.
    bool succeeded;
};

// The completing wait of a request that DeviceIoControl has just issued on
// overlapped (with its event): called directly after it, with its result.
// *succeeded tells a success from a failure whose error maps to 0.
int32_t AwaitRequest(BOOL issued, OVERLAPPED* overlapped, DWORD* transferred, bool* succeeded);

// Everything after a DeviceIoControl that did not finish the request within
// the call, out of line: the common path of a request (finished at once) is
// then a handful of instructions around the services it calls, inline in
// each exported call.
RequestResult AwaitUnfinished(OVERLAPPED* overlapped, DWORD* transferred);

// The same as IssueRequest on an event of the caller's (manual-reset,
// unsignalled), for a thread that must have its event before it may issue
// the request.
[[gnu::always_inline]] inline RequestResult IssueRequestOn(HANDLE event, DWORD code, const Payload& payload = {},
                                                           DWORD* transferred = nullptr) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    DWORD count = 0;
    RequestResult result{GPCARD_OK, true};
    if (!DeviceIoControl(g_hDevice, code, const_cast<void*>(payload.input), payload.inputSize, payload.output,
                         payload.outputSize, &count, &overlapped))
        result = AwaitUnfinished(&overlapped, &count);
    if (transferred != nullptr) *transferred = count;
    return result;
}

// Issues the request and waits for it to end, pending or not, without a time
// limit, whether the driver is meant to finish it within the call or later:
// no output is read before it is there.  A failed wait cancels the request and
// lets it end before the status -1, so the driver never writes into a record
// that is gone.  *transferred (if given) gets the driver's byte count.
// Without an event a pending request could not be waited for: such a request
// is never issued.  (No service here throws, so the event needs no guard.)
[[gnu::always_inline]] inline RequestResult IssueRequest(DWORD code, const Payload& payload = {},
                                                         DWORD* transferred = nullptr) {
    const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) return {GPCARD_FAILED, false};
    const RequestResult result = IssueRequestOn(event, code, payload, transferred);
    CloseHandle(event);
    return result;
}

// Only the status, for the calls that return nothing else.
[[gnu::always_inline]] inline int32_t IssueForStatus(DWORD code, const Payload& payload = {},
                                                     DWORD* transferred = nullptr) {
    return IssueRequest(code, payload, transferred).status;
}

}  // namespace gpcard
