#!/usr/bin/env bash
# scripts/demo.sh on an existing build: the sessions pass and the daemon and
# its directory are gone afterwards.
#   demo_test.sh DEMO BUILD_DIR SIM
set -uo pipefail
demo=$1 build_dir=$2 sim=$3
if [[ ! -x $sim ]]; then
  echo "SKIP: gpcard-sim is not built ($sim missing)"
  exit 77
fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/gpsh-demo-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

status=0
out=$(TMPDIR=$tmp timeout 140 "$demo" --skip-build --trace --build-dir "$build_dir" 2>&1) || status=$?
echo "$out"
fail() { echo "FAIL: $*"; exit 1; }
[[ $status -eq 0 ]] || fail "demo.sh exited with $status"
grep -q '^demo: all done' <<<"$out" || fail "no 'demo: all done'"
grep -q '^session complete: 0 failed steps' <<<"$out" || fail "the example session did not complete"
grep -q '^=== gpcard-sim.s trace' <<<"$out" || fail "no trace printed"
[[ -z $(ls -A "$tmp") ]] || fail "demo.sh left $(ls -A "$tmp") behind"
echo "ok"
