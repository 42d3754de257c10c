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

class RequestEvent {
   public:
    RequestEvent() : handle_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~RequestEvent() {
        if (handle_ != nullptr) CloseHandle(handle_);
    }
    RequestEvent(const RequestEvent&) = delete;
    RequestEvent& operator=(const RequestEvent&) = delete;
    HANDLE get() const { return handle_; }

   private:
    HANDLE handle_;
};

}  // namespace

namespace {

// Everything after a DeviceIoControl that did not finish the request within
// the call: kept out of line, so that the common path of a request (finished
// at once) stays a handful of instructions around the services it calls.
[[gnu::noinline]] int32_t AwaitUnfinished(OVERLAPPED* overlapped, DWORD* transferred, bool* succeeded) {
    bool done = false;
    int32_t status;
    if (const DWORD error = GetLastError(); error != ERROR_IO_PENDING) {
        status = MapSystemError(error);
    } else if (WaitForSingleObject(overlapped->hEvent, INFINITE) != WAIT_OBJECT_0) {
        CancelAndDrain(overlapped, transferred);
        status = GPCARD_FAILED;
    } else if (GetOverlappedResult(g_hDevice, overlapped, transferred, TRUE)) {
        done = true;
        status = GPCARD_OK;
    } else {
        status = MapSystemError(GetLastError());
    }
    *succeeded = done;
    return status;
}

[[gnu::always_inline]] inline RequestResult Issue(HANDLE event, DWORD code, const Payload& payload,
                                                  DWORD* transferred) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    DWORD count = 0;
    RequestResult result{GPCARD_OK, true};
    if (!DeviceIoControl(g_hDevice, code, const_cast<void*>(payload.input), payload.inputSize, payload.output,
                         payload.outputSize, &count, &overlapped))
        result.status = AwaitUnfinished(&overlapped, &count, &result.succeeded);
    if (transferred != nullptr) *transferred = count;
    return result;
}

}  // namespace

int32_t AwaitRequest(BOOL issued, OVERLAPPED* overlapped, DWORD* transferred, bool* succeeded) {
    if (issued) {
        *succeeded = true;
        return GPCARD_OK;
    }
    return AwaitUnfinished(overlapped, transferred, succeeded);
}

RequestResult IssueRequest(DWORD code, const Payload& payload, DWORD* transferred) {
    // Without an event a pending request could not be waited for: such a
    // request is never issued.
    RequestEvent event;
    if (event.get() == nullptr) return {GPCARD_FAILED, false};
    return Issue(event.get(), code, payload, transferred);
}

RequestResult IssueRequestOn(HANDLE event, DWORD code, const Payload& payload, DWORD* transferred) {
    return Issue(event, code, payload, transferred);
}

}  // namespace gpcard
