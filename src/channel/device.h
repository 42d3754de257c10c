// The library's one connection to the card: found through SetupAPI when the
// library is loaded, closed when it is unloaded.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace gpcard {

// Null when no card was found; INVALID_HANDLE_VALUE when it could not be
// opened.  Written by the load and unload steps; every request reads it.
// Atomic because the unload step may run while another thread is still in a
// request (the handle's size and value are a plain HANDLE's).
extern std::atomic<HANDLE> g_hDevice;
static_assert(sizeof(std::atomic<HANDLE>) == sizeof(HANDLE) && std::atomic<HANDLE>::is_always_lock_free);

extern const GUID kCardInterfaceClass;

// 0 when the device path of the first present card is in path (NUL-terminated,
// the rest of the buffer NUL); -1 to -7 for the step of the lookup that failed.
int32_t FindDevicePath(char* path, int32_t capacity);

}  // namespace gpcard

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
