// The in-process drivers registered by tests and benchmarks, by class and path.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "driver.h"

namespace gpcard::standin {

// The paths registered under the class, in registration order.
std::vector<std::string> RegisteredPaths(const GUID& interface_class);
std::shared_ptr<DeviceDriver> FindRegisteredDriver(const std::string& path);

}  // namespace gpcard::standin
