// The Windows error codes with which a driver ends requests, as far as the
// protocol gives them a meaning: the library tells 1117, 21 and 122 apart
// (statuses 53, 60, 61).  The platform's headers define the same values; the
// channel checks that they agree.
#pragma once

#include <cstdint>

namespace gpcard::driver_error {

constexpr uint32_t kSuccess = 0;
constexpr uint32_t kInvalidFunction = 1;
constexpr uint32_t kNotReady = 21;
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kInsufficientBuffer = 122;
constexpr uint32_t kOperationAborted = 995;
constexpr uint32_t kIoPending = 997;
constexpr uint32_t kIoDevice = 1117;
constexpr uint32_t kNoSystemResources = 1450;

// The name a driver's trace gives an error it ends a request with: the
// Windows name of each code above that ends requests, "OK" for success, and
// "ERROR" for any other code (997 only ever marks a request as pending).
constexpr const char* Name(uint32_t error) {
    switch (error) {
        case kSuccess:
            return "OK";
        case kInvalidFunction:
            return "ERROR_INVALID_FUNCTION";
        case kNotReady:
            return "ERROR_NOT_READY";
        case kInvalidParameter:
            return "ERROR_INVALID_PARAMETER";
        case kInsufficientBuffer:
            return "ERROR_INSUFFICIENT_BUFFER";
        case kOperationAborted:
            return "ERROR_OPERATION_ABORTED";
        case kIoDevice:
            return "ERROR_IO_DEVICE";
        case kNoSystemResources:
            return "ERROR_NO_SYSTEM_RESOURCES";
        default:
            return "ERROR";
    }
}

}  // namespace gpcard::driver_error
