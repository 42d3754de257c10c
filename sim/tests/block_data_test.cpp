// Waveform blocks: what is kept between blocks must be what a block made
// afresh would be, also after the sample count changes; noise repeats for
// a seed and stays within its bounds, with and without a period table.
#include "block_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

namespace gpsim {
namespace {

using Shape = BlockWaveform::Shape;
using SampleType = BlockWaveform::SampleType;

std::vector<int16_t> Samples16(const std::string& block, int n) {
    const std::string header = "#" + std::to_string(std::to_string(2 * n).size()) + std::to_string(2 * n);
    EXPECT_EQ(block.substr(0, header.size()), header);
    EXPECT_EQ(block.size(), header.size() + 2 * static_cast<size_t>(n));
    std::vector<int16_t> out(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const auto low = static_cast<uint8_t>(block[header.size() + 2 * i]);
        const auto high = static_cast<uint8_t>(block[header.size() + 2 * i + 1]);
        out[static_cast<size_t>(i)] = static_cast<int16_t>(static_cast<uint16_t>(low | high << 8));
    }
    return out;
}

double Ideal(const BlockWaveform& w, int i, int n) {
    const double phase = w.periods * i / n;
    return w.offset + w.amplitude * std::sin(2 * std::numbers::pi * (phase - std::floor(phase)));
}

BlockWaveform Sine(double periods, double noise) {
    BlockWaveform w;
    w.sample_type = SampleType::Int16;
    w.shape = Shape::Sine;
    w.amplitude = 8000;
    w.periods = periods;
    w.noise = noise;
    return w;
}

TEST(WaveformBlocks, ANoiseFreeBlockIsKeptAndRemadeForANewCount) {
    const BlockWaveform w = Sine(3, 0);
    WaveformBlocks blocks;
    RandomSource random(1);
    for (int n : {300, 300, 128, 300}) {
        const std::vector<int16_t> s = Samples16(blocks.Make(w, n, random).str(), n);
        for (int i = 0; i < n; ++i) ASSERT_EQ(s[static_cast<size_t>(i)], std::lround(Ideal(w, i, n))) << n << ": " << i;
    }
    // Nothing random was drawn for them.
    RandomSource fresh(1);
    EXPECT_EQ(random.Next(), fresh.Next());
}

TEST(WaveformBlocks, NoiseRepeatsForASeedAndStaysWithinItsBounds) {
    // Four periods over 1000 samples repeat every 250 (a period table);
    // 2.5 periods over 999 never do (every sample made on its own).
    for (const BlockWaveform& w : {Sine(4, 40), Sine(2.5, 40)}) {
        WaveformBlocks a, b;
        RandomSource ra(7), rb(7);
        for (int n : {1000, 999, 1000}) {
            const std::string first = a.Make(w, n, ra).str();
            EXPECT_EQ(first, b.Make(w, n, rb).str()) << "periods " << w.periods << ", " << n;
            const std::vector<int16_t> s = Samples16(first, n);
            double moved = 0;
            for (int i = 0; i < n; ++i) {
                const double off = s[static_cast<size_t>(i)] - Ideal(w, i, n);
                ASSERT_LE(std::fabs(off), 40.5) << i;
                moved += std::fabs(off);
            }
            EXPECT_GT(moved / n, 10) << "no noise";
            const std::string second = a.Make(w, n, ra).str();
            EXPECT_EQ(second, b.Make(w, n, rb).str());
            EXPECT_NE(first, second) << "the next block has other noise";
        }
    }
}

// Samples of any 8- or 16-bit type, little-endian.
std::vector<double> Samples(const std::string& block, SampleType type, int n) {
    const size_t width = type == SampleType::Int8 || type == SampleType::Uint8 ? 1 : 2;
    const size_t header = block.size() - width * static_cast<size_t>(n);
    std::vector<double> out;
    for (int i = 0; i < n; ++i) {
        const auto* at = reinterpret_cast<const uint8_t*>(block.data() + header + width * static_cast<size_t>(i));
        const unsigned raw = width == 1 ? at[0] : at[0] | at[1] << 8;
        switch (type) {
            case SampleType::Int8:
                out.push_back(static_cast<int8_t>(raw));
                break;
            case SampleType::Int16:
                out.push_back(static_cast<int16_t>(raw));
                break;
            default:
                out.push_back(raw);
                break;
        }
    }
    return out;
}

double Correlation(const std::vector<double>& v, size_t lag) {
    double sum = 0, squares = 0;
    for (size_t i = 0; i + lag < v.size(); ++i) {
        sum += v[i] * v[i + lag];
        squares += v[i] * v[i];
    }
    return sum / squares;
}

// The noise of a large block is uniform in +-noise around the waveform, its
// samples independent of their neighbours, also a run of samples apart.
TEST(WaveformBlocks, NoiseIsUniformAndIndependentForEverySmallType) {
    struct Case {
        SampleType type;
        double offset, amplitude, noise;
    };
    for (const Case& c : {Case{SampleType::Int8, 0, 60, 10}, Case{SampleType::Uint8, 128, 60, 10},
                          Case{SampleType::Int16, 0, 8000, 40}, Case{SampleType::Uint16, 32768, 8000, 40}}) {
        BlockWaveform w = Sine(4, c.noise);
        w.sample_type = c.type;
        w.offset = c.offset;
        w.amplitude = c.amplitude;
        const int n = 200000;
        WaveformBlocks blocks;
        RandomSource random(3);
        const std::vector<double> s = Samples(blocks.Make(w, n, random).str(), c.type, n);
        std::vector<double> off(s.size());
        double mean = 0, square = 0;
        for (int i = 0; i < n; ++i) {
            const double ideal = c.offset + c.amplitude * (Ideal(w, i, n) - w.offset) / w.amplitude;
            off[static_cast<size_t>(i)] = s[static_cast<size_t>(i)] - ideal;
            ASSERT_LE(std::fabs(off[static_cast<size_t>(i)]), c.noise + 0.5) << static_cast<int>(c.type) << ": " << i;
            mean += off[static_cast<size_t>(i)] / n;
            square += off[static_cast<size_t>(i)] * off[static_cast<size_t>(i)] / n;
        }
        // Uniform in +-N: mean 0, variance N^2/3 (and 1/12 of a step from the rounding).
        const double variance = c.noise * c.noise / 3 + 1.0 / 12;
        EXPECT_NEAR(mean, 0, 0.05 * c.noise) << static_cast<int>(c.type);
        EXPECT_NEAR(square / variance, 1, 0.03) << static_cast<int>(c.type);
        for (size_t lag : {1, 63, 64, 65, 4096})
            EXPECT_LT(std::fabs(Correlation(off, lag)), 0.02) << static_cast<int>(c.type) << ", lag " << lag;
    }
}

}  // namespace
}  // namespace gpsim

