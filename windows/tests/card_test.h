// The Windows-only cases use the conformance suite's fixture.
#pragma once

#include "conformance.h"

namespace gpcard_windows {

using gpcard_conformance::CardTest;
using gpcard_conformance::CardTestWithParam;
using gpcard_conformance::Le32;
using gpcard_conformance::Requests;

}  // namespace gpcard_windows
