// The base of every test against a bench: the card of the program's
// environment, put back into a known state before each test (the same daemon
// serves every test of a program when it runs them all), a time limit, and
// helpers for the steps that nearly every test takes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench_environment.h"
#include "case_name.h"
#include "watchdog.h"

namespace gpcard::integration {

using gpcard::testing::Watchdog;

// What a read gave: its status, the bytes it returned, and the count of
// bytes it moved on the bus (also for a read that failed).
struct Reading {
    int status = 0;
    std::string bytes;
    int count = 0;
};

class BenchTest : public ::testing::Test {
   protected:
    // instruments: the bench's addresses, each reset before every test.
    explicit BenchTest(std::vector<std::string> instruments);
    void SetUp() override;

    GpcardLibrary& gp;

    // gp_red into a buffer of `size` bytes.
    Reading Read(const std::string& address, unsigned size = 4096);
    // gp_wrt, then gp_red; a failure of either is a test failure.
    std::string Query(const std::string& address, const std::string& message);
    // gp_rds of `count` addresses; a failed poll is a test failure.
    std::vector<unsigned char> Poll(const std::string& addresses, size_t count);
    SimDaemon& daemon() { return BenchEnvironment::Current()->daemon(); }

   private:
    static GpcardLibrary& LibraryOfThisProgram();
    std::vector<std::string> instruments_;
    Watchdog watchdog_;
};

}  // namespace gpcard::integration
