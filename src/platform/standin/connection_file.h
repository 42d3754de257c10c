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
#include <utility>

#include "wire_proof.h"

namespace gpcard::wire {

constexpr std::size_t kMaxConnectionFileSize = 4096;

struct Connection {
    char host[256] = {};
    uint16_t port = 0;
    Secret secret = {};
};

namespace connection_detail {
inline int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper case is refused: the file is written in lower case
}
}  // namespace connection_detail

// False (and *out unspecified) when the text is refused.
inline bool ParseConnectionFile(std::string_view text, Connection* out) {
    using connection_detail::HexDigit;
    if (text.size() > kMaxConnectionFileSize) return false;
    bool seen_version = false, seen_host = false, seen_port = false, seen_secret = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::size_t line_length = end == std::string_view::npos ? text.size() : end;
        std::string_view line(text.data(), line_length);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#') continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return false;
        const std::string_view key(line.data(), eq), value(line.data() + eq + 1, line.size() - eq - 1);
        auto once = [](bool& seen) { return !std::exchange(seen, true); };
        if (key == "version") {
            if (!once(seen_version) || value != "1") return false;
        } else if (key == "host") {
            if (!once(seen_host) || value.empty() || value.size() >= sizeof out->host) return false;
            for (const char c : value)
                if (c <= ' ' || c > '~') return false;
            std::memcpy(out->host, value.data(), value.size());
            out->host[value.size()] = '\0';
        } else if (key == "port") {
            if (!once(seen_port) || value.empty() || value.size() > 5) return false;
            uint32_t port = 0;
            for (const char c : value) {
                if (c < '0' || c > '9') return false;
                port = port * 10 + static_cast<uint32_t>(c - '0');
            }
            if (port < 1 || port > 65535) return false;
            out->port = static_cast<uint16_t>(port);
        } else if (key == "secret") {
            if (!once(seen_secret) || value.size() != 2 * kSecretSize) return false;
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

inline std::string FormatConnectionFile(const Connection& c) {
    std::string text = "# gpcard-sim connection file\nversion=1\nhost=" + std::string(c.host) +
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
