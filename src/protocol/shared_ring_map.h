// The system side of the shared rings (shared_ring.h): the doorbells, and a
// driver's acceptance of an offer, whose descriptors are checked before the
// mapping is made, and the offer's message with its descriptors.  Linux only.  A memfd not sealed against shrinking
// could be cut under the driver and fault it with SIGBUS; one of another size than offered would put the rings past its
// end.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "shared_ring.h"

namespace gpcard::ring {

// A mapping accepted from the peer, and its doorbells.
class Mapping {
   public:
    Mapping() = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() { Release(); }

    uint8_t* base() const { return base_; }
    std::size_t capacity() const { return capacity_; }
    int bell(Bell b) const { return bells_[b]; }
    explicit operator bool() const { return base_ != nullptr; }

    void Release() {
        if (base_ != nullptr) ::munmap(base_, MappingSize(capacity_));
        base_ = nullptr;
        for (int& fd : bells_) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }

    // Takes over the count descriptors (closed on refusal, the memfd always);
    // null when mapped, else why the offer is refused.
    const char* Accept(const Offer& offer, const int* fds, int count) {
        Release();
        const char* why = Check(offer, fds, count);
        if (why == nullptr) {
            void* at = ::mmap(nullptr, MappingSize(offer.capacity), PROT_READ | PROT_WRITE, MAP_SHARED, fds[0], 0);
            if (at == MAP_FAILED) {
                why = "the shared ring cannot be mapped";
            } else {
                base_ = static_cast<uint8_t*>(at);
                capacity_ = offer.capacity;
                for (int i = 0; i < 4; ++i) bells_[i] = fds[1 + i];
            }
        }
        for (int i = 0; i < count; ++i)
            if (fds[i] >= 0 && (i == 0 || why != nullptr)) ::close(fds[i]);
        return why;
    }

   private:
    static const char* Check(const Offer& offer, const int* fds, int count) {
        if (count != kDescriptors) return "a shared ring offer comes with a memfd and four eventfds";
        if (!Acceptable(offer)) return "a shared ring offer of another version or an impossible size";
        struct stat st;
        if (::fstat(fds[0], &st) != 0 || !S_ISREG(st.st_mode)) return "the shared ring is not a memfd";
        const int seals = ::fcntl(fds[0], F_GET_SEALS);
        if (seals < 0) return "the shared ring is not a memfd";
        constexpr int kNeeded = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
        if ((seals & kNeeded) != kNeeded) return "the shared ring's memfd is not sealed against resizing";
        if (static_cast<uint64_t>(st.st_size) != MappingSize(offer.capacity))
            return "the shared ring's memfd is not of the offered size";
        for (int i = 1; i < kDescriptors; ++i) {
            if (!IsEventfd(fds[i])) return "a shared ring doorbell is not an eventfd";
            if (::fcntl(fds[i], F_SETFL, O_NONBLOCK) != 0) return "a shared ring doorbell cannot be made non-blocking";
        }
        return nullptr;
    }

    static bool IsEventfd(int fd) {
        char path[40], target[32];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        const ssize_t n = ::readlink(path, target, sizeof target - 1);
        constexpr char kEventfd[] = "anon_inode:[eventfd]";
        return n == static_cast<ssize_t>(sizeof kEventfd - 1) &&
               std::memcmp(target, kEventfd, sizeof kEventfd - 1) == 0;
    }

