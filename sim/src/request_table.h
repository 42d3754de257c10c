// Every request code of the driver protocol with its name, the payload
// lengths the library sends, and how the driver must finish it: the shared
// table of request_shapes.h under the simulator's names.
#pragma once

#include <cstdint>

#include "request_shapes.h"

namespace gpsim {

using InputRule = gpcard::InputRule;
using OutputRule = gpcard::OutputRule;
using Style = gpcard::ReplyStyle;
using RequestInfo = gpcard::RequestShape;

// Nothing for a code that is not in the protocol.
inline const RequestInfo* FindRequest(uint32_t code) { return gpcard::FindRequestShape(code); }

}  // namespace gpsim
