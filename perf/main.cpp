// gpcard-perf: the library's cost against the bare requests it makes.  Each
// compared pair is NAME/library and NAME/bare (NAME/memcpy for the copy
// baseline of the block transfers); scripts/perf.sh turns the JSON output
// into docs/benchmarks.md.
#include "perf_support.h"

int main(int argc, char** argv) {
    gpcard::bench::StartDriverProcesses();
    gpcard::bench::RegisterRequestBenchmarks();
    gpcard::bench::RegisterTransferBenchmarks();
    gpcard::bench::RegisterSocketBenchmarks();
    gpcard::bench::RegisterSimBenchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gpcard::bench::UnloadCard();
    return 0;
}
