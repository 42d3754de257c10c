#include "winsock_transport.h"

#include <new>

#include "heap.h"

namespace gpcard::simulation {

namespace {

// A sender that the peer does not read from looks again this often, so that
// a Shut meanwhile ends its wait (writability has no event of its own here:
// the socket's one event-select event belongs to the reader).
constexpr long kWritableStepUs = 20000;
// A reader that has not started by then is not waited for any longer.
constexpr DWORD kPreparedLimitMs = 5000;

}  // namespace

WinsockTransport* WinsockTransport::Create(SOCKET socket) {
    const WSAEVENT readable = WSACreateEvent();
    const HANDLE wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    const HANDLE shut = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const HANDLE prepared = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Event-select makes the socket non-blocking as well.
    WinsockTransport* transport = nullptr;
    if (readable != WSA_INVALID_EVENT && wake != nullptr && shut != nullptr && prepared != nullptr &&
        WSAEventSelect(socket, readable, FD_READ | FD_CLOSE) == 0)
        transport = New<WinsockTransport>(socket, readable, wake, shut, prepared);
    if (transport == nullptr) {
        closesocket(socket);
        if (readable != WSA_INVALID_EVENT) WSACloseEvent(readable);
        for (const HANDLE event : {wake, shut, prepared})
            if (event != nullptr) CloseHandle(event);
    }
    return transport;
}

WinsockTransport::~WinsockTransport() {
    closesocket(socket_);
    WSACloseEvent(readable_);
    CloseHandle(wake_);
    CloseHandle(shut_);
    CloseHandle(prepared_);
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

WinsockTransport::Io WinsockTransport::Receive(uint8_t* into, std::size_t size, std::size_t* got) {
    const int want = size > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(size);
    const int n = recv(socket_, reinterpret_cast<char*>(into), want, 0);
    if (n > 0) {
        *got = static_cast<std::size_t>(n);
        return Io::Done;
    }
    *got = 0;
    if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) return Io::WouldBlock;
    return Io::Lost;  // the end of the stream, or a broken one
}

WinsockTransport::Wait WinsockTransport::AwaitReadable(int timeout_ms) {
    const HANDLE waits[3] = {readable_, wake_, shut_};
    const DWORD limit = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
    switch (WaitForMultipleObjects(3, waits, FALSE, limit)) {
        case WAIT_OBJECT_0: {
            // Resets the event; a recv re-arms FD_READ while data is left.
            WSANETWORKEVENTS events;
            if (WSAEnumNetworkEvents(socket_, readable_, &events) != 0) return Wait::Lost;
            return Wait::Ready;  // data, or the end of the stream for Receive to find
        }
        case WAIT_OBJECT_0 + 1:
            return Wait::Woken;
        case WAIT_TIMEOUT:
            return Wait::TimedOut;
        default:
            return Wait::Lost;
    }
}

void WinsockTransport::Wake() { SetEvent(wake_); }

// Wine's Winsock makes a per-thread object (a handle) at a thread's first
// socket calls and keeps it while the thread lives: the reader, which lives
// as long as the connection, makes it at its start, not at the first reply
// it reads.  A read of no bytes takes nothing; without an event, the network
// events' query resets nothing the reader waits on.
void WinsockTransport::PrepareReaderThread() {
    char none;
    recv(socket_, &none, 0, 0);
    WSANETWORKEVENTS events;
    WSAEnumNetworkEvents(socket_, nullptr, &events);
    SetEvent(prepared_);
}

void WinsockTransport::AwaitReaderPrepared() { WaitForSingleObject(prepared_, kPreparedLimitMs); }

void WinsockTransport::Shut() {
    SetEvent(shut_);
    shutdown(socket_, SD_BOTH);
}

}  // namespace gpcard::simulation
