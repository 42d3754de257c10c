// The wire client's byte stream on Windows: a connected TCP socket in
// event-select mode (non-blocking), with an event for Wake and one for Shut.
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

    // Create's; takes the socket and the three events over.
    WinsockTransport(SOCKET socket, WSAEVENT readable, HANDLE wake, HANDLE shut, HANDLE prepared)
        : socket_(socket), readable_(readable), wake_(wake), shut_(shut), prepared_(prepared) {}

   private:
    const SOCKET socket_;
    const WSAEVENT readable_;  // FD_READ and FD_CLOSE of the socket
    const HANDLE wake_;        // auto-reset: one Wake, one Woken
    const HANDLE shut_;        // manual-reset: every wait after Shut
    const HANDLE prepared_;    // the reader has made its per-thread state
};

}  // namespace gpcard::simulation
