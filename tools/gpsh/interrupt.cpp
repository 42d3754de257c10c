#include "interrupt.h"

#include <csignal>

namespace gpsh {
namespace {

volatile std::sig_atomic_t g_caught = 0;
volatile std::sig_atomic_t g_count = 0;  // Ctrl-Cs since the last clear

extern "C" void OnInterrupt(int) {
#ifdef _WIN32
    std::signal(SIGINT, OnInterrupt);  // the handler is reset before each call there
#endif
    g_count = g_count + 1;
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

}  // namespace gpsh
