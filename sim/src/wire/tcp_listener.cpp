/*
 * Opens the card's TCP listening socket from a [HOST:]PORT text and writes the connection file for
 * clients. ListenTcp parses the text, resolves the host, keeps the first address that can be bound
 * and listened on, and reports the actual port and whether the address is loopback. With port 0
 * the number is known only after ListenTcp returns, so a connection record that needs it has to be
 * filled in after that.
 */
#include "tcp_listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace gpsim {
namespace {

bool IsLoopback(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
        return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

unsigned BoundPort(int fd) {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    // The kernel is asked because port 0 in the request makes it pick one; 0 is returned if it
    // cannot tell.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
    if (bound.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
}

}  // namespace

bool ParseTcpSpec(const std::string& spec, std::string* host, std::string* port) {
    *host = "127.0.0.1";
    std::string rest = spec;
    if (!spec.empty() && spec.front() == '[') {
        const size_t close = spec.find("]:");
        // For "[::1]:80" close is 4, the host is "::1" and the rest "80". An empty "[]:80" has
        // close 1 and is refused.
        if (close == std::string::npos || close < 2) return false;
        *host = spec.substr(1, close - 1);
        rest = spec.substr(close + 2);
    } else if (const size_t colon = spec.rfind(':'); colon != std::string::npos) {
        if (colon == 0 || spec.find(':') != colon) return false;  // an IPv6 address goes in brackets
        *host = spec.substr(0, colon);
        rest = spec.substr(colon + 1);
    }
    // strtoul would accept blanks and a sign, so only digits pass, and at most five of them, which
    // cannot overflow.
    if (rest.empty() || rest.size() > 5 || rest.find_first_not_of("0123456789") != std::string::npos) return false;
    if (std::strtoul(rest.c_str(), nullptr, 10) > 65535) return false;
    *port = rest;
    return true;
}

int ListenTcp(const std::string& spec, TcpEndpoint* out, std::string* error) {
    std::string host, port;
    if (!ParseTcpSpec(spec, &host, &port)) {
        *error = "--tcp takes [HOST:]PORT, PORT 0 to 65535 (0: any free port), not " + spec;
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int e = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); e != 0) {
        *error = "--tcp " + spec + ": " + ::gai_strerror(e);
        return -1;
    }
    int fd = -1;
    std::string why = "no address";
    // The loop ends at the first address that works. A failed one resets fd to -1, and why keeps
    // the latest bind or listen error for the message.
    for (const addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        // Lets a restarted daemon bind its port while old connections still linger in TIME_WAIT.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
            why = std::strerror(errno);
            ::close(fd);
            fd = -1;
            continue;
        }
        out->loopback = IsLoopback(a->ai_addr);
    }
    ::freeaddrinfo(found);
    if (fd < 0) {
        *error = "cannot listen on TCP " + spec + ": " + why;
        return -1;
    }
    out->host = host;
    out->port = BoundPort(fd);
    return fd;
}

std::string WriteConnectionFile(const std::string& path, const gpcard::wire::Connection& connection) {
    const size_t slash = path.rfind('/');
    // The temporary file must share the target's directory, since rename cannot cross file
    // systems. "card.conn" gives ".", and "/run/card.conn" gives "/run/".
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string temporary = dir + (dir.back() == '/' ? "" : "/") + ".connection.XXXXXX";
    const int fd = ::mkstemp(temporary.data());  // mode 0600
    if (fd < 0) return "cannot write the connection file in " + dir + ": " + std::strerror(errno);
    const std::string text = gpcard::wire::FormatConnectionFile(connection);
    bool written = ::fchmod(fd, 0600) == 0;
    // write may take only part of the text, so at advances by what went out; an interrupted call
    // is repeated.
    for (size_t at = 0; written && at < text.size();) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) at += static_cast<size_t>(n);
    }
    // Synced before the rename, so that a crash does not leave the final name on a file without
    // its contents.
    written = written && ::fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        // A failed write has its errno in saved, because close may have changed it; otherwise
        // rename failed and errno is still its own.
        const std::string reason = std::strerror(written ? errno : saved);
        ::unlink(temporary.c_str());
        return "cannot write the connection file " + path + ": " + reason;
    }
    return {};
}

}  // namespace gpsim
