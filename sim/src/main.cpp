// gpcard-sim [--bench FILE] [--strict] [--trace] [--seed N] [--no-shared-ring] [--tcp [HOST:]PORT [--connection-file
// PATH]]
// [--version]: the simulated card.
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "bench_loader.h"
#include "bus.h"
#include "device_dir.h"
#include "dispatcher.h"
#include "tcp_listener.h"
#include "trace.h"
#include "wire_server.h"

// Where the benches are, from the directory of this program: the same path
// installed (bin/ to share/gpcard/benches) and in the build tree, where the
// build copies them.
#ifndef GPCARD_SIM_BENCH_RELATIVE
#define GPCARD_SIM_BENCH_RELATIVE "../share/gpcard/benches"
#endif
#ifndef GPCARD_SIM_VERSION
// Must be a quoted string: main joins it to the neighbouring literals in its first line of output.
#define GPCARD_SIM_VERSION "0"
#endif

namespace {

constexpr const char* kSocketName = "gpcard-sim";

struct Options {
    // An empty path is replaced in main by default.yaml from the directory BenchDir gives.
    std::string bench;  // empty: the default bench
    bool trace = false;
    bool strict = false;  // the bench's warnings are errors
    // 0 is a valid seed, so this flag, not the value, tells whether the clock has to supply one.
    bool seed_given = false;
    uint64_t seed = 0;
    bool shared_ring = true;      // local clients may move their bytes through shared memory
    std::string tcp;              // [HOST:]PORT; empty: no TCP
    // Refused without --tcp, since the file is written only for a TCP listener.
    std::string connection_file;  // empty: "connection" beside the socket
};

// With a problem the text goes to stderr and the result is main's exit code 2. A null problem is
// the --help case: the text goes to stdout and main ignores the result and returns 0.
int Usage(const char* problem) {
    if (problem) std::fprintf(stderr, "gpcard-sim: %s\n", problem);
    std::fprintf(
        problem ? stderr : stdout,
        "usage: gpcard-sim [--bench FILE] [--strict] [--trace] [--seed N] [--no-shared-ring] [--tcp [HOST:]PORT "
        "[--connection-file PATH]] [--version]\n");
    return 2;
}

// The value of an option: "--bench FILE" or "--bench=FILE"; nothing (and
// `*missing` set) when it has none.
const char* OptionValue(const std::string& arg, const char* name, int argc, char** argv, int* i, bool* missing) {
    const std::string n = name;
    // Finding "name=" at position 0 is a prefix test, so "--bench=a.yaml" matches and "--benches"
    // does not.
    if (arg.rfind(n + "=", 0) == 0) {
        // Points into argv and not into arg, a string that lives only for one turn of the caller's
        // loop. For "--bench=" it lands on the terminating zero, which counts as missing.
        const char* v = argv[*i] + n.size() + 1;
        *missing = !*v;
        return *missing ? nullptr : v;
    }
    if (arg != n) return nullptr;
    // A following option is not taken for the value: "--bench --trace".
    if (*i + 1 >= argc || (argv[*i + 1][0] == '-' && argv[*i + 1][1] == '-')) {
        *missing = true;
        return nullptr;
    }
    // Moves the caller's index onto the value, so its loop does not read the value as the next
    // argument. A single dash is let through here: "--seed -5" hands over "-5", and ParseSeed
    // refuses it.
    return argv[++*i];
}

bool ParseSeed(const char* text, uint64_t* out) {
    char* end = nullptr;
    // strtoull reports overflow only through errno and never clears it, so an old error would
    // otherwise refuse a good number.
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    // An empty text, leftover characters and overflow are refused. The '-' needs its own test
    // because strtoull accepts it and wraps around: "-1" would give 2^64-1.
    if (!*text || *end || errno || text[0] == '-') return false;
    *out = v;
    return true;
}

// The benches' directory beside this program's own file.
std::string BenchDir() {
    char self[PATH_MAX];
    // readlink adds no terminating zero, so the length comes from n. A result that fills the
    // buffer may have been cut short and is treated like a failure.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
    std::string dir = n > 0 && n < static_cast<ssize_t>(sizeof self) ? std::string(self, static_cast<size_t>(n)) : "";
    // Keeps everything up to and including the last slash: "/opt/bin/gpcard-sim" leaves
    // "/opt/bin/". With no slash, npos + 1 wraps to 0 and the string is emptied, so the result is
    // relative to the working directory.
    dir.erase(dir.find_last_of('/') + 1);
    return dir + GPCARD_SIM_BENCH_RELATIVE;
}

// Joins address and device name for the start-up line, in bench order, such as "5 A, 9 B".
std::string Instruments(const gpsim::Bench& bench) {
    std::string out;
    for (const auto& i : bench.instruments) {
        if (!out.empty()) out += ", ";
        out += std::to_string(i.address) + " " + i.device->name;
    }
    return out.empty() ? "no instruments" : out;
}

}  // namespace

