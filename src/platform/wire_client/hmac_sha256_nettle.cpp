// hmac_sha256.h on Linux: nettle, a small library of exactly these
// primitives that needs no set-up, reads no configuration and keeps no
// global state; getrandom for the random source.
#include <errno.h>
#include <nettle/hmac.h>
#include <sys/random.h>

#include "hmac_sha256.h"

namespace gpcard::wire_client {

bool HmacSha256(const uint8_t* key, std::size_t key_size, const HmacPart* parts, int count,
                uint8_t (&out)[kSha256Size]) {
    hmac_sha256_ctx context;
    hmac_sha256_set_key(&context, key_size, key);
    for (int i = 0; i < count; ++i)
        hmac_sha256_update(&context, parts[i].size, static_cast<const uint8_t*>(parts[i].data));
    hmac_sha256_digest(&context, kSha256Size, out);
    return true;
}

bool SystemRandom(uint8_t* into, std::size_t size) {
    while (size > 0) {
        const ssize_t got = getrandom(into, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        into += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace gpcard::wire_client
