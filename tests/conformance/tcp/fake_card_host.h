// The fake card host's one request beyond the test driver's: it kills the
// host (SIGKILL), as a simulator killed in the middle of a call.
#pragma once

#include "testdrv_protocol.h"

constexpr unsigned kFakeHostKill = TESTDRV_CODE(0x9FFu);
