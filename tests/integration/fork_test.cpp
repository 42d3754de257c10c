// A process with the library loaded forks: its child has no card (-9 at
// once) and ends however it ends without hanging and without touching the
// parent's connection, over the Unix socket and over TCP alike.  The forks
// happen in gpcard_fork_probe, an application of its own, so that nothing of
// this test program (its daemons, its exit handlers) is in the children.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "case_name.h"
#include "sim_daemon.h"

extern char** environ;

namespace gpcard::integration {
namespace {

using namespace std::chrono_literals;

struct ForkCase {
    const char* name;
    const char* mode;
    std::vector<std::string> says;  // the lines of every process that ends well
};

struct ProbeRun {
    int status = -1;
    std::string output;
};

// The probe, with env added; its whole output (until every process of it
// has closed it) and its exit status.
ProbeRun RunProbe(const std::string& mode, const std::vector<std::string>& env) {
    std::vector<std::string> strings;
    for (char** e = environ; *e != nullptr; ++e) strings.push_back(*e);
    strings.insert(strings.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = GPCARD_FORK_PROBE, argument = mode;
    char* argv[] = {program.data(), argument.data(), nullptr};
    int out[2];
    ProbeRun run;
    if (pipe2(out, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return run;
    }
    const auto end = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left <= 0ms || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[256];
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        run.output.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        run.output += "(the probe hangs)\n";
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

enum class Transport { Unix, Tcp };

class ForkTest : public ::testing::TestWithParam<std::tuple<Transport, ForkCase>> {};

TEST_P(ForkTest, TheChildHasNoCardEndsWithoutHangingAndLeavesTheParentsCard) {
    const auto& [transport, c] = GetParam();
    PrivateDirectory directory, elsewhere;
    ASSERT_TRUE(directory.made() && elsewhere.made());
    const std::string connection = directory.path() + "/connection";
    std::vector<std::string> args = {"--seed", "1"}, env;
    if (transport == Transport::Tcp) {
        args.insert(args.end(), {"--tcp", "0", "--connection-file", connection});
        // Only the TCP card is in reach.
        env = {"GPCARD_DEVICE_DIR=" + elsewhere.path(), "GPCARD_CONNECTION=" + connection};
    } else {
        env = {"GPCARD_DEVICE_DIR=" + directory.path()};
    }
    SimDaemon daemon(directory.path(), args);
    ASSERT_TRUE(daemon.WaitReady()) << daemon.Diagnostics();

    const ProbeRun run = RunProbe(c.mode, env);
    EXPECT_EQ(run.status, 0) << run.output;
    for (const std::string& line : c.says) EXPECT_NE(run.output.find(line + "\n"), std::string::npos) << run.output;

    // The daemon served the parent to the end and serves a new process now.
    const ProbeRun again = RunProbe("fresh", env);
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(daemon.Stop(SIGTERM), 0) << daemon.Diagnostics();
    if (transport == Transport::Tcp) {
        const std::vector<std::string> lines = daemon.Lines();
        bool none_failed = false;
        for (const std::string& line : lines) none_failed |= line.find(" passed, 0 failed") != std::string::npos;
        EXPECT_TRUE(none_failed) << "the children said nothing on the parent's connection\n" << daemon.Diagnostics();
    }
}

const ForkCase kCases[] = {
    {"Exit", "exit", {"child ok", "parent ok"}},
    {"UnderscoreExit", "_exit", {"child ok", "parent ok"}},
    {"Exec", "exec", {"child ok", "fresh ok", "parent ok"}},
    {"ExecFailure", "exec-failure", {"child ok", "parent ok"}},
    {"ParentExits", "parent-exits", {"child ok", "orphan ok"}},
};

INSTANTIATE_TEST_SUITE_P(Forks, ForkTest,
                         ::testing::Combine(::testing::Values(Transport::Unix, Transport::Tcp),
                                            ::testing::ValuesIn(kCases)),
                         [](const ::testing::TestParamInfo<std::tuple<Transport, ForkCase>>& param) {
                             return std::string(std::get<0>(param.param) == Transport::Unix ? "Unix" : "Tcp") +
                                    std::get<1>(param.param).name;
                         });

}  // namespace
}  // namespace gpcard::integration
