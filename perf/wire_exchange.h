// One request and its reply on a connection of the benchmark's own, as the
// wire protocol carries them, with nothing of the library or the stand-in:
// the bare side of every socket comparison.
#pragma once

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "protocol.h"
#include "stream_io.h"
#include "wire_codec.h"

namespace gpcard::perf {

// A cancellable client's wait: an epoll set of the connection and an
// eventfd that a cancel would write, as the stand-in's socket client has.
struct CancellableWait {
    int wait_fd = -1;
    int wake_fd = -1;
};

inline CancellableWait MakeCancellableWait(int fd) {
    CancellableWait w{epoll_create1(EPOLL_CLOEXEC), eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    for (const int watched : {fd, w.wake_fd}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = watched;
        epoll_ctl(w.wait_fd, EPOLL_CTL_ADD, watched, &event);
    }
    return w;
}

inline void CloseCancellableWait(CancellableWait w) {
    close(w.wait_fd);
    close(w.wake_fd);
}

// Without a wait the reads block in recv; with one they first wait in
// epoll_wait on the socket and the eventfd, then recv what is there.
inline bool ReadAll(int fd, uint8_t* into, size_t size, const CancellableWait* wait = nullptr) {
    if (wait == nullptr) return testing::ReceiveAll(fd, into, size);
    return testing::ReceiveAll(fd, into, size, MSG_DONTWAIT, [&] {
        for (;;) {
            epoll_event ready[2];
            const int n = epoll_wait(wait->wait_fd, ready, 2, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            for (int i = 0; i < n; ++i)
                if (ready[i].data.fd == fd) return true;
            uint64_t count;
            if (read(wait->wake_fd, &count, sizeof count) < 0) return false;
        }
    });
}

inline bool WriteAll(int fd, const uint8_t* from, size_t size) { return testing::SendAll(fd, from, size); }

// Sends the request and reads replies until the completed one (a pending
// reply first is waited through); true when it completed without error.
// The output goes to `output`, which must hold outputSize bytes.  With
// `wait` the replies are waited for in epoll (ReadAll).
inline bool Exchange(int fd, uint32_t code, const void* input, uint32_t inputLength, void* output, uint32_t outputSize,
                     uint32_t* count = nullptr, const CancellableWait* wait = nullptr) {
    uint8_t header[wire::kHeaderSize];
    wire::EncodeRequestHeader({.id = 1, .code = code, .input_length = inputLength, .output_size = outputSize}, header);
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
        if (!WriteAll(fd, all.data() + sent, all.size() - static_cast<size_t>(sent))) return false;
    }
    for (;;) {
        uint8_t reply[wire::kHeaderSize];
        if (!ReadAll(fd, reply, sizeof reply, wait)) return false;
        const wire::ReplyHeader r = wire::DecodeReplyHeader(reply);
        if (r.kind == wire::kReplyPending) continue;
        if (r.count > outputSize || !ReadAll(fd, static_cast<uint8_t*>(output), r.count, wait)) return false;
        if (count != nullptr) *count = r.count;
        return r.error == 0;
    }
}

// The multimeter's address list as the library sends it for data requests,
// and its identity query as gp_wrt sends it.
inline constexpr uint8_t kListOf22[16] = {0x80 | 22, AddressListEnd, 0x00};
inline constexpr uint8_t kIdnText[6] = {'*', 'I', 'D', 'N', '?', 0};

// The four requests of a query of the multimeter, bare, on `fd`.
inline bool BareQuery(int fd) {
    uint8_t answer[256];
    return Exchange(fd, IOCTL_GP_SET_ADDRESS_LIST, kListOf22, 16, nullptr, 0) &&
           Exchange(fd, IOCTL_GP_WRITE, kIdnText, sizeof kIdnText, nullptr, 0) &&
           Exchange(fd, IOCTL_GP_SET_ADDRESS_LIST, kListOf22, 16, nullptr, 0) &&
           Exchange(fd, IOCTL_GP_READ, nullptr, 0, answer, 255);
}

}  // namespace gpcard::perf
