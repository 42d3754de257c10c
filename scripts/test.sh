#!/usr/bin/env bash
# The whole test suite on a fresh Debian machine: installs what is missing,
# then builds and tests the default and the sanitizer presets, and the
# Windows DLL under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

for preset in default asan tsan; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done

if [[ -x windows/run-wine-tests.sh && "${GPCARD_SKIP_WINDOWS:-0}" != 1 ]]; then
  echo "== windows"
  windows/run-wine-tests.sh
fi

# Each fuzz target for a bounded time over its regression corpus (about 2 minutes in all).
if [[ "${GPCARD_SKIP_FUZZ:-0}" != 1 ]]; then
  echo "== fuzz"
  GPCARD_FUZZ_SECONDS="${GPCARD_FUZZ_SECONDS:-60}" fuzz/run.sh
fi
