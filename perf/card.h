// The card the benchmarks run against: the library loaded over an in-process
// null driver, over a driver process's socket (a child process that speaks
// the wire protocol and answers every request at once), or over gpcard-sim.
#pragma once

#include <sys/types.h>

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
// gpcard-sim's floor: the minimal event-loop driver (event_loop_driver.h).
int ConnectToEventLoopDriver();
// The processes of gpcard-sim and of that driver, for their CPU time.
pid_t SimulatorPid();
pid_t EventLoopDriverPid();
// The device directory gpcard-sim serves, for processes of the benchmarks' own.
std::string SimulatorDeviceDir();
// Loads the library over the device directory given (in a process of the
// benchmarks' own, started with exec, which has no driver processes).
void AttachToDeviceDir(const std::string& dir);

}  // namespace gpcard::perf
