// The window a case arms gp_srq for, a bounded wait for its messages, and
// what each back end can tell of the library's notify thread.
#pragma once

#include <windows.h>

#include <optional>

#include "message_window.h"
#include "poll_until.h"

namespace gpcard_conformance {

class SrqWindow {
   public:
    HWND handle() const { return window_.handle(); }
    // The window's next message of any kind, if one arrives within timeout_ms.
    std::optional<MSG> Wait(DWORD timeout_ms) const {
        std::optional<MSG> message;
        PollUntil([&] { return (message = window_.Take(0, 0)).has_value(); }, timeout_ms, 2);
        return message;
    }

   private:
    gpcard_tools::MessageWindow window_;
};

// How many notify threads run now: their handles on the stand-in; under
// Windows, whether their marker event "WAITISRTHREAD" exists (a thread closes
// it just before it gives up its slot).
unsigned NotifyThreads();
// Waits (at most timeout_ms) until no notify thread runs and its slot is free.
bool WaitNotifyThreadGone(DWORD timeout_ms = 5000);

}  // namespace gpcard_conformance
