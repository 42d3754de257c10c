// A driver's end of the shared rings (shared_ring.h, shared_ring_map.h): the
// offer taken, then the client's bytes taken from its ring and the replies
// put into the other, each followed by the doorbell the client asked for.
// It never blocks: gpcard-sim's event loop and the conformance suite's fake
// card host each wait on the doorbells in their own way.  Linux only.
#pragma once

#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "shared_ring.h"
#include "shared_ring_map.h"

namespace gpcard::ring {

struct ServerLink {
    Mapping map;
    Ends ends;

    // Takes an offer's input and the descriptors that came with it, every
    // one of them (kept when accepted, closed otherwise); null when the
    // rings are mapped, else why the offer is refused.
    const char* Accept(const uint8_t* input, std::size_t size, std::vector<int>& fds) {
        const char* why = "a shared ring offer of another size";
        if (size == kOfferSize) {
            why = map.Accept(DecodeOffer(input), fds.data(), static_cast<int>(fds.size()));
        } else {
            for (int fd : fds)
                if (fd >= 0) ::close(fd);
        }
        fds.clear();
        if (why == nullptr) ends = ServerEnds(map.base(), map.capacity());
        return why;
    }

    // Copies what the client's ring takes of the parts now and publishes it,
    // ringing the client if it sleeps; the bytes taken.
    std::size_t Send(const iovec* parts, std::size_t count) {
        std::size_t sent = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const auto* base = static_cast<const uint8_t*>(parts[i].iov_base);
            const std::size_t n = ends.out.Produce(base, parts[i].iov_len, false);
            sent += n;
            if (n < parts[i].iov_len) break;
        }
        if (sent == 0) return 0;
        ends.out.Publish();
        if (ends.out.PeerWantsBell()) Ring(map.bell(kToClientData));
        return sent;
    }

    // Takes up to size bytes that the client published, ringing it if it
    // waits for room; the bytes taken (0 also after a fault).
    std::size_t Receive(uint8_t* into, std::size_t size) {
        const std::size_t got = ends.in.Consume(into, size);
        if (got != 0 && ends.in.PeerWantsBell()) Ring(map.bell(kToClientSpace));
        return got;
    }
};

}  // namespace gpcard::ring
