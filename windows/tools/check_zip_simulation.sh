#!/usr/bin/env bash
# A developer's session without hardware, from an unpacked Windows zip
# (check_zip.sh unpacks it into SCRATCH_DIR/unpacked): examples/session.c
# built with the build's MinGW against the zip's header and import library,
# run under Wine with the zip's simulation/gpcard.dll beside it against
# gpcard-sim --tcp 0 on Linux, must print exactly what the same session
# prints on Linux against the same bench and seed; and the zip's gpsh.exe,
# with the same DLL, must reach the simulated card too.
#
#   check_zip_simulation.sh SOURCE_DIR BUILD_DIR SCRATCH_DIR HOST_BUILD_DIR
#
# HOST_BUILD_DIR is a Linux build of the tree (gpcard-sim, gpcard-session).
# Needs GPCARD_WINE_ARCH and a prefix, as windows/wine/wine-prefix.sh does.
set -euo pipefail
source_dir=$1 build_dir=$2 scratch=$3 host_build=$4
root=$(ls -d "$scratch"/unpacked/gpcard-*)
work=$scratch/simulation
rm -rf "$work"
mkdir -p "$work/session" "$work/gpsh"
# The same bench and seed on both sides, so that every reading is the same.
sim=("$host_build/sim/gpcard-sim" --seed 7)
with_card=("$source_dir/windows/wine/with-tcp-card.sh" "${sim[@]}" --tcp 0 --)
wine_run=("$source_dir/windows/wine/wine-prefix.sh" run)

# The example as the zip ships it (examples/, with its status-text header);
# a zip without it: the tree's own.
examples=$root/examples
[[ -f $examples/session.c ]] || examples=$source_dir/examples
# The build's MinGW, named after its objdump (the toolchain's compiler is not cached).
objdump=$(sed -n 's/^CMAKE_OBJDUMP:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
compiler=${objdump%objdump}gcc
"$compiler" -std=c11 -I"$root/include" -I"$examples" -I"$source_dir/tools/common" "$examples/session.c" \
    "$root/lib/libgpcard.a" -luser32 -o "$work/session/session.exe"
cp "$root/simulation/gpcard.dll" "$work/session/"

"${with_card[@]}" "${wine_run[@]}" "$work/session/session.exe" >"$work/windows.txt" 2>&1 || {
    echo "check_zip_simulation: session.exe failed under Wine"; cat "$work/windows.txt"; exit 1; }
# The Linux session over the stand-in's socket, against its own gpcard-sim;
# its device directory short, as a socket's path must be.
devices=$(mktemp -d "${TMPDIR:-/tmp}/gpcard-devices.XXXXXX")
GPCARD_DEVICE_DIR=$devices "${sim[@]}" >"$work/sim.log" 2>&1 &
sim_pid=$!
trap 'kill $sim_pid 2>/dev/null || true; rm -rf "$devices"' EXIT
for _ in $(seq 100); do grep -q '^ready' "$work/sim.log" && break; sleep 0.1; done
grep -q '^ready' "$work/sim.log" || { echo "check_zip_simulation: gpcard-sim did not come up"; cat "$work/sim.log"; exit 1; }
GPCARD_DEVICE_DIR=$devices "$host_build/examples/gpcard-session" >"$work/linux.txt" 2>&1 || {
    echo "check_zip_simulation: the Linux session failed"; cat "$work/linux.txt"; exit 1; }
# Wine's console ends lines with CR LF.
tr -d '\r' <"$work/windows.txt" >"$work/windows.lf.txt"
if ! diff -u "$work/linux.txt" "$work/windows.lf.txt"; then
    echo "check_zip_simulation: the session through simulation/gpcard.dll differs from the Linux one"
    exit 1
fi
grep -q 'session complete: 0 failed steps' "$work/linux.txt"

# gpsh.exe with the DLLs of bin/ it needs, then the simulation's gpcard.dll.
cp "$root"/bin/gpsh.exe "$root"/bin/*.dll "$work/gpsh/"
cp "$root/simulation/gpcard.dll" "$work/gpsh/"
"${with_card[@]}" "${wine_run[@]}" "$work/gpsh/gpsh.exe" -e -c 'query 22 *IDN?' >"$work/gpsh.txt" 2>&1 || {
    echo "check_zip_simulation: gpsh.exe failed"; cat "$work/gpsh.txt"; exit 1; }
grep -q 'GPCARD,DMM-1000,SIM00022' "$work/gpsh.txt"
echo "check_zip_simulation: $(basename "$root"): session.exe through simulation/gpcard.dll prints the Linux session; gpsh.exe reaches the simulated card"
