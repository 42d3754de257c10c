/*
 * install_testdrv: installs the gpcard test driver as a root-enumerated
 * device, the way a card's driver package would be set up, and waits until
 * the card's device interface is listed.
 *
 *   install_testdrv.exe [path\to\gpcard_testdrv.sys]
 *
 * Without an argument the .sys next to this program is used.  Exit code 0
 * once the interface is there; 1 with a message on the first failing step.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <setupapi.h>
#include <stdio.h>
#include <string.h>

#define SERVICE_NAME "gpcard_testdrv"
#define DRIVER_FILE SERVICE_NAME ".sys"
#define DEVICE_INSTANCE "ROOT\\GPCARD_TESTDRV\\0000"
#define HARDWARE_ID "root\\" SERVICE_NAME
#define INTERFACE_WAIT_MS 10000u

static const GUID kSystemClass = {0x4D36E97D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
static const GUID kCardInterface = {0x8286AF40, 0x9C5E, 0x11D3, {0xA2, 0xE3, 0x00, 0x08, 0xC7, 0x6B, 0x29, 0x33}};

static int Fail(const char *step) {
    fprintf(stderr, "install_testdrv: %s failed, error %lu\n", step, (unsigned long)GetLastError());
    return 1;
}

static int DefaultDriverPath(char *path, DWORD size) {
    DWORD length = GetModuleFileNameA(NULL, path, size);
    char *slash;
    if (length == 0 || length >= size) return 0;
    slash = strrchr(path, '\\');
    if (slash == NULL || (size_t)(slash + 1 - path) + sizeof DRIVER_FILE > size) return 0;
    memcpy(slash + 1, DRIVER_FILE, sizeof DRIVER_FILE);
    return 1;
}

static int CopyDriver(const char *source) {
    char target[MAX_PATH];
    const UINT length = GetSystemDirectoryA(target, MAX_PATH);
    if (length == 0 || length + sizeof "\\drivers\\" DRIVER_FILE > MAX_PATH) return Fail("GetSystemDirectoryA");
    memcpy(target + length, "\\drivers\\" DRIVER_FILE, sizeof "\\drivers\\" DRIVER_FILE);
    if (!CopyFileA(source, target, FALSE)) return Fail("CopyFileA");
    return 0;
}

static SC_HANDLE CreateDriverService(SC_HANDLE manager) {
    SC_HANDLE service = CreateServiceA(manager, SERVICE_NAME, "gpcard test driver", SERVICE_ALL_ACCESS,
                                       SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                       "\\SystemRoot\\system32\\drivers\\" DRIVER_FILE, NULL, NULL, NULL, NULL, NULL);
    if (service == NULL && GetLastError() == ERROR_SERVICE_EXISTS) {
        service = OpenServiceA(manager, SERVICE_NAME, SERVICE_ALL_ACCESS);
    }
    return service;
}

static int RegisterRootDevice(void) {
    static const char hardware_ids[] = HARDWARE_ID "\0"; /* a REG_MULTI_SZ: two NULs at the end */
    static const char service[] = SERVICE_NAME;
    SP_DEVINFO_DATA device;
    HDEVINFO set = SetupDiCreateDeviceInfoList(&kSystemClass, NULL);
    int result = 0;
    if (set == INVALID_HANDLE_VALUE) return Fail("SetupDiCreateDeviceInfoList");
    device.cbSize = sizeof device;
    if (!SetupDiCreateDeviceInfoA(set, DEVICE_INSTANCE, &kSystemClass, NULL, NULL, 0, &device)) {
        result = Fail("SetupDiCreateDeviceInfoA");
    } else if (!SetupDiSetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, (const BYTE *)hardware_ids,
                                                  sizeof hardware_ids)) {
        result = Fail("SetupDiSetDeviceRegistryPropertyA(SPDRP_HARDWAREID)");
    } else if (!SetupDiSetDeviceRegistryPropertyA(set, &device, SPDRP_SERVICE, (const BYTE *)service,
                                                  sizeof service)) {
        result = Fail("SetupDiSetDeviceRegistryPropertyA(SPDRP_SERVICE)");
    } else if (!SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device)) {
        result = Fail("SetupDiCallClassInstaller(DIF_REGISTERDEVICE)");
    }
    SetupDiDestroyDeviceInfoList(set);
    return result;
}

static int InterfaceListed(void) {
    SP_DEVICE_INTERFACE_DATA data;
    int listed;
    HDEVINFO set = SetupDiGetClassDevsA(&kCardInterface, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return 0;
    data.cbSize = sizeof data;
    listed = SetupDiEnumDeviceInterfaces(set, NULL, &kCardInterface, 0, &data) ? 1 : 0;
    SetupDiDestroyDeviceInfoList(set);
    return listed;
}

int main(int argc, char **argv) {
    char driver_path[MAX_PATH];
    SC_HANDLE manager, service;
    DWORD waited;
    int failed;

    if (argc > 2) {
        fprintf(stderr, "usage: install_testdrv [path\\to\\" DRIVER_FILE "]\n");
        return 2;
    }
    if (argc == 2) {
        if (strlen(argv[1]) >= sizeof driver_path) return Fail("driver path");
        strcpy(driver_path, argv[1]);
    } else if (!DefaultDriverPath(driver_path, sizeof driver_path)) {
        return Fail("GetModuleFileNameA");
    }
    if (CopyDriver(driver_path) != 0) return 1;

    manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    if (manager == NULL) return Fail("OpenSCManagerA");
    service = CreateDriverService(manager);
    if (service == NULL) {
        failed = Fail("CreateServiceA");
        CloseServiceHandle(manager);
        return failed;
    }
    failed = RegisterRootDevice();
    if (!failed && !StartServiceA(service, 0, NULL) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
        failed = Fail("StartServiceA");
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    if (failed) return failed;

    for (waited = 0; waited < INTERFACE_WAIT_MS; waited += 50) {
        if (InterfaceListed()) {
            printf("install_testdrv: the card's interface is listed after %lu ms\n", (unsigned long)waited);
            return 0;
        }
        Sleep(50);
    }
    fprintf(stderr, "install_testdrv: the card's interface did not show up within %u ms\n", INTERFACE_WAIT_MS);
    return 1;
}
