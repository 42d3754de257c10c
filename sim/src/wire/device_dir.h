// Where the card's socket lives: the stand-in's device directory (from
// GPCARD_DEVICE_DIR, else $XDG_RUNTIME_DIR/gpcard/devices, else
// /tmp/gpcard-UID/devices), then the directory of the card's interface
// class.  Whoever can plant a socket there receives an application's data,
// so every directory made or used here must be the user's own and closed to
// group and others.
#pragma once

#include <string>

namespace gpsim {

struct SocketLocation {
    std::string class_dir;
    std::string socket_path;
};

// "{8286AF40-9C5E-11D3-A2E3-0008C76B2933}"
std::string CardClassDirName();

// Creates the missing directories (mode 0700) and checks them all.  An empty
// string, or the reason for refusing.
std::string PrepareSocketLocation(const std::string& socket_name, SocketLocation* out);

enum class ExistingSocket { None, Stale, Live, NotASocket };
ExistingSocket ProbeSocket(const std::string& path);

// A listening socket at path (mode 0600), or -1 with the reason.
int ListenAt(const std::string& path, std::string* error);

}  // namespace gpsim
