#!/usr/bin/env bash
# scripts/demo.sh on an existing build: the sessions pass, and the daemon and
# its directory are gone afterwards, also when a session fails.
#   demo_test.sh DEMO BUILD_DIR SIM
set -uo pipefail
demo=$1 build_dir=$2 sim=$3
if [[ ! -x $sim ]]; then
  echo "SKIP: gpcard-sim is not built ($sim missing)"
  exit 77
fi
# Short paths: the socket path must fit a Unix socket address (108 bytes).
here=$(mktemp -d /tmp/gd.XXXXXX)
trap 'rm -rf "$here"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# A build directory of links, whose gpcard-sim notes its process id.
fake_build() {
  local dir=$here/$1 session=$2
  mkdir -p "$dir/sim" "$dir/examples" "$dir/tools/gpsh"
  printf '#!/bin/sh\necho $$ >"%s/sim.pid"\nexec "%s" "$@"\n' "$dir" "$sim" >"$dir/sim/gpcard-sim"
  chmod +x "$dir/sim/gpcard-sim"
  ln -s "$session" "$dir/examples/gpcard-session"
  ln -s "$build_dir/tools/gpsh/gpsh" "$dir/tools/gpsh/gpsh"
}

# demo.sh with TMPDIR of its own; then that TMPDIR is empty and the daemon gone.
run_demo() {
  local dir=$here/$1 status=0
  shift
  mkdir -p "$dir/t"
  out=$(TMPDIR=$dir/t timeout 140 "$demo" --skip-build --build-dir "$dir" "$@" 2>&1) || status=$?
  echo "$out"
  [[ -s $dir/sim.pid ]] || fail "$dir: gpcard-sim was not started"
  local pid
  pid=$(cat "$dir/sim.pid")
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid"
    fail "$dir: gpcard-sim still ran after demo.sh"
  fi
  [[ -z $(ls -A "$dir/t") ]] && return $status
  fail "$dir: demo.sh left $(ls -A "$dir/t") behind"
}

fake_build g "$build_dir/examples/gpcard-session"
run_demo g --trace || fail "demo.sh exited with $?"
grep -q '^demo: all done' <<<"$out" || fail "no 'demo: all done'"
grep -q '^session complete: 0 failed steps' <<<"$out" || fail "the example session did not complete"
grep -q '^=== gpcard-sim.s trace' <<<"$out" || fail "no trace printed"

grep -q '^What next: start the simulated card yourself' <<<"$out" || fail "no 'What next'"
grep -q "^  $here/g/sim/gpcard-sim --bench " <<<"$out" || fail "no gpcard-sim command to start"
grep -q "^  $here/g/tools/gpsh/gpsh$" <<<"$out" || fail "no gpsh command to start"

# --keep: the daemon runs on where demo.sh says, gpsh reaches it there, and
# the stop command given ends it and removes what the demo left.
fake_build k "$build_dir/examples/gpcard-session"
mkdir -p "$here/k/t"
out=$(TMPDIR=$here/k/t timeout 140 "$demo" --skip-build --build-dir "$here/k" --keep 2>&1) || fail "demo.sh --keep exited with $?"
pid=$(cat "$here/k/sim.pid")
kill -0 "$pid" 2>/dev/null || fail "--keep: gpcard-sim is not running"
grep -q "^demo: --keep: gpcard-sim runs on, pid $pid, device directory $here/k/t/" <<<"$out" || { echo "$out"; fail "--keep: no pid and device directory"; }
use=$(sed -n 's/^  use it:  //p' <<<"$out")
answer=$(eval "$use -q -c 'query 22 *IDN?'") || { kill "$pid"; fail "--keep: gpsh could not use the card: $answer"; }
grep -q 'GPCARD,DMM-1000' <<<"$answer" || { kill "$pid"; fail "--keep: no answer through gpsh: $answer"; }
eval "$(sed -n 's/^  stop it: //p' <<<"$out")"
for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && { kill -KILL "$pid"; fail "--keep: the stop command did not stop gpcard-sim"; }
[[ -z $(ls -A "$here/k/t") ]] || fail "--keep: the stop command left $(ls -A "$here/k/t")"

# A session that fails: demo.sh says so, and still stops the daemon (no
# --trace here, which would stop it on its own) and cleans up.
fake_build f /bin/false
run_demo f && fail "demo.sh passed with a failing session"
grep -q '^demo: a step failed' <<<"$out" || fail "no failure reported"
echo ok
