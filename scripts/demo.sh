#!/usr/bin/env bash
# The main job, in one command on a fresh Debian machine: install what is
# missing, build the default preset, start the simulated card with the
# default bench on a private device directory, run the example session and
# the same session through gpsh, print both transcripts, stop the card, and
# say how to start gpcard-sim and gpsh yourself.
#
#   scripts/demo.sh [--trace] [--seed N] [--keep] [--skip-build] [--build-dir DIR]
#     --trace       also print gpcard-sim's decoded trace of every request
#     --keep        leave the simulated card running, for gpsh or your program
#     --seed N      the simulator's seed, to repeat a run's random readings
#     --skip-build  use an existing build (no package install, no build)
#     --build-dir   where that build is (default: build/default)
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; }

trace=0 seed='' build=1 build_dir=build/default keep=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --trace) trace=1; shift ;;
    --seed) seed=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --skip-build) build=0; shift ;;
    --build-dir) build_dir=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done

if [[ $build -eq 1 ]]; then
  # The demo runs on Linux only: the Windows cross tools and Wine are left out.
  GPCARD_SKIP_WINDOWS=${GPCARD_SKIP_WINDOWS:-1} scripts/install-deps.sh
  echo "demo: building the default preset (log: $build_dir/demo-build.log)"
  mkdir -p "$build_dir"
  if ! { cmake --preset default && cmake --build --preset default; } >"$build_dir/demo-build.log" 2>&1; then
    tail -n 40 "$build_dir/demo-build.log" >&2
    echo "demo: the build failed" >&2
    exit 1
  fi
fi

sim=$build_dir/sim/gpcard-sim
session=$build_dir/examples/gpcard-session
gpsh=$build_dir/tools/gpsh/gpsh
bench=sim/benches/default.yaml
for f in "$sim" "$session" "$gpsh"; do
  [[ -x $f ]] || { echo "demo: $f is not built" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/gpcard-demo.XXXXXX")
sim_pid=""
stop() {
  if [[ -n $sim_pid ]] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap '[[ $keep -eq 1 && -n $sim_pid ]] || stop' EXIT
trap 'exit 130' INT TERM

# Whoever can reach the socket talks to the instruments: keep it ours.
mkdir -m 0700 "$work/devices"
export GPCARD_DEVICE_DIR=$work/devices
sim_args=(--bench "$bench")
[[ $trace -eq 1 ]] && sim_args+=(--trace)
[[ -n $seed ]] && sim_args+=(--seed "$seed")
"$sim" "${sim_args[@]}" >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
  grep -q '^ready' "$work/sim.log" && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^ready' "$work/sim.log"; then
  echo "demo: gpcard-sim did not start:" >&2
  cat "$work/sim.log" >&2
  exit 1
fi
sed '/^ready/q' "$work/sim.log"

status=0
echo
echo "=== the example program: $session"
"$session" || status=1
echo
echo "=== the same session through gpsh: $gpsh -e -f examples/session.gpsh"
"$gpsh" -e -f examples/session.gpsh || status=1
echo
echo "=== the same session through PyVISA: examples/session.py"
# The library the example program loads, for the Python session too.
library=$(ldd "$session" 2>/dev/null | awk '/libgpcard/ { print $3; exit }')
library=${library:-$build_dir/src/libgpcard.so}
if ldd "$library" 2>/dev/null | grep -Eq 'lib(a|t)san'; then
  # A plain interpreter cannot load a sanitized library without its runtime first.
  echo "(skipped: $library is a sanitizer build; the Python session runs on the default preset)"
elif /usr/bin/python3 -c 'import pyvisa' 2>/dev/null; then
  GPCARD_LIBRARY=$library /usr/bin/python3 examples/session.py || status=1
else
  echo "demo: PyVISA is missing (python3-pyvisa, see scripts/install-deps.sh)" >&2
  status=1
fi

if [[ $trace -eq 1 ]]; then
  echo
  echo "=== gpcard-sim's trace"
  # Kept running, its trace so far; else stopped, so that it is whole.
  [[ $keep -eq 1 ]] || { kill -TERM "$sim_pid"; wait "$sim_pid" 2>/dev/null || true; sim_pid=""; }
  cat "$work/sim.log"
fi
echo
[[ $status -eq 0 ]] && echo "demo: all done" || echo "demo: a step failed (see above)"
cat <<EOF

What next: start the simulated card yourself, in one terminal (it runs until Ctrl-C):
  $build_dir/sim/gpcard-sim --bench $bench
and the bus shell in another; the card is looked for when gpsh starts, so start it second:
  $build_dir/tools/gpsh/gpsh
then try 'query 22 *IDN?', 'scan' and 'help'.  Both find the card's directory the same
way (\$GPCARD_DEVICE_DIR, else one of your user's), so nothing needs to be set.
EOF
if [[ $keep -eq 1 ]]; then
  cat <<EOF

demo: --keep: gpcard-sim runs on, pid $sim_pid, device directory $GPCARD_DEVICE_DIR
  use it:  GPCARD_DEVICE_DIR=$GPCARD_DEVICE_DIR $gpsh
  stop it: kill $sim_pid; rm -rf $work
EOF
fi
exit $status
