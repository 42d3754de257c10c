/*
 * install_testdrv: installs the gpcard test driver as a root-enumerated
 * device, the way a card's driver package would be set up, and waits until
 * the card's device interface is listed.
 *
 *   install_testdrv.exe [--devices N] [path\to\gpcard_testdrv.sys]
 *
 * --devices N registers N root devices (instances 0000, 0001, ...: N cards),
 * 1 by default.  Without a path the .sys next to this program is used.  Exit
 * code 0 once N card interfaces are listed; 1 with a message on the first
 * failing step.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <setupapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Puts the driver file in place, creates its kernel service, registers the root devices that name
   this service, starts it and then polls for the card interface. The order matters: the service
   entry points at the copied file, and the devices refer to the service by name. Steps already
   done by an earlier run (file in use, service or device existing, driver running) count as
   success, so the program can be run again. The helpers report their own errors through Fail,
   apart from DefaultDriverPath, CreateDriverService and InterfacesListed, whose results main
   judges. */
#define SERVICE_NAME "gpcard_testdrv"
#define DRIVER_FILE SERVICE_NAME ".sys"
/* Index 1 gives ROOT\GPCARD_TESTDRV\0001. */
#define DEVICE_INSTANCE_FORMAT "ROOT\\GPCARD_TESTDRV\\%04u"
#define MAX_DEVICES 4u
#define HARDWARE_ID "root\\" SERVICE_NAME
#define INTERFACE_WAIT_MS 10000u

static const GUID kSystemClass = {0x4D36E97D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
/* Same value as TESTDRV_CARD_INTERFACE in testdrv_protocol.h, which is not included here, so the
   two must be changed together. */
static const GUID kCardInterface = {0x8286AF40, 0x9C5E, 0x11D3, {0xA2, 0xE3, 0x00, 0x08, 0xC7, 0x6B, 0x29, 0x33}};

/* Call it straight after the failing function: another Windows call in between could replace the
   error code it prints. */
static int Fail(const char *step) {
    fprintf(stderr, "install_testdrv: %s failed, error %lu\n", step, (unsigned long)GetLastError());
    return 1;
}

static int DefaultDriverPath(char *path, DWORD size) {
    DWORD length = GetModuleFileNameA(NULL, path, size);
    char *slash;
    /* A result equal to size means that the path was truncated. */
    if (length == 0 || length >= size) return 0;
    slash = strrchr(path, '\\');
    /* The directory with its backslash plus the file name with its NUL must fit: "C:\t\" needs 5 +
       19 = 24 bytes. */
    if (slash == NULL || (size_t)(slash + 1 - path) + sizeof DRIVER_FILE > size) return 0;
    memcpy(slash + 1, DRIVER_FILE, sizeof DRIVER_FILE);
    return 1;
}

static int CopyDriver(const char *source) {
    char target[MAX_PATH];
    const UINT length = GetSystemDirectoryA(target, MAX_PATH);
    /* The sizeof counts the NUL as well: "C:\Windows\system32" needs 19 + 28 = 47 of the 260
       bytes. A length above MAX_PATH, returned when the buffer is too small, is caught by the same
       test. */
    if (length == 0 || length + sizeof "\\drivers\\" DRIVER_FILE > MAX_PATH) return Fail("GetSystemDirectoryA");
    memcpy(target + length, "\\drivers\\" DRIVER_FILE, sizeof "\\drivers\\" DRIVER_FILE);
    /* A driver that is running already cannot be replaced; keep it. */
    if (!CopyFileA(source, target, FALSE) && GetLastError() != ERROR_SHARING_VIOLATION) return Fail("CopyFileA");
    return 0;
}

static SC_HANDLE CreateDriverService(SC_HANDLE manager) {
    SC_HANDLE service = CreateServiceA(manager, SERVICE_NAME, "gpcard test driver", SERVICE_ALL_ACCESS,
                                       SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                       "\\SystemRoot\\system32\\drivers\\" DRIVER_FILE, NULL, NULL, NULL, NULL, NULL);
    /* The existing service is reopened with its stored settings; the arguments above are not
       applied to it. */
    if (service == NULL && GetLastError() == ERROR_SERVICE_EXISTS) {
        service = OpenServiceA(manager, SERVICE_NAME, SERVICE_ALL_ACCESS);
    }
    return service;
}

static int RegisterRootDevice(unsigned index) {
    static const char hardware_ids[] = HARDWARE_ID "\0"; /* a REG_MULTI_SZ: two NULs at the end */
    static const char service[] = SERVICE_NAME;
    char instance[sizeof DEVICE_INSTANCE_FORMAT + 8];
    SP_DEVINFO_DATA device;
    HDEVINFO set = SetupDiCreateDeviceInfoList(&kSystemClass, NULL);
    int result = 0;
    if (set == INVALID_HANDLE_VALUE) return Fail("SetupDiCreateDeviceInfoList");
    snprintf(instance, sizeof instance, DEVICE_INSTANCE_FORMAT, index);
    device.cbSize = sizeof device;
    /* With creation flags 0 the instance string is taken as the full device ID, so a repeated run
       meets the same device instead of adding another. */
    if (!SetupDiCreateDeviceInfoA(set, instance, &kSystemClass, NULL, NULL, 0, &device)) {
        /* Installed before: nothing more to do for this device. */
        if (GetLastError() != ERROR_DEVINST_ALREADY_EXISTS) result = Fail("SetupDiCreateDeviceInfoA");
    } else if (!SetupDiSetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, (const BYTE *)hardware_ids,
                                                  sizeof hardware_ids)) {
        result = Fail("SetupDiSetDeviceRegistryPropertyA(SPDRP_HARDWAREID)");
    } else if (!SetupDiSetDeviceRegistryPropertyA(set, &device, SPDRP_SERVICE, (const BYTE *)service, sizeof service)) {
        result = Fail("SetupDiSetDeviceRegistryPropertyA(SPDRP_SERVICE)");
    } else if (!SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device)) {
        result = Fail("SetupDiCallClassInstaller(DIF_REGISTERDEVICE)");
    }
    /* Reached on success and failure alike; Fail has already read the error code by now. */
    SetupDiDestroyDeviceInfoList(set);
    return result;
}

