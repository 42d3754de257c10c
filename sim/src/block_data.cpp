/*
 * Builds the binary answers of a simulated instrument: a waveform is computed sample by sample in
 * floating point, then packed as raw little-endian numbers of the chosen sample type.
 * GenerateWaveform returns the bare bytes; DefiniteLengthBlock, which it does not call, puts the
 * length header before a payload. The random source passed in is the only state that carries over
 * between calls.
 */
#include "block_data.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

namespace gpsim {

std::string DefiniteLengthBlock(const std::string& payload) {
    std::string length = std::to_string(payload.size());
    return "#" + std::to_string(length.size()) + length + payload;
}

namespace {

template <typename T>
void AppendLittleEndian(std::string& out, T value) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    // memcpy gives the host's byte order, so a big-endian host has to reverse it: an int16 of 258
    // goes out as 02 01 on either.
    if constexpr (std::endian::native == std::endian::big) std::reverse(bytes, bytes + sizeof(T));
    out.append(reinterpret_cast<const char*>(bytes), sizeof(T));
}

template <typename T>
T Saturate(double v) {
    const double lo = static_cast<double>(std::numeric_limits<T>::lowest());
    const double hi = static_cast<double>(std::numeric_limits<T>::max());
    // Rounding comes before the clamp, so 127.6 as int8 becomes 128 and then 127; casting an
    // out-of-range double would be undefined.
    return static_cast<T>(std::clamp(std::round(v), lo, hi));
}

// Phase counts periods and just its fraction is used: 1.25 gives frac 0.25, where the sine is 1
// and the triangle 0.
double ShapeAt(BlockWaveform::Shape shape, double phase, RandomSource& random) {
    const double frac = phase - std::floor(phase);
    switch (shape) {
        case BlockWaveform::Shape::Sine: return std::sin(2 * std::numbers::pi * frac);
        case BlockWaveform::Shape::Square: return frac < 0.5 ? 1.0 : -1.0;
        case BlockWaveform::Shape::Triangle: return frac < 0.5 ? 4 * frac - 1 : 3 - 4 * frac;
        case BlockWaveform::Shape::Sawtooth: return 2 * frac - 1;
        case BlockWaveform::Shape::Noise: return random.Uniform(-1, 1);
        case BlockWaveform::Shape::Constant: return 0;
    }
    return 0;
}

}  // namespace

std::string GenerateWaveform(const BlockWaveform& w, int samples, RandomSource& random) {
    std::string out;
    const int n = std::max(samples, 0);
    for (int i = 0; i < n; ++i) {
        double v = w.offset + w.amplitude * ShapeAt(w.shape, w.periods * i / std::max(n, 1), random);
        if (w.noise != 0) v += random.Uniform(-w.noise, w.noise);
        using T = BlockWaveform::SampleType;
        switch (w.sample_type) {
            case T::Int8: AppendLittleEndian(out, Saturate<int8_t>(v)); break;
            case T::Uint8: AppendLittleEndian(out, Saturate<uint8_t>(v)); break;
            case T::Int16: AppendLittleEndian(out, Saturate<int16_t>(v)); break;
            case T::Uint16: AppendLittleEndian(out, Saturate<uint16_t>(v)); break;
            case T::Int32: AppendLittleEndian(out, Saturate<int32_t>(v)); break;
            case T::Float32: AppendLittleEndian(out, static_cast<float>(v)); break;
            case T::Float64: AppendLittleEndian(out, v); break;
        }
    }
    return out;
}

}  // namespace gpsim
