// Runs the library's load and unload steps when libgpcard.so is loaded and
// unloaded, as the Windows loader calls DllMain for a DLL.
#include <dlfcn.h>

#include "../local_heap.h"
#include "../windows.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

namespace {

// The base address of this library stands in for its instance handle.
HINSTANCE ThisModule() {
    static const int anchor = 0;
    Dl_info info;
    if (dladdr(&anchor, &info) != 0 && info.dli_fbase != nullptr) return static_cast<HINSTANCE>(info.dli_fbase);
    return reinterpret_cast<HINSTANCE>(const_cast<int*>(&anchor));
}

__attribute__((constructor)) void ProcessAttach() { DllMain(ThisModule(), DLL_PROCESS_ATTACH, nullptr); }

__attribute__((destructor)) void ProcessDetach() {
    DllMain(ThisModule(), DLL_PROCESS_DETACH, nullptr);
    gpcard::standin::ReleaseKeptLocalBlocks();  // the freed local blocks kept for reuse
}

}  // namespace
