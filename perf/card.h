// The card the benchmarks run against: the library loaded over an in-process
// null driver, over a driver process's socket (a child process that speaks
// the wire protocol and answers every request at once), the same driver over
// loopback TCP behind the proof, or over gpcard-sim.
#pragma once

#include <sys/types.h>

#include <string>

namespace gpcard::perf {

// SimSocket: the same gpcard-sim as Sim, the library loaded with
// GPCARD_SHARED_RING=0, so that its requests go through the socket.
enum class Card { Immediate, Pending, Socket, Tcp, Sim, PinnedSim, SimSocket };

// Loads the library over that card, unloading it first if another was loaded.
void UseCard(Card card);
void UnloadCard();

// Starts the driver process and gpcard-sim; called first thing, while this
// process has no other thread, as it forks.
void StartDriverProcesses();
// A connection of its own to the socket driver or to gpcard-sim, for the
// bare ping-pong.
int ConnectToSocketDriver();
// A TCP connection of its own to the TCP driver, its proof done.
int ConnectToTcpDriver();
int ConnectToSimulator();
// gpcard-sim's floor: the minimal event-loop driver (event_loop_driver.h).
int ConnectToEventLoopDriver();
// The processes of gpcard-sim and of that driver, for their CPU time.
pid_t SimulatorPid();
pid_t EventLoopDriverPid();
// The device directory gpcard-sim serves, for processes of the benchmarks' own.
std::string SimulatorDeviceDir();
// A driver process of the benchmarks' own, forked here: it accepts on a Unix
// socket at `path` and serves each connection in a process of its own (after
// `opening`, when given, agrees; an `opening` that serves the connection
// itself returns false).
void ServeOnSocket(const std::string& path, bool (*opening)(int connection));

// gpcard-sim started pinned to one CPU, or to two with second_cpu (before its
// exec, so that it sees only those), with the shared ring on or off (--no-shared-ring, and
// GPCARD_SHARED_RING=0 for the library loaded over it), on a device
// directory of its own; called at start-up like StartDriverProcesses.
// Returns the number UsePinnedSimulator takes.
int StartPinnedSimulator(int cpu, int second_cpu, bool sharedRing);
// Loads the library over that gpcard-sim, unloading it first if another
// card was loaded.
void UsePinnedSimulator(int simulator);
// Whether this gpcard-sim takes --no-shared-ring: without it both
// simulators of a CPU serve the socket path alone.
bool SimulatorHasSharedRingOption();

// Loads the library over the device directory given (in a process of the
// benchmarks' own, started with exec, which has no driver processes).
void AttachToDeviceDir(const std::string& dir);

}  // namespace gpcard::perf
