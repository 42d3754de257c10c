// The SetupAPI calls through which the channel finds its card: one card
// interface, present, at kCardPath, found without looking at any device
// (the simulator is looked for at the first request).  Other classes list
// nothing.  The channel looks two of the entries up by name in SETUPAPI.DLL:
// for the simulation build that module is this one.
#include <windows.h>
#include <setupapi.h>

#include <cstddef>
#include <cstring>

#include "card.h"
#include "entries.h"
#include "protocol.h"

namespace gpcard::simulation {

namespace {

// The two device information sets there are, and the SetupAPI module.
constinit char g_cardSet = 0, g_emptySet = 0;
constinit HINSTANCE__ g_setupapiModule{};

HDEVINFO SetOf(char& set) { return static_cast<HDEVINFO>(&set); }

bool IsCardClass(const GUID* g) {
    if (g == nullptr || g->Data1 != kCardInterfaceData1 || g->Data2 != kCardInterfaceData2 ||
        g->Data3 != kCardInterfaceData3)
        return false;
    return std::memcmp(g->Data4, kCardInterfaceData4, sizeof g->Data4) == 0;
}

bool IsSet(HDEVINFO set) { return set == SetOf(g_cardSet) || set == SetOf(g_emptySet); }

bool SameNameIgnoringCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        const char la = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a - 'A' + 'a') : *a;
        const char lb = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b - 'A' + 'a') : *b;
        if (la != lb) return false;
    }
    return *a == *b;
}

template <typename Fn>
FARPROC AsFarProc(Fn fn) {
    FARPROC entry;
    static_assert(sizeof entry == sizeof fn);
    std::memcpy(&entry, &fn, sizeof entry);
    return entry;
}

}  // namespace

HDEVINFO WINAPI GetClassDevsA(const GUID* interface_class, PCSTR, HWND, DWORD flags) {
    if ((flags & DIGCF_DEVICEINTERFACE) == 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return INVALID_HANDLE_VALUE;
    }
    return IsCardClass(interface_class) ? SetOf(g_cardSet) : SetOf(g_emptySet);
}

BOOL WINAPI EnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA, const GUID* interface_class, DWORD index,
                                 PSP_DEVICE_INTERFACE_DATA data) {
    if (!IsSet(set)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (set != SetOf(g_cardSet) || !IsCardClass(interface_class) || index != 0) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    data->InterfaceClassGuid = *interface_class;
    data->Flags = SPINT_ACTIVE;
    data->Reserved = 0;
    return TRUE;
}

BOOL WINAPI GetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size, PDWORD required,
                                      PSP_DEVINFO_DATA) {
    if (set != SetOf(g_cardSet) || data == nullptr || !IsCardClass(&data->InterfaceClassGuid)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    constexpr DWORD kNeeded = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + sizeof kCardPath;
    if (required != nullptr) *required = kNeeded;
    if (detail == nullptr || size < kNeeded) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    std::memcpy(detail->DevicePath, kCardPath, sizeof kCardPath);
    return TRUE;
}

BOOL WINAPI DestroyDeviceInfoList(HDEVINFO set) {
    if (!IsSet(set)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

HMODULE WINAPI GetModuleHandleA(LPCSTR name) {
    if (name != nullptr && SameNameIgnoringCase(name, "SETUPAPI.DLL")) return &g_setupapiModule;
    return ::GetModuleHandleA(name);
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name) {
    if (module != &g_setupapiModule) return ::GetProcAddress(module, name);
    // By name only: an ordinal's value is below 0x10000, no string.
    if (reinterpret_cast<ULONG_PTR>(name) > 0xFFFF) {
        if (std::strcmp(name, "SetupDiEnumDeviceInterfaces") == 0) return AsFarProc(&EnumDeviceInterfaces);
        if (std::strcmp(name, "SetupDiGetDeviceInterfaceDetailA") == 0) return AsFarProc(&GetDeviceInterfaceDetailA);
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

}  // namespace gpcard::simulation
