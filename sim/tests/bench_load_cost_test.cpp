// What loading a bench costs the daemon: an 8 MiB bench of small dialogues
// (more entries than a bench may have) is refused while it is parsed, at a
// peak of a small multiple of the file's size, not the whole YAML tree.
// Alone in its program: the peak that wait4 reports for a child includes
// its parent's resident size when it was spawned.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

extern char** environ;

namespace gpsim {
namespace {

namespace fs = std::filesystem;

// The sanitizers' shadow memory and allocators change the resident size:
// the peak is measured in the other builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryMeasured = false;
#else
constexpr bool kMemoryMeasured = true;
#endif

// gpcard-sim run on `bench` to its end: its exit status and its peak
// resident size in KiB.
std::pair<int, long> RunDaemon(const std::string& bench, const std::string& device_dir) {
    setenv("GPCARD_DEVICE_DIR", device_dir.c_str(), 1);
    const std::string program = GPCARD_SIM_BINARY;
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--bench"), const_cast<char*>(bench.c_str()),
                    nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return {-1, 0};
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid) return {-1, 0};
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss};
}

TEST(BenchLoadCost, AnOverLargeBenchIsRefusedBeforeItIsBuilt) {
    char name[] = "/tmp/gpsim-cost-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const std::string dir = name;
    const std::string bench = dir + "/big.yaml";
    std::string text =
        "spec: \"1.0\"\ndevices:\n  d:\n    eom: {GPIB INSTR: {q: \"\\n\", r: \"\\n\"}}\n    dialogues:\n";
    for (int i = 0; text.size() < (8u << 20) - 100; ++i)
        text += "      - {q: \"Q" + std::to_string(i) + "?\", r: \"" + std::to_string(i) + "\"}\n";
    text += "resources:\n  GPIB::3::INSTR: {device: d}\n";
    std::ofstream(bench) << text;
    const size_t size = text.size();
    text = std::string();  // this process stays small for the measure
    const auto [status, peak_kib] = RunDaemon(bench, dir + "/devices");
    EXPECT_EQ(status, 1) << "refused";
    // A tree built whole before the limits apply takes about 80 times the file's size.
    if (kMemoryMeasured) {
        EXPECT_LT(peak_kib * 1024, 8 * static_cast<long>(size)) << "peak KiB " << peak_kib;
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace gpsim
