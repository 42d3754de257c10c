// The Windows error codes with which the simulated driver ends requests; the
// library tells 1117, 21 and 122 apart (statuses 53, 60, 61).
#pragma once

#include <cstdint>

#include "protocol.h"

namespace gpsim {

constexpr uint32_t kErrorSuccess = gpcard::driver_error::kSuccess;
constexpr uint32_t kErrorInvalidFunction = gpcard::driver_error::kInvalidFunction;
constexpr uint32_t kErrorNotReady = gpcard::driver_error::kNotReady;
constexpr uint32_t kErrorInvalidParameter = gpcard::driver_error::kInvalidParameter;
constexpr uint32_t kErrorInsufficientBuffer = gpcard::driver_error::kInsufficientBuffer;
constexpr uint32_t kErrorOperationAborted = gpcard::driver_error::kOperationAborted;
constexpr uint32_t kErrorIoDevice = gpcard::driver_error::kIoDevice;
constexpr uint32_t kErrorNoSystemResources = gpcard::driver_error::kNoSystemResources;

const char* ErrorName(uint32_t error);

}  // namespace gpsim
