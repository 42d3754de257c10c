// The card the benchmarks run against: the library loaded over an in-process
// null driver, over a driver process's socket (a child process that speaks
// the wire protocol and answers every request at once), or over gpcard-sim.
#pragma once

#include <string>

namespace gpcard::perf {

enum class Card { Immediate, Pending, Socket, Sim };

// Loads the library over that card, unloading it first if another was loaded.
void UseCard(Card card);
void UnloadCard();

// Starts the driver process and gpcard-sim; called first thing, while this
// process has no other thread, as it forks.
void StartDriverProcesses();
// A connection of its own to the socket driver or to gpcard-sim, for the
// bare ping-pong.
int ConnectToSocketDriver();
int ConnectToSimulator();

}  // namespace gpcard::perf
