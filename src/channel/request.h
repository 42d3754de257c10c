// Issuing one device-control request on the card and turning its outcome into
// a status.  Each request owns its event, completion record and transferred
// count for the length of the call; nothing is pooled.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace gpcard {

// 0 for ERROR_SUCCESS, ERROR_IO_INCOMPLETE and ERROR_IO_PENDING; 60, 61 and 53
// for ERROR_NOT_READY, ERROR_INSUFFICIENT_BUFFER and ERROR_IO_DEVICE; -9 else.
int32_t MapSystemError(DWORD error);

// The completing style, called directly after DeviceIoControl: waits for a
// pending request without a time limit.  A failed wait cancels the request and
// lets it end before returning -1, so the driver never writes into a record
// that is gone.  *succeeded (if given) tells a success from a failure whose
// error maps to 0.
int32_t AwaitRequest(BOOL issued, OVERLAPPED* overlapped, DWORD* transferred, bool* succeeded = nullptr);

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

// Waits for the request to end, pending or not; *transferred (if given) gets
// the driver's byte count.
RequestResult IssueRequest(DWORD code, const Payload& payload = {}, DWORD* transferred = nullptr);

inline int32_t IssueCompleting(DWORD code, const Payload& payload = {}, DWORD* transferred = nullptr) {
    return IssueRequest(code, payload, transferred).status;
}

// The requests the driver is meant to finish within the call.  One that it
// pends anyway is waited for, and its real outcome used, so that no output is
// read before it is there.
inline RequestResult IssueImmediate(DWORD code, const Payload& payload = {}) { return IssueRequest(code, payload); }

}  // namespace gpcard
