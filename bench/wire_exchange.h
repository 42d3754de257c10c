// One request and its reply on a connection of the benchmark's own, as the
// wire protocol carries them, with nothing of the library or the stand-in:
// the bare side of every socket comparison.
#pragma once

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "platform/standin/wire_codec.h"

namespace gpcard::bench {

// With `wake_fd` (an eventfd) the reads wait in poll on the socket and on
// it, as a client must that can be woken out of its wait (for a cancel),
// and only then recv; without it they block in recv.
inline bool ReadAll(int fd, uint8_t* into, size_t size, int wake_fd = -1) {
    while (size > 0) {
        if (wake_fd >= 0) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (fds[1].revents != 0) {
                uint64_t count;
                if (read(wake_fd, &count, sizeof count) < 0) return false;
            }
            if (fds[0].revents == 0) continue;
        }
        const ssize_t n = recv(fd, into, size, wake_fd >= 0 ? MSG_DONTWAIT : 0);
        if (n < 0 && wake_fd >= 0 && errno == EAGAIN) continue;
        if (n <= 0) return false;
        into += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Sends the request and reads replies until the completed one (a pending
// reply first is waited through); true when it completed without error.
// The output goes to `output`, which must hold outputSize bytes.  With
// `wake_fd` the replies are waited for in poll (ReadAll).
inline bool Exchange(int fd, uint32_t code, const void* input, uint32_t inputLength, void* output, uint32_t outputSize,
                     uint32_t* count = nullptr, int wake_fd = -1) {
    uint8_t header[wire::kHeaderSize];
    wire::EncodeRequestHeader({1, code, inputLength, outputSize}, header);
    iovec parts[2] = {{header, sizeof header}, {const_cast<void*>(input), inputLength}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = inputLength == 0 ? 1 : 2;
    const ssize_t want = static_cast<ssize_t>(sizeof header + inputLength);
    ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent != want) {
        // A large input: the rest as it fits.
        if (sent < 0) return false;
        std::vector<uint8_t> all(header, header + sizeof header);
        all.insert(all.end(), static_cast<const uint8_t*>(input), static_cast<const uint8_t*>(input) + inputLength);
        for (size_t at = static_cast<size_t>(sent); at < all.size();) {
            const ssize_t n = send(fd, all.data() + at, all.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
    }
    for (;;) {
        uint8_t reply[wire::kHeaderSize];
        if (!ReadAll(fd, reply, sizeof reply, wake_fd)) return false;
        const wire::ReplyHeader r = wire::DecodeReplyHeader(reply);
        if (r.kind == wire::kReplyPending) continue;
        if (r.count > outputSize || !ReadAll(fd, static_cast<uint8_t*>(output), r.count, wake_fd)) return false;
        if (count != nullptr) *count = r.count;
        return r.error == 0;
    }
}

}  // namespace gpcard::bench
