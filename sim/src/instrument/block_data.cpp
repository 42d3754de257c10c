#include "block_data.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <numeric>

namespace gpsim {

namespace {

using SampleType = BlockWaveform::SampleType;
using Shape = BlockWaveform::Shape;

// Blocks up to this size are kept whole when they never change; a period
// table holds at most this many values.
constexpr size_t kLargestKeptBlock = size_t{32} << 20;
constexpr size_t kLargestPeriod = size_t{1} << 22;
// The same 32 MiB of 32-bit fixed-point values (below).
constexpr size_t kLargestFixedPeriod = kLargestPeriod * sizeof(double) / sizeof(int32_t);

size_t SampleSize(SampleType t) {
    switch (t) {
        case SampleType::Int8:
        case SampleType::Uint8:
            return 1;
        case SampleType::Int16:
        case SampleType::Uint16:
            return 2;
        case SampleType::Int32:
        case SampleType::Float32:
            return 4;
        case SampleType::Float64:
            return 8;
    }
    return 1;
}

template <typename T>
void Store(char* at, T value) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) std::reverse(bytes, bytes + sizeof(T));
    std::memcpy(at, bytes, sizeof(T));
}

template <typename T>
T Saturate(double v) {
    const double lo = static_cast<double>(std::numeric_limits<T>::lowest());
    const double hi = static_cast<double>(std::numeric_limits<T>::max());
    return static_cast<T>(std::clamp(std::round(v), lo, hi));
}

// Saturate for the noisy loop: the same rounding (half away from zero)
// without a call to round(); a value within the type's range is well
// inside the range where the truncation and the difference are exact.
template <typename T>
T SaturateFast(double v) {
    const double lo = static_cast<double>(std::numeric_limits<T>::lowest());
    const double hi = static_cast<double>(std::numeric_limits<T>::max());
    if (!(v > lo) || !(v < hi)) return Saturate<T>(v);
    const auto whole = static_cast<int64_t>(v);
    const double rest = v - static_cast<double>(whole);
    return static_cast<T>(whole + (rest >= 0.5) - (rest <= -0.5));
}

void StoreSample(SampleType type, char* at, double v) {
    switch (type) {
        case SampleType::Int8:
            Store(at, Saturate<int8_t>(v));
            break;
        case SampleType::Uint8:
            Store(at, Saturate<uint8_t>(v));
            break;
        case SampleType::Int16:
            Store(at, Saturate<int16_t>(v));
            break;
        case SampleType::Uint16:
            Store(at, Saturate<uint16_t>(v));
            break;
        case SampleType::Int32:
            Store(at, Saturate<int32_t>(v));
            break;
        case SampleType::Float32:
            Store(at, static_cast<float>(v));
            break;
        case SampleType::Float64:
            Store(at, v);
            break;
    }
}

// Sample i of n without noise (not for the noise shape).
double BaseValue(const BlockWaveform& w, int i, int n) {
    const double phase = w.periods * i / std::max(n, 1);
    const double frac = phase - std::floor(phase);
    double shape = 0;
    switch (w.shape) {
        case Shape::Sine:
            shape = std::sin(2 * std::numbers::pi * frac);
            break;
        case Shape::Square:
            shape = frac < 0.5 ? 1.0 : -1.0;
            break;
        case Shape::Triangle:
            shape = frac < 0.5 ? 4 * frac - 1 : 3 - 4 * frac;
            break;
        case Shape::Sawtooth:
            shape = 2 * frac - 1;
            break;
        case Shape::Noise:
        case Shape::Constant:
            break;
    }
    return w.offset + w.amplitude * shape;
}

// "#<n><length>" of a block of `payload` bytes.
std::string BlockHeader(size_t payload) {
    const std::string length = std::to_string(payload);
    return '#' + std::to_string(length.size()) + length;
}

// The fixed-point path of noisy 8- and 16-bit samples: values in 1/256 of a
// step, so that a value and its noise add in 32-bit integers and round with
// a shift (half up) and a clamp, which the compiler turns into vector code.
// The noise comes from a table of kNoiseValues values drawn once for the
// waveform; each run of kNoiseRun samples starts at a random place in it,
// so a block costs one draw per run, not one per sample.
constexpr int kFixedShift = 8;
constexpr double kFixedScale = 1 << kFixedShift;
constexpr size_t kNoiseValues = size_t{1} << 16;
constexpr size_t kNoiseRun = 64;
// Beyond this noise (in steps) the sums could leave 32 bits.
constexpr double kLargestFixedNoise = 1 << 20;

bool FixedPointType(SampleType t) {
    return t == SampleType::Int8 || t == SampleType::Uint8 || t == SampleType::Int16 || t == SampleType::Uint16;
}

