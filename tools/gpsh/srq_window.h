// The window that gp_srq posts WM_GP_SRQ to: a message-only window of the
// calling thread, on Windows and on the Linux stand-in alike.
#pragma once

#include <optional>

#include "gpcard.h"

namespace gpsh {

class SrqWindow {
   public:
    SrqWindow();
    ~SrqWindow();
    SrqWindow(const SrqWindow&) = delete;
    SrqWindow& operator=(const SrqWindow&) = delete;

    HWND handle() const { return window_; }
    // The wParam of the next WM_GP_SRQ, waiting up to timeout_ms for it, or
    // until Ctrl-C (Interrupted() then tells).
    std::optional<WPARAM> Wait(int timeout_ms);

   private:
    HWND window_ = nullptr;
};

void SleepMilliseconds(int milliseconds);

}  // namespace gpsh
