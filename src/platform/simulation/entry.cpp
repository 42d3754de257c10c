// The simulation DLL's entry point: the library's DllMain, after noting
// when the process is ending, so that closing the card then leaves the
// connection alone (card.h, MarkProcessEnding).
#include <windows.h>

#include "card.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
extern "C" BOOL WINAPI SimulationDllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

extern "C" BOOL WINAPI SimulationDllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) gpcard::simulation::MarkProcessEnding();
    return DllMain(instance, reason, reserved);
}
