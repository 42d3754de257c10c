// The shared rings' bounded operations (protocol/shared_ring.h), the code
// both ends run, against a peer that writes anything at any moment: the
// input is a script of produce and consume steps of the two honest ends of
// one ring, interleaved with the peer's writes of either position, the sleep
// flags and the data.  Each data area and every buffer given to an operation
// is a heap block of its exact size, so ASan reports any access past them.
// A model of both ends' positions checks that every impossible position the
// peer wrote is reported as a fault (and nothing copied), that every possible
// one is followed exactly, and, while the peer wrote no data, that the bytes
// arrive as they were sent.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "shared_ring.h"

namespace ring = gpcard::ring;

namespace {

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "shared ring broken: %s\n", what);
    std::abort();
}

// The script's bytes, 0 past its end.
struct Script {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool done() const { return at >= size; }
    uint8_t Byte() { return at < size ? data[at++] : 0; }
    uint64_t Word() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | Byte();
        return v;
    }
};

// The byte at stream position p, as the honest producer sends it.
uint8_t StreamByte(uint64_t p) { return static_cast<uint8_t>(p * 131 + 7); }

struct Model {
    uint64_t capacity;
    uint64_t produced = 0, published = 0, consumed = 0;
    uint64_t producer_saw = 0, consumer_saw = 0;  // the peer position each end last accepted
    bool producer_fault = false, consumer_fault = false;
    bool data_spoilt = false;

    // Whether an end at `own` that last saw `seen` must refuse `peer`.
    bool Impossible(uint64_t own, uint64_t seen, uint64_t peer, bool ahead) const {
        const uint64_t d = ahead ? peer - own : own - peer;
        return d > capacity || static_cast<int64_t>(peer - seen) < 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Script s{data, size};
    Model m{.capacity = ring::kMinCapacity << (s.Byte() % 3)};
    const auto control = std::make_unique<ring::Control>();
    const auto area = std::make_unique<uint8_t[]>(m.capacity);
    ring::Producer producer(control.get(), area.get(), m.capacity);
    ring::Consumer consumer(control.get(), area.get(), m.capacity);

    while (!s.done()) {
        const uint8_t op = s.Byte();
        const size_t n = (size_t{s.Byte()} << 8 | s.Byte()) % (2 * m.capacity + 2);
        switch (op % 9) {
            case 0:
            case 1: {  // the producer sends n bytes, published or not yet
                const bool publish = op % 9 == 0;
                std::vector<uint8_t> from(n);
                for (size_t i = 0; i < n; ++i) from[i] = StreamByte(m.produced + i);
                const uint64_t read = control->read;
                const bool bad = m.producer_fault || m.Impossible(m.produced, m.producer_saw, read, false);
                const size_t got = producer.Produce(from.data(), n, publish);
                if (bad) {
                    if (got != 0 || !producer.faulted()) Broken("a producer followed an impossible read position");
                    m.producer_fault = true;
                    break;
                }
                const uint64_t room = m.capacity - (m.produced - read);
                if (got != (n < room ? n : room) || producer.faulted()) Broken("a producer took the wrong count");
                m.producer_saw = read;
                m.produced += got;
                if (publish && got > 0) m.published = m.produced;
                if (got > 0 && publish && control->written != m.produced) Broken("written not published");
                break;
            }
            case 2:  // the producer publishes what it holds back
                if (!m.producer_fault) {
                    producer.Publish();
                    m.published = m.produced;
                }
                break;
            case 3: {  // the consumer takes up to n bytes into a buffer of exactly n
                std::vector<uint8_t> into(n);
                const uint64_t written = control->written;
                const bool bad = m.consumer_fault || m.Impossible(m.consumed, m.consumer_saw, written, true);
                const size_t got = consumer.Consume(into.data(), n);
                if (bad) {
                    if (got != 0 || !consumer.faulted()) Broken("a consumer followed an impossible written position");
                    m.consumer_fault = true;
                    break;
                }
                const uint64_t there = written - m.consumed;
                if (got != (n < there ? n : there) || consumer.faulted()) Broken("a consumer took the wrong count");
                // Only what the honest producer published, untouched, is
                // known; any other written position brings the area's bytes.
                const bool known = !m.data_spoilt && written == m.published;
                for (size_t i = 0; known && i < got; ++i)
                    if (into[i] != StreamByte(m.consumed + i)) Broken("bytes arrived otherwise than sent");
                m.consumer_saw = written;
                m.consumed += got;
                break;
            }
            case 4:  // the peer writes the consumer's position
                control->read = s.Word();
                m.data_spoilt = true;
                break;
            case 5:  // the peer writes the producer's position
                control->written = s.Word();
                m.data_spoilt = true;
                break;
            case 6: {  // the peer writes the flags, then each end looks at them
                control->consumer_waiting = s.Byte();
                control->producer_waiting = s.Byte();
                producer.PeerWantsBell();
                consumer.PeerWantsBell();
                if (control->consumer_waiting != 0 || control->producer_waiting != 0)
                    Broken("an announcement was seen and not taken");
                break;
            }
            case 7: {  // an end about to sleep; it may sleep only on nothing to do
                const bool producer_bad =
                    m.producer_fault || m.Impossible(m.produced, m.producer_saw, control->read, false);
                const bool producer_sleeps = producer.ArmSleep();
                if (producer.faulted() != producer_bad) Broken("a producer misjudged a read position");
                if (producer_sleeps && (producer.Space() != 0 || producer.faulted()))
                    Broken("a producer slept with room");
                producer.Disarm();
                m.producer_fault = producer_bad;
                if (!producer_bad) m.producer_saw = control->read;
                const bool consumer_bad =
                    m.consumer_fault || m.Impossible(m.consumed, m.consumer_saw, control->written, true);
                const bool consumer_sleeps = consumer.ArmSleep();
                if (consumer.faulted() != consumer_bad) Broken("a consumer misjudged a written position");
                if (consumer_sleeps && (consumer.Available() != 0 || consumer.faulted()))
                    Broken("a consumer slept with data");
                consumer.Disarm();
                m.consumer_fault = consumer_bad;
                if (!consumer_bad) m.consumer_saw = control->written;
                break;
            }
            case 8:  // the peer writes the data area
                area[n % m.capacity] = s.Byte();
                m.data_spoilt = true;
                break;
        }
    }
    return 0;
}
