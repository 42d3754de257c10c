// hmac_sha256.h on Windows: the system's own provider (BCrypt, Windows Vista
// and later).  A provider is opened per use: the proof runs once per
// connection, and nothing of BCrypt is touched before the first one (never
// while the DLL is being loaded).
#include <windows.h>
#include <bcrypt.h>

#include "hmac_sha256.h"

namespace gpcard::wire_client {

namespace {

bool Succeeded(NTSTATUS status) { return status >= 0; }

}  // namespace

bool HmacSha256(const uint8_t* key, std::size_t key_size, const HmacPart* parts, int count,
                uint8_t (&out)[kSha256Size]) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!Succeeded(
            BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG)))
        return false;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // With no object buffer, the provider keeps the hash object itself.
    bool ok = Succeeded(
        BCryptCreateHash(algorithm, &hash, nullptr, 0, const_cast<PUCHAR>(key), static_cast<ULONG>(key_size), 0));
    for (int i = 0; ok && i < count; ++i)
        ok = Succeeded(BCryptHashData(hash, static_cast<PUCHAR>(const_cast<void*>(parts[i].data)),
                                      static_cast<ULONG>(parts[i].size), 0));
    ok = ok && Succeeded(BCryptFinishHash(hash, out, kSha256Size, 0));
    if (hash != nullptr) BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return ok;
}

bool SystemRandom(uint8_t* into, std::size_t size) {
    return Succeeded(BCryptGenRandom(nullptr, into, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

}  // namespace gpcard::wire_client
