// The conformance suite's one bounded wait for what the driver or another
// thread brings about: done() is asked again every step_ms until it holds or
// timeout_ms have passed (the tick count may wrap meanwhile).
#pragma once

#include <windows.h>

namespace gpcard_conformance {

template <class Done>
bool PollUntil(Done done, DWORD timeout_ms, DWORD step_ms) {
    const DWORD start = GetTickCount();
    while (!done()) {
        if (GetTickCount() - start >= timeout_ms) return false;
        Sleep(step_ms);
    }
    return true;
}

}  // namespace gpcard_conformance
