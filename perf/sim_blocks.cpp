// gpcard-sim-blocks: block reads through gpcard-sim, in bytes per second.
// Starts the daemon (its path and bench file are the arguments) on a device
// directory of its own, then for each block size and device asks for the
// block (gp_wrt) and reads it whole (gp_tfrin), and prints the median rate
// of the repetitions (request and read together).
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gpcard.h"

namespace {

pid_t StartDaemon(const char* sim, const char* bench) {
    int out[2];
    if (pipe(out) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        execl(sim, sim, "--bench", bench, "--seed", "1", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string seen;
    char c;
    while (read(out[0], &c, 1) == 1) {
        seen += c;
        if (seen.find("ready ") != std::string::npos && c == '\n') return pid;
    }
    return -1;
}

double ReadRate(const char* address, size_t samples, int repetitions, std::vector<char>& buffer) {
    const std::string points = ":WAV:POIN " + std::to_string(samples);
    if (int s = gp_wrt(address, points.c_str()); s != 0) {
        std::fprintf(stderr, "gp_wrt %s: %d\n", address, s);
        return -1;
    }
    std::vector<double> rates;
    for (int i = 0; i < repetitions; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (gp_wrt(address, ":WAV:DATA?") != 0) return -1;
        const int status = gp_tfrin(address, static_cast<unsigned>(buffer.size()), buffer.data());
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (status != 0 && status != 24) return -1;
        rates.push_back(static_cast<double>(gp_count()) / seconds);
    }
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
}

// The library looks for its card when it is loaded, before main: the
// program starts the daemon, then runs itself again with the device
// directory set for the library to find it.
int Measure(int repetitions) {
    if (int s = gp_init(0, 0, 0); s != 0) {
        std::fprintf(stderr, "gp_init: %d\n", s);
        return 1;
    }
    gp_tmout(13);  // 10 s
    std::vector<char> buffer((size_t{16} << 20) + 64);
    int result = 0;
    std::printf("%-10s %14s %14s\n", "block", "constant", "waveform");
    for (size_t bytes : {size_t{64} << 10, size_t{1} << 20, size_t{16} << 20}) {
        const double constant = ReadRate("3", bytes / 2, repetitions, buffer);
        const double waveform = ReadRate("7", bytes / 2, repetitions, buffer);
        if (constant < 0 || waveform < 0) result = 1;
        std::printf("%-10zu %9.1f MB/s %9.1f MB/s\n", bytes, constant / 1e6, waveform / 1e6);
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: gpcard-sim-blocks GPCARD_SIM BENCH_YAML [REPETITIONS]\n");
        return 2;
    }
    const int repetitions = argc > 3 ? std::atoi(argv[3]) : 15;
    if (getenv("GPCARD_SIM_BLOCKS_CHILD")) return Measure(repetitions);
    char dir[] = "/tmp/gpcard-sim-blocks-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    setenv("GPCARD_DEVICE_DIR", dir, 1);
    const pid_t daemon = StartDaemon(argv[1], argv[2]);
    if (daemon < 0) {
        std::fprintf(stderr, "gpcard-sim did not start\n");
        return 1;
    }
    setenv("GPCARD_SIM_BLOCKS_CHILD", "1", 1);
    int status = 1;
    const pid_t child = fork();
    if (child == 0) {
        execv("/proc/self/exe", argv);
        _exit(127);
    }
    waitpid(child, &status, 0);
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
    rmdir((std::string(dir) + "/{8286AF40-9C5E-11D3-A2E3-0008C76B2933}").c_str());
    rmdir(dir);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
