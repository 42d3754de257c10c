// gpcard-perf: the library's cost against the bare requests it makes.  Each
// compared pair is NAME/library and NAME/bare (NAME/memcpy for the copy
// baseline of the block transfers); scripts/perf.sh turns the JSON output
// into docs/benchmarks.md.
#include <cstdlib>
#include <cstring>

#include "perf_support.h"

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--calls-child") == 0) return gpcard::perf::RunCallsChild(std::atoi(argv[2]));
    gpcard::perf::StartDriverProcesses();
    gpcard::perf::StartGoalProcesses();
    gpcard::perf::RegisterRequestBenchmarks();
    gpcard::perf::RegisterTransferBenchmarks();
    gpcard::perf::RegisterSocketBenchmarks();
    gpcard::perf::RegisterSimBenchmarks();
    gpcard::perf::RegisterSimLoadBenchmarks();
    gpcard::perf::RegisterGoalBenchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gpcard::perf::UnloadCard();
    return 0;
}