// A value without noise in fixed point, first clamped to where the type's
// saturation makes it no different, so that the sums stay in 32 bits.
template <typename T>
int32_t FixedValue(double v, double noise) {
    const double lo = static_cast<double>(std::numeric_limits<T>::lowest()) - noise - 1;
    const double hi = static_cast<double>(std::numeric_limits<T>::max()) + noise + 1;
    return static_cast<int32_t>(std::lround(std::clamp(v, lo, hi) * kFixedScale));
}

// Uniform noise strictly inside +-noise once a value's own rounding to the
// fixed grid is added, so that no sample lies further than noise + 0.5 from
// its value without noise.
std::vector<int32_t> FixedNoiseTable(double noise, FastNoise& random) {
    const double bound = std::max(noise * kFixedScale - 1, 0.0);
    std::vector<int32_t> table(kNoiseValues + kNoiseRun);
    for (auto& v : table) v = static_cast<int32_t>(std::lround(random.Uniform(-bound, bound)));
    return table;
}

template <typename T>
void FillFixed(char* data, size_t count, const std::vector<int32_t>& period, const std::vector<int32_t>& noise,
               FastNoise& random) {
    constexpr int32_t lo = std::numeric_limits<T>::lowest(), hi = std::numeric_limits<T>::max();
    constexpr int32_t half = 1 << (kFixedShift - 1);
    T run[kNoiseRun];
    // n samples of the period from p and of the noise from q, into `at`;
    // a whole run has a constant length, for the compiler's vector code.
    auto put = [&](char* at, const int32_t* p, const int32_t* q, size_t n) {
        for (size_t k = 0; k < n; ++k) run[k] = static_cast<T>(std::clamp((p[k] + q[k] + half) >> kFixedShift, lo, hi));
        if constexpr (std::endian::native == std::endian::big)
            for (size_t k = 0; k < n; ++k) Store(reinterpret_cast<char*>(&run[k]), run[k]);
        std::memcpy(at, run, sizeof(T) * n);
    };
    size_t j = 0;  // in the period
    for (size_t i = 0; i < count;) {
        const size_t n = std::min({kNoiseRun, count - i, period.size() - j});
        const int32_t* q = noise.data() + (random.Next() >> 32) % kNoiseValues;
        if (n == kNoiseRun)
            put(data + sizeof(T) * i, period.data() + j, q, kNoiseRun);
        else
            put(data + sizeof(T) * i, period.data() + j, q, n);
        i += n;
        j += n;
        if (j == period.size()) j = 0;
    }
}

// Samples repeat after this many when the waveform has a whole number of
// periods (P periods over n samples: every n / gcd(P, n)); 0 when they do not.
size_t RepeatLength(const BlockWaveform& w, int n) {
    if (w.periods != std::floor(w.periods) || std::fabs(w.periods) > 1e15) return 0;
    const auto periods = static_cast<int64_t>(std::fabs(w.periods));
    if (periods == 0) return 1;
    return static_cast<size_t>(n / std::gcd(periods, int64_t{n}));
}

}  // namespace

std::string DefiniteLengthBlock(const std::string& payload) {
    std::string out = BlockHeader(payload.size());
    out += payload;
    return out;
}

std::shared_ptr<SharedBlock> WaveformBlocks::Buffer(size_t payload, char** data, bool pooled) {
    const std::string header = BlockHeader(payload);
    const size_t size = header.size() + payload;
    std::shared_ptr<SharedBlock> block;
    if (pooled) {
        // A buffer is taken again once the last response holding it has let
        // it go (on another thread, perhaps): `held` is cleared then, with
        // release, so that this end's writes come after that reply's reads.
        std::shared_ptr<Pooled>* free = nullptr;
        for (auto& slot : pool_) {
            if (slot && slot->held.load(std::memory_order_acquire)) continue;
            if (!free || (slot && slot->block.capacity >= size)) free = &slot;
        }
        if (free) {
            if (!*free) *free = std::make_shared<Pooled>();
            std::shared_ptr<Pooled> slot = *free;
            slot->held.store(true, std::memory_order_relaxed);
            SharedBlock* b = &slot->block;
            block = std::shared_ptr<SharedBlock>(
                b, [slot = std::move(slot)](SharedBlock*) { slot->held.store(false, std::memory_order_release); });
        }
    }
    if (!block) block = std::make_shared<SharedBlock>();
    if (block->capacity < size) {
        block->bytes = std::make_unique_for_overwrite<char[]>(size);
        block->capacity = size;
    }
    block->size = size;
    header.copy(block->bytes.get(), header.size());
    *data = block->bytes.get() + header.size();
    return block;
}

