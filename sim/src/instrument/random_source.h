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
    double Uniform(double low, double high) { return low + (high - low) * ToUnit(engine_()); }
    // The next raw value: a waveform block takes one to seed its noise.
    uint64_t Next() { return engine_(); }

    static double ToUnit(uint64_t bits) { return static_cast<double>(bits >> 11) * 0x1.0p-53; }

   private:
    std::mt19937_64 engine_;
};

// The noise of one waveform block: splitmix64, a few operations a value,
// and the same values for the same seed on every build.
class FastNoise {
   public:
    explicit FastNoise(uint64_t seed) : state_(seed) {}
    uint64_t Next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double Uniform(double low, double high) { return low + (high - low) * RandomSource::ToUnit(Next()); }

   private:
    uint64_t state_;
};

}  // namespace gpsim
