// The card the benchmarks run against: the library loaded over an in-process
// null driver, or over a driver process's socket (here a thread of this
// process that speaks the wire protocol and answers every request at once).
#pragma once

#include <string>

namespace gpcard::bench {

enum class Card { Immediate, Pending, Socket };

// Loads the library over that card, unloading it first if another was loaded.
void UseCard(Card card);
void UnloadCard();

// A connection of its own to the socket driver, for the bare ping-pong.
int ConnectToSocketDriver();

}  // namespace gpcard::bench
