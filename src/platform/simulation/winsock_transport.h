// The wire client's byte stream on Windows: a connected TCP socket, sent on
// without blocking, and read through one overlapped receive at a time into a
// buffer of its own, posted when the reader finds nothing left: a reply
// costs the system one receive and one wait, as an overlapped caller's own
// ping-pong does.  Events for Wake and for Shut end a wait early.
#pragma once

#include <winsock2.h>

#include "platform/wire_client/client.h"

namespace gpcard::simulation {

class WinsockTransport final : public wire_client::Transport {
   public:
    // Takes the connected socket over (closed here on failure too); null when
    // its events cannot be made.
    static WinsockTransport* Create(SOCKET socket);
    ~WinsockTransport() override;
    WinsockTransport(const WinsockTransport&) = delete;
    WinsockTransport& operator=(const WinsockTransport&) = delete;

    Io Send(const wire_client::ConstBytes* parts, int count, std::size_t* sent) override;
    Wait AwaitWritable() override;
    Io Receive(uint8_t* into, std::size_t size, std::size_t* got) override;
    Wait AwaitReadable(int timeout_ms) override;
    void Wake() override;
    void Shut() override;
    void PrepareReaderThread() override;
    // Until the reader has made its per-thread state (bounded): a connection
    // is whole, with every handle of its own, when the first request goes out.
    void AwaitReaderPrepared();

    // Create's; takes the socket and the events over.
    WinsockTransport(SOCKET socket, HANDLE received, HANDLE wake, HANDLE shut, HANDLE prepared)
        : socket_(socket), received_(received), wake_(wake), shut_(shut), prepared_(prepared) {}

   private:
    // What the overlapped receive has brought: bytes in the buffer, nothing
    // yet (one is posted), or the end of the stream.
    enum class Got { Bytes, Nothing, End };
    // Starts a receive into the buffer.
    Got Post();
    // Whether the posted receive has ended, without waiting.
    Got Collect();
    // The buffer, or else the posted receive, or else a new one.
    Got Take();

    const SOCKET socket_;
    const HANDLE received_;  // manual-reset: the posted receive's
    const HANDLE wake_;      // auto-reset: one Wake, one Woken
    const HANDLE shut_;      // manual-reset: every wait after Shut
    const HANDLE prepared_;  // the reader has made its per-thread state

    // Only the holder of the read role touches these.
    WSAOVERLAPPED overlapped_{};
    bool posted_ = false;
    bool ended_ = false;
    uint8_t buffer_[16384];
    std::size_t at_ = 0, end_ = 0;  // buffer_[at_, end_) not yet taken
};

}  // namespace gpcard::simulation
