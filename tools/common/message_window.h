// A window for gp_srq's WM_GP_SRQ: a message-only window of the calling
// thread, made the same way on Windows and on the Linux stand-in, and the
// next message taken from it without waiting.
#pragma once

#include <optional>

#include "gpcard.h"

namespace gpcard_tools {

class MessageWindow {
   public:
#ifdef _WIN32
    MessageWindow()
        : window_(CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleA(nullptr),
                                  nullptr)) {}
    ~MessageWindow() {
        if (window_ != nullptr) DestroyWindow(window_);
    }
#else
    MessageWindow() : window_(gpcard_create_message_window()) {}
    ~MessageWindow() {
        if (window_ != nullptr) gpcard_destroy_message_window(window_);
    }
#endif
    MessageWindow(const MessageWindow&) = delete;
    MessageWindow& operator=(const MessageWindow&) = delete;

    HWND handle() const { return window_; }

    // The window's next message in [first, last] (0, 0: any), if one is queued.
    std::optional<MSG> Take(UINT first = WM_GP_SRQ, UINT last = WM_GP_SRQ) const {
        MSG message;
        if (window_ != nullptr && PeekMessageA(&message, window_, first, last, PM_REMOVE)) return message;
        return std::nullopt;
    }

   private:
    HWND window_ = nullptr;
};

}  // namespace gpcard_tools
