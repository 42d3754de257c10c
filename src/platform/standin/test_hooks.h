// Test hooks of the stand-in, compiled only into builds with
// GPCARD_STANDIN_TEST_HOOKS: they make each failure point of the Windows
// services reachable, count the open handles, and move the tick count.
#pragma once

#include <cstddef>

#include "windows.h"

namespace gpcard::standin::test {

enum class Service {
    LocalAlloc,
    CreateEventA,
    CreateThread,
    WaitForSingleObject,
    GetModuleHandleA,
    SetupDiGetClassDevsA,
    SetupDiEnumDeviceInterfaces,
    SetupDiGetDeviceInterfaceDetailA,
    CreateFileA,
};

// The calls after the next `skip` calls of the service fail, `count` of them,
// with the service's failure result and `error` as the last error (0: the
// service's natural error).  Applies to every thread.
void FailNext(Service service, int count, int skip = 0, DWORD error = 0);
// GetProcAddress on the SetupAPI module gives NULL for this entry name.
void HideEntry(const char* name);
// Forget every FailNext and HideEntry.
void ClearFaults();

enum class HandleKind { Event, Thread, File, DeviceInfoSet, Window, Any };
std::size_t OpenHandles(HandleKind kind);

// Added to every later GetTickCount result (it wraps at 32 bits like the count).
void SetTickOffset(DWORD offset);

// The next CloseHandle of a thread handle waits, on the thread that calls it,
// until ReleaseThreadClose (or ClearFaults): a test can hold a thread at that
// point of its work while others run.
void HoldNextThreadClose();
// Waits until a CloseHandle is held so; false after 5 s.
bool WaitThreadCloseHeld();
void ReleaseThreadClose();

}  // namespace gpcard::standin::test
