#!/usr/bin/env bash
# Runs a command with a card served over TCP: starts the Linux SERVER (gpcard-sim
# --tcp 0, or the conformance suite's fake card host) with a private device
# directory and its connection file in a temporary directory, waits until the
# file is there, runs COMMAND with GPCARD_CONNECTION set to the file's Windows
# path (Wine's Z: drive), and stops the server at the end, whatever the outcome.
#
#   with-tcp-card.sh SERVER [ARGS...] -- COMMAND [ARGS...]
#
# --connection-file PATH is added to the server's arguments.  COMMAND's exit
# code is ours; 1 when the server does not come up within 10 s.
set -euo pipefail

server=()
while [[ $# -gt 0 && $1 != -- ]]; do server+=("$1"); shift; done
[[ $# -gt 1 && ${#server[@]} -gt 0 ]] || { echo "usage: with-tcp-card.sh SERVER [ARGS...] -- COMMAND [ARGS...]" >&2; exit 2; }
shift

work=$(mktemp -d "${TMPDIR:-/tmp}/gpcard-tcp-card.XXXXXX")
pid=
stop() {
    if [[ -n $pid ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap stop EXIT
connection=$work/connection
mkdir -p "$work/devices"
GPCARD_DEVICE_DIR=$work/devices "${server[@]}" --connection-file "$connection" >"$work/server.log" 2>&1 &
pid=$!
for _ in $(seq 100); do
    [[ -s $connection ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
if [[ ! -s $connection ]]; then
    echo "with-tcp-card.sh: ${server[0]} did not come up" >&2
    cat "$work/server.log" >&2
    exit 1
fi
export GPCARD_CONNECTION="Z:${connection//\//\\}"
export GPCARD_TCP_CARD_PID=$pid
status=0
"$@" || status=$?
exit $status
