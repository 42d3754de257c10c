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
inline bool Is(const char* at, std::size_t size, const char* word) {
    return size == std::strlen(word) && std::memcmp(at, word, size) == 0;
}
}  // namespace connection_detail

// False (and *out unspecified) when the text is refused.  No allocation and
// nothing that throws, so that a DLL without the C++ runtime can use it.
inline bool ParseConnectionFile(std::string_view text, Connection* out) {
    using connection_detail::HexDigit;
    using connection_detail::Is;
    if (text.size() > kMaxConnectionFileSize) return false;
    bool seen_version = false, seen_host = false, seen_port = false, seen_secret = false;
    const char* at = text.data();
    const char* const end = at + text.size();
    while (at < end) {
        const char* line_end = at;
        while (line_end < end && *line_end != '\n') ++line_end;
        const char* const line = at;
        const std::size_t length = static_cast<std::size_t>(line_end - line);
        at = line_end < end ? line_end + 1 : end;
        if (length == 0 || line[0] == '#') continue;
        const char* eq = line;
        while (eq < line_end && *eq != '=') ++eq;
        if (eq == line_end) return false;
        const std::size_t key_size = static_cast<std::size_t>(eq - line);
        const char* const value = eq + 1;
        const std::size_t value_size = static_cast<std::size_t>(line_end - value);
        auto once = [](bool& seen) {
            const bool first = !seen;
            seen = true;
            return first;
        };
        if (Is(line, key_size, "version")) {
            if (!once(seen_version) || !Is(value, value_size, "1")) return false;
        } else if (Is(line, key_size, "host")) {
            if (!once(seen_host) || value_size == 0 || value_size > kMaxHostLength) return false;
            for (std::size_t i = 0; i < value_size; ++i)
                if (value[i] <= ' ' || value[i] > '~') return false;
            std::memcpy(out->host, value, value_size);
            out->host[value_size] = '\0';
        } else if (Is(line, key_size, "port")) {
            if (!once(seen_port) || value_size == 0 || value_size > 5) return false;
            uint32_t port = 0;
            for (std::size_t i = 0; i < value_size; ++i) {
                if (value[i] < '0' || value[i] > '9') return false;
                port = port * 10 + static_cast<uint32_t>(value[i] - '0');
            }
            if (port < 1 || port > 65535) return false;
            out->port = static_cast<uint16_t>(port);
        } else if (Is(line, key_size, "secret")) {
            if (!once(seen_secret) || value_size != 2 * kSecretSize) return false;
            for (std::size_t i = 0; i < kSecretSize; ++i) {
                const int high = HexDigit(value[2 * i]), low = HexDigit(value[2 * i + 1]);
                if (high < 0 || low < 0) return false;
                out->secret[i] = static_cast<uint8_t>(high << 4 | low);
            }
        } else {
            return false;
        }
    }
    return seen_version && seen_host && seen_port && seen_secret;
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
