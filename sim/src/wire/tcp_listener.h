// The card over TCP (--tcp [HOST:]PORT): the listening socket and the
// connection file that tells clients where it is and the secret of its proof
// (docs/driver-protocol.md).
#pragma once

#include <string>

#include "connection_file.h"

namespace gpsim {

struct TcpEndpoint {
    std::string host;   // as given, 127.0.0.1 by default
    unsigned port = 0;  // the port bound: the one asked for, or the one picked for 0
    bool loopback = true;
};

// "[HOST:]PORT", HOST a name or a numeric address (an IPv6 one in brackets);
// false for anything else.
bool ParseTcpSpec(const std::string& spec, std::string* host, std::string* port);

// A listening TCP socket, or -1 with the reason.
int ListenTcp(const std::string& spec, TcpEndpoint* out, std::string* error);

// Writes the file atomically: a temporary file of mode 0600 in the same
// directory, written, synced and renamed over path.  Empty, or the reason.
std::string WriteConnectionFile(const std::string& path, const gpcard::wire::Connection& connection);

}  // namespace gpsim
