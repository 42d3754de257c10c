/*
 * Keeps the in-process drivers in one process-wide list, in registration order, and looks them up
 * by class or by exact path. Every access to the list holds the registry mutex, and lookups return
 * copies of paths or shared pointers, so a driver found here stays usable after it is replaced or
 * unregistered. GuidString stands apart and uses no shared state.
 */
#include "device_registry.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace gpcard::standin {
namespace {

struct Registration {
    GUID interface_class;
    std::string path;
    std::shared_ptr<DeviceDriver> driver;
};

struct Registry {
    std::mutex mutex;
    std::vector<Registration> devices;
};

// Allocated once and never freed, so the registry still works for code that runs during static
// destruction.
Registry& Devices() {
    static auto* registry = new Registry;
    return *registry;
}

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

}  // namespace

void RegisterDevice(const GUID& interface_class, const std::string& path, std::shared_ptr<DeviceDriver> driver) {
    Registry& registry = Devices();
    std::lock_guard lock(registry.mutex);
    // A path registered again keeps its place and gets the new driver.
    for (Registration& r : registry.devices) {
        if (r.path == path) {
            r.interface_class = interface_class;
            r.driver = std::move(driver);
            return;
        }
    }
    registry.devices.push_back({interface_class, path, std::move(driver)});
}

void UnregisterAllDevices() {
    // Declared outside the locked block so that the drivers are released after the mutex is. A
    // driver's destructor may then call back into the registry without deadlock.
    std::vector<Registration> dropped;
    Registry& registry = Devices();
    {
        std::lock_guard lock(registry.mutex);
        dropped.swap(registry.devices);
    }
}

std::vector<std::string> RegisteredPaths(const GUID& interface_class) {
    std::vector<std::string> paths;
    Registry& registry = Devices();
    std::lock_guard lock(registry.mutex);
    for (const Registration& r : registry.devices)
        if (SameGuid(r.interface_class, interface_class)) paths.push_back(r.path);
    return paths;
}

std::shared_ptr<DeviceDriver> FindRegisteredDriver(const std::string& path) {
    Registry& registry = Devices();
    std::lock_guard lock(registry.mutex);
    for (const Registration& r : registry.devices)
        if (r.path == path) return r.driver;
    return nullptr;
}

std::string GuidString(const GUID& g) {
    // 32 hex digits, 4 hyphens and 2 braces make 38 characters, 39 with the terminator.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

}  // namespace gpcard::standin
