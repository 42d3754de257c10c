/*
 * Turns numeric codes into what people and devices see: delimiter codes into their bytes and
 * names, and Windows error codes into the names of their constants. The functions keep no state,
 * and the names are string literals, so callers need not free or copy them.
 */
#include "delimiters.h"

#include "win_errors.h"

namespace gpsim {

// Code 0 succeeds with no bytes, while 4 and above give nullopt.
std::optional<std::string> DelimiterBytes(uint32_t code) {
    switch (code) {
        case 0:
            return std::string();
        case 1:
            return std::string("\r\n");
        case 2:
            return std::string("\n");
        case 3:
            return std::string("\r");
        default:
            return std::nullopt;
    }
}

const char* DelimiterName(uint32_t code) {
    switch (code) {
        case 0:
            return "EOI";
        case 1:
            return "CR LF";
        case 2:
            return "LF";
        case 3:
            return "CR";
        default:
            return "unknown";
    }
}

// Codes without a case share the plain text "ERROR", so the number itself cannot be recovered from
// the name.
const char* ErrorName(uint32_t error) {
    switch (error) {
        case kErrorSuccess:
            return "OK";
        case kErrorInvalidFunction:
            return "ERROR_INVALID_FUNCTION";
        case kErrorNotReady:
            return "ERROR_NOT_READY";
        case kErrorInvalidParameter:
            return "ERROR_INVALID_PARAMETER";
        case kErrorInsufficientBuffer:
            return "ERROR_INSUFFICIENT_BUFFER";
        case kErrorOperationAborted:
            return "ERROR_OPERATION_ABORTED";
        case kErrorIoDevice:
            return "ERROR_IO_DEVICE";
        case kErrorNoSystemResources:
            return "ERROR_NO_SYSTEM_RESOURCES";
        default:
            return "ERROR";
    }
}

}  // namespace gpsim
