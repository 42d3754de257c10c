// Modules: the SetupAPI pseudo module with its entries by name, pinning the
// module that holds an address, FreeLibrary and FreeLibraryAndExitThread.
#include <dlfcn.h>
#include <strings.h>

#include <cstring>
#include <span>

#include "fault_points.h"
#include "windows.h"

struct GpcardModule {
    const char* name;
};

namespace {

constinit GpcardModule g_setupapi{"SETUPAPI.DLL"};
constinit GpcardModule g_main_program{""};

template <class Function>
FARPROC Entry(Function function) {
    // Through void(*)(void), the generic function pointer type, as GetProcAddress
    // callers cast back to the entry's real type.
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)(void)>(function));
}

struct NamedEntry {
    const char* name;
    FARPROC entry;
};

// The older names are the ones the entries had in earlier SetupAPI releases.
// Built on first use: a function's address cast to FARPROC is no constant
// expression, and a table made by a static initialiser would run in link
// order against the loader's own, which calls GetProcAddress at load.
std::span<const NamedEntry> SetupapiEntries() {
    static const NamedEntry entries[] = {
        {"SetupDiGetClassDevsA", Entry(&SetupDiGetClassDevsA)},
        {"SetupDiEnumDeviceInterfaces", Entry(&SetupDiEnumDeviceInterfaces)},
        {"SetupDiEnumInterfaceDevice", Entry(&SetupDiEnumDeviceInterfaces)},
        {"SetupDiGetDeviceInterfaceDetailA", Entry(&SetupDiGetDeviceInterfaceDetailA)},
        {"SetupDiGetInterfaceDeviceDetailA", Entry(&SetupDiGetDeviceInterfaceDetailA)},
        {"SetupDiDestroyDeviceInfoList", Entry(&SetupDiDestroyDeviceInfoList)},
    };
    return entries;
}

bool IsSetupapi(const char* name) { return strcasecmp(name, "setupapi.dll") == 0 || strcasecmp(name, "setupapi") == 0; }

}  // namespace

extern "C" {

HMODULE WINAPI GetModuleHandleA(LPCSTR module_name) {
    GPCARD_FAULT_POINT(GetModuleHandleA, ERROR_MOD_NOT_FOUND, nullptr);
    if (module_name == nullptr) return &g_main_program;
    if (IsSetupapi(module_name)) return &g_setupapi;
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

BOOL WINAPI GetModuleHandleExA(DWORD flags, LPCSTR module_name, HMODULE* module) {
    if (module == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *module = nullptr;
    if ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) == 0) {
        HMODULE found = GetModuleHandleA(module_name);
        *module = found;
        return found != nullptr;
    }
    Dl_info info;
    if (dladdr(module_name, &info) == 0 || info.dli_fbase == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    if ((flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) == 0 && info.dli_fname != nullptr) {
        // The reference is never dropped: with ELF a library cannot be
        // unmapped from under a thread that still runs in it, so every
        // reference taken here pins the library for the life of the process.
        // The main program gives no handle here and needs none.
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
    *module = static_cast<HMODULE>(info.dli_fbase);
    return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR proc_name) {
    if (module == &g_setupapi && proc_name != nullptr && reinterpret_cast<uintptr_t>(proc_name) > 0xFFFF) {
#ifdef GPCARD_STANDIN_TEST_HOOKS
        if (gpcard::standin::test::EntryHidden(proc_name)) {
            SetLastError(ERROR_PROC_NOT_FOUND);
            return nullptr;
        }
#endif
        for (const NamedEntry& e : SetupapiEntries())
            if (std::strcmp(e.name, proc_name) == 0) return e.entry;
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

BOOL WINAPI FreeLibrary(HMODULE module) {
    if (module == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Pinned modules stay; there is nothing to drop.
    return TRUE;
}

void WINAPI FreeLibraryAndExitThread(HMODULE, DWORD exit_code) {
    // The module stays pinned (see GetModuleHandleExA): only the thread ends.
    ExitThread(exit_code);
}

}  // extern "C"
