// The socket side of the card: accepts connections on the listening socket,
// reads framed requests on a thread per connection, hands them to the
// dispatcher, and writes the replies, from whichever thread finishes them.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "dispatcher.h"

namespace gpsim {

class Connection;

class WireServer {
   public:
    WireServer(int listen_fd, Dispatcher& dispatcher);
    ~WireServer();

    // Serves until stop_fd becomes readable.
    void Serve(int stop_fd);
    // Ends every connection: requests still waiting are finished (the bus
    // should have been shut down first, so they finish at once), their
    // replies written, and the sockets closed.
    void CloseAll();

   private:
    void Reap();

    int listen_fd_;
    Dispatcher& dispatcher_;
    int next_id_ = 1;
    std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace gpsim
