// HMAC-SHA-256 from a vetted implementation of the system: nettle on Linux
// (hmac_sha256_nettle.cpp), BCrypt on Windows.  The proof of a TCP
// connection (wire_proof.h) is its only user; the implementations are the
// platform's (platform/wire_client).
#pragma once

#include <cstddef>
#include <cstdint>

namespace gpcard::wire_client {

constexpr std::size_t kSha256Size = 32;

struct HmacPart {
    const void* data;
    std::size_t size;
};

// HMAC-SHA-256 of the parts, concatenated, under the key; false when the
// provider fails (then out is unspecified and must not be used).
bool HmacSha256(const uint8_t* key, std::size_t key_size, const HmacPart* parts, int count,
                uint8_t (&out)[kSha256Size]);

// Fills the buffer from the system's random source (getrandom,
// BCryptGenRandom); false when it cannot.
bool SystemRandom(uint8_t* into, std::size_t size);

}  // namespace gpcard::wire_client
