// The card of a connection file: a driver over TCP (docs/driver-protocol.md),
// named by $GPCARD_CONNECTION.
#pragma once

#include <optional>
#include <string>

#include "connection_file.h"
#include "platform/wire_client/client.h"

namespace gpcard::standin {

// The connection file's contents, or nothing when it is refused: missing,
// not a regular file owned by the effective user, readable or writable by
// group or others, over 4 KiB, or malformed.
std::optional<wire::Connection> ReadConnectionFile(const std::string& path);

// $GPCARD_CONNECTION when it names a file that ReadConnectionFile accepts;
// the path is then a device path that OpenSocketFile connects over TCP.
std::optional<std::string> ListConnection();
bool IsConnectionPath(const std::string& path);

// The connection of the file at path, connected and proven; null when the
// file is refused, nobody answers, or the proof fails.
wire_client::Transport* ConnectTcp(const std::string& path);

}  // namespace gpcard::standin
