#include "winsock_transport.h"

#include <cstring>
#include <new>

#include "heap.h"

namespace gpcard::simulation {

namespace {

// A sender that the peer does not read from looks again this often, so that
// a Shut meanwhile ends its wait.
constexpr long kWritableStepUs = 20000;
// A reader that has not started by then is not waited for any longer.
constexpr DWORD kPreparedLimitMs = 5000;

}  // namespace

WinsockTransport* WinsockTransport::Create(SOCKET socket) {
    HANDLE events[4];
    bool made = true;
    for (HANDLE& event : events) {
        // The second is Wake's: auto-reset.
        event = CreateEventA(nullptr, &event != &events[1], FALSE, nullptr);
        made = made && event != nullptr;
    }
    // Sends that would block say so (the receives are overlapped either way).
    u_long non_blocking = 1;
    WinsockTransport* transport = nullptr;
    if (made && ioctlsocket(socket, FIONBIO, &non_blocking) == 0)
        transport = New<WinsockTransport>(socket, events[0], events[1], events[2], events[3]);
    if (transport == nullptr) {
        closesocket(socket);
        for (const HANDLE event : events)
            if (event != nullptr) CloseHandle(event);
    }
    return transport;
}

WinsockTransport::~WinsockTransport() {
    // The posted receive writes into this object until it has ended.
    if (posted_ && CancelIoEx(reinterpret_cast<HANDLE>(socket_), &overlapped_)) {
        DWORD got = 0, flags = 0;
        WSAGetOverlappedResult(socket_, &overlapped_, &got, TRUE, &flags);
    }
    closesocket(socket_);
    for (const HANDLE event : {received_, wake_, shut_, prepared_}) CloseHandle(event);
}

WinsockTransport::Io WinsockTransport::Send(const wire_client::ConstBytes* parts, int count, std::size_t* sent) {
    constexpr int kMostParts = 4;
    WSABUF buffers[kMostParts];
    const int used = count < kMostParts ? count : kMostParts;
    for (int i = 0; i < used; ++i) {
        buffers[i].buf = reinterpret_cast<char*>(const_cast<uint8_t*>(parts[i].data));
        // A longer part goes out in pieces: the caller sends the rest.
        buffers[i].len = parts[i].size > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<ULONG>(parts[i].size);
    }
    DWORD done = 0;
    if (WSASend(socket_, buffers, static_cast<DWORD>(used), &done, 0, nullptr, nullptr) != 0) {
        *sent = 0;
        return WSAGetLastError() == WSAEWOULDBLOCK ? Io::WouldBlock : Io::Lost;
    }
    *sent = done;
    return Io::Done;
}

WinsockTransport::Wait WinsockTransport::AwaitWritable() {
    for (;;) {
        if (WaitForSingleObject(shut_, 0) == WAIT_OBJECT_0) return Wait::Lost;
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(socket_, &writable);
        FD_SET(socket_, &failed);
        timeval step{0, kWritableStepUs};
        const int ready = select(0, nullptr, &writable, &failed, &step);
        if (ready == SOCKET_ERROR || FD_ISSET(socket_, &failed)) return Wait::Lost;
        if (FD_ISSET(socket_, &writable)) return Wait::Ready;
    }
}

WinsockTransport::Got WinsockTransport::Post() {
    overlapped_ = WSAOVERLAPPED{};
    overlapped_.hEvent = received_;
    WSABUF buffer{sizeof buffer_, reinterpret_cast<char*>(buffer_)};
    DWORD got = 0, flags = 0;
    if (WSARecv(socket_, &buffer, 1, &got, &flags, &overlapped_, nullptr) != 0) {
        if (WSAGetLastError() != WSA_IO_PENDING) return Got::End;
        posted_ = true;
        return Got::Nothing;
    }
    at_ = 0;
    end_ = got;
    return got != 0 ? Got::Bytes : Got::End;
}

WinsockTransport::Got WinsockTransport::Collect() {
    DWORD got = 0, flags = 0;
    if (!WSAGetOverlappedResult(socket_, &overlapped_, &got, FALSE, &flags)) {
        const int error = WSAGetLastError();
        if (error == WSA_IO_INCOMPLETE) return Got::Nothing;
        posted_ = false;
        // Windows ends a thread's receives when the thread ends (the read
        // role moves between threads): that one is posted again.
        if (error == WSA_OPERATION_ABORTED && WaitForSingleObject(shut_, 0) == WAIT_TIMEOUT) return Post();
        return Got::End;
    }
    posted_ = false;
    at_ = 0;
    end_ = got;
    return got != 0 ? Got::Bytes : Got::End;
}

WinsockTransport::Got WinsockTransport::Take() {
    if (ended_) return Got::End;
    if (at_ < end_) return Got::Bytes;
    const Got got = posted_ ? Collect() : Post();
    ended_ = got == Got::End;
    return got;
}

WinsockTransport::Io WinsockTransport::Receive(uint8_t* into, std::size_t size, std::size_t* got) {
    *got = 0;
    switch (Take()) {
        case Got::End:
            return Io::Lost;  // the end of the stream, or a broken one
        case Got::Nothing:
            return Io::WouldBlock;
        case Got::Bytes:
            break;
    }
    const std::size_t n = size < end_ - at_ ? size : end_ - at_;
    std::memcpy(into, buffer_ + at_, n);
    at_ += n;
    *got = n;
    return Io::Done;
}

WinsockTransport::Wait WinsockTransport::AwaitReadable(int timeout_ms) {
    const HANDLE waits[3] = {received_, wake_, shut_};
    const DWORD limit = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
    for (;;) {
        switch (Take()) {
            case Got::Bytes:
                return Wait::Ready;
            case Got::End:
                return Wait::Lost;
            case Got::Nothing:
                break;
        }
        switch (WaitForMultipleObjects(3, waits, FALSE, limit)) {
            case WAIT_OBJECT_0:
                // A signal left from an earlier receive ends no wait: reset,
                // and the record, not the event, says whether this one ended.
                if (Collect() == Got::Nothing) ResetEvent(received_);
                continue;
            case WAIT_OBJECT_0 + 1:
                return Wait::Woken;
            case WAIT_TIMEOUT:
                return Wait::TimedOut;
            default:
                return Wait::Lost;
        }
    }
}

void WinsockTransport::Wake() { SetEvent(wake_); }

void WinsockTransport::Shut() {
    SetEvent(shut_);
    shutdown(socket_, SD_BOTH);
}

// Wine's Winsock makes a per-thread object (a handle) at a thread's first
// socket calls and keeps it while the thread lives: the reader, which lives
// as long as the connection, makes it at its start, not at the first reply
// it reads.  A read of no bytes takes nothing.
void WinsockTransport::PrepareReaderThread() {
    char none;
    recv(socket_, &none, 0, 0);
    SetEvent(prepared_);
}

void WinsockTransport::AwaitReaderPrepared() { WaitForSingleObject(prepared_, kPreparedLimitMs); }

}  // namespace gpcard::simulation
