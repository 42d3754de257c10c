// The library's one connection to the card: found through SetupAPI when the
// library is loaded, closed when it is unloaded.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace gpcard {

// Null when no card was found; INVALID_HANDLE_VALUE when it could not be
// opened.  Written only by the load step; every request reads it.
extern HANDLE g_hDevice;

extern const GUID kCardInterfaceClass;

// 0 when the device path of the first present card is in path (NUL-terminated,
// the rest of the buffer NUL); -1 to -7 for the step of the lookup that failed.
int32_t FindDevicePath(char* path, int32_t capacity);

}  // namespace gpcard

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
