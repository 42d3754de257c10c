// The proof that opens a TCP driver connection (docs/driver-protocol.md):
// each end shows that it knows the connection file's secret without sending
// it, over nonces from both ends.  All integers little-endian.
//   client hello  40 bytes: "GPCP", u32 version 1, nonce Nc[32]
//   server proof  72 bytes: "GPCP", u32 version 1, nonce Ns[32],
//                 Ts = HMAC-SHA-256(secret, "gpcard server proof v1" | Nc | Ns)
//   client proof  32 bytes: Tc = HMAC-SHA-256(secret, "gpcard client proof v1" | Ns | Nc)
// The client checks Ts before it sends anything derived from the secret; the
// server reads no request before a right Tc.  Then the stream is the Unix
// socket protocol (wire_codec.h).  Header-only but for the HMAC seam.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hmac_sha256.h"
#include "wire_codec.h"

namespace gpcard::wire {

constexpr std::size_t kSecretSize = 32;
constexpr std::size_t kNonceSize = 32;
constexpr std::size_t kTagSize = 32;
constexpr uint32_t kProofVersion = 1;
constexpr char kProofMagic[4] = {'G', 'P', 'C', 'P'};
constexpr std::size_t kClientHelloSize = 4 + 4 + kNonceSize;             // 40
constexpr std::size_t kServerProofSize = 4 + 4 + kNonceSize + kTagSize;  // 72
constexpr std::size_t kClientProofSize = kTagSize;                       // 32
// From the accept to the client's proof, at the server; the client allows
// the server as long for its answer.
constexpr int kProofTimeoutMs = 5000;

inline constexpr char kServerLabel[] = "gpcard server proof v1";
inline constexpr char kClientLabel[] = "gpcard client proof v1";

using Secret = uint8_t[kSecretSize];
using Nonce = uint8_t[kNonceSize];
using Tag = uint8_t[kTagSize];

// Compares without an early exit, so the time says nothing of where a tag
// differs.
inline bool SameTag(const uint8_t* a, const uint8_t* b) {
    uint8_t diff = 0;
    for (std::size_t i = 0; i < kTagSize; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

// HMAC(secret, label | first | second), label without its NUL.
inline bool ProofTag(const Secret& secret, const char* label, const Nonce& first, const Nonce& second, Tag& out) {
    const wire_client::HmacPart parts[3] = {{label, std::strlen(label)}, {first, kNonceSize}, {second, kNonceSize}};
    return wire_client::HmacSha256(secret, kSecretSize, parts, 3, out);
}

inline void EncodeProofHead(uint8_t* out) {
    std::memcpy(out, kProofMagic, 4);
    PutLe32(out + 4, kProofVersion);
}

inline bool ProofHeadValid(const uint8_t* in) {
    return std::memcmp(in, kProofMagic, 4) == 0 && GetLe32(in + 4) == kProofVersion;
}

inline void EncodeClientHello(const Nonce& client_nonce, uint8_t (&out)[kClientHelloSize]) {
    EncodeProofHead(out);
    std::memcpy(out + 8, client_nonce, kNonceSize);
}

// The server's answer to a hello; false for a malformed hello (the server
// closes) or a failed HMAC.
inline bool AnswerClientHello(const Secret& secret, const uint8_t (&hello)[kClientHelloSize], const Nonce& server_nonce,
                              uint8_t (&out)[kServerProofSize], Tag& expected_client_tag) {
    if (!ProofHeadValid(hello)) return false;
    Nonce client_nonce;
    std::memcpy(client_nonce, hello + 8, kNonceSize);
    EncodeProofHead(out);
    std::memcpy(out + 8, server_nonce, kNonceSize);
    Tag server_tag;
    if (!ProofTag(secret, kServerLabel, client_nonce, server_nonce, server_tag)) return false;
    std::memcpy(out + 8 + kNonceSize, server_tag, kTagSize);
    return ProofTag(secret, kClientLabel, server_nonce, client_nonce, expected_client_tag);
}

// The client's check of the server's proof and, only when it holds, its own
// tag; false means close and send nothing more.
inline bool CheckServerProof(const Secret& secret, const Nonce& client_nonce, const uint8_t (&proof)[kServerProofSize],
                             Tag& client_tag) {
    if (!ProofHeadValid(proof)) return false;
    Nonce server_nonce;
    std::memcpy(server_nonce, proof + 8, kNonceSize);
    Tag expected;
    if (!ProofTag(secret, kServerLabel, client_nonce, server_nonce, expected)) return false;
    if (!SameTag(expected, proof + 8 + kNonceSize)) return false;
    return ProofTag(secret, kClientLabel, server_nonce, client_nonce, client_tag);
}

}  // namespace gpcard::wire
