// The card's resource record, as the library's own callers need it.
#pragma once

#include "protocol.h"

namespace gpcard {

// True only when the driver delivered the record: GetMyCardResource returns 0
// also for a failure whose error maps to 0, which its callers must not take
// for a record.
bool ReadCardResource(CardResource* resource);

}  // namespace gpcard
