#include "srq_window.h"

#include <chrono>

#include "interrupt.h"

#ifndef _WIN32
#include <time.h>
#endif

namespace gpsh {

#ifdef _WIN32
void SleepMilliseconds(int milliseconds) { Sleep(static_cast<DWORD>(milliseconds)); }
#else
void SleepMilliseconds(int milliseconds) {
    timespec pause{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0) {
    }
}
#endif

// Polling keeps this the same on both systems; 10 ms is short against any
// service request a person or a script waits for, and lets Ctrl-C end it.
std::optional<WPARAM> SrqWindow::Wait(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (const auto message = window_.Take()) return message->wParam;
        if (std::chrono::steady_clock::now() >= deadline || Interrupted()) return std::nullopt;
        SleepMilliseconds(10);
    }
}

}  // namespace gpsh
