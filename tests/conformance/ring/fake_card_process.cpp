// The fourth back end's set-up: the fake card host (host/fake_card_host.cpp)
// in a process of its own, serving a private device directory over a Unix
// socket, and the library, linked into this program, loaded once over it as
// an application loads it, so that its connection lasts the whole run.  The
// stand-in reads GPCARD_SHARED_RING at each open: by default every
// connection offers the shared rings, with 0 none does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "channel/device.h"

extern char** environ;

namespace {

class FakeCardProcess : public ::testing::Environment {
   public:
    void SetUp() override {
        char dir[] = "/tmp/gpcard-ring-conformance-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        int in[2], out[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        char* argv[] = {const_cast<char*>(GPCARD_FAKE_CARD_HOST), const_cast<char*>("--device-dir"), dir, nullptr};
        std::vector<std::string> environment = HostEnvironment();
        std::vector<char*> envp;
        for (std::string& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int spawned = posix_spawn(&host_, GPCARD_FAKE_CARD_HOST, &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        host_input_ = in[1];
        ASSERT_EQ(spawned, 0) << GPCARD_FAKE_CARD_HOST;
        const std::string line = ReadLine(out[0]);
        close(out[0]);
        ASSERT_EQ(line.rfind("ready ", 0), 0u) << "the fake card host did not come up: \"" << line << "\"";
        setenv("GPCARD_DEVICE_DIR", dir, 1);
        DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
        const HANDLE card = gpcard::g_hDevice;
        ASSERT_TRUE(card != nullptr && card != INVALID_HANDLE_VALUE) << "the library found no card at " << line;
    }

    void TearDown() override {
        DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
        // The host ends with its standard input.
        if (host_input_ >= 0) close(host_input_);
        if (host_ > 0) {
            int status = 0;
            waitpid(host_, &status, 0);
        }
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

   private:
    // This program's environment, with a race the thread sanitizer finds
    // in the host ending it: the host ends with _exit, which skips the
    // sanitizer's own exit status, and its end fails every case after.
    static std::vector<std::string> HostEnvironment() {
        std::vector<std::string> environment;
        std::string tsan = "TSAN_OPTIONS=halt_on_error=1";
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "TSAN_OPTIONS=", 13) == 0)
                tsan = std::string(*e) + ":halt_on_error=1";
            else
                environment.emplace_back(*e);
        }
        environment.push_back(tsan);
        return environment;
    }

    // The host's first line, if it comes within 10 s.
    static std::string ReadLine(int fd) {
        std::string line;
        char c;
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, 10000) == 1 && read(fd, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

    std::string dir_;
    pid_t host_ = -1;
    int host_input_ = -1;
};

const auto* const kFakeCardProcess = ::testing::AddGlobalTestEnvironment(new FakeCardProcess);

}  // namespace
