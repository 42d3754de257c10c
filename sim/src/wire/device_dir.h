// Where the card's socket lives: the stand-in's device directory (from
// GPCARD_DEVICE_DIR, else $XDG_RUNTIME_DIR/gpcard/devices, else
// /tmp/gpcard-UID/devices), then the directory of the card's interface
// class.  Whoever can plant a socket there receives an application's data,
// so every directory made or used here must be the user's own and closed to
// group and others.
#pragma once

#include <sys/stat.h>

#include <string>

namespace gpsim {

// The class directory is held open and the socket is made, probed and
// removed through its descriptor, so that a directory of any depth serves
// (a socket's own path is limited to 107 bytes) and the directory checked is
// the one used, whatever is renamed meanwhile.
struct SocketLocation {
    SocketLocation() = default;
    SocketLocation(const SocketLocation&) = delete;
    SocketLocation& operator=(const SocketLocation&) = delete;
    ~SocketLocation();

    std::string class_dir;
    std::string socket_name;
    std::string socket_path;  // class_dir/socket_name, as the user sees it
    int class_fd = -1;
};

// "{8286AF40-9C5E-11D3-A2E3-0008C76B2933}"
std::string CardClassDirName();

// Creates the missing directories (mode 0700) and checks them all.  An empty
// string, or the reason for refusing.
std::string PrepareSocketLocation(const std::string& socket_name, SocketLocation* out);

enum class ExistingSocket { None, Stale, Live, NotASocket };
ExistingSocket ProbeSocket(const SocketLocation& where);

// A listening socket at the location (mode 0600), or -1 with the reason.
int ListenAt(const SocketLocation& where, std::string* error);

// The socket's identity (st_dev, st_ino), taken right after ListenAt, and
// its removal at the stop if it is still that socket.
bool SocketIdentity(const SocketLocation& where, struct stat* own);
void RemoveSocketIfOurs(const SocketLocation& where, const struct stat& own);

}  // namespace gpsim
