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

#include <cerrno>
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
namespace direct {
#if defined(__x86_64__)
// NOLINTBEGIN(hicpp-no-assembler): the one instruction is the point here.
// The system call instruction itself: the generic syscall() function would
// move every argument one register along first.  The kernel's result, with
// errno set and -1 returned for a failure, as syscall() does.
inline long Result(long result) {
    if (result < 0 && result > -4096) {
        errno = static_cast<int>(-result);
        return -1;
    }
    return result;
}
inline long Call(long number, long a, long b, long c) {
    long result;
    asm volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
    return Result(result);
}
inline long Call(long number, long a, long b, long c, long d, long e, long f) {
    register long r10 asm("r10") = d;
    register long r8 asm("r8") = e;
    register long r9 asm("r9") = f;
    long result;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                 : "rcx", "r11", "memory");
    return Result(result);
}
// NOLINTEND(hicpp-no-assembler)
inline long Arg(const void* pointer) { return reinterpret_cast<long>(pointer); }
#else
template <class... Args>
long Call(long number, Args... args) {
    return syscall(number, args...);
}
template <class T>
T Arg(T value) {
    return value;
}
#endif
}  // namespace direct

inline ssize_t SendMessage(int fd, const msghdr* message, int flags) {
    return direct::Call(SYS_sendmsg, fd, direct::Arg(message), flags);
}
inline ssize_t ReceiveSome(int fd, void* into, std::size_t size, int flags) {
    return direct::Call(SYS_recvfrom, fd, direct::Arg(into), static_cast<long>(size), flags, 0L, 0L);
}
inline int WaitForEvents(int epoll_fd, epoll_event* events, int max, int timeout_ms) {
    return static_cast<int>(direct::Call(SYS_epoll_pwait, epoll_fd, direct::Arg(events), max, timeout_ms, 0L, 0L));
}
#endif

}  // namespace gpcard::standin
