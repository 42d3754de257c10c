// The stand-in's Win32 contract: these cases build on Linux against the
// stand-in and with mingw-w64 against the real services (run under Wine by
// the Windows stage), so each one says what Windows does.  Where the
// stand-in knowingly differs, the case states both results with Differs(),
// and docs/standin.md lists the difference and why it is kept.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <setupapi.h>
#else
#include "gpcard.h"
#include "platform/standin/windows.h"
#endif

namespace standin_contract {

#ifdef _WIN32
constexpr bool kRealWindows = true;
#else
constexpr bool kRealWindows = false;
#endif

// What Windows gives, what the stand-in gives, and why they differ.
template <class T>
constexpr T Differs(T on_windows, T on_standin, const char* /*why*/) {
    return kRealWindows ? on_windows : on_standin;
}

// One overlapped request: its own manual-reset event and a zeroed record.
struct Overlapped {
    Overlapped() : event(CreateEventA(nullptr, TRUE, FALSE, nullptr)) { record.hEvent = event; }
    ~Overlapped() { CloseHandle(event); }
    Overlapped(const Overlapped&) = delete;
    Overlapped& operator=(const Overlapped&) = delete;
    bool Signalled() const { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }
    HANDLE event;
    OVERLAPPED record{};
};

// A window that only receives posted messages, owned by the calling thread.
inline HWND CreateMessageWindow() {
#ifdef _WIN32
    return CreateWindowExA(0, "STATIC", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
#else
    return gpcard_create_message_window();
#endif
}

inline BOOL DestroyMessageWindow(HWND window) {
#ifdef _WIN32
    return DestroyWindow(window);
#else
    return gpcard_destroy_message_window(window);
#endif
}

}  // namespace standin_contract
