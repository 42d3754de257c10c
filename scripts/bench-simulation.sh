#!/usr/bin/env bash
# The simulation build's speed under Wine (docs/benchmarks.md): one request
# through simulation/gpcard.dll against a bare overlapped Winsock ping-pong of
# the same bytes, both with the same gpcard-sim --tcp 0, interleaved in one
# process.  A benchmark, not a test: it prints the medians and their ratio.
#
#   scripts/bench-simulation.sh [windows-x86|windows-x64] [N [ROUNDS]]
#
# Builds what it needs (the preset's gpcard_simulation_perf, the default
# preset's gpcard-sim) and runs in a fresh Wine prefix in a temporary directory.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-windows-x86}
shift || true
cmake --preset default >/dev/null && cmake --build build/default --parallel 6 --target gpcard-sim >/dev/null
cmake --preset "$preset" >/dev/null && cmake --build "build/$preset" --parallel 6 --target gpcard_simulation_perf >/dev/null
arch=win32
[[ $preset == windows-x64 ]] && arch=win64
export GPCARD_WINE_ROOT GPCARD_WINE_ARCH=$arch
GPCARD_WINE_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/gpcard-bench-wine.XXXXXX")
trap 'WINEPREFIX=$GPCARD_WINE_ROOT/$arch wineserver -k 2>/dev/null || true; rm -rf "$GPCARD_WINE_ROOT"' EXIT
windows/wine/wine-prefix.sh create >/dev/null 2>&1
windows/wine/with-tcp-card.sh build/default/sim/gpcard-sim --tcp 0 -- \
    windows/wine/wine-prefix.sh run "$PWD/build/$preset/simulation/gpcard_simulation_perf.exe" "$@"
