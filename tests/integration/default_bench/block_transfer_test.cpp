// The digitizer's waveform as an IEEE 488.2 definite-length block: 100 int16
// samples of a 4-period sine (amplitude 8000, noise 40) come as "#3200", 200
// bytes and LF, in one transfer or in staged pieces, and reassemble into the
// same block whatever the pieces.
#include <cmath>
#include <cstdint>
#include <numbers>

#include "default_bench.h"

namespace gpcard::integration {
namespace {

// Runs the digitizer's waveform answer through the library's read calls and checks that the bytes
// handed over add up to one intact block. The fixture leaves a 206-byte response waiting before a
// test body starts, so a test begins by reading, not by querying. Staged reads go through
// gp_tfrinit, then gp_tfrins per piece, then gp_tfrend, with gp_count giving the bytes of the
// latest call. The last test turns the direction round and sends an oversized message to the
// multimeter.
constexpr size_t kBlockSize = 5 + 200 + 1;

class BlockTransferTest : public DefaultBenchTest {
   protected:
    void SetUp() override {
        DefaultBenchTest::SetUp();
        // The point count has to be set before the data query, because the response is made for
        // 100 points and the sizes in these tests depend on it.
        ASSERT_EQ(gp.gp_wrt(kDigitizer, ":WAV:POIN 100"), 0);
        ASSERT_EQ(gp.gp_wrt(kDigitizer, ":WAV:DATA?"), 0);
    }

