/*
 * Gives tests a hidden window to receive the library's messages and two bounded waits, one for a
 * message and one for the end of the notify thread. Both waits poll against GetTickCount.
 */
#include "message_window.h"

#include "gpcard.h"

namespace gpcard_windows {
namespace {

const char kClassName[] = "gpcard_test_message_window";

void RegisterOnce() {
    // The static makes registration happen once per process; registering the same class name again
    // would fail.
    static const bool registered = [] {
        WNDCLASSA window_class{};
        window_class.lpfnWndProc = DefWindowProcA;
        window_class.hInstance = GetModuleHandleA(nullptr);
        window_class.lpszClassName = kClassName;
        return RegisterClassA(&window_class) != 0;
    }();
    (void)registered;
}

}  // namespace

MessageWindow::MessageWindow() {
    RegisterOnce();
    window_ = CreateWindowExA(0, kClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleA(nullptr),
                              nullptr);
}

MessageWindow::~MessageWindow() {
    if (window_ != nullptr) DestroyWindow(window_);
}

std::optional<MSG> MessageWindow::WaitSrq(DWORD timeout_ms) const {
    const DWORD start = GetTickCount();
    for (;;) {
        MSG message;
        if (PeekMessageA(&message, window_, WM_GP_SRQ, WM_GP_SRQ, PM_REMOVE)) return message;
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is
        // 0x20, or 32 ms.
        const DWORD waited = GetTickCount() - start;
        if (waited >= timeout_ms) return std::nullopt;
        // Waking up proves only that some message was posted, so the loop peeks again and waits
        // just for the time left.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, timeout_ms - waited, QS_POSTMESSAGE);
    }
}

bool WaitNotifyThreadGone(DWORD timeout_ms) {
    const DWORD start = GetTickCount();
    for (;;) {
        const HANDLE marker = OpenEventA(EVENT_ALL_ACCESS, FALSE, "WAITISRTHREAD");
        if (marker == nullptr) break;
        CloseHandle(marker);
        if (GetTickCount() - start >= timeout_ms) return false;
        Sleep(5);
    }
    // The thread closes its marker first and then its own handle: give it
    // the moment it needs to end.
    Sleep(20);
    return true;
}

}  // namespace gpcard_windows
