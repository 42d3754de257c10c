// The floors of the goal benchmarks: the same request and reply bytes as a
// call through gpcard-sim, ping-ponged to a responder process that does
// nothing else, over a Unix socket (blocking recv) or over two rings in a
// shared memfd mapping (a bounded spin, then a futex sleep).
#pragma once

#include <cstdint>
#include <vector>

namespace gpcard::perf {

// One request of `request` bytes and its reply of `reply` bytes.
struct Step {
    uint32_t request = 0, reply = 0;
};

enum class FloorPath { Socket, SharedMemory };
struct FloorRings;

// How long a side waiting in the rings spins before it sleeps, when it spins.
inline constexpr int64_t kFloorSpinNs = 20'000;

// Forks the responder (while this process has no other thread).
void StartFloorResponder();

// A connection of its own to the responder, whose process for it pins
// itself to `cpu` and answers `steps` over and over.  With `spin` both ends
// of the rings spin before they sleep (for two CPUs; on one, spinning only
// keeps the other side from running).
class Floor {
   public:
    Floor(FloorPath path, int cpu, bool spin, std::vector<Step> steps);
    ~Floor();
    Floor(const Floor&) = delete;
    Floor& operator=(const Floor&) = delete;
    bool ok() const { return ok_; }
    // Every step once; false when the responder is gone.
    bool RoundTrip();

   private:
    FloorPath path_;
    bool spin_;
    std::vector<Step> steps_;
    std::vector<uint8_t> buffer_;
    int fd_ = -1;
    FloorRings* rings_ = nullptr;
    bool ok_ = false;
};

}  // namespace gpcard::perf
