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
# Stops the daemon and waits for it, at most 5 s before it is killed.
stop_daemon() {
  if [[ -n "$sim_pid" ]] && kill -0 "$sim_pid" 2>/dev/null; then
    # The daemon itself is signalled: `timeout` follows a signal it forwards
    # with SIGCONT, which can cancel the stop that LeakSanitizer's check at
    # exit waits for, and leave the daemon spinning after `timeout` is gone.
    local daemon
    daemon=$(cat "/proc/$sim_pid/task/$sim_pid/children" 2>/dev/null || true)
    kill -TERM ${daemon:-$sim_pid} 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL $daemon "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  sim_pid=""
}
stop_sim() {
  stop_daemon
  rm -rf "$work"
}
trap stop_sim EXIT
trap 'exit 143' INT TERM   # so that the EXIT trap runs when ctest stops us

mkdir -m 0700 "$work/devices"
export GPCARD_DEVICE_DIR="$work/devices"
sim_args=(--bench "$bench" --seed 1)
[[ -n "$trace_expect" ]] && sim_args+=(--trace)
# timeout: should this script be killed outright, the daemon still ends.
timeout -s TERM 600 "$sim" "${sim_args[@]}" >"$work/sim.log" 2>&1 &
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
  local want=() p line k=0
  while IFS= read -r p; do
    [[ $p =~ ^[[:space:]]*(#|$) ]] || want+=("$p")
  done <"$1"
  while IFS= read -r line && [[ $k -lt ${#want[@]} ]]; do
    p=${want[$k]}
    if [[ $p == re:* ]]; then
      [[ $line =~ ${p#re:} ]] && k=$((k + 1))
    else
      [[ $line == *"$p"* ]] && k=$((k + 1))
    fi
  done <"$2"
  if [[ $k -lt ${#want[@]} ]]; then
    echo "FAIL: $3 lacks, after $k of the expected lines: ${want[$k]}"
    return 1
  fi
}

failed=0
if [[ -n "$expect" ]]; then check "$expect" "$work/transcript" "the transcript" || failed=1; fi
if [[ -n "$trace_expect" ]]; then
  stop_daemon   # its trace is whole once it has ended
  echo "--- trace"; cat "$work/sim.log"
  check "$trace_expect" "$work/sim.log" "the trace" || failed=1
fi
if [[ $status -ne $want_status ]]; then echo "FAIL: the command exited with $status, not $want_status"; failed=1; fi
exit $failed
