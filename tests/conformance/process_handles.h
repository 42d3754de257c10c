// The number of handles this process holds, from the system's handle list
// (GetProcessHandleCount is not implemented by Wine: it always gives 0).
#pragma once

#include <optional>

namespace gpcard_conformance {

std::optional<unsigned long> OwnHandleCount();

}  // namespace gpcard_conformance
