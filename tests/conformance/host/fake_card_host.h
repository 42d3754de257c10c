// The fake card host's requests beyond the test driver's: one kills the host
// (SIGKILL), as a simulator killed in the middle of a call; the other tells
// the paths its connections took (the shared rings or the socket).
#pragma once

#include "testdrv_protocol.h"

constexpr unsigned kFakeHostKill = TESTDRV_CODE(0x9FFu);
// Output: two 32-bit counts since the host started: the connections that
// took the shared rings, and those that made a request on the socket.  A
// connection that makes no request (a listing's probe) is not counted.
constexpr unsigned kFakeHostPaths = TESTDRV_CODE(0x9FEu);
