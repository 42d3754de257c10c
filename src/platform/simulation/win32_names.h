// The library's Win32 names for its card, bound to the simulation build's
// entries (entries.h).  Included only by platform.h, and only when the
// library is compiled for the simulation build (GPCARD_SIMULATED_CARD).
#pragma once

#include "entries.h"

#define SetupDiGetClassDevsA gpcard::simulation::GetClassDevsA
#define SetupDiEnumDeviceInterfaces gpcard::simulation::EnumDeviceInterfaces
#define SetupDiGetDeviceInterfaceDetailA gpcard::simulation::GetDeviceInterfaceDetailA
#define SetupDiDestroyDeviceInfoList gpcard::simulation::DestroyDeviceInfoList
#define GetModuleHandleA gpcard::simulation::GetModuleHandleA
#define GetProcAddress gpcard::simulation::GetProcAddress
#define CreateFileA gpcard::simulation::CreateFileA
#define DeviceIoControl gpcard::simulation::DeviceIoControl
#define GetOverlappedResult gpcard::simulation::GetOverlappedResult
#define CancelIo gpcard::simulation::CancelIo
#define CancelIoEx gpcard::simulation::CancelIoEx
#define CloseHandle gpcard::simulation::CloseHandle
