#include "device_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "driver.h"

namespace gpcard::standin {
namespace {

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

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

std::string DeviceDirectory() {
    if (const char* dir = std::getenv("GPCARD_DEVICE_DIR"); dir != nullptr && dir[0] != '\0') return dir;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] != '\0')
        return std::string(runtime) + "/gpcard/devices";
    return "/tmp/gpcard-" + std::to_string(geteuid()) + "/devices";
}

std::vector<std::string> ListDeviceSockets(const GUID& interface_class) {
    std::vector<std::string> names;
    const std::string device_dir = DeviceDirectory();
    const std::string class_name = GuidString(interface_class);

    // O_NOFOLLOW refuses a symlink as the last component of either directory.
    const int device_fd = TrustedDirectory(open(device_dir.c_str(), kDirectoryFlags));
    if (device_fd < 0) return names;
    const int class_fd = TrustedDirectory(openat(device_fd, class_name.c_str(), kDirectoryFlags));
    close(device_fd);
    if (class_fd < 0) return names;
    DIR* dir = fdopendir(class_fd);
    if (dir == nullptr) {
        close(class_fd);
        return names;
    }
    while (const dirent* entry = readdir(dir)) {
        struct stat st;
        if (fstatat(class_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode))
            names.emplace_back(entry->d_name);
    }
    closedir(dir);

    std::sort(names.begin(), names.end());  // char_traits<char> compares as unsigned bytes
    for (std::string& name : names) name = device_dir + "/" + class_name + "/" + name;
    return names;
}

}  // namespace gpcard::standin
