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
// that is gone.
int32_t AwaitRequest(BOOL issued, OVERLAPPED* overlapped, DWORD* transferred);

struct Payload {
    const void* input = nullptr;
    DWORD inputSize = 0;
    void* output = nullptr;
    DWORD outputSize = 0;
};

// Waits for the request to end, pending or not; *transferred (if given) gets
// the driver's byte count when the status is 0.
int32_t IssueCompleting(DWORD code, const Payload& payload = {}, DWORD* transferred = nullptr);

// Only an immediate success counts as a delivered output.  A driver that
// pends such a request anyway is waited for, and its real outcome returned.
int32_t IssueImmediate(DWORD code, const Payload& payload = {});

}  // namespace gpcard
