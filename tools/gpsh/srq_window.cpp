#include "srq_window.h"

#include <chrono>

#include "interrupt.h"

#ifndef _WIN32
#include <time.h>
#endif

namespace gpsh {

#ifdef _WIN32
SrqWindow::SrqWindow()
    : window_(CreateWindowExA(0, "STATIC", "gpsh", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleA(nullptr),
                              nullptr)) {}
SrqWindow::~SrqWindow() {
    if (window_ != nullptr) DestroyWindow(window_);
}
void SleepMilliseconds(int milliseconds) { Sleep(static_cast<DWORD>(milliseconds)); }
#else
SrqWindow::SrqWindow() : window_(gpcard_create_message_window()) {}
SrqWindow::~SrqWindow() {
    if (window_ != nullptr) gpcard_destroy_message_window(window_);
}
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
    InterruptibleWait interruptible;
    for (;;) {
        MSG message;
        if (window_ != nullptr && PeekMessageA(&message, window_, WM_GP_SRQ, WM_GP_SRQ, PM_REMOVE))
            return message.wParam;
        if (std::chrono::steady_clock::now() >= deadline || Interrupted()) return std::nullopt;
        SleepMilliseconds(10);
    }
}

}  // namespace gpsh
