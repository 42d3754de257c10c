// The calls a request makes on its connection go straight to the kernel, not
// through the C library's wrappers: those are cancellation points (with their
// cost on every call), and a thread cancelled inside one would leave the
// connection with its read role, and its request, held for good.  Under
// ThreadSanitizer they go through the wrappers, which it intercepts to see
// that a reply read follows the bytes written for it.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

#include "sanitizers.h"

namespace gpcard::standin {

#if GPCARD_THREAD_SANITIZER
inline ssize_t SendMessage(int fd, const msghdr* message, int flags) { return sendmsg(fd, message, flags); }
inline ssize_t ReceiveSome(int fd, void* into, std::size_t size, int flags) { return recv(fd, into, size, flags); }
inline int WaitForEvents(int epoll_fd, epoll_event* events, int max, int timeout_ms) {
    return epoll_wait(epoll_fd, events, max, timeout_ms);
}
#else
inline ssize_t SendMessage(int fd, const msghdr* message, int flags) {
    return syscall(SYS_sendmsg, fd, message, flags);
}
inline ssize_t ReceiveSome(int fd, void* into, std::size_t size, int flags) {
    return syscall(SYS_recvfrom, fd, into, size, flags, nullptr, nullptr);
}
inline int WaitForEvents(int epoll_fd, epoll_event* events, int max, int timeout_ms) {
    return static_cast<int>(syscall(SYS_epoll_pwait, epoll_fd, events, max, timeout_ms, nullptr, 0));
}
#endif

}  // namespace gpcard::standin