    static void ExpectWaveformBlock(const std::string& block) {
        // This size check guards the indexing below: the last sample uses bytes 203 and 204, and
        // the LF sits at 205.
        ASSERT_EQ(block.size(), kBlockSize);
        EXPECT_EQ(block.substr(0, 5), "#3200");
        EXPECT_EQ(block.back(), '\n');
        for (int i = 0; i < 100; ++i) {
            const auto low = static_cast<uint8_t>(block[5 + 2 * i]);
            const auto high = static_cast<uint8_t>(block[6 + 2 * i]);
            // Samples are little-endian. The uint8_t casts stop a signed char from spreading its
            // sign into the other byte, and the int16_t cast restores the sample's sign: bytes C0
            // E0 give 0xE0C0, which is -8000.
            const auto sample = static_cast<int16_t>(static_cast<uint16_t>(low | high << 8));
            const double ideal = 8000 * std::sin(2 * std::numbers::pi * 4 * i / 100.0);
            // The tolerance is the noise of 40 plus 1 for rounding to an integer.
            EXPECT_NEAR(sample, ideal, 41) << "sample " << i;
        }
    }
};

// The three vectors run in parallel, one entry per gp_tfrins call, and must have equal lengths
// because the loop takes its bound from sizes alone.
struct PiecePlan {
    const char* name;
    std::vector<unsigned> sizes;
    std::vector<int> statuses;  // 24 for a piece that came short
    std::vector<int> counts;
};

class StagedTransferTest : public BlockTransferTest, public ::testing::WithParamInterface<PiecePlan> {};

TEST_P(StagedTransferTest, PiecesReassembleTheBlock) {
    const PiecePlan& plan = GetParam();
    ASSERT_EQ(gp.gp_tfrinit(kDigitizer), 0);
    EXPECT_EQ(gp.gp_count(), 0);
    std::string block;
    for (size_t i = 0; i < plan.sizes.size(); ++i) {
        std::string piece(plan.sizes[i], '\0');
        EXPECT_EQ(gp.gp_tfrins(plan.sizes[i], piece.data()), plan.statuses[i]) << "piece " << i;
        const int count = gp.gp_count();
        EXPECT_EQ(count, plan.counts[i]) << "piece " << i;
        // The checks above do not stop the loop, so a bad count can get here. A negative one would
        // turn into a huge length in substr and append the whole zero-filled piece.
        if (count >= 0 && static_cast<unsigned>(count) <= plan.sizes[i]) block += piece.substr(0, count);
    }
    EXPECT_EQ(gp.gp_tfrend(), 0);
    ExpectWaveformBlock(block);
}

// In the first plan 64 + 64 leaves 78 of 206 bytes, so the piece of 128 comes short with status 24
// and the next finds 0. A piece filled exactly reports 0 even when it ends the block, as 206 does;
// the following piece shows the end.
INSTANTIATE_TEST_SUITE_P(
    Digitizer, StagedTransferTest,
    ::testing::Values(PiecePlan{"FullPiecesThenTheShortRest", {64, 64, 128, 16}, {0, 0, 24, 24}, {64, 64, 78, 0}},
                      PiecePlan{"OnePieceOfExactlyTheBlock", {206, 8}, {0, 24}, {206, 0}},
                      PiecePlan{"TheHeaderThenTheRest", {5, 300}, {0, 24}, {5, 201}}),
    CaseName());

TEST_F(BlockTransferTest, InterfaceClearEndsAStagedTransfer) {
    ASSERT_EQ(gp.gp_tfrinit(kDigitizer), 0);
    char piece[64];
    ASSERT_EQ(gp.gp_tfrins(sizeof piece, piece), 0);
    ASSERT_EQ(gp.gp_cli(), 0);
    EXPECT_EQ(gp.gp_tfrins(sizeof piece, piece), GPCARD_NOT_READY);
}

TEST_F(BlockTransferTest, ReadResetDropsTheRestOfTheBlock) {
    ASSERT_EQ(gp.gp_tfrinit(kDigitizer), 0);
    char piece[64];
    ASSERT_EQ(gp.gp_tfrins(sizeof piece, piece), 0);
    ASSERT_EQ(gp.gp_redrst(), 0);
    EXPECT_EQ(gp.gp_count(), 0);
    EXPECT_EQ(gp.gp_tfrins(sizeof piece, piece), GPCARD_NOT_READY) << "the staged transfer ended";
    EXPECT_EQ(Poll(kDigitizer, 1), std::vector<unsigned char>{0x00}) << "nothing left of the block";
}

TEST_F(BlockTransferTest, OneTransferTakesTheWholeBlock) {
    std::string buffer(1024, '\0');
    ASSERT_EQ(gp.gp_tfrin(kDigitizer, 1024, buffer.data()), 0);
    ASSERT_EQ(gp.gp_count(), static_cast<int>(kBlockSize));
    ExpectWaveformBlock(buffer.substr(0, kBlockSize));
}

TEST_F(BlockTransferTest, TransferThatFillsTheBufferReportsItAndTheNextGoesOn) {
    std::string first(100, '\0'), rest(1024, '\0');
    // Unlike a staged piece, a filled gp_tfrin buffer has its own status. The 100 bytes are
    // consumed, so the next call starts at byte 100 and gets the remaining 106.
    EXPECT_EQ(gp.gp_tfrin(kDigitizer, 100, first.data()), GPCARD_BUFFER_FULL);
    EXPECT_EQ(gp.gp_count(), 100);
    ASSERT_EQ(gp.gp_tfrin(kDigitizer, 1024, rest.data()), 0);
    ASSERT_EQ(gp.gp_count(), static_cast<int>(kBlockSize - 100));
    ExpectWaveformBlock(first + rest.substr(0, kBlockSize - 100));
}

TEST_F(BlockTransferTest, ReadTooSmallForTheBlockTakesNothing) {
    char small[100];
    // gp_red refuses a response larger than its buffer and leaves it queued, where gp_tfrin would
    // hand over the first 100 bytes.
    EXPECT_EQ(gp.gp_red(kDigitizer, small, sizeof small), GPCARD_BUFFER_FULL);
    EXPECT_EQ(gp.gp_count(), 0);
    std::string buffer(1024, '\0');
    ASSERT_EQ(gp.gp_tfrin(kDigitizer, 1024, buffer.data()), 0) << "the whole block is still there";
    ASSERT_EQ(gp.gp_count(), static_cast<int>(kBlockSize));
    ExpectWaveformBlock(buffer.substr(0, kBlockSize));
}

// A transfer larger than 64 MiB (legal for the 32-bit interface) goes
// through the socket in pieces: it succeeds, the process's handle stays, and
// the multimeter, for which it is one message too long, refuses it as a
// command error and answers on.
TEST_F(BlockTransferTest, TransferOutOverSixtyFourMiBWorksAndTheHandleStays) {
    ASSERT_EQ(gp.gp_wrt(kMultimeter, "*CLS"), 0);
    // 80 MiB is 83,886,080 bytes, above the 64 MiB piece limit yet small enough for the int that
    // gp_count returns.
    const std::string big(80u << 20, 'x');
    EXPECT_EQ(gp.gp_tfrout(kMultimeter, static_cast<unsigned>(big.size()), big.data()), 0);
    EXPECT_EQ(gp.gp_count(), static_cast<int>(big.size()));
    ASSERT_EQ(gp.gp_wrt(kMultimeter, ":SYST:ERR?"), 0);
    char answer[64] = {};
    // The library adds no NUL, so the zeroed array keeps its last byte out of the read to end the
    // string.
    ASSERT_EQ(gp.gp_red(kMultimeter, answer, sizeof answer - 1), 0);
    EXPECT_STREQ(answer, "-100,\"Command error\"\n");
    ASSERT_EQ(gp.gp_wrt(kMultimeter, "*IDN?"), 0);
    char idn[64] = {};
    ASSERT_EQ(gp.gp_red(kMultimeter, idn, sizeof idn - 1), 0);
    EXPECT_STREQ(idn, "GPCARD,DMM-1000,SIM00022,1.0\n");
}

}  // namespace
}  // namespace gpcard::integration