// Runs in a fixed order: arguments, bench, card socket, signals, listeners, serving, clean-up. It
// returns 2 for a wrong command line, 1 when the bench or the set-up fails, and 0 after a normal
// stop, --help or --version.
int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Fresh for each argument, and set only by the option whose name matched. Each "else if
        // (missing)" therefore has to follow its own OptionValue call directly, or the message
        // would name another option.
        bool missing = false;
        if (const char* v = OptionValue(a, "--bench", argc, argv, &i, &missing)) {
            o.bench = v;
        } else if (missing) {
            return Usage("--bench needs a bench file: --bench FILE");
        } else if (a == "--trace") {
            o.trace = true;
        } else if (a == "--strict") {
            o.strict = true;
        } else if (a == "--no-shared-ring") {
            o.shared_ring = false;
        } else if (const char* seed = OptionValue(a, "--seed", argc, argv, &i, &missing)) {
            if (!ParseSeed(seed, &o.seed)) return Usage("--seed takes a whole number from 0 to 2^64-1");
            o.seed_given = true;
        } else if (missing) {
            return Usage("--seed needs a number: --seed N");
        } else if (const char* tcp = OptionValue(a, "--tcp", argc, argv, &i, &missing)) {
            std::string host, port;
            // Only checks the form, so that a bad address counts as a usage error before anything
            // is opened; ListenTcp gets the same text later.
            if (!gpsim::ParseTcpSpec(tcp, &host, &port))
                return Usage(
                    "--tcp takes [HOST:]PORT, PORT from 0 to 65535 (0: any free port), an IPv6 HOST in "
                    "brackets");
            o.tcp = tcp;
        } else if (missing) {
            return Usage("--tcp needs a port: --tcp [HOST:]PORT (0: any free port)");
        } else if (const char* file = OptionValue(a, "--connection-file", argc, argv, &i, &missing)) {
            o.connection_file = file;
        } else if (missing) {
            return Usage("--connection-file needs a path: --connection-file PATH");
        } else if (a == "--version") {
            std::printf("gpcard-sim %s\n", GPCARD_SIM_VERSION);
            return 0;
        } else if (a == "--help" || a == "-h") {
            Usage(nullptr);
            return 0;
        } else {
            return Usage(("unknown argument " + a).c_str());
        }
    }
    // Can be checked only after the loop, as the two options may come in either order.
    if (!o.connection_file.empty() && o.tcp.empty()) return Usage("--connection-file goes with --tcp");
    // The seed chosen here is printed in the start-up line, so a run can be repeated with --seed.
    if (!o.seed_given) o.seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());

    const std::string bench_dir = BenchDir();
    if (o.bench.empty()) {
        o.bench = bench_dir + "/default.yaml";
        struct stat st;
        // Only the default path is tested here, to explain where it was looked for; a path given
        // with --bench goes straight to LoadBench.
        if (::stat(o.bench.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            std::fprintf(stderr,
                         "gpcard-sim: no --bench given and no default bench at %s (looked beside the program)\n",
                         o.bench.c_str());
            return 1;
        }
    }

    gpsim::Bench bench;
    try {
        bench = gpsim::LoadBench(o.bench, gpsim::BenchLoadOptions{bench_dir, o.strict});
    } catch (const gpsim::BenchError& e) {
        for (const auto* lines : {&e.errors(), &e.warnings()})
            for (const auto& line : *lines) std::fprintf(stderr, "gpcard-sim: %s\n", line.c_str());
        return 1;
    } catch (const std::exception& e) {
        // Not a problem of the file (memory, most likely): still no abort.
        std::fprintf(stderr, "gpcard-sim: %s: cannot load the bench: %s\n", o.bench.c_str(), e.what());
        return 1;
    }
    for (const auto& w : bench.warnings) std::fprintf(stderr, "gpcard-sim: %s\n", w.c_str());

    gpsim::SocketLocation where;
    if (std::string e = gpsim::PrepareSocketLocation(kSocketName, &where); !e.empty()) {
        std::fprintf(stderr, "gpcard-sim: %s\n", e.c_str());
        return 1;
    }
    // Only a stale socket is removed. A live one belongs to a running card, and a file of another
    // kind is left alone; both end the program before anything is bound.
    switch (gpsim::ProbeSocket(where)) {
        case gpsim::ExistingSocket::Live:
            std::fprintf(stderr, "gpcard-sim: a card is already serving %s\n", where.socket_path.c_str());
            return 1;
        case gpsim::ExistingSocket::NotASocket:
            std::fprintf(stderr, "gpcard-sim: refusing %s: it exists and is not a socket\n", where.socket_path.c_str());
            return 1;
        // The old name has to go before ListenAt, since a Unix socket cannot be bound to a path
        // that exists.
        case gpsim::ExistingSocket::Stale:
            ::unlinkat(where.class_fd, where.socket_name.c_str(), 0);
            break;
        case gpsim::ExistingSocket::None:
            break;
    }

    // Signals are taken from a descriptor by the serving loop, so every
    // thread started from here on has them blocked.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // A signal reaches a signalfd only while it is blocked; unblocked, SIGINT would end the
    // process at once and skip the clean-up after Serve.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Writing to a connection the client has closed then fails with EPIPE instead of ending the
    // whole process.
    signal(SIGPIPE, SIG_IGN);
    int stop_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);

    std::string error;
    int listen_fd = gpsim::ListenAt(where, &error);
    if (listen_fd < 0) {
        std::fprintf(stderr, "gpcard-sim: %s\n", error.c_str());
        return 1;
    }
    struct stat own {};
    // Recorded while the socket is new, so that RemoveSocketIfOurs can compare it at the end.
    gpsim::SocketIdentity(where, &own);

    // The card over TCP: the listener, and the connection file with a fresh
    // secret for the proof of every connection.
    int tcp_fd = -1;
    gpsim::TcpEndpoint endpoint;
    gpcard::wire::Connection connection;
    // Device and inode of the connection file just written, compared again at shutdown.
    struct stat connection_own {};
    if (!o.tcp.empty()) {
        // Fills endpoint with the port in use, which for "--tcp 0" is known only now; the
        // connection file can therefore be written only after this call.
        tcp_fd = gpsim::ListenTcp(o.tcp, &endpoint, &error);
        if (tcp_fd < 0) {
            std::fprintf(stderr, "gpcard-sim: %s\n", error.c_str());
            return 1;
        }
        // Only a warning: serving on an outside address goes on.
        if (!endpoint.loopback)
            std::fprintf(stderr,
                         "gpcard-sim: warning: %s is not a loopback address: the bench is reachable from the network "
                         "(the proof authenticates both ends; the traffic is not encrypted)\n",
                         endpoint.host.c_str());
        if (o.connection_file.empty()) o.connection_file = where.class_dir + "/connection";
        // Bounds the copy below, which takes the terminating zero as well as the name.
        if (endpoint.host.size() > gpcard::wire::kMaxHostLength) {
            std::fprintf(stderr, "gpcard-sim: --tcp: a host name of at most %zu bytes\n", gpcard::wire::kMaxHostLength);
            return 1;
        }
        std::memcpy(connection.host, endpoint.host.c_str(), endpoint.host.size() + 1);
        connection.port = static_cast<uint16_t>(endpoint.port);
        // Must succeed before the file is written: without random bytes there is no secret to give
        // to clients, and the program ends.
        if (!gpcard::wire_client::SystemRandom(connection.secret, sizeof connection.secret)) {
            std::fprintf(stderr, "gpcard-sim: no random source for the connection's secret\n");
            return 1;
        }
        if (std::string e = gpsim::WriteConnectionFile(o.connection_file, connection); !e.empty()) {
            std::fprintf(stderr, "gpcard-sim: %s\n", e.c_str());
            return 1;
        }
        ::stat(o.connection_file.c_str(), &connection_own);
    }

    const auto origin = gpsim::Clock::now();
    // Built from the inside out: the dispatcher is given the bus, and the server the dispatcher.
    // Locals are destroyed in reverse, so each outlives those built on it.
    gpsim::Bus bus(bench, o.seed);
    gpsim::Trace trace(std::cout, origin);
    gpsim::Dispatcher dispatcher(bus, o.trace ? &trace : nullptr);
    gpsim::WireServer server(listen_fd, dispatcher);
    // Both settings are made before Serve, which takes over this thread until a stop signal.
    server.AcceptSharedRings(o.shared_ring);
    if (tcp_fd >= 0) server.ListenTcp(tcp_fd, connection.secret, o.trace ? &trace : nullptr);

    for (const auto& note : bench.notes) std::fprintf(stderr, "gpcard-sim: %s\n", note.c_str());
    // Two lines go to stdout, the second being "ready PATH", with " tcp HOST:PORT FILE" added when
    // TCP is on. The port is the real one even if 0 was asked for. Warnings and notes go to stderr
    // and do not mix with it.
    std::cout << "gpcard-sim " GPCARD_SIM_VERSION ": card socket " << where.socket_path << ", bench " << o.bench << " ("
              << Instruments(bench) << "), seed " << o.seed << "\n"
              << "ready " << where.socket_path;
    if (tcp_fd >= 0) std::cout << " tcp " << endpoint.host << ":" << endpoint.port << " " << o.connection_file;
    // std::endl flushes, so a program reading a pipe gets the ready line before Serve blocks.
    std::cout << std::endl;

    server.Serve(stop_fd);

    // Stop: no new connections, every waiting request answered, then the
    // connections closed and the socket removed (if it is still ours).
    ::close(listen_fd);
    if (tcp_fd >= 0) ::close(tcp_fd);
    // Comes before CloseAll because a waiting request can be answered only while its connection is
    // open.
    bus.Shutdown();
    server.CloseAll();
    gpsim::RemoveSocketIfOurs(where, own);
    if (const uint64_t foreign = dispatcher.foreign_list_uses(); foreign != 0)
        std::fprintf(stderr, "gpcard-sim: %llu addressed requests used an address list another connection set\n",
                     static_cast<unsigned long long>(foreign));
    if (tcp_fd >= 0) {
        // The file is removed only if inode and device are still those recorded at the start; one
        // that another process has put at the same path stays.
        struct stat now {};
        if (::stat(o.connection_file.c_str(), &now) == 0 && now.st_ino == connection_own.st_ino &&
            now.st_dev == connection_own.st_dev)
            ::unlink(o.connection_file.c_str());
        std::cout << "tcp proofs: " << server.proofs_passed() << " passed, " << server.proofs_failed() << " failed"
                  << std::endl;
    }
    std::cout << "stopped" << std::endl;
    return 0;
}
