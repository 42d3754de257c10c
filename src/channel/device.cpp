#include "channel/device.h"

#include <cstddef>
#include <cstring>

#include "protocol.h"

namespace gpcard {

constinit std::atomic<HANDLE> g_hDevice{nullptr};

constinit const GUID kCardInterfaceClass = {
    kCardInterfaceData1,
    kCardInterfaceData2,
    kCardInterfaceData3,
    {kCardInterfaceData4[0], kCardInterfaceData4[1], kCardInterfaceData4[2], kCardInterfaceData4[3],
     kCardInterfaceData4[4], kCardInterfaceData4[5], kCardInterfaceData4[6], kCardInterfaceData4[7]}};

namespace {

using EnumInterfacesFn = BOOL(WINAPI*)(HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD, PSP_DEVICE_INTERFACE_DATA);
using InterfaceDetailFn = BOOL(WINAPI*)(HDEVINFO, PSP_DEVICE_INTERFACE_DATA, PSP_DEVICE_INTERFACE_DETAIL_DATA_A, DWORD,
                                        PDWORD, PSP_DEVINFO_DATA);

// Entries that may be exported under an older name are looked up at run time.
FARPROC LookUpEntry(HMODULE module, const char* name, const char* older_name) {
    FARPROC entry = GetProcAddress(module, name);
    return entry != nullptr ? entry : GetProcAddress(module, older_name);
}

template <typename Fn>
Fn AsEntry(FARPROC entry) {
    Fn fn;
    static_assert(sizeof fn == sizeof entry);
    std::memcpy(&fn, &entry, sizeof fn);
    return fn;
}

// The device path, from the heap block of the interface detail, into the
// caller's buffer: strncpy's rules, refused when it does not fit with its NUL
// (an unterminated path must never reach the open).
bool CopyDevicePath(const PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detail_size, char* path, int32_t capacity) {
    constexpr size_t kPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    const char* source = detail->DevicePath;
    const size_t room = detail_size > kPathOffset ? detail_size - kPathOffset : 0;
    const size_t length = strnlen(source, room);
    if (capacity <= 0 || length >= room || length >= static_cast<size_t>(capacity)) return false;
    std::memcpy(path, source, length);
    std::memset(path + length, 0, static_cast<size_t>(capacity) - length);
    return true;
}

}  // namespace

int32_t FindDevicePath(char* path, int32_t capacity) {
    HMODULE setupapi = GetModuleHandleA("SETUPAPI.DLL");
    if (setupapi == nullptr) return -1;
    auto enum_interfaces =
        AsEntry<EnumInterfacesFn>(LookUpEntry(setupapi, "SetupDiEnumDeviceInterfaces", "SetupDiEnumInterfaceDevice"));
    if (enum_interfaces == nullptr) return -2;
    auto interface_detail = AsEntry<InterfaceDetailFn>(
        LookUpEntry(setupapi, "SetupDiGetDeviceInterfaceDetailA", "SetupDiGetInterfaceDeviceDetailA"));
    if (interface_detail == nullptr) return -3;

    HDEVINFO set = SetupDiGetClassDevsA(&kCardInterfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return -4;

    SP_DEVICE_INTERFACE_DATA interface_data{};
    interface_data.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
    if (!enum_interfaces(set, nullptr, &kCardInterfaceClass, 0, &interface_data)) {
        SetupDiDestroyDeviceInfoList(set);
        return -5;
    }

    // The size query is meant to fail for want of a buffer; any other failure
    // leaves no size to trust, and the card counts as not found.
    DWORD required = 0;
    if (interface_detail(set, &interface_data, nullptr, 0, &required, nullptr) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER || required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        SetupDiDestroyDeviceInfoList(set);
        return -6;
    }
    auto detail = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(LocalAlloc(LPTR, required));
    if (detail == nullptr) {
        SetupDiDestroyDeviceInfoList(set);
        return -6;
    }
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!interface_detail(set, &interface_data, detail, required, nullptr, nullptr)) {
        LocalFree(detail);
        SetupDiDestroyDeviceInfoList(set);
        return -7;
    }
    const bool fits = CopyDevicePath(detail, required, path, capacity);
    LocalFree(detail);
    SetupDiDestroyDeviceInfoList(set);
    return fits ? 0 : -7;
}

}  // namespace gpcard

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    using gpcard::g_hDevice;
    if (reason == DLL_PROCESS_ATTACH) {
        char path[MAX_PATH];
        if (gpcard::FindDevicePath(path, MAX_PATH) == 0) {
            g_hDevice = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        }
    } else if (reason == DLL_PROCESS_DETACH) {
        // Nothing to close without a card; CloseHandle of null just fails.
        // Requests other threads still have in the driver are not waited for:
        // ending them when the handle closes is the driver's (the stand-in
        // aborts them); a waiting notify thread keeps the module loaded.
        // The handle is taken out before it is closed, so that a thread woken
        // by the close finds null (its ended request needs no handle), never
        // the closed value, which a new handle may already reuse.
        CloseHandle(g_hDevice.exchange(nullptr));
    }
    return TRUE;
}
