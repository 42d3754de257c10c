// Drivers in other processes show up as sockets in a per-class directory of
// the device directory (docs/driver-protocol.md).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "windows.h"

namespace gpcard::standin {

// The longest socket file name that is listed: its connect path
// /proc/self/fd/N/NAME must fit a socket address whatever the descriptor N.
inline constexpr std::size_t kMaxSocketNameLength = 82;

// The name with empty and "." components dropped and no trailing '/', so that
// "dir/", "dir//" and "dir/." all open "dir" itself, never what a link named
// dir points to.  "" stays "", "/" stays "/", and "./" becomes ".".
std::string NormalDirectoryName(std::string_view name);

// $GPCARD_DEVICE_DIR, else $XDG_RUNTIME_DIR/gpcard/devices, else
// /tmp/gpcard-UID/devices; in normal form.
std::string DeviceDirectory();

// The full paths of the sockets in the class directory that accept a
// connection, in ascending byte order of their names.  Nothing is listed from
// a device or class directory that is a symlink, is not owned by the effective
// user, or that group or others may write to: anyone else could plant a driver
// there.  Until the class is listed again, ConnectDeviceSocket reaches these
// paths through the class directory that was checked here.
std::vector<std::string> ListDeviceSockets(const GUID& interface_class);

// A blocking connection to the socket at path, or -1 with errno set.  A path
// of the last listing of its class goes through the directory that listing
// checked, whatever the path names now; any other path is connected as it
// stands (through its directory's descriptor when it is too long for a
// socket address).
int ConnectDeviceSocket(const std::string& path);

}  // namespace gpcard::standin
