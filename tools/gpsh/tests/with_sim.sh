#!/usr/bin/env bash
# Runs a command against a private gpcard-sim and checks its transcript.
#
#   with_sim.sh --sim SIM --bench BENCH [--expect FILE] [--trace FILE] [--status N] -- COMMAND...
#
# The daemon gets a fresh device directory (mode 0700) that COMMAND sees as
# GPCARD_DEVICE_DIR; it is stopped and the directory removed on every way
# out.  Each line of an expect file must appear in the transcript, in order:
# a plain line is a substring, a line starting with "re:" an extended
# regular expression; blank lines and lines starting with "#" are skipped.
# --trace FILE checks the daemon's --trace output the same way.  COMMAND
# must exit with status N (default 0).
# Exit status: 77 (skipped) when SIM is not built, else 0 for a pass.
set -euo pipefail

sim="" bench="" expect="" trace_expect="" want_status=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --sim) sim=$2; shift 2 ;;
    --bench) bench=$2; shift 2 ;;
    --expect) expect=$2; shift 2 ;;
    --trace) trace_expect=$2; shift 2 ;;
    --status) want_status=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "with_sim.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ $# -gt 0 ]] || { echo "with_sim.sh: no command" >&2; exit 2; }

if [[ ! -x "$sim" ]]; then
  echo "SKIP: gpcard-sim is not built ($sim missing)"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/gpsh-test.XXXXXX")
sim_pid=""
stop_sim() {
  if [[ -n "$sim_pid" ]] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop_sim EXIT

mkdir -m 0700 "$work/devices"
export GPCARD_DEVICE_DIR="$work/devices"
sim_args=(--bench "$bench" --seed 1)
[[ -n "$trace_expect" ]] && sim_args+=(--trace)
"$sim" "${sim_args[@]}" >"$work/sim.log" 2>&1 &
sim_pid=$!

for _ in $(seq 100); do
  grep -q '^ready' "$work/sim.log" && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "FAIL: gpcard-sim ended before it was ready:"; cat "$work/sim.log"; exit 1
  fi
  sleep 0.1
done
grep -q '^ready' "$work/sim.log" || { echo "FAIL: gpcard-sim not ready in 10 s:"; cat "$work/sim.log"; exit 1; }

status=0
timeout 120 "$@" >"$work/transcript" 2>&1 || status=$?
cat "$work/transcript"

# Every pattern of file $1 must match a line of file $2, in order.
check() {
  awk -v what="$3" '
    FNR == NR { if ($0 !~ /^[[:space:]]*(#|$)/) want[n++] = $0; next }
    k < n {
      p = want[k]
      if (substr(p, 1, 3) == "re:" ? $0 ~ substr(p, 4) : index($0, p) > 0) k++
    }
    END {
      if (k < n) { printf "FAIL: %s lacks, after line %d of the expected lines: %s\n", what, k, want[k]; exit 1 }
    }' "$1" "$2"
}

failed=0
if [[ -n "$expect" ]]; then check "$expect" "$work/transcript" "the transcript" || failed=1; fi
if [[ -n "$trace_expect" ]]; then
  stop_sim_keep_log() { kill -TERM "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; sim_pid=""; }
  stop_sim_keep_log
  echo "--- trace"; cat "$work/sim.log"
  check "$trace_expect" "$work/sim.log" "the trace" || failed=1
fi
if [[ $status -ne $want_status ]]; then echo "FAIL: the command exited with $status, not $want_status"; failed=1; fi
exit $failed
