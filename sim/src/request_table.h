// Every request code of the driver protocol with its name, the payload
// lengths the library sends, and how the driver must finish it.
#pragma once

#include <cstdint>

namespace gpsim {

enum class InputRule {
    None,        // no input
    Exact,       // exactly `input_size` bytes
    Terminated,  // n + 1 bytes, the last a NUL (terminated text)
    Any,         // raw bytes, any length
};

enum class OutputRule {
    None,   // output size 0
    Exact,  // exactly `output_size` bytes
    Any,    // a read buffer of any size
};

enum class Style {
    Immediate,   // finished within the call, never pending
    Completing,  // may be answered pending and finished later
    Held,        // no reply at all until there is an answer
};

struct RequestInfo {
    uint32_t code;
    const char* name;   // without the IOCTL_GP_ prefix
    InputRule input;
    uint32_t input_size;
    OutputRule output;
    uint32_t output_size;
    Style style;
    bool addressed;     // applies the address list held
};

// Nothing for a code that is not in the protocol.
const RequestInfo* FindRequest(uint32_t code);

}  // namespace gpsim
