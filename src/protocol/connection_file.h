// The connection file of a TCP driver (docs/driver-protocol.md): written by
// gpcard-sim, read by the clients.  ASCII, LF line ends, one key=value a
// line, '#' lines ignored:
//   version=1  host=HOST  port=1..65535  secret=<64 lowercase hex digits>
// A key missing, repeated or unknown, or a file over 4 KiB, refuses it.
// Header-only and portable; opening and checking the file is the reader's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "wire_proof.h"

namespace gpcard::wire {

constexpr std::size_t kMaxConnectionFileSize = 4096;
constexpr std::size_t kMaxHostLength = 255;  // a DNS name has at most 253

struct Connection {
    char host[kMaxHostLength + 1] = {};  // NUL-terminated
    uint16_t port = 0;
    Secret secret = {};
};

namespace connection_detail {
inline int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper case is refused: the file is written in lower case
}
inline bool Is(std::string_view text, const char* word) { return text == std::string_view(word); }

// True the first time for each key: a key given twice refuses the file.
inline bool Once(bool& seen) {
    const bool first = !seen;
    seen = true;
    return first;
}

inline bool ParseHost(std::string_view value, Connection* out) {
    if (value.empty() || value.size() > kMaxHostLength) return false;
    for (const char c : value)
        if (c <= ' ' || c > '~') return false;
    std::memcpy(out->host, value.data(), value.size());
    out->host[value.size()] = '\0';
    return true;
}

inline bool ParsePort(std::string_view value, Connection* out) {
    if (value.empty() || value.size() > 5) return false;
    uint32_t port = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') return false;
        port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    if (port < 1 || port > 65535) return false;
    out->port = static_cast<uint16_t>(port);
    return true;
}

inline bool ParseSecret(std::string_view value, Connection* out) {
    if (value.size() != 2 * kSecretSize) return false;
    for (std::size_t i = 0; i < kSecretSize; ++i) {
        const int high = HexDigit(value[2 * i]), low = HexDigit(value[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        out->secret[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

struct SeenKeys {
    bool version = false, host = false, port = false, secret = false;
};

// One key=value line; false refuses the file.
inline bool ParseLine(std::string_view line, SeenKeys& seen, Connection* out) {
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    // Built, not substr'd: substr's range check would pull in the C++ runtime's
    // throw, which the DLLs do not link.
    const std::string_view key(line.data(), eq), value(line.data() + eq + 1, line.size() - eq - 1);
    if (Is(key, "version")) return Once(seen.version) && Is(value, "1");
    if (Is(key, "host")) return Once(seen.host) && ParseHost(value, out);
    if (Is(key, "port")) return Once(seen.port) && ParsePort(value, out);
    if (Is(key, "secret")) return Once(seen.secret) && ParseSecret(value, out);
    return false;
}
}  // namespace connection_detail

// False (and *out unspecified) when the text is refused.  No allocation and
// nothing that throws, so that a DLL without the C++ runtime can use it.
inline bool ParseConnectionFile(std::string_view text, Connection* out) {
    if (text.size() > kMaxConnectionFileSize) return false;
    connection_detail::SeenKeys seen;
    while (!text.empty()) {
        const std::size_t line_end = text.find('\n');
        const std::string_view line(text.data(), line_end == std::string_view::npos ? text.size() : line_end);
        text.remove_prefix(line_end == std::string_view::npos ? text.size() : line_end + 1);
        if (line.empty() || line[0] == '#') continue;
        if (!connection_detail::ParseLine(line, seen, out)) return false;
    }
    return seen.version && seen.host && seen.port && seen.secret;
}

// The file as gpcard-sim writes it.
inline std::string FormatConnectionFile(const Connection& c) {
    std::string text = std::string("# gpcard-sim connection file\nversion=1\nhost=") + c.host +
                       "\nport=" + std::to_string(c.port) + "\nsecret=";
    for (const uint8_t byte : c.secret) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", byte);
        text += hex;
    }
    text += '\n';
    return text;
}

}  // namespace gpcard::wire
