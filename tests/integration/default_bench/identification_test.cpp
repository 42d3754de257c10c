// Each instrument of the default bench answers *IDN? through the library:
// the whole response with its terminator, the byte counts of the write and
// the read, and nothing written past what came.
#include <cstring>

#include "default_bench.h"

namespace gpcard::integration {
namespace {

struct Identity {
    const char* address;
    const char* idn;
};

class IdentificationTest : public DefaultBenchTest, public ::testing::WithParamInterface<Identity> {};

TEST_P(IdentificationTest, AnswersItsIdentity) {
    const Identity& instrument = GetParam();
    ASSERT_EQ(gp.gp_wrt(instrument.address, "*IDN?"), 0);
    EXPECT_EQ(gp.gp_count(), 5);

    const std::string expected = std::string(instrument.idn) + "\n";
    char buffer[100];
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_EQ(gp.gp_red(instrument.address, buffer, sizeof buffer), 0);
    ASSERT_EQ(gp.gp_count(), static_cast<int>(expected.size()));
    EXPECT_EQ(std::string(buffer, expected.size()), expected);
    EXPECT_EQ(buffer[expected.size()], 'x') << "the read wrote past its bytes (no NUL is added)";
}

INSTANTIATE_TEST_SUITE_P(DefaultBench, IdentificationTest,
                         ::testing::Values(Identity{kMultimeter, "GPCARD,DMM-1000,SIM00022,1.0"},
                                           Identity{kSupply, "GPCARD,PSU-3003,SIM00005,1.0"},
                                           Identity{kDigitizer, "GPCARD,DIG-2000,SIM00007,1.0"}),
                         [](const auto& c) { return "Address" + std::string(c.param.address); });

}  // namespace
}  // namespace gpcard::integration
