#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) in their own
# build directory and runs each one for a bounded time over its regression
# corpus.  Fails on any crash, sanitizer report, leak or broken check.
#   GPCARD_FUZZ_SECONDS  time per target (default 35; the whole stage stays near 3 minutes)
#   GPCARD_FUZZ_BUILD    build directory (default build/fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${GPCARD_FUZZ_SECONDS:-35}
build=${GPCARD_FUZZ_BUILD:-build/fuzz}
targets=(address_list exports bench_loader daemon_requests shared_ring)

cmake -S . -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DGPCARD_FUZZ=ON -DGPCARD_BUILD_TESTS=OFF -DGPCARD_WERROR=ON \
  -DGPCARD_SANITIZE=address,undefined,fuzzer-no-link >/dev/null
cmake --build "$build" --target "${targets[@]/#/gpcard_fuzz_}"

artifacts="$build/fuzz/artifacts"
mkdir -p "$artifacts"
for target in "${targets[@]}"; do
  echo "== fuzz $target (${seconds} s)"
  # New inputs of this run go to a scratch directory, not into the repository.
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  status=0
  # A target may have a dictionary of its input's words (fuzz/TARGET.dict).
  dict=()
  [[ -f fuzz/$target.dict ]] && dict=(-dict="fuzz/$target.dict")
  "$build/fuzz/gpcard_fuzz_$target" "$scratch" "fuzz/corpus/$target" "${dict[@]}" \
    -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$target-" >"$build/fuzz/$target.log" 2>&1 || status=$?
  # The progress lines are many; the findings and the final figures are not.
  grep -v '^#[0-9]' "$build/fuzz/$target.log" | tail -n 60 || true
  if [[ $status -ne 0 ]]; then
    echo "fuzz $target failed (status $status); the input is in $artifacts"
    exit 1
  fi
  rm -rf "$scratch"
  trap - EXIT
done
