// What the Windows back end can tell of the library's notify thread: only
// its marker event, which it closes just before it gives up its slot.
#include "poll_until.h"
#include "srq_window.h"

namespace gpcard_conformance {
namespace {

bool MarkerExists() {
    const HANDLE marker = OpenEventA(EVENT_ALL_ACCESS, FALSE, "WAITISRTHREAD");
    if (marker == nullptr) return false;
    CloseHandle(marker);
    return true;
}

}  // namespace

unsigned NotifyThreads() { return MarkerExists() ? 1u : 0u; }

bool WaitNotifyThreadGone(DWORD timeout_ms) {
    if (!PollUntil([] { return !MarkerExists(); }, timeout_ms, 5)) return false;
    // The thread closes its marker first and then gives up its slot and its
    // own handle: give it the moment it needs to end.
    Sleep(20);
    return true;
}

}  // namespace gpcard_conformance
