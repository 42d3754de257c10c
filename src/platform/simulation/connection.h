// The connection to gpcard-sim that the simulated card's requests go over:
// the connection file named by GPCARD_CONNECTION (host, port, secret), a TCP
// connection to that address, and the proof of both ends
// (docs/driver-protocol.md).  Made at a card's first request, never while
// the DLL is being loaded: Winsock and BCrypt are started here.
#pragma once

#include "platform/wire_client/client.h"

namespace gpcard::simulation {

// The started client, or null (and nothing left open) when the variable is
// unset, the file is missing or refused, nobody answers at its address, or
// the proof fails: the card then counts as missing.  Each successful call
// has started Winsock once more; EndConnection stops it again.
wire_client::Client* Connect();
void EndConnection(wire_client::Client* client);

}  // namespace gpcard::simulation
