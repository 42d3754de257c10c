#!/usr/bin/env bash
# Builds gpcard-perf (Release, in its own build directory), runs it with JSON
# output and writes docs/benchmarks.md: the library against the bare requests
# it makes, as ratios, with the machine noted; then a query through PyVISA
# against the same query through the C library (python/perf/query_perf.py).
#   GPCARD_PERF_BUILD        build directory (default build/perf)
#   GPCARD_PERF_REPETITIONS  repetitions of each benchmark (default 9; medians are reported)
#   GPCARD_PERF_MIN_TIME     seconds per repetition (default 0.1)
# The repetitions of all benchmarks run interleaved in random order, so that a
# change of the machine's load falls on both sides of a pair alike.
#   GPCARD_PERF_FILTER       filter of the socket and gpcard-sim runs (default all but the in-process ones)
#   GPCARD_PERF_INPROCESS    filter of the in-process benchmarks (default immediate, pending, paired, maxlen, transfer)
#   GPCARD_PERF_CPU          the CPU of the pinned runs (default the last)
#   GPCARD_PERF_GOALS        filter of the goal benchmarks (default ^goal/), which run on their own and
#                            pin themselves: client and daemon on the last two CPUs, then both on the last
#   GPCARD_PERF_GOAL_CPUS    CLIENT,DAEMON: the two CPUs of the goal benchmarks instead
# scripts/perf.sh --goals runs the goal benchmarks alone and rewrites only their
# section of docs/benchmarks.md.
# The in-process benchmarks run on their own, pinned, so that no driver process
# shares the CPU with them, and once more under callgrind (valgrind, when it is
# installed) for their instructions per call, a measure the load cannot move;
# the callgrind run also counts the one-request call through the socket and
# its bare ping-pong (the calling process only).
set -euo pipefail
cd "$(dirname "$0")/.."

goals_only=false
if [[ ${1:-} == --goals ]]; then goals_only=true; fi

build=${GPCARD_PERF_BUILD:-build/perf}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGPCARD_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target gpcard-perf gpcard-sim gpcard-query-perf

# Twice: not pinned, then pinned to one CPU with its driver processes
# (gpcard-sim and the socket driver are its children and inherit the CPU).
run() {
  "$@" --benchmark_repetitions="${GPCARD_PERF_REPETITIONS:-9}" --benchmark_display_aggregates_only=true \
    --benchmark_enable_random_interleaving=true \
    --benchmark_min_time="${GPCARD_PERF_MIN_TIME:-0.1}" --benchmark_filter="${GPCARD_PERF_FILTER:-.}" \
    --benchmark_out_format=json
}
json="$build/benchmarks.json"
pinned="$build/benchmarks-pinned.json"
cpu=${GPCARD_PERF_CPU:-$(($(nproc) - 1))}
inprocess_filter=${GPCARD_PERF_INPROCESS:-'^(immediate|pending|paired|maxlen|transfer)/'}
counted_filter=${GPCARD_PERF_INPROCESS:-'^(immediate|pending|maxlen|transfer)/|^socket/gp_cli/'}  # the paired ones count nothing
goal_filter=${GPCARD_PERF_GOALS:-'^goal/'}
GPCARD_PERF_FILTER=${GPCARD_PERF_FILTER:--($inprocess_filter)|($goal_filter)}
# The goal benchmarks: not under taskset, since they pin the client and the
# daemons to two CPUs and to one themselves.
goals="$build/benchmarks-goals.json"
GPCARD_PERF_FILTER=$goal_filter run "$build/perf/gpcard-perf" --benchmark_out="$goals"
if $goals_only; then
  python3 perf/report.py --goals "$goals" --replace-goals docs/benchmarks.md
  echo "rewrote the goal section of docs/benchmarks.md from $goals"
  exit 0
fi
inprocess="$build/benchmarks-inprocess.json"
GPCARD_PERF_FILTER=$inprocess_filter run taskset -c "$cpu" "$build/perf/gpcard-perf" --benchmark_out="$inprocess"
instructions=()
if command -v valgrind >/dev/null; then
  rm -rf "$build/callgrind" && mkdir -p "$build/callgrind"
  taskset -c "$cpu" valgrind --tool=callgrind --callgrind-out-file="$build/callgrind/callgrind.out.%p" \
    "$build/perf/gpcard-perf" --benchmark_filter="$counted_filter" --benchmark_min_time=0.000001 \
    >"$build/callgrind.log" 2>&1
  instructions=(--instructions "$build/callgrind")
fi
run "$build/perf/gpcard-perf" --benchmark_out="$json"
run taskset -c "$cpu" "$build/perf/gpcard-perf" --benchmark_out="$pinned"
# The sections measured by hand ("## Measured by hand: ..." to the end) are
# kept from the file as it is; the rest is written from this run.
by_hand="$build/measured-by-hand.md"
sed -n '/^## Measured by hand/,$p' docs/benchmarks.md >"$by_hand"
python3 perf/report.py "$json" "$pinned" --inprocess "$inprocess" "${instructions[@]}" --goals "$goals" >docs/benchmarks.md
# A query through PyVISA and the gpcard backend against the same query in C.
if /usr/bin/python3 -c 'import pyvisa' 2>/dev/null; then
  /usr/bin/python3 python/perf/query_perf.py --build "$build" >>docs/benchmarks.md
fi
if [[ -s $by_hand ]]; then { echo; cat "$by_hand"; } >>docs/benchmarks.md; fi
echo "wrote docs/benchmarks.md from $json"
