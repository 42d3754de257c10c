#!/usr/bin/env bash
# The clang-tidy check: the library's sources (src/) pass the checks of
# .clang-tidy under clang-tidy 14, with the compile commands of a Linux build.
#
#   scripts/check-tidy.sh [BUILD_DIR]     default: build/default (configured if missing)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build_dir=${1:-build/default}

runner=$(command -v run-clang-tidy-14 || true)
if [[ -z $runner ]] || ! command -v clang-tidy-14 >/dev/null; then
    echo "check-tidy.sh: clang-tidy 14 is missing (apt-get install clang-tidy-14)" >&2
    exit 1
fi
if [[ ! -f $build_dir/compile_commands.json ]]; then
    cmake --preset default >/dev/null
    build_dir=build/default
fi

jobs=$(( $(nproc) > 6 ? 6 : $(nproc) ))
# -quiet leaves only the findings (and the command line of each file).
# The compile commands are gcc's: clang is told to pass over gcc-only warnings.
"$runner" -clang-tidy-binary "$(command -v clang-tidy-14)" -p "$build_dir" -j "$jobs" -quiet \
    -extra-arg=-Wno-unknown-warning-option \
    "^$source_dir/src/" >"$build_dir/clang-tidy.log" 2>&1 || {
    grep -E 'warning:|error:' "$build_dir/clang-tidy.log" | sort -u >&2 || cat "$build_dir/clang-tidy.log" >&2
    echo "check-tidy.sh: findings above (whole output in $build_dir/clang-tidy.log)" >&2
    exit 1
}
echo "check-tidy.sh: src/ passes .clang-tidy"
