// The transport of a Unix socket connection to a driver on this machine:
// the shared rings (protocol/shared_ring.h) when the driver accepts them,
// the socket itself otherwise.
#pragma once

#include "platform/wire_client/client.h"

namespace gpcard::standin {

// Offers the shared rings over fd, a connected Unix socket (unless
// GPCARD_SHARED_RING=0), and waits for the driver's answer.  Takes fd over
// (closed also on failure); null with errno set when the driver broke the
// protocol in its answer, or nothing could be made.
wire_client::Transport* MakeLocalTransport(int fd);

}  // namespace gpcard::standin