static unsigned InterfacesListed(void) {
    SP_DEVICE_INTERFACE_DATA data;
    /* Count and enumeration index in one: if indexes 0 and 1 succeed and 2 fails, the result is 2. */
    unsigned listed = 0;
    HDEVINFO set = SetupDiGetClassDevsA(&kCardInterface, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    /* A failed query counts as no interfaces, so main's polling goes on. */
    if (set == INVALID_HANDLE_VALUE) return 0;
    data.cbSize = sizeof data;
    while (SetupDiEnumDeviceInterfaces(set, NULL, &kCardInterface, listed, &data)) ++listed;
    SetupDiDestroyDeviceInfoList(set);
    return listed;
}

int main(int argc, char **argv) {
    char driver_path[MAX_PATH];
    SC_HANDLE manager, service;
    unsigned devices = 1, i;
    DWORD waited;
    int failed = 0;
    int arg = 1;

    if (arg + 1 < argc && strcmp(argv[arg], "--devices") == 0) {
        devices = (unsigned)atoi(argv[arg + 1]);
        arg += 2;
    }
    /* The unsigned conversion lets one range check catch bad numbers: "-1" becomes a huge value
       above MAX_DEVICES, and text without digits becomes 0. */
    if (argc - arg > 1 || devices < 1 || devices > MAX_DEVICES) {
        fprintf(stderr, "usage: install_testdrv [--devices 1-%u] [path\\to\\" DRIVER_FILE "]\n", MAX_DEVICES);
        return 2;
    }
    if (arg < argc) {
        /* Leaves room for the NUL, which the strcpy below depends on. */
        if (strlen(argv[arg]) >= sizeof driver_path) return Fail("driver path");
        strcpy(driver_path, argv[arg]);
    } else if (!DefaultDriverPath(driver_path, sizeof driver_path)) {
        return Fail("GetModuleFileNameA");
    }
    if (CopyDriver(driver_path) != 0) return 1;

    manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    if (manager == NULL) return Fail("OpenSCManagerA");
    service = CreateDriverService(manager);
    if (service == NULL) {
        /* Fail comes before CloseServiceHandle so that the error printed is the service call's. */
        failed = Fail("CreateServiceA");
        CloseServiceHandle(manager);
        return failed;
    }
    /* Stops at the first failure; devices registered before it stay registered. */
    for (i = 0; i < devices && !failed; ++i) failed = RegisterRootDevice(i);
    if (!failed && !StartServiceA(service, 0, NULL) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
        failed = Fail("StartServiceA");
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    if (failed) return failed;

    /* Checks at 0, 50, up to 9950 ms, 200 times at most. Only the sleeps are counted, so the real
       wait can be somewhat longer. */
    for (waited = 0; waited < INTERFACE_WAIT_MS; waited += 50) {
        /* At least, not exactly: devices left by an earlier run with a larger count are listed
           too. */
        if (InterfacesListed() >= devices) {
            printf("install_testdrv: %u card interface(s) listed after %lu ms\n", devices, (unsigned long)waited);
            return 0;
        }
        Sleep(50);
    }
    fprintf(stderr, "install_testdrv: %u of %u card interfaces listed after %u ms\n", InterfacesListed(), devices,
            INTERFACE_WAIT_MS);
    return 1;
}
