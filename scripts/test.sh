#!/usr/bin/env bash
# The whole test suite on a fresh Debian machine: installs what is missing,
# then builds and tests the default and the sanitizer presets, a plain
# configure with CMake's default generator and no preset, the default preset
# with clang, a build with a throwaway export appended, the install and the Debian packages as outside programs use
# them, the Windows DLL under Wine (and its zips), and the fuzz targets for a
# bounded time.  Every stage runs; the last line counts the stages that
# passed and failed.
set -uo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh || exit 1

passed=0
failed=0
failures=()
# Each stage's output is kept, so that the end of the run can show again why a
# stage failed: a long run's reader often sees only its last lines.
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
stage() {
  local name=$1
  shift
  echo "== $name"
  if "$@" 2>&1 | tee "$logs/$name.log"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failures+=("$name")
  fi
}

preset_tests() {
  cmake --preset "$1" >/dev/null && cmake --build --preset "$1" && ctest --preset "$1"
}

stage format scripts/check-format.sh
stage conflicts scripts/check-conflict-markers.sh
for preset in default asan tsan; do
  stage "$preset" preset_tests "$preset"
done
stage tidy scripts/check-tidy.sh build/default

# What a new user types: no preset, CMake's default generator, default options.
plain_tests() {
  cmake -S . -B build/plain >/dev/null && cmake --build build/plain --parallel "$(nproc)" &&
    ctest --test-dir build/plain --output-on-failure -j8
}
stage plain plain_tests
stage clang preset_tests clang

# A throwaway export appended to the export list reaches the .defs, the
# version script, the tables, the Python prototypes and the PE checker.
probe_tests() {
  cmake -S . -B build/probe -G Ninja -DGPCARD_WERROR=ON -DGPCARD_PROBE_EXPORT=ON >/dev/null &&
    cmake --build build/probe --target gpcard gpcard_exports_test gpcard_inprocess_tests gpcard_reliability_tests &&
    ctest --test-dir build/probe --output-on-failure -j8 \
      -R '^(exports_probe|windows_export_definition|Exports\.|RequestShapes\.|FaultInjectionTest\.)'
}
stage probe probe_tests

# Installed to a prefix with a blank, the Debian packages, outside programs.
stage packages tests/consumers/run.sh

if [[ "${GPCARD_SKIP_WINDOWS:-0}" != 1 ]]; then
  stage windows windows/run-wine-tests.sh
fi

# Each fuzz target for a bounded time over its regression corpus (about 3 minutes in all).
if [[ "${GPCARD_SKIP_FUZZ:-0}" != 1 ]]; then
  stage fuzz env GPCARD_FUZZ_SECONDS="${GPCARD_FUZZ_SECONDS:-35}" fuzz/run.sh
fi

for name in "${failures[@]}"; do
  echo "== why $name failed (the failures and the last lines of its output)"
  grep -E -A12 'tests FAILED|\*\*\*Failed|\*\*\*Timeout|\*\*\*Exception| Failed +[0-9.]+ sec|WARNING: ThreadSanitizer|ERROR: AddressSanitizer|runtime error:' \
    "$logs/$name.log" | head -120
  tail -n 25 "$logs/$name.log"
done
[[ $failed -gt 0 ]] && echo "failed stages: ${failures[*]}"
echo "stages: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
