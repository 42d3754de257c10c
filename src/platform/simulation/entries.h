// The simulation build's card: the Win32 entry points through which the
// channel finds, opens and drives the card, implemented over a TCP
// connection to gpcard-sim (connection.h).  win32_names.h binds the Win32
// names to them for the channel, so that its calls of those names come here
// while events, waits, threads and messages stay the real Windows services.
//
// Each entry behaves as its Win32 namesake does on the card's handle; on any
// other handle it is the real one (the channel closes its events and threads
// with CloseHandle too).  The card is listed by the SetupAPI calls at load
// as always, and opening it makes no connection yet: the connection is made
// at the first request (once per handle, whichever thread comes first).
#pragma once

#include <windows.h>
#include <setupapi.h>

namespace gpcard::simulation {

// The card's one interface, as SetupAPI lists it.
HDEVINFO WINAPI GetClassDevsA(const GUID* interface_class, PCSTR enumerator, HWND parent, DWORD flags);
BOOL WINAPI EnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA device, const GUID* interface_class, DWORD index,
                                 PSP_DEVICE_INTERFACE_DATA data);
BOOL WINAPI GetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size, PDWORD required,
                                      PSP_DEVINFO_DATA device);
BOOL WINAPI DestroyDeviceInfoList(HDEVINFO set);
// SetupAPI's entries that the channel looks up by name are this module's.
HMODULE WINAPI GetModuleHandleA(LPCSTR name);
FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name);

// The card's handle.
HANDLE WINAPI CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                          DWORD flags, HANDLE template_file);
BOOL WINAPI DeviceIoControl(HANDLE device, DWORD code, LPVOID input, DWORD input_size, LPVOID output, DWORD output_size,
                            LPDWORD returned, LPOVERLAPPED overlapped);
BOOL WINAPI GetOverlappedResult(HANDLE device, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait);
BOOL WINAPI CancelIo(HANDLE device);
BOOL WINAPI CancelIoEx(HANDLE device, LPOVERLAPPED overlapped);
BOOL WINAPI CloseHandle(HANDLE handle);

}  // namespace gpcard::simulation
