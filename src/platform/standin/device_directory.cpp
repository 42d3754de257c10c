#include "device_directory.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "driver.h"

namespace gpcard::standin {
namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr char kFdDirectory[] = "/proc/self/fd/";

static_assert(sizeof kFdDirectory - 1 + 10 + 1 + kMaxSocketNameLength < sizeof(sockaddr_un{}.sun_path),
              "a listed name must fit the connect path with any descriptor number");

// A directory held open for as long as a listing or a connect uses it.
class OpenDirectory {
   public:
    explicit OpenDirectory(int fd) : fd_(fd) {}
    ~OpenDirectory() { close(fd_); }
    OpenDirectory(const OpenDirectory&) = delete;
    OpenDirectory& operator=(const OpenDirectory&) = delete;
    int fd() const { return fd_; }

   private:
    const int fd_;
};

struct ListedSocket {
    std::string path;  // as the listing gave it out
    std::string name;  // in the directory
    std::shared_ptr<const OpenDirectory> directory;
};

// The sockets of the last listing of each class, by class directory name.
struct Listings {
    std::mutex mutex;
    std::map<std::string, std::vector<ListedSocket>> by_class;
};

Listings& TheListings() {
    static auto* listings = new Listings;  // used until the process ends, also by threads still running then
    return *listings;
}

// Takes ownership of fd; -1 when the directory may not be trusted.
int TrustedDirectory(int fd) {
    struct stat st;
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        close(fd);
        return -1;
    }
    return fd;
}

int CloseKeepingErrno(int fd) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

int ConnectTo(const sockaddr_un& address, int socket_flags) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | socket_flags, 0);
    if (fd < 0) return -1;
    // An interrupted Unix stream connect leaves the socket unconnected, so it
    // may simply be tried again.
    while (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        if (errno != EINTR) return CloseKeepingErrno(fd);
    return fd;
}

// connect(2) has no form relative to a directory descriptor; the path through
// the descriptor's /proc entry names the very directory that was opened,
// wherever it has been moved since and whatever has taken its old name.
int ConnectIn(int directory_fd, const std::string& name, int socket_flags) {
    if (name.empty() || name.size() > kMaxSocketNameLength || name.find('/') != std::string::npos) {
        errno = ENAMETOOLONG;
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s%d/%s", kFdDirectory, directory_fd, name.c_str());
    return ConnectTo(address, socket_flags);
}

// A socket with a driver behind it: the connection is made (or the driver's
// backlog is full) and dropped at once.  A socket file left by a driver that
// ended refuses the connection.
bool Answers(int directory_fd, const std::string& name) {
    const int fd = ConnectIn(directory_fd, name, SOCK_NONBLOCK);
    if (fd < 0) return errno == EAGAIN;
    close(fd);
    return true;
}

bool EndsInDotDot(const std::string& name) {
    return name == ".." || (name.size() >= 3 && name.compare(name.size() - 3, 3, "/..") == 0);
}

std::vector<ListedSocket> FindSockets(const std::string& device_dir, const std::string& class_name) {
    std::vector<ListedSocket> found;
    // O_NOFOLLOW refuses a symlink as the last component of either directory;
    // a name ending in ".." names no entry that could be asked whether it is one.
    if (device_dir.empty() || EndsInDotDot(device_dir)) return found;
    const int device_fd = TrustedDirectory(open(device_dir.c_str(), kDirectoryFlags));
    if (device_fd < 0) return found;
    const int class_fd = TrustedDirectory(openat(device_fd, class_name.c_str(), kDirectoryFlags));
    close(device_fd);
    if (class_fd < 0) return found;
    std::shared_ptr<const OpenDirectory> directory;
    try {
        directory = std::make_shared<const OpenDirectory>(class_fd);
    } catch (...) {
        close(class_fd);
        throw;
    }

    std::vector<std::string> names;
    {
        const int list_fd = fcntl(class_fd, F_DUPFD_CLOEXEC, 0);
        if (list_fd < 0) return found;
        DIR* dir = fdopendir(list_fd);
        if (dir == nullptr) {
            close(list_fd);
            return found;
        }
        const std::unique_ptr<DIR, int (*)(DIR*)> closing(dir, closedir);
        while (const dirent* entry = readdir(dir)) {
            struct stat st;
            if (fstatat(class_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode))
                names.emplace_back(entry->d_name);
        }
    }
    std::sort(names.begin(), names.end());  // char_traits<char> compares as unsigned bytes

    const std::string class_path = (device_dir == "/" ? "" : device_dir) + "/" + class_name + "/";
    for (std::string& name : names)
        if (name.size() <= kMaxSocketNameLength && Answers(class_fd, name))
            found.push_back({class_path + name, std::move(name), directory});
    return found;
}

std::optional<ListedSocket> FindListed(const std::string& path) {
    Listings& listings = TheListings();
    std::lock_guard lock(listings.mutex);
    for (const auto& [class_name, sockets] : listings.by_class)
        for (const ListedSocket& socket : sockets)
            if (socket.path == path) return socket;
    return std::nullopt;
}

}  // namespace

std::string NormalDirectoryName(std::string_view name) {
    std::string normal;
    const bool absolute = !name.empty() && name.front() == '/';
    std::size_t at = 0;
    while (at < name.size()) {
        std::size_t end = name.find('/', at);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view part = name.substr(at, end - at);
        if (!part.empty() && part != ".") {
            if (absolute || !normal.empty()) normal += '/';
            normal += part;
        }
        at = end + 1;
    }
    if (normal.empty() && !name.empty()) normal = absolute ? "/" : ".";
    return normal;
}

std::string DeviceDirectory() {
    if (const char* dir = std::getenv("GPCARD_DEVICE_DIR"); dir != nullptr && dir[0] != '\0')
        return NormalDirectoryName(dir);
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] != '\0')
        return NormalDirectoryName(std::string(runtime) + "/gpcard/devices");
    return "/tmp/gpcard-" + std::to_string(geteuid()) + "/devices";
}

std::vector<std::string> ListDeviceSockets(const GUID& interface_class) {
    const std::string class_name = GuidString(interface_class);
    std::vector<ListedSocket> found = FindSockets(DeviceDirectory(), class_name);
    std::vector<std::string> paths;
    paths.reserve(found.size());
    for (const ListedSocket& socket : found) paths.push_back(socket.path);

    // The directories of the listing before are closed with their last user.
    Listings& listings = TheListings();
    std::lock_guard lock(listings.mutex);
    listings.by_class[class_name] = std::move(found);
    return paths;
}

int ConnectDeviceSocket(const std::string& path) {
    if (const std::optional<ListedSocket> listed = FindListed(path)) {
        const int directory_fd = listed->directory->fd();
        struct stat st;
        if (fstatat(directory_fd, listed->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
        if (!S_ISSOCK(st.st_mode)) {
            errno = ECONNREFUSED;
            return -1;
        }
        return ConnectIn(directory_fd, listed->name, 0);
    }

    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    if (!S_ISSOCK(st.st_mode)) {
        errno = ECONNREFUSED;
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() < sizeof address.sun_path) {
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        return ConnectTo(address, 0);
    }
    // Too long for a socket address: through the directory, with the name alone.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int directory_fd = open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directory_fd < 0) return -1;
    const int fd = ConnectIn(directory_fd, path.substr(slash + 1), 0);
    if (fd < 0) return CloseKeepingErrno(directory_fd);
    close(directory_fd);
    return fd;
}

}  // namespace gpcard::standin
