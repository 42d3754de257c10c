#include "interrupt.h"

#include <csignal>
#include <cstdlib>

#ifdef _WIN32
#include <io.h>
#define write _write
#else
#include <unistd.h>
#endif

namespace gpsh {
namespace {

volatile std::sig_atomic_t g_caught = 0;
volatile std::sig_atomic_t g_count = 0;  // Ctrl-Cs since the last clear
volatile std::sig_atomic_t g_mode = 0;   // an InterruptMode

constexpr char kStillInCall[] = "\ngpsh: the call is in the driver and ends by itself; Ctrl-C again leaves gpsh\n";

extern "C" void OnInterrupt(int) {
#ifdef _WIN32
    std::signal(SIGINT, OnInterrupt);  // the handler is reset before each call there
#endif
    g_count = g_count + 1;
    if (g_mode != static_cast<int>(InterruptMode::Call)) return;
    if (g_count == 1) {
        (void)!write(2, kStillInCall, sizeof kStillInCall - 1);
    } else {
        std::_Exit(130);
    }
}

}  // namespace

void CatchInterrupts() {
#ifdef _WIN32
    std::signal(SIGINT, OnInterrupt);
#else
    // No SA_RESTART: a read of the terminal returns at once with EINTR.
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
#endif
    g_caught = 1;
}

bool InterruptsCaught() { return g_caught != 0; }
bool Interrupted() { return g_count != 0; }
void ClearInterrupt() { g_count = 0; }
void SetInterruptMode(InterruptMode mode) { g_mode = static_cast<int>(mode); }

InterruptibleWait::InterruptibleWait() : before_(static_cast<InterruptMode>(static_cast<int>(g_mode))) {
    SetInterruptMode(InterruptMode::Flag);
}
InterruptibleWait::~InterruptibleWait() { SetInterruptMode(before_); }

}  // namespace gpsh
