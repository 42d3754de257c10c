/*
 * A DLL that imports functions Windows XP lacks or that gpcard.dll must take
 * at run time, besides SETUPAPI and USER32: the PE checker must refuse it.
 */
#include <windows.h>
#include <setupapi.h>

__declspec(dllexport) BOOL vista_import(HANDLE device, HMODULE *module) {
    SetupDiDestroyDeviceInfoList(INVALID_HANDLE_VALUE);
    PostMessageA(NULL, 0, 0, 0);
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, (LPCSTR)device, module);
    return CancelIoEx(device, NULL);
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}
