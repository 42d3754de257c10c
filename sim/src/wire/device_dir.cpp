/*
 * Chooses, creates and checks the private directory that holds the card's Unix socket, then
 * probes, binds and removes the socket in it. PrepareSocketLocation must succeed first, since it
 * opens the directory descriptor that the other functions work through. ProbeSocket tells what
 * already holds the name, and ListenAt makes the socket. The identity recorded after that lets the
 * removal at the end spare a socket that has since taken the same name.
 */
#include "device_dir.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol.h"

namespace gpsim {

namespace {

// The directory must exist (it is made when missing), be a directory, belong
// to this user, and be writable by nobody else.
// A symbolic link is refused as the library's device lookup refuses it.
std::string CheckDirectory(const std::string& path) {
    struct stat st {};
    int r = ::lstat(path.c_str(), &st);
    if (r != 0 && errno == ENOENT) {
        // Another process may make the directory between the lstat and this call, so EEXIST is no
        // failure; the second lstat then judges whatever is there.
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            return "cannot create " + path + ": " + std::strerror(errno);
        r = ::lstat(path.c_str(), &st);
    }
    if (r != 0) return "cannot use " + path + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "refusing " + path + ": not a directory (symbolic links are refused too)";
    if (st.st_uid != ::geteuid())
        return "refusing " + path + ": owned by user " + std::to_string(st.st_uid) + ", not by this user";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "refusing " + path + ": writable by group or others";
    return {};
}

// Parents of a user-named directory that do not exist yet are made too.
std::string MakeParents(const std::string& path) {
    // Collects missing levels from the deepest upwards, the path itself included: for /a/b/c with
    // only /a present, the list is /a/b/c, /a/b. stat follows links, so a parent may be a symbolic
    // link.
    std::vector<std::string> missing;
    std::string p = path;
    while (!p.empty() && p != "/") {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) break;
        missing.push_back(p);
        size_t slash = p.find_last_of('/');
        if (slash == std::string::npos) break;
        p = p.substr(0, slash);
    }
    // mkdir makes one level at a time, so the list is walked backwards, from the outermost
    // directory in.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
            return "cannot create " + *it + ": " + std::strerror(errno);
    return {};
}

// bind(2) and connect(2) have no form relative to a directory descriptor;
// the path through the descriptor's /proc entry names the very directory
// that was opened and checked, at any depth.
sockaddr_un AddressIn(const SocketLocation& where) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf would cut a long name short without an error; PrepareSocketLocation has already
    // refused names that do not fit.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/%s", where.class_fd,
                  where.socket_name.c_str());
    return addr;
}

}  // namespace

SocketLocation::~SocketLocation() {
    if (class_fd >= 0) ::close(class_fd);
}

std::string CardClassDirName() {
    char buf[64];
    const auto& d4 = gpcard::kCardInterfaceData4;
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", gpcard::kCardInterfaceData1,
                  gpcard::kCardInterfaceData2, gpcard::kCardInterfaceData3, d4[0], d4[1], d4[2], d4[3], d4[4], d4[5],
                  d4[6], d4[7]);
    return buf;
}

std::string PrepareSocketLocation(const std::string& socket_name, SocketLocation* out) {
    std::string device_dir;
    if (const char* env = std::getenv("GPCARD_DEVICE_DIR"); env && *env) {
        // With a trailing slash, lstat would follow a symbolic link and CheckDirectory could not
        // refuse it, so the slashes are stripped first. A lone "/" stays.
        device_dir = env;
        while (device_dir.size() > 1 && device_dir.back() == '/') device_dir.pop_back();
        if (auto e = MakeParents(device_dir); !e.empty()) return e;
        if (auto e = CheckDirectory(device_dir); !e.empty()) return e;
    } else {
        std::string root;
        if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg)
            root = std::string(xdg) + "/gpcard";
        else
            root = "/tmp/gpcard-" + std::to_string(::geteuid());
        // The root is checked before anything is made inside it, because under /tmp another user
        // could have created that name first. CheckDirectory makes only one level, so
        // XDG_RUNTIME_DIR itself must exist.
        if (auto e = CheckDirectory(root); !e.empty()) return e;
        device_dir = root + "/devices";
        if (auto e = CheckDirectory(device_dir); !e.empty()) return e;
    }
    out->class_dir = device_dir + "/" + CardClassDirName();
    if (auto e = CheckDirectory(out->class_dir); !e.empty()) return e;
    out->socket_name = socket_name;
    out->socket_path = out->class_dir + "/" + socket_name;
    // Opened without following a link, and checked again as opened: the
    // directory served is the one found private above.
    out->class_fd = ::open(out->class_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (out->class_fd < 0) return "cannot open " + out->class_dir + ": " + std::strerror(errno);
    struct stat st {};
    if (::fstat(out->class_fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))
        return "refusing " + out->class_dir + ": changed while it was checked";
    // Room is reserved for the largest descriptor number, so the result does not depend on which
    // one is in use. The prefix takes 26 bytes with its terminating null, which leaves 82 for the
    // name in Linux's 108-byte sun_path.
    if (sizeof "/proc/self/fd/2147483647/" + socket_name.size() > sizeof(sockaddr_un{}.sun_path))
        return "socket name " + socket_name + " is too long for a Unix socket";
    return {};
}

ExistingSocket ProbeSocket(const SocketLocation& where) {
    struct stat st {};
    if (::fstatat(where.class_fd, where.socket_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return ExistingSocket::None;
    if (!S_ISSOCK(st.st_mode)) return ExistingSocket::NotASocket;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without a socket to try with, nothing can be learnt, so the name counts as in use.
    // Unexpected connect errors below are treated the same way.
    if (fd < 0) return ExistingSocket::Live;
    const sockaddr_un addr = AddressIn(where);
    int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // Saved at once, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (r == 0) return ExistingSocket::Live;
    // A refused connection means that a socket file is there with nobody listening; ENOENT means
    // that it vanished after the fstatat.
    return err == ECONNREFUSED || err == ENOENT ? ExistingSocket::Stale : ExistingSocket::Live;
}

int ListenAt(const SocketLocation& where, std::string* error) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    const sockaddr_un addr = AddressIn(where);
    // bind creates the socket file under the umask, so group and others have no access from the
    // moment it appears. The umask belongs to the whole process: it is put back right after bind,
    // and files other threads create in between get it too.
    const mode_t old = ::umask(077);
    int r = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    int err = errno;
    ::umask(old);
    if (r != 0 || ::listen(fd, 64) != 0) {
        // err holds the error of bind; when bind succeeded, it was listen that failed, and its
        // errno is taken instead.
        if (r == 0) err = errno;
        *error = "cannot listen at " + where.socket_path + ": " + std::strerror(err);
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SocketIdentity(const SocketLocation& where, struct stat* own) {
    return ::fstatat(where.class_fd, where.socket_name.c_str(), own, AT_SYMLINK_NOFOLLOW) == 0;
}

void RemoveSocketIfOurs(const SocketLocation& where, const struct stat& own) {
    struct stat now {};
    // An inode number is unique only within one file system, hence the device is compared as well.
    if (SocketIdentity(where, &now) && now.st_ino == own.st_ino && now.st_dev == own.st_dev)
        ::unlinkat(where.class_fd, where.socket_name.c_str(), 0);
}

}  // namespace gpsim
