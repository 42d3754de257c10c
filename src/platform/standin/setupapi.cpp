// SetupDiGetClassDevsA and friends: a device-info set is a snapshot of the
// interfaces of one class: the card of $GPCARD_CONNECTION first, then the
// in-process drivers, then the sockets.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "device_directory.h"
#include "device_registry.h"
#include "fault_points.h"
#include "handles.h"
#include "protocol.h"
#include "tcp_connection.h"

namespace gpcard::standin {
namespace {

// Lists device interface paths through the usual SetupAPI sequence: get a set, enumerate its
// members, ask for each member's path, destroy the set. The paths are collected once, when the set
// is made, and stay constant, so a driver that appears later needs a new set. Enumeration hands
// over no path; it leaves the member's position in the Reserved field, which the detail call turns
// back into an index. Failures set the last error and return FALSE, or INVALID_HANDLE_VALUE where
// a set was asked for.
constexpr DWORD SPINT_ACTIVE = 0x00000001u;

class DeviceInfoSet : public KernelObject {
   public:
    static constexpr ObjectKind kKind = ObjectKind::DeviceInfoSet;
    DeviceInfoSet(const GUID& of_class, std::vector<std::string> interface_paths)
        : KernelObject(kKind), interface_class(of_class), paths(std::move(interface_paths)) {}
    const GUID interface_class;
    const std::vector<std::string> paths;
};

// Comparing bytes is exact because a GUID has no padding: 4 + 2 + 2 + 8 = 16 bytes.
bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// A connection file serves the card's interface class only.
constexpr GUID kCardClass = {
    kCardInterfaceData1,
    kCardInterfaceData2,
    kCardInterfaceData3,
    {kCardInterfaceData4[0], kCardInterfaceData4[1], kCardInterfaceData4[2], kCardInterfaceData4[3],
     kCardInterfaceData4[4], kCardInterfaceData4[5], kCardInterfaceData4[6], kCardInterfaceData4[7]}};

// Sets the error itself, so callers just return FALSE. The shared pointer keeps the set alive for
// the rest of the call even if another thread destroys it meanwhile.
std::shared_ptr<DeviceInfoSet> FindSet(HDEVINFO set) {
    std::shared_ptr<DeviceInfoSet> found = FindHandleOf<DeviceInfoSet>(set);
    if (!found) SetLastError(ERROR_INVALID_HANDLE);
    return found;
}

}  // namespace
}  // namespace gpcard::standin

using namespace gpcard::standin;

extern "C" {

// Only interface sets of one class are made here; the enumerator and the
// window are not looked at.
HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* class_guid, LPCSTR, HWND, DWORD flags) {
    GPCARD_FAULT_POINT(SetupDiGetClassDevsA, ERROR_NOT_ENOUGH_MEMORY, INVALID_HANDLE_VALUE);
    if (class_guid == nullptr || (flags & DIGCF_DEVICEINTERFACE) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    try {
        std::vector<std::string> paths;
        if (SameGuid(*class_guid, kCardClass))
            if (std::optional<std::string> connection = ListConnection()) paths.push_back(std::move(*connection));
        for (std::string& registered : RegisteredPaths(*class_guid)) paths.push_back(std::move(registered));
        for (std::string& socket : ListDeviceSockets(*class_guid)) paths.push_back(std::move(socket));
        HANDLE set = InsertHandle(std::make_shared<DeviceInfoSet>(*class_guid, std::move(paths)));
        if (set == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return INVALID_HANDLE_VALUE;
        }
        return set;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA, const GUID* interface_class, DWORD member_index,
                                        PSP_DEVICE_INTERFACE_DATA interface_data) {
    GPCARD_FAULT_POINT(SetupDiEnumDeviceInterfaces, ERROR_NO_MORE_ITEMS, FALSE);
    std::shared_ptr<DeviceInfoSet> found = FindSet(set);
    if (!found) return FALSE;
    if (interface_class == nullptr || interface_data == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (interface_data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    // A class other than the set's own looks like an empty list, not a bad argument, so the usual
    // loop up to ERROR_NO_MORE_ITEMS just ends.
    if (!SameGuid(*interface_class, found->interface_class) || member_index >= found->paths.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    interface_data->InterfaceClassGuid = found->interface_class;
    interface_data->Flags = SPINT_ACTIVE;
    // Index 0 is stored as 1, which leaves 0 to mark a structure that no enumeration has filled
    // in.
    interface_data->Reserved = ULONG_PTR{member_index} + 1;  // which member the detail call is about
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interface_data,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detail_size,
                                             PDWORD required_size, PSP_DEVINFO_DATA) {
    GPCARD_FAULT_POINT(SetupDiGetDeviceInterfaceDetailA, ERROR_INVALID_PARAMETER, FALSE);
    std::shared_ptr<DeviceInfoSet> found = FindSet(set);
    if (!found) return FALSE;
    // Reserved is checked against this set's size alone, so the data must come from enumerating
    // the same set.
    if (interface_data == nullptr || interface_data->Reserved == 0 || interface_data->Reserved > found->paths.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The detail cbSize is the size of the fixed structure, not of the caller's buffer, which
    // detail_size gives. A null detail with size 0 is the valid way to ask for the length.
    if (interface_data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
        (detail != nullptr && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) ||
        (detail == nullptr && detail_size != 0)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    const std::string& path = found->paths[interface_data->Reserved - 1];
    // Counts from the start of the structure to the terminating null: with DevicePath at offset 4,
    // a 20-character path needs 4 + 20 + 1 = 25 bytes. Using sizeof would also count the declared
    // array and any tail padding.
    const std::size_t needed = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1;
    // Written before the size check, so the call that fails with ERROR_INSUFFICIENT_BUFFER still
    // tells the caller how much to allocate.
    if (required_size != nullptr) *required_size = static_cast<DWORD>(needed);
    if (detail == nullptr || detail_size < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(reinterpret_cast<char*>(detail) + offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath), path.c_str(),
                path.size() + 1);
    return TRUE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    // Naming the kind keeps this call from closing an event, thread or file handle passed by
    // mistake.
    if (!RemoveHandle(set, ObjectKind::DeviceInfoSet)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

}  // extern "C"
