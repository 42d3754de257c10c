// The wire client's transport on Linux: a connected stream socket (Unix or
// TCP), an eventfd to wake its reader, and the epoll set of the two.
#pragma once

#include <atomic>

#include "platform/wire_client/client.h"

namespace gpcard::standin {

// Takes fd over (closed also on failure); null with errno set when the
// wake-up or the wait cannot be made.
wire_client::Transport* MakeFdTransport(int fd);

// Registered when the first connection is made: handlers of a library that
// is unloaded are dropped with it.
void WatchForks();

// Bumped in the child at each fork (pthread_atfork): a connection made in
// another generation belongs to the parent.  Read inline by every request.
extern std::atomic<unsigned> g_fork_generation;
inline unsigned ForkGeneration() { return g_fork_generation.load(std::memory_order_relaxed); }

}  // namespace gpcard::standin
