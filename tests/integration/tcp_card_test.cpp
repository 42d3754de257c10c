// The card of $GPCARD_CONNECTION: gpcard-sim over TCP, found at load with no
// socket of the device directory in reach.  A connection file that is
// missing, malformed, readable by others, of another secret or of a port
// nobody serves is a card that is not there; a simulator killed in the middle
// of a call ends that call and every one after it with -9.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>

#include "card_answers.h"
#include "gpcard_library.h"
#include "sim_daemon.h"
#include "watchdog.h"

namespace gpcard::integration {
namespace {

using namespace std::chrono_literals;

class TcpCardTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(served.made() && empty.made());
        ASSERT_TRUE(GpcardLibrary::Unloaded()) << "an earlier test left the library loaded";
        // No socket in reach: the card, if any, is the connection file's.
        ASSERT_EQ(::setenv("GPCARD_DEVICE_DIR", empty.path().c_str(), 1), 0);
        ASSERT_EQ(::setenv("GPCARD_CONNECTION", connection.c_str(), 1), 0);
    }
    void TearDown() override { ::unsetenv("GPCARD_CONNECTION"); }
    std::unique_ptr<SimDaemon> StartDaemon() {
        auto daemon = std::make_unique<SimDaemon>(
            served.path(), std::vector<std::string>{"--seed", "1", "--tcp", "0", "--connection-file", connection});
        EXPECT_TRUE(daemon->WaitReady()) << daemon->Diagnostics();
        return daemon;
    }
    static std::string Summary(SimDaemon& daemon) {
        for (const std::string& line : daemon.Lines())
            if (line.rfind("tcp proofs: ", 0) == 0) return line;
        return "";
    }

    PrivateDirectory served, empty;
    const std::string connection = served.path() + "/connection";
    testing::Watchdog watchdog{::testing::UnitTest::GetInstance()->current_test_info()->name(),
                               std::chrono::seconds(20)};
};

TEST_F(TcpCardTest, TheCardOfTheConnectionFileAnswersAndAKilledSimulatorEndsEveryCallWithMinus9) {
    auto daemon = StartDaemon();
    {
        GpcardLibrary gp;
        ExpectTheMultimeterAnswers(gp);
    }
    ASSERT_TRUE(GpcardLibrary::Unloaded());
    GpcardLibrary gp;
    ExpectTheMultimeterAnswers(gp);
    // A read that waits inside the daemon (nothing to read, 10 s timeout).
    std::promise<void> started;
    auto read = std::async(std::launch::async, [&] {
        char buffer[16];
        started.set_value();
        return gp.gp_red("5", buffer, sizeof buffer);
    });
    started.get_future().wait();
    std::this_thread::sleep_for(100ms);  // let it reach the daemon
    daemon->Stop(SIGKILL);
    ASSERT_EQ(read.wait_for(3s), std::future_status::ready) << "the waiting read hangs";
    EXPECT_EQ(read.get(), GPCARD_SYSTEM_ERROR);
    const auto started_calls = std::chrono::steady_clock::now();
    ExpectNoCard(gp);
    EXPECT_LT(std::chrono::steady_clock::now() - started_calls, 1s);
}

struct RefusedFile {
    const char* name;
    // Spoils the connection file of a serving daemon.
    std::function<void(const std::string& path)> spoil;
    bool proof_fails;  // the daemon sees the connection and its failed proof
};

void Rewrite(const std::string& path, const std::function<std::string(std::string)>& change) {
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string changed = change(text);
    std::ofstream(path, std::ios::trunc) << changed;
}

class RefusedFileTest : public TcpCardTest, public ::testing::WithParamInterface<RefusedFile> {};

TEST_P(RefusedFileTest, IsNoCardAndTheSimulatorGoesOn) {
    auto daemon = StartDaemon();
    GetParam().spoil(connection);
    {
        GpcardLibrary gp;
        ExpectNoCard(gp);
    }
    ASSERT_TRUE(GpcardLibrary::Unloaded());
    EXPECT_EQ(daemon->Stop(SIGTERM), 0) << daemon->Diagnostics();
    EXPECT_EQ(Summary(*daemon),
              GetParam().proof_fails ? "tcp proofs: 0 passed, 1 failed" : "tcp proofs: 0 passed, 0 failed")
        << daemon->Diagnostics();
}

std::string WithSecretByte(std::string text, char byte) {
    text[text.find("secret=") + 7] = byte;
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Files, RefusedFileTest,
    ::testing::Values(RefusedFile{"Missing", [](const std::string& p) { std::filesystem::remove(p); }, false},
                      RefusedFile{"ReadableByItsGroup", [](const std::string& p) { ::chmod(p.c_str(), 0640); }, false},
                      RefusedFile{"ReadableByOthers", [](const std::string& p) { ::chmod(p.c_str(), 0604); }, false},
                      RefusedFile{"Malformed",
                                  [](const std::string& p) {
                                      Rewrite(p, [](std::string text) { return text + "colour=blue\n"; });
                                  },
                                  false},
                      RefusedFile{"OfAnotherSecret",
                                  [](const std::string& p) {
                                      Rewrite(p, [](std::string text) {
                                          return WithSecretByte(text,
                                                                text[text.find("secret=") + 7] == '0' ? '1' : '0');
                                      });
                                  },
                                  true},
                      RefusedFile{"OfAPortNobodyServes",
                                  [](const std::string& p) {
                                      Rewrite(p, [](std::string text) {
                                          const std::size_t at = text.find("port=") + 5;
                                          return text.replace(at, text.find('\n', at) - at, "1");
                                      });
                                  },
                                  false}),
    [](const ::testing::TestParamInfo<RefusedFile>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace gpcard::integration
