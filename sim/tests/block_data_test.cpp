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
        const std::vector<int16_t> s = Samples16(blocks.Make(w, n, random), n);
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
            const std::string first = a.Make(w, n, ra);
            EXPECT_EQ(first, b.Make(w, n, rb)) << "periods " << w.periods << ", " << n;
            const std::vector<int16_t> s = Samples16(first, n);
            double moved = 0;
            for (int i = 0; i < n; ++i) {
                const double off = s[static_cast<size_t>(i)] - Ideal(w, i, n);
                ASSERT_LE(std::fabs(off), 40.5) << i;
                moved += std::fabs(off);
            }
            EXPECT_GT(moved / n, 10) << "no noise";
            const std::string second = a.Make(w, n, ra);
            EXPECT_EQ(second, b.Make(w, n, rb));
            EXPECT_NE(first, second) << "the next block has other noise";
        }
    }
}

}  // namespace
}  // namespace gpsim
