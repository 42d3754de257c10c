// The three instruments of sim/benches/default.yaml at their addresses.
#pragma once

#include "bench_test.h"

namespace gpcard::integration {

inline constexpr const char* kMultimeter = "22";
inline constexpr const char* kSupply = "5";
inline constexpr const char* kDigitizer = "7";

class DefaultBenchTest : public BenchTest {
   protected:
    DefaultBenchTest() : BenchTest({kMultimeter, kSupply, kDigitizer}) {}
};

}  // namespace gpcard::integration