Bytes WaveformBlocks::Make(const BlockWaveform& w, int samples, RandomSource& random) {
    const int n = std::max(samples, 0);
    const size_t width = SampleSize(w.sample_type);
    const size_t payload = static_cast<size_t>(n) * width;
    const bool noisy_shape = w.shape == Shape::Noise;
    const uint64_t draws = static_cast<uint64_t>(n) * ((noisy_shape ? 1 : 0) + (w.noise != 0 ? 1 : 0));
    if (kept_for_ != &w || kept_samples_ != n) {
        kept_for_ = &w;
        kept_samples_ = n;
        fixed_.reset();
        for (auto& kept : pool_) kept.reset();
        period_.clear();
        period_.shrink_to_fit();
        period_fixed_.clear();
        period_fixed_.shrink_to_fit();
        noise_fixed_.clear();
        noise_fixed_.shrink_to_fit();
    }

    if (draws == 0) {
        // Nothing random: the same block every time.
        if (fixed_) return Bytes(fixed_);
        char* data = nullptr;
        std::shared_ptr<SharedBlock> out = Buffer(payload, &data, false);
        for (int i = 0; i < n; ++i)
            StoreSample(w.sample_type, data + width * static_cast<size_t>(i), BaseValue(w, i, n));
        if (out->size <= kLargestKeptBlock) fixed_ = out;
        return Bytes(std::move(out));
    }

    // The noise comes from a generator of its own, seeded with one value of
    // the instrument's: a block costs the instrument's generator one value.
    FastNoise noise(random.Next());
    char* data = nullptr;
    std::shared_ptr<SharedBlock> block = Buffer(payload, &data, true);
    Bytes out(std::move(block));
    const SampleType type = w.sample_type;
    if (noisy_shape) {
        for (int i = 0; i < n; ++i) {
            double v = w.offset + w.amplitude * noise.Uniform(-1, 1);
            if (w.noise != 0) v += noise.Uniform(-w.noise, w.noise);
            StoreSample(type, data + width * static_cast<size_t>(i), v);
        }
        return out;
    }
    const size_t repeat = RepeatLength(w, n);
    const double spread = std::fabs(w.noise);
    if (repeat != 0 && repeat <= kLargestFixedPeriod && FixedPointType(type) && spread <= kLargestFixedNoise) {
        const size_t count = static_cast<size_t>(n);
        auto fill = [&]<typename T>(T) {
            if (period_fixed_.empty()) {
                period_fixed_.resize(repeat);
                for (size_t j = 0; j < repeat; ++j)
                    period_fixed_[j] = FixedValue<T>(BaseValue(w, static_cast<int>(j), n), spread);
            }
            if (noise_fixed_.empty()) noise_fixed_ = FixedNoiseTable(spread, noise);
            FillFixed<T>(data, count, period_fixed_, noise_fixed_, noise);
        };
        switch (type) {
            case SampleType::Int8:
                fill(int8_t{});
                break;
            case SampleType::Uint8:
                fill(uint8_t{});
                break;
            case SampleType::Int16:
                fill(int16_t{});
                break;
            default:
                fill(uint16_t{});
                break;
        }
        return out;
    }
    if (repeat != 0 && repeat <= kLargestPeriod && period_.empty()) {
        period_.resize(repeat);
        for (size_t j = 0; j < repeat; ++j) period_[j] = BaseValue(w, static_cast<int>(j), n);
    }
    const double low = -w.noise, high = w.noise;
    if (!period_.empty()) {
        const size_t count = static_cast<size_t>(n);
        const size_t length = period_.size();
        // One loop for each sample type, so that the compiler sees a plain loop.
        auto fill = [&](auto store) {
            size_t i = 0;
            while (i < count) {
                const size_t run = std::min(length, count - i);
                for (size_t j = 0; j < run; ++j, ++i) store(data + width * i, period_[j] + noise.Uniform(low, high));
            }
        };
        switch (type) {
            case SampleType::Int8:
                fill([](char* at, double v) { Store(at, SaturateFast<int8_t>(v)); });
                break;
            case SampleType::Uint8:
                fill([](char* at, double v) { Store(at, SaturateFast<uint8_t>(v)); });
                break;
            case SampleType::Int16:
                fill([](char* at, double v) { Store(at, SaturateFast<int16_t>(v)); });
                break;
            case SampleType::Uint16:
                fill([](char* at, double v) { Store(at, SaturateFast<uint16_t>(v)); });
                break;
            case SampleType::Int32:
                fill([](char* at, double v) { Store(at, SaturateFast<int32_t>(v)); });
                break;
            case SampleType::Float32:
                fill([](char* at, double v) { Store(at, static_cast<float>(v)); });
                break;
            case SampleType::Float64:
                fill([](char* at, double v) { Store(at, v); });
                break;
        }
        return out;
    }
    for (int i = 0; i < n; ++i)
        StoreSample(type, data + width * static_cast<size_t>(i), BaseValue(w, i, n) + noise.Uniform(low, high));
    return out;
}

}  // namespace gpsim
