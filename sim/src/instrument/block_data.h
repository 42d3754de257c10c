// IEEE 488.2 definite-length arbitrary blocks ("#<n><length><bytes>") and the
// waveforms that a simulated digitizer sends in them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device_definition.h"
#include "random_source.h"
#include "response_bytes.h"

namespace gpsim {

// "#15HELLO": '#', the digit count of the length, the length, the bytes.
std::string DefiniteLengthBlock(const std::string& payload);

// The waveform blocks of one instrument.  What does not change from one
// block to the next is made once: the whole block of a waveform without
// noise, the values of one period of a noisy one (noise is added to them).
class WaveformBlocks {
   public:
    // The block of `samples` values.  A block that never changes is shared
    // with every response that carries it; a noisy one is made into a buffer
    // that no response holds any more, so that its pages are not faulted in
    // again for each block.
    Bytes Make(const BlockWaveform& w, int samples, RandomSource& random);

   private:
    // A buffer for a block of `payload` bytes, its header written; *data
    // points after it.  Reused from the pool when no response holds it.
    std::shared_ptr<SharedBlock> Buffer(size_t payload, char** data, bool pooled);

    // Noisy blocks: at most this many buffers are kept for reuse.
    static constexpr size_t kPooled = 2;
    struct Pooled {
        SharedBlock block;
        std::atomic<bool> held{false};  // a response holds the block
    };
    std::shared_ptr<Pooled> pool_[kPooled];
    const BlockWaveform* kept_for_ = nullptr;  // what fixed_ and period_ were made for
    int kept_samples_ = -1;
    std::shared_ptr<const SharedBlock> fixed_;  // the block of a waveform without noise
    std::vector<double> period_;                // noisy waveform: the values without noise, one period
    // Noisy waveform of 8- or 16-bit samples: the period and a table of
    // noise in fixed point (1/256 of a step), added and rounded in integers.
    std::vector<int32_t> period_fixed_;
    std::vector<int32_t> noise_fixed_;
};

}  // namespace gpsim
