// One simulated card for a whole test program: before any test runs, a
// gpcard-sim on a private device directory, then libgpcard.so loaded
// against it; after the last test, the daemon is stopped (and killed if need
// be). Under ctest every test is its own program, so each gets a fresh card.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gpcard_library.h"
#include "sim_daemon.h"

namespace gpcard::integration {

class BenchEnvironment : public ::testing::Environment {
   public:
    // bench: the bench file, or empty for the daemon's own default bench.
    explicit BenchEnvironment(std::string bench) : bench_(std::move(bench)) {}
    void SetUp() override;
    void TearDown() override;

    // The environment of this program (set up), or null before SetUp.
    static BenchEnvironment* Current();
    GpcardLibrary& library() { return *library_; }
    SimDaemon& daemon() { return *daemon_; }

   private:
    std::string bench_;
    std::unique_ptr<PrivateDirectory> directory_;
    std::unique_ptr<SimDaemon> daemon_;
    std::unique_ptr<GpcardLibrary> library_;
};

}  // namespace gpcard::integration