namespace gpsim {
namespace {

// A response holds its block until its reply is sent: what the instrument
// makes meanwhile (the same noisy block again, a new count) leaves it as it was.
TEST(WaveformBlocks, ABlockAResponseHoldsIsNotChangedByTheBlocksMadeAfterIt) {
    for (double noise : {0.0, 50.0}) {
        const BlockWaveform w = Sine(4, noise);
        WaveformBlocks blocks;
        RandomSource random(3);
        const Bytes held = blocks.Make(w, 4000, random);
        const std::string copy = held.str();
        const Bytes again = blocks.Make(w, 4000, random);
        EXPECT_EQ(again == copy, noise == 0) << "noise " << noise;
        const Bytes other = blocks.Make(w, 1000, random);
        EXPECT_EQ(held, copy) << "noise " << noise;
        EXPECT_EQ(held.str().size(), copy.size());
        EXPECT_NE(other.size(), held.size());
    }
}

// A kept block and its own tail read as one string: found, copied and cut
// across the seam.
TEST(ResponseBytes, AKeptBlockAndItsTailReadAsOneString) {
    auto block = std::make_shared<SharedBlock>();
    const std::string kept = "#14ab\r";
    block->bytes = std::make_unique<char[]>(kept.size());
    kept.copy(block->bytes.get(), kept.size());
    block->size = block->capacity = kept.size();
    Bytes b{std::shared_ptr<const SharedBlock>(block)};
    b.Append("\nxy");
    EXPECT_EQ(b, "#14ab\r\nxy");
    struct Case {
        const char* needle;
        size_t at;
    } cases[] = {{"#", 0}, {"\r\n", 5}, {"\n", 6}, {"y", 8}, {"b\r\nx", 4}, {"z", std::string::npos}};
    for (const Case& c : cases) EXPECT_EQ(b.Find(c.needle), c.at) << c.needle;
    std::string out;
    b.CopyTo(out, 3, 5);
    EXPECT_EQ(out, "ab\r\nx");
    Bytes cut = b;
    cut.Truncate(7);
    EXPECT_EQ(cut, "#14ab\r\n");
    cut.Truncate(2);
    EXPECT_EQ(cut, "#1");
    EXPECT_EQ(b.Flat(), "#14ab\r\nxy");
    EXPECT_EQ(kept, std::string(block->bytes.get(), block->size)) << "the kept block is not written";
}

}  // namespace
}  // namespace gpsim
