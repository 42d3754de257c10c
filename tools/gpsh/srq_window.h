// The window that gp_srq posts WM_GP_SRQ to, and a wait for it that Ctrl-C
// ends.
#pragma once

#include <optional>

#include "gpcard.h"
#include "message_window.h"

namespace gpsh {

class SrqWindow {
   public:
    HWND handle() const { return window_.handle(); }
    // The wParam of the next WM_GP_SRQ, waiting up to timeout_ms for it, or
    // until Ctrl-C (Interrupted() then tells).
    std::optional<WPARAM> Wait(int timeout_ms);

   private:
    gpcard_tools::MessageWindow window_;
};

void SleepMilliseconds(int milliseconds);

}  // namespace gpsh
