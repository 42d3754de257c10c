// Finding the card when the library loads: a device directory that others
// could write is refused (no card, every call -9), and after the daemon dies
// in the middle of a session every call fails at once with -9 (none hangs),
// until a load with the daemon back finds the card again.
//
// Each test loads and unloads libgpcard.so itself; nothing here arms gp_srq,
// whose notify thread would pin the library in the process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>

#include "card_answers.h"
#include "case_name.h"
#include "gpcard_library.h"
#include "sim_daemon.h"
#include "watchdog.h"

namespace gpcard::integration {
namespace {

using namespace std::chrono_literals;

class CardLifecycleTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(directory.made());
        ASSERT_TRUE(GpcardLibrary::Unloaded()) << "an earlier test left the library loaded";
        ASSERT_EQ(::setenv("GPCARD_DEVICE_DIR", directory.path().c_str(), 1), 0);
    }
    std::unique_ptr<SimDaemon> StartDaemon() {
        auto daemon = std::make_unique<SimDaemon>(directory.path(), std::vector<std::string>{"--seed", "1"});
        EXPECT_TRUE(daemon->WaitReady()) << daemon->Diagnostics();
        return daemon;
    }

    PrivateDirectory directory;
    testing::Watchdog watchdog{::testing::UnitTest::GetInstance()->current_test_info()->name(),
                               std::chrono::seconds(15)};
};

struct OpenDirectory {
    const char* name;
    const char* below;  // the directory opened up, under the device directory
    mode_t mode;
};

class OpenDirectoryTest : public CardLifecycleTest, public ::testing::WithParamInterface<OpenDirectory> {};

TEST_P(OpenDirectoryTest, IsRefusedAtLoadSoThereIsNoCard) {
    const OpenDirectory& c = GetParam();
    auto daemon = StartDaemon();
    const std::string opened = directory.path() + c.below;
    ASSERT_EQ(::chmod(opened.c_str(), c.mode), 0);
    {
        GpcardLibrary gp;
        ExpectNoCard(gp);
    }
    ASSERT_TRUE(GpcardLibrary::Unloaded());
    // The same daemon, found once the directory is private again.
    ASSERT_EQ(::chmod(opened.c_str(), 0700), 0);
    GpcardLibrary gp;
    ExpectTheMultimeterAnswers(gp);  // the load found the card
    EXPECT_EQ(daemon->Stop(SIGTERM), 0) << daemon->Diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Directories, OpenDirectoryTest,
                         ::testing::Values(OpenDirectory{"DeviceDirectoryForEveryone", "", 0777},
                                           OpenDirectory{"DeviceDirectoryForItsGroup", "", 0770},
                                           OpenDirectory{"ClassDirectoryForOthers",
                                                         "/{8286AF40-9C5E-11D3-A2E3-0008C76B2933}", 0703}),
                         CaseName());

struct Death {
    const char* name;
    int signal;
};

class DaemonDeathTest : public CardLifecycleTest, public ::testing::WithParamInterface<Death> {};

TEST_P(DaemonDeathTest, CallsFailAtOnceAndAReloadFindsTheRestartedDaemon) {
    {
        auto daemon = StartDaemon();
        GpcardLibrary gp;
        ExpectTheMultimeterAnswers(gp);  // the load found the card
        // A read that waits inside the daemon (nothing to read, 10 s timeout).
        std::promise<int> started;
        auto read = std::async(std::launch::async, [&] {
            char buffer[16];
            started.set_value(0);
            return gp.gp_red("5", buffer, sizeof buffer);
        });
        started.get_future().wait();
        std::this_thread::sleep_for(100ms);  // let it reach the daemon
        const int ended = daemon->Stop(GetParam().signal);
        if (GetParam().signal == SIGTERM) {
            EXPECT_EQ(ended, 0) << "a clean stop\n" << daemon->Diagnostics();
        }

        ASSERT_EQ(read.wait_for(3s), std::future_status::ready) << "the waiting read hangs";
        EXPECT_EQ(read.get(), GPCARD_SYSTEM_ERROR);
        const auto started_calls = std::chrono::steady_clock::now();
        ExpectNoCard(gp);
        EXPECT_LT(std::chrono::steady_clock::now() - started_calls, 1s);
    }
    ASSERT_TRUE(GpcardLibrary::Unloaded());

    auto daemon = StartDaemon();  // also over the socket a killed daemon left
    GpcardLibrary gp;
    ExpectTheMultimeterAnswers(gp);  // the load found the card
    EXPECT_EQ(daemon->Stop(SIGTERM), 0) << daemon->Diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonDeathTest,
                         ::testing::Values(Death{"Killed", SIGKILL}, Death{"Terminated", SIGTERM}), CaseName());

}  // namespace
}  // namespace gpcard::integration
