// The main of a test program against one bench: BENCH_FILE names it (empty
// for the daemon's default bench).
#include <gtest/gtest.h>

#include "bench_environment.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new gpcard::integration::BenchEnvironment(BENCH_FILE));
    return RUN_ALL_TESTS();
}
