#include "connection.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string_view>

#include "connection_file.h"
#include "heap.h"
#include "platform/wire_client/client_proof.h"
#include "winsock_transport.h"

namespace gpcard::simulation {

namespace {

constexpr char kConnectionVariable[] = "GPCARD_CONNECTION";
// As long as the server allows for the proof: an address where nobody
// answers must not hold the first call for the system's own connect limit.
constexpr long kConnectLimitUs = wire::kProofTimeoutMs * 1000L;

// The connection file's text, at most one byte over the limit (so that a
// longer file is refused by the parser); false when it cannot be read.
bool ReadConnectionFile(char (&text)[wire::kMaxConnectionFileSize + 1], DWORD* length) {
    char path[MAX_PATH];
    const DWORD path_length = GetEnvironmentVariableA(kConnectionVariable, path, sizeof path);
    if (path_length == 0 || path_length >= sizeof path) return false;
    const HANDLE file = ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = GetFileType(file) == FILE_TYPE_DISK;
    *length = 0;
    while (ok && *length < sizeof text) {
        DWORD got = 0;
        ok = ReadFile(file, text + *length, static_cast<DWORD>(sizeof text) - *length, &got, nullptr) != FALSE;
        if (got == 0) break;
        *length += got;
    }
    ::CloseHandle(file);
    return ok;
}

// The port as decimal text, for getaddrinfo.
void PortText(uint16_t port, char (&text)[6]) {
    char digits[6];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + port % 10);
        port = static_cast<uint16_t>(port / 10);
    } while (port != 0);
    for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    text[n] = '\0';
}

// A connect that gives up after kConnectLimitUs; the socket is left
// non-blocking, as the transport's event-select wants it anyway.
bool ConnectWithin(SOCKET s, const sockaddr* address, int length) {
    u_long non_blocking = 1;
    if (ioctlsocket(s, FIONBIO, &non_blocking) != 0) return false;
    if (connect(s, address, length) == 0) return true;
    if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval limit{kConnectLimitUs / 1000000, kConnectLimitUs % 1000000};
    return select(0, nullptr, &writable, &failed, &limit) == 1 && FD_ISSET(s, &writable);
}

SOCKET ConnectTo(const wire::Connection& connection) {
    char port[6];
    PortText(connection.port, port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    if (getaddrinfo(connection.host, port, &hints, &found) != 0) return INVALID_SOCKET;
    SOCKET connected = INVALID_SOCKET;
    for (const addrinfo* a = found; a != nullptr && connected == INVALID_SOCKET; a = a->ai_next) {
        const SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == INVALID_SOCKET) continue;
        // Child processes of the application get no part of the connection.
        SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        if (ConnectWithin(s, a->ai_addr, static_cast<int>(a->ai_addrlen)))
            connected = s;
        else
            closesocket(s);
    }
    freeaddrinfo(found);
    if (connected != INVALID_SOCKET) {
        // One request, one segment: the replies are waited for.
        const BOOL no_delay = TRUE;
        setsockopt(connected, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay), sizeof no_delay);
    }
    return connected;
}

wire_client::Client* ConnectStarted(const wire::Connection& connection) {
    const SOCKET s = ConnectTo(connection);
    if (s == INVALID_SOCKET) return nullptr;
    WinsockTransport* transport = WinsockTransport::Create(s);
    if (transport == nullptr) return nullptr;
    if (!wire_client::RunClientProof(*transport, connection.secret)) {
        Delete(transport);
        return nullptr;
    }
    wire_client::Client* client = New<wire_client::Client>(transport);
    if (client == nullptr) {
        Delete(transport);
        return nullptr;
    }
    if (!client->Start()) {
        Delete(client);
        return nullptr;
    }
    transport->AwaitReaderPrepared();
    return client;
}

}  // namespace

wire_client::Client* Connect() {
    char text[wire::kMaxConnectionFileSize + 1];
    DWORD length = 0;
    wire::Connection connection;
    if (!ReadConnectionFile(text, &length) || !wire::ParseConnectionFile(std::string_view(text, length), &connection))
        return nullptr;
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return nullptr;
    wire_client::Client* client = ConnectStarted(connection);
    SecureZeroMemory(connection.secret, sizeof connection.secret);
    if (client == nullptr) WSACleanup();
    return client;
}

void EndConnection(wire_client::Client* client) {
    Delete(client);
    WSACleanup();
}

}  // namespace gpcard::simulation
