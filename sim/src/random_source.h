// Seeded randomness for RANDOM(...) responses and waveform noise.  The
// engine's sequence is fixed by the C++ standard and the conversion to a
// double is our own, so a seed gives the same values on every build.
#pragma once

#include <cstdint>
#include <random>

namespace gpsim {

class RandomSource {
   public:
    explicit RandomSource(uint64_t seed) : engine_(seed) {}
    // Uniform in [low, high).
    double Uniform(double low, double high) {
        const double unit = static_cast<double>(engine_() >> 11) * 0x1.0p-53;
        return low + (high - low) * unit;
    }

   private:
    std::mt19937_64 engine_;
};

}  // namespace gpsim
