#include "channel/request.h"

#include "channel/device.h"
#include "gpcard.h"
#include "protocol.h"

namespace gpcard {

static_assert(ERROR_SUCCESS == driver_error::kSuccess && ERROR_INVALID_FUNCTION == driver_error::kInvalidFunction &&
              ERROR_NOT_READY == driver_error::kNotReady &&
              ERROR_INVALID_PARAMETER == driver_error::kInvalidParameter &&
              ERROR_INSUFFICIENT_BUFFER == driver_error::kInsufficientBuffer &&
              ERROR_OPERATION_ABORTED == driver_error::kOperationAborted &&
              ERROR_IO_PENDING == driver_error::kIoPending && ERROR_IO_DEVICE == driver_error::kIoDevice);

int32_t MapSystemError(DWORD error) {
    switch (error) {
        case ERROR_SUCCESS:
        case ERROR_IO_INCOMPLETE:
        case ERROR_IO_PENDING:
            return GPCARD_OK;
        case ERROR_NOT_READY:
            return GPCARD_NOT_READY;
        case ERROR_INSUFFICIENT_BUFFER:
            return GPCARD_BUFFER_FULL;
        case ERROR_IO_DEVICE:
            return GPCARD_IO_DEVICE;
        default:
            return GPCARD_SYSTEM_ERROR;
    }
}

namespace {

// After a failed wait the event cannot be trusted to tell the end of the
// request, so the completion record itself is polled once the request has
// been cancelled.  This path is never taken with a working event.  It runs on
// the thread that issued the request, which has no other request outstanding:
// CancelIo, which every Windows has, ends exactly this one.  The record's
// status, not GetOverlappedResult's error, tells that the request has ended:
// a driver may end it with ERROR_IO_INCOMPLETE, the very error that
// GetOverlappedResult gives while it is still pending.
void CancelAndDrain(OVERLAPPED* overlapped, DWORD* transferred) {
#ifdef _WIN32
    CancelIo(g_hDevice);
#else
    CancelIoEx(g_hDevice, overlapped);  // the stand-in cancels by record
#endif
    while (!HasOverlappedIoCompleted(overlapped)) Sleep(1);
    GetOverlappedResult(g_hDevice, overlapped, transferred, FALSE);
}

}  // namespace

RequestResult AwaitUnfinished(OVERLAPPED* overlapped, DWORD* transferred) {
    if (const DWORD error = GetLastError(); error != ERROR_IO_PENDING) return {MapSystemError(error), false};
    if (WaitForSingleObject(overlapped->hEvent, INFINITE) != WAIT_OBJECT_0) {
        CancelAndDrain(overlapped, transferred);
        return {GPCARD_FAILED, false};
    }
    if (GetOverlappedResult(g_hDevice, overlapped, transferred, TRUE)) return {GPCARD_OK, true};
    return {MapSystemError(GetLastError()), false};
}

int32_t AwaitRequest(BOOL issued, OVERLAPPED* overlapped, DWORD* transferred, bool* succeeded) {
    if (issued) {
        *succeeded = true;
        return GPCARD_OK;
    }
    const RequestResult result = AwaitUnfinished(overlapped, transferred);
    *succeeded = result.succeeded;
    return result.status;
}

}  // namespace gpcard
