// The client's side of a TCP connection's proof (protocol/wire_proof.h),
// over any transport, before the Client takes the transport over.
#pragma once

#include "client.h"
#include "wire_proof.h"

namespace gpcard::wire_client {

// Sends the hello, checks the server's proof within the time limit and, only
// when it holds, sends the client's proof.  False: close the transport; the
// server has been sent nothing derived from the secret.
bool RunClientProof(Transport& transport, const wire::Secret& secret);

}  // namespace gpcard::wire_client
