// The instruments of benches/edge.yaml at their addresses.
#pragma once

#include "bench_test.h"

namespace gpcard::integration {

inline constexpr const char* kSilent = "4";
inline constexpr const char* kNoEoi = "6";
inline constexpr const char* kPlain = "3";

class EdgeBenchTest : public BenchTest {
   protected:
    EdgeBenchTest() : BenchTest({kSilent, kNoEoi, kPlain}) {}
};

}  // namespace gpcard::integration
