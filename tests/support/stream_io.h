// Whole buffers over a stream socket, for the Linux test and benchmark
// programs that speak the wire protocol by hand: a send or a receive that
// the kernel splits goes on until every byte has passed.
#pragma once

#include <errno.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace gpcard::testing {

// Sends all `size` bytes, in as many sends as the socket takes them; false
// when the connection is gone.
inline bool SendAll(int fd, const uint8_t* from, size_t size) {
    while (size > 0) {
        const ssize_t sent = send(fd, from, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        from += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

// Receives exactly `size` bytes.  Before each recv `wait()` is asked whether
// to go on (false gives up: a wait that timed out or failed); a recv with
// `flags` that finds nothing yet (EAGAIN of MSG_DONTWAIT) goes round again.
template <class Wait>
bool ReceiveAll(int fd, uint8_t* into, size_t size, int flags, Wait&& wait) {
    while (size > 0) {
        if (!wait()) return false;
        const ssize_t got = recv(fd, into, size, flags);
        if (got < 0 && (flags & MSG_DONTWAIT) != 0 && errno == EAGAIN) continue;
        if (got <= 0) return false;
        into += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// A blocking receive of exactly `size` bytes.
inline bool ReceiveAll(int fd, uint8_t* into, size_t size) {
    return ReceiveAll(fd, into, size, 0, [] { return true; });
}

}  // namespace gpcard::testing