    uint8_t* base_ = nullptr;
    std::size_t capacity_ = 0;
    int bells_[4] = {-1, -1, -1, -1};
};

// The offer of rings of `capacity` bytes as request `id`: its header and input.
inline void EncodeOfferRequest(uint32_t id, uint32_t capacity, uint8_t (&request)[wire::kHeaderSize + kOfferSize]) {
    wire::EncodeRequestHeader({.id = id, .code = kOfferCode, .input_length = kOfferSize, .output_size = kAcceptSize},
                              request);
    EncodeOffer({.capacity = capacity}, request + wire::kHeaderSize);
}

// One sendmsg of the parts with the offer's descriptors (the memfd, then the
// bells in Bell order) attached; the bytes sent, or -1 with errno.
inline ssize_t SendWithDescriptors(int socket, iovec* parts, std::size_t count, const int (&fds)[kDescriptors]) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof fds);
    std::memcpy(CMSG_DATA(c), fds, sizeof fds);
    ssize_t sent;
    while ((sent = ::sendmsg(socket, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return sent;
}

// Sends the offer of rings of `capacity` bytes, as request `id`, with its
// descriptors in one message; the bytes sent, or -1 with errno.
inline ssize_t SendOffer(int socket, uint32_t id, uint32_t capacity, const int (&fds)[kDescriptors]) {
    uint8_t request[wire::kHeaderSize + kOfferSize];
    EncodeOfferRequest(id, capacity, request);
    iovec iov{request, sizeof request};
    return SendWithDescriptors(socket, &iov, 1, fds);
}

// One recvmsg of up to size bytes, and the descriptors that came with them
// appended to fds (as many as an offer brings; a -1 after them when more were
// sent, which the system closed).
inline ssize_t ReceiveWithDescriptors(int socket, void* into, std::size_t size, int flags, std::vector<int>& fds) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kDescriptors)];
    iovec iov{into, size};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket, &message, flags | MSG_CMSG_CLOEXEC);
    if (n < 0) return n;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof fd, sizeof fd);
            fds.push_back(fd);
        }
    }
    if (message.msg_flags & MSG_CTRUNC) fds.push_back(-1);
    return n;
}

// A doorbell's calls go straight to the kernel, not through the C library's
// wrappers: those are cancellation points, and a stand-in thread cancelled
// inside one, in the middle of a request, would leave its connection held.
// Under ThreadSanitizer through the wrappers, which it intercepts.
#ifdef GPCARD_RING_TSAN
inline int PollNow(pollfd* p) { return ::poll(p, 1, 0); }
inline ssize_t WriteCount(int fd, const uint64_t* v) { return ::write(fd, v, sizeof *v); }
inline ssize_t ReadCount(int fd, uint64_t* v) { return ::read(fd, v, sizeof *v); }
inline ssize_t ReadCountNow(int fd, uint64_t* v) {
    iovec io{v, sizeof *v};
    return ::preadv2(fd, &io, 1, -1, RWF_NOWAIT);
}
#else
inline int PollNow(pollfd* p) {
    const timespec now{};
    return static_cast<int>(::syscall(SYS_ppoll, p, 1, &now, nullptr, 0));
}
inline ssize_t WriteCount(int fd, const uint64_t* v) { return ::syscall(SYS_write, fd, v, sizeof *v); }
inline ssize_t ReadCount(int fd, uint64_t* v) { return ::syscall(SYS_read, fd, v, sizeof *v); }
inline ssize_t ReadCountNow(int fd, uint64_t* v) {  // NOLINT(readability-non-const-parameter): the kernel writes it
    iovec io{v, sizeof *v};
    // The offset -1 (the file's own position) in both halves, as the call takes it.
    return ::syscall(SYS_preadv2, fd, &io, 1, -1L, -1L, RWF_NOWAIT);
}
#endif

// A doorbell is the peer's file too, O_NONBLOCK included, and the peer may
// clear that flag and fill or empty the counter: neither call below may then
// block the end that rings or drains (in gpcard-sim, every client at once).

// Rings a doorbell, only when its counter has room for one more: a write
// waits on a full counter, and a full counter already wakes its waiter.  An
// eventfd has no write that never waits, so a peer that fills the counter in
// the instant between the look and the write still holds this end there
// until it reads its bell.
inline void Ring(int bell) {
    const int saved = errno;
    pollfd p{bell, POLLOUT, 0};
    if (PollNow(&p) == 1 && (p.revents & POLLOUT) != 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = WriteCount(bell, &one);
    }
    errno = saved;
}
// Takes the rings of a doorbell, by a read that never waits.
inline void Drain(int bell) {
    const int saved = errno;
    uint64_t count;
    if (ReadCountNow(bell, &count) < 0 && errno == EOPNOTSUPP) {
        // A kernel whose eventfds know no RWF_NOWAIT: read what poll saw.
        pollfd p{bell, POLLIN, 0};
        if (PollNow(&p) == 1 && (p.revents & POLLIN) != 0) {
            [[maybe_unused]] const ssize_t n = ReadCount(bell, &count);
        }
    }
    errno = saved;
}

}  // namespace gpcard::ring
