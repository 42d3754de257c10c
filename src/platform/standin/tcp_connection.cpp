/*
 * Turns the connection file named by the environment into a proven TCP stream to a driver.
 * ListConnection checks the file and records its path in a process-wide set under a mutex;
 * IsConnectionPath answers from that set alone, and so decides whether OpenSocketFile goes over
 * TCP. ConnectTcp reads the file again, so one that changed since it was listed is judged afresh,
 * then connects and returns a transport only once the client proof has succeeded.
 */
#include "tcp_connection.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "fd_transport.h"
#include "platform/wire_client/client_proof.h"

namespace gpcard::standin {
namespace {

// Paths are added and never removed: a path once listed stays a TCP path, so if its file is
// refused later the open fails instead of trying a Unix socket.
struct ListedConnections {
    std::mutex mutex;
    std::set<std::string> paths;
};

ListedConnections& Listed() {
    static auto* listed = new ListedConnections;  // used until the process ends
    return *listed;
}

// A connect that gives up after the proof's time limit, so that an address
// that drops packets cannot hold the caller for the system's minutes.
int ConnectWithin(const addrinfo& address, int timeout_ms) {
    const int fd = socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.ai_protocol);
    if (fd < 0) return -1;
    if (connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        // poll must report exactly one ready descriptor: 0 is the timeout, and -1, also from a
        // signal, gives up on this address. Writable only means that the attempt has ended;
        // SO_ERROR tells how.
        if (errno != EINPROGRESS || poll(&p, 1, timeout_ms) != 1 ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            close(fd);
            return -1;
        }
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

std::optional<wire::Connection> ReadConnectionFile(const std::string& path) {
    // Non-blocking, so that a FIFO planted at the path cannot hold the open.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st;
    std::string text;
    // Checked on the open descriptor, not the path, so the file judged is the file read. Mode 0600
    // passes; 0640 leaves 040 under the mask and is refused.
    bool fine = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
                st.st_size >= 0 && static_cast<std::size_t>(st.st_size) <= wire::kMaxConnectionFileSize;
    if (fine) {
        // The extra byte lets a file that grew show as over-long instead of being cut to the
        // limit.
        char buffer[wire::kMaxConnectionFileSize + 1];
        std::size_t got = 0;
        for (;;) {
            const ssize_t n = read(fd, buffer + got, sizeof buffer - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                fine = n == 0;
                break;
            }
            got += static_cast<std::size_t>(n);
            if (got == sizeof buffer) break;  // grew past the limit since the stat
        }
        text.assign(buffer, got);
    }
    close(fd);
    wire::Connection connection;
    if (!fine || !wire::ParseConnectionFile(text, &connection)) return std::nullopt;
    return connection;
}

std::optional<std::string> ListConnection() {
    const char* path = std::getenv("GPCARD_CONNECTION");
    if (path == nullptr || *path == '\0' || !ReadConnectionFile(path)) return std::nullopt;
    ListedConnections& listed = Listed();
    std::lock_guard lock(listed.mutex);
    listed.paths.insert(path);
    return std::string(path);
}

bool IsConnectionPath(const std::string& path) {
    ListedConnections& listed = Listed();
    std::lock_guard lock(listed.mutex);
    return listed.paths.contains(path);
}

wire_client::Transport* ConnectTcp(const std::string& path) {
    const std::optional<wire::Connection> connection = ReadConnectionFile(path);
    if (!connection) return nullptr;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* addresses = nullptr;
    const std::string port = std::to_string(connection->port);
    if (getaddrinfo(connection->host, port.c_str(), &hints, &addresses) != 0) return nullptr;
    int fd = -1;
    // The first address that connects wins. The time limit holds for each address, so three silent
    // ones can take three times as long.
    for (const addrinfo* a = addresses; a != nullptr && fd < 0; a = a->ai_next)
        fd = ConnectWithin(*a, wire::kProofTimeoutMs);
    freeaddrinfo(addresses);
    if (fd < 0) return nullptr;
    wire_client::Transport* transport = MakeFdTransport(fd);
    if (transport == nullptr) return nullptr;
    // No caller sees an unproven transport; a proven one is the caller's to delete.
    if (!wire_client::RunClientProof(*transport, connection->secret)) {
        delete transport;
        return nullptr;
    }
    return transport;
}

}  // namespace gpcard::standin
