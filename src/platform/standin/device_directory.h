// Drivers in other processes show up as sockets in a per-class directory of
// the device directory (docs/driver-protocol.md).
#pragma once

#include <string>
#include <vector>

#include "windows.h"

namespace gpcard::standin {

// $GPCARD_DEVICE_DIR, else $XDG_RUNTIME_DIR/gpcard/devices, else
// /tmp/gpcard-UID/devices.
std::string DeviceDirectory();

// The full paths of the sockets in the class directory, in ascending byte
// order of their names.  Nothing is listed from a device or class directory
// that is a symlink, is not owned by the effective user, or that group or
// others may write to: anyone else could plant a driver there.
std::vector<std::string> ListDeviceSockets(const GUID& interface_class);

}  // namespace gpcard::standin
