/*
 * Reads a file into memory, or returns nothing and leaves a phrase saying why in *problem. Type
 * and size are checked on the open descriptor, so the checks and the reads concern the same file.
 * Once it is open, failures fill *problem instead of returning, so that they reach the close.
 */
#include "bench_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "bench_loader.h"

namespace gpsim {

std::optional<std::string> ReadBenchFile(const std::string& path, std::string* problem) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *problem = errno == ENOENT ? "does not exist" : std::string("cannot be opened: ") + std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) != 0) {
        *problem = std::string("cannot be read: ") + std::strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
        *problem = "is a directory";
    } else if (!S_ISREG(st.st_mode)) {
        *problem = "is not a regular file (a FIFO, socket or device): refused";
    } else if (static_cast<uint64_t>(st.st_size) > kMaxBenchFileBytes) {
        *problem = "is " + std::to_string(st.st_size) + " bytes; a bench file may have at most " +
                   std::to_string(kMaxBenchFileBytes >> 20) + " MiB";
    } else {
        char buf[65536];
        while (true) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            // A signal interrupted the read before any data came; try again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *problem = std::string("cannot be read: ") + std::strerror(errno);
                break;
            }
            if (n == 0) break;
            // The size from fstat is outdated if the file grows meanwhile; testing before the
            // append keeps text within the limit.
            if (text.size() + static_cast<size_t>(n) > kMaxBenchFileBytes) {
                *problem = "has more than " + std::to_string(kMaxBenchFileBytes >> 20) + " MiB; refused";
                break;
            }
            text.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    // *problem doubles as the failure flag, so the caller must pass it in empty.
    if (!problem->empty()) return std::nullopt;
    return text;
}

}  // namespace gpsim
