// The bus timeout of gp_tmout: a read from a device that never answers fails
// with 53 once it has run out (not after the 10 s default), and an address
// with no device fails with 60 at once.
#include <chrono>

#include "edge_bench.h"

namespace gpcard::integration {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST_F(EdgeBenchTest, ReadFromASilentDeviceTimesOutAfterTheBusTimeout) {
    ASSERT_EQ(gp.gp_tmout(1), 0);
    ASSERT_EQ(gp.gp_wrt(kSilent, "ID?"), 0) << "it takes commands";
    const auto started = Clock::now();
    const Reading r = Read(kSilent);
    const auto took = Clock::now() - started;
    EXPECT_EQ(r.status, GPCARD_IO_DEVICE);
    EXPECT_EQ(r.count, 0);
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s) << "the timeout of 1 s did not apply";

    ASSERT_EQ(gp.gp_wrt(kPlain, "PAIR?"), 0);
    EXPECT_EQ(Read(kPlain).bytes, "A\rB\n") << "the bus goes on after a timeout";
}

TEST_F(EdgeBenchTest, AddressWithoutDeviceIsNotReadyAtOnce) {
    const auto started = Clock::now();
    EXPECT_EQ(gp.gp_wrt("17", "ID?"), GPCARD_NOT_READY);
    EXPECT_EQ(Read("17").status, GPCARD_NOT_READY);
    EXPECT_LT(Clock::now() - started, 2s) << "no bus timeout for a missing device";
}

}  // namespace
}  // namespace gpcard::integration
