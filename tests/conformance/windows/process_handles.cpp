#include "process_handles.h"

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace gpcard_conformance {
namespace {

// SystemHandleInformation (16) and its records, as ntdll gives them.
constexpr ULONG kSystemHandleInformation = 16;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004u);

struct HandleEntry {
    ULONG owner_pid;
    UCHAR object_type;
    UCHAR flags;
    USHORT handle;
    PVOID object;
    ACCESS_MASK access;
};

struct HandleList {
    ULONG count;
    HandleEntry entries[1];
};

using QuerySystemInformation = LONG(NTAPI*)(ULONG, PVOID, ULONG, PULONG);

}  // namespace

std::optional<unsigned long> OwnHandleCount() {
    QuerySystemInformation query = nullptr;
    const FARPROC entry = GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation");
    if (entry == nullptr) return std::nullopt;
    std::memcpy(&query, &entry, sizeof query);
    std::vector<unsigned char> buffer(1 << 20);
    LONG status;
    for (;;) {
        ULONG needed = 0;
        status = query(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        if (status != kStatusInfoLengthMismatch || buffer.size() >= (64u << 20)) break;
        buffer.resize(buffer.size() * 2);
    }
    if (status != 0) return std::nullopt;
    ULONG count;
    std::memcpy(&count, buffer.data(), sizeof count);
    const size_t first = offsetof(HandleList, entries);
    if (first + size_t{count} * sizeof(HandleEntry) > buffer.size()) return std::nullopt;
    unsigned long own = 0;
    for (ULONG i = 0; i < count; ++i) {
        HandleEntry e;
        std::memcpy(&e, buffer.data() + first + i * sizeof e, sizeof e);
        if (e.owner_pid == GetCurrentProcessId()) ++own;
    }
    return own;
}

}  // namespace gpcard_conformance
