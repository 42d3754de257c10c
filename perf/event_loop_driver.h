// The minimal driver of the kind gpcard-sim is: one process, one thread, one
// epoll loop for every connection, answering each request at once (completed,
// no error, its whole output as zeros) with one read and one send.  It is the
// floor of gpcard-sim's own cost per request: the same system calls, nothing
// else.
#pragma once

#include <sys/types.h>

#include <string>

namespace gpcard::perf {

struct EventLoopDriver {
    pid_t pid = -1;
    std::string socket;
};

// Forks the driver (while this process has no other thread) on a listening
// socket in a temporary directory.
EventLoopDriver StartEventLoopDriver();

}  // namespace gpcard::perf
