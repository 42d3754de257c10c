// The Windows error codes with which the simulated driver ends requests; the
// library tells 1117, 21 and 122 apart (statuses 53, 60, 61).
#pragma once

#include <cstdint>

namespace gpsim {

constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorInvalidFunction = 1;
constexpr uint32_t kErrorNotReady = 21;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr uint32_t kErrorOperationAborted = 995;
constexpr uint32_t kErrorIoDevice = 1117;
constexpr uint32_t kErrorNoSystemResources = 1450;

const char* ErrorName(uint32_t error);

}  // namespace gpsim
