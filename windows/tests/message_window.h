// A message-only window owned by the test's thread, and a bounded wait for
// the library's WM_GP_SRQ on it.
#pragma once

#include <windows.h>

#include <optional>

namespace gpcard_windows {

class MessageWindow {
   public:
    MessageWindow();
    ~MessageWindow();
    MessageWindow(const MessageWindow&) = delete;
    MessageWindow& operator=(const MessageWindow&) = delete;

    HWND handle() const { return window_; }
    // The next WM_GP_SRQ for this window, if one arrives within timeout_ms.
    std::optional<MSG> WaitSrq(DWORD timeout_ms) const;

   private:
    HWND window_ = nullptr;
};

// Waits (at most timeout_ms) until no notify thread is running, that is until
// its marker event "WAITISRTHREAD" is gone.
bool WaitNotifyThreadGone(DWORD timeout_ms = 5000);

}  // namespace gpcard_windows
