#!/usr/bin/env bash
# gpcard as its users get it, outside the tree:
#  - gpcard built inside another project with add_subdirectory;
#  - the default build installed to a prefix with a blank in its path; what
#    it holds (man 3 NAME for each function of the header); a C program built
#    with pkg-config and a C++ program built with find_package(gpcard) and
#    gpcard::gpcard, both against the installed gpcard-sim started with no
#    --bench; the README's own pkg-config and CMake recipes, run as they are
#    written against that prefix; gpsh from the prefix; gpcard-sim with
#    no default bench beside it; the prefix moved, and the CMake package and
#    the pkg-config file still right;
#  - the Debian packages (preset "package"): lintian with no error, their
#    contents, dependencies, and the same programs against the packages
#    unpacked with dpkg-deb -x into a scratch root (nothing is installed on
#    this machine).
#
#   tests/consumers/run.sh [--skip-build]
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
here=$source_dir/tests/consumers
skip_build=0
[[ ${1:-} == --skip-build ]] && skip_build=1

scratch=$(mktemp -d "${TMPDIR:-/tmp}/gpcard consumers.XXXXXX")
sim_pid=""
cleanup() {
    [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -rf "$scratch"
}
trap cleanup EXIT

EXPECT_LOG=$scratch/check.log
source "$source_dir/scripts/expect.sh"

# Starts gpcard-sim (no --bench) on a private device directory; waits for "ready".
start_sim() {
    local sim=$1
    export GPCARD_DEVICE_DIR=$scratch/devices
    rm -rf "$GPCARD_DEVICE_DIR"
    "$sim" --seed 1 >"$scratch/sim.log" 2>&1 &
    sim_pid=$!
    for _ in $(seq 100); do
        grep -q '^ready ' "$scratch/sim.log" 2>/dev/null && return 0
        kill -0 "$sim_pid" 2>/dev/null || break
        sleep 0.05
    done
    cat "$scratch/sim.log" >&2
    return 1
}
stop_sim() {
    [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    sim_pid=""
    return 0
}

# The two outside programs, built against PREFIX (pkg-config from PCDIR).
build_consumers() {
    local prefix=$1 pcdir=$2 out=$3
    mkdir -p "$out"
    expect "C program built with pkg-config ($pcdir)" \
        env PKG_CONFIG_PATH="$pcdir" sh -c 'eval "cc -std=c11 -Wall -Werror \"$0\" -o \"$1\" $(pkg-config --cflags --libs gpcard)"' \
        "$here/idn.c" "$out/idn"
    expect "C++ program built with find_package(gpcard) from $prefix" \
        sh -c 'cmake -S "$0" -B "$1" -DCMAKE_PREFIX_PATH="$2" >/dev/null && cmake --build "$1"' \
        "$here/cmake" "$out/cmake-build" "$prefix"
}
# The README's fenced block after the line "<!-- tests/consumers/run.sh: NAME -->".
readme_block() {
    awk -v marker="<!-- tests/consumers/run.sh: $1 -->" '
        $0 == marker { found = 1; next }
        found && /^```/ { if (inside) exit; inside = 1; next }
        inside { print }' "$source_dir/README.md"
}
# Runs the README's recipes in a fresh directory holding myprog.c, with
# $prefix naming the install, as the README's readers have it.
run_readme_recipes() {
    local prefix=$1 work="$scratch/readme recipes"
    rm -rf "$work" && mkdir -p "$work/cmake"
    cp "$here/idn.c" "$work/myprog.c"
    cp "$here/idn.c" "$work/cmake/myprog.c"
    { printf 'cmake_minimum_required(VERSION 3.16)\nproject(myprog C)\nadd_executable(myprog myprog.c)\n'
      readme_block CMakeLists.txt; } >"$work/cmake/CMakeLists.txt"
    local recipe
    for recipe in pkg-config cmake; do
        local dir=$work
        [[ $recipe == cmake ]] && dir=$work/cmake
        expect "the README's $recipe recipe, as written, from $prefix" env -u LD_LIBRARY_PATH prefix="$prefix" \
            bash -c 'set -euo pipefail; cd "$0"; block=$1; [ -n "$block" ] || { echo "no such block in README.md"; exit 1; }
                     set -x; eval "$block"' "$dir" "$(readme_block "$recipe")"
    done
}
run_consumers() {
    local libdir=$1 out=$2
    expect "C program talks to the default bench" env LD_LIBRARY_PATH="$libdir" "$out/idn"
    expect "C++ program talks to the default bench" "$out/cmake-build/idn_cxx"
}

if [[ $skip_build == 0 ]]; then
    cmake --preset default >/dev/null
    cmake --build --preset default
    cmake --preset package >/dev/null
    cmake --build --preset package
fi

# --- gpcard inside another project, with add_subdirectory --------------------
echo "== add_subdirectory"
sub="$scratch/subdir build"
expect "C++ program built with add_subdirectory(gpcard) and gpcard::gpcard" \
    sh -c 'cmake -S "$0" -B "$1" -G Ninja -DGPCARD_SOURCE_DIR="$2" >/dev/null && cmake --build "$1"' \
    "$here/subdir" "$sub" "$source_dir"
if start_sim "$sub/gpcard/sim/gpcard-sim"; then
    expect "gpcard-sim of that build took the default bench beside it" \
        grep -q "bench $sub/gpcard/sim/../share/gpcard/benches/default.yaml (22 " "$scratch/sim.log"
    expect "the add_subdirectory program talks to the default bench" "$sub/idn_cxx"
    stop_sim
else
    expect "gpcard-sim of the add_subdirectory build starts with no --bench" false
fi

# --- An install to a prefix with a blank in its path -------------------------
prefix="$scratch/gpcard prefix"
cmake --install "$source_dir/build/default" --prefix "$prefix" >/dev/null
echo "== installed to $prefix"
for f in include/gpcard.h lib/libgpcard.so.1.0.0 lib/pkgconfig/gpcard.pc lib/cmake/gpcard/gpcardConfig.cmake \
    lib/cmake/gpcard/gpcardConfigVersion.cmake lib/cmake/gpcard/gpcardTargets.cmake bin/gpcard-sim bin/gpsh \
    share/gpcard/benches/default.yaml share/man/man1/gpsh.1.gz share/man/man1/gpcard-sim.1.gz \
    share/man/man3/gpcard.3.gz share/man/man5/gpcard-bench.5.gz share/doc/gpcard/README.md \
    lib/python3/dist-packages/gpcard/__init__.py lib/python3/dist-packages/pyvisa_gpcard/__init__.py; do
    expect "installed $f" test -f "$prefix/$f"
done
expect "libgpcard.so -> libgpcard.so.1 -> libgpcard.so.1.0.0" \
    sh -c '[ "$(readlink "$0/libgpcard.so")" = libgpcard.so.1 ] && [ "$(readlink "$0/libgpcard.so.1")" = libgpcard.so.1.0.0 ]' \
    "$prefix/lib"
expect "soname libgpcard.so.1" sh -c 'readelf -d "$0" | grep -q "SONAME.*\[libgpcard.so.1\]"' "$prefix/lib/libgpcard.so.1.0.0"
expect "manual pages are compressed roff" \
    sh -c 'for p in "$0"/share/man/man*/*.gz; do gzip -cd "$p" | grep -q "^\.TH " || exit 1; done' "$prefix"
expect "man 3 NAME opens gpcard(3) for each function of the header" bash -c '
    names=$(grep -oE "GPCARD_API +[A-Za-z_0-9]+ *\(" "$1" | sed -E "s/GPCARD_API +//; s/ *\(//" | sort -u)
    [ -n "$names" ] || exit 1
    for name in $names; do
        page=$(man -M "$0/share/man" -w 3 "$name") && [ "$(readlink -f "$page")" = "$(readlink -f "$0/share/man/man3/gpcard.3.gz")" ] ||
            { echo "man 3 $name: ${page:-nothing}"; exit 1; }
    done' "$prefix" "$source_dir/include/gpcard.h"

build_consumers "$prefix" "$prefix/lib/pkgconfig" "$scratch/out"
if start_sim "$prefix/bin/gpcard-sim"; then
    expect "installed gpcard-sim without --bench took the installed default bench" \
        grep -q "bench $prefix/bin/../share/gpcard/benches/default.yaml (22 " "$scratch/sim.log"
    run_consumers "$prefix/lib" "$scratch/out"
    run_readme_recipes "$prefix"
    expect "installed gpsh finds its library and the card" \
        sh -c 'printf "wrt 22 *IDN?\nred 22\n" | "$0" -e | grep -q "GPCARD,DMM-1000"' "$prefix/bin/gpsh"
    expect "installed Python package finds the installed library and the card" \
        sh -c 'env -u GPCARD_LIBRARY PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$0" /usr/bin/python3 -m gpcard | grep -q "^card: found"' \
        "$prefix/lib/python3/dist-packages"
    stop_sim
else
    expect "installed gpcard-sim starts with no --bench" false
fi

# gpcard-sim with no default bench beside it says where it looked.
mkdir -p "$scratch/lonely/bin"
cp "$prefix/bin/gpcard-sim" "$scratch/lonely/bin/"
expect "gpcard-sim with no default bench fails and names the path" sh -c '
    if GPCARD_DEVICE_DIR="$1/devices-lonely" "$0" >"$1/lonely.log" 2>&1; then exit 1; fi
    grep -q "no default bench at $1/lonely/bin/../share/gpcard/benches/default.yaml" "$1/lonely.log"' \
    "$scratch/lonely/bin/gpcard-sim" "$scratch"

# The prefix moved after the install: a new consumer build from the new place.
moved="$scratch/moved prefix"
mv "$prefix" "$moved"
build_consumers "$moved" "$moved/lib/pkgconfig" "$scratch/out-moved"
expect "pkg-config paths follow the moved prefix" \
    sh -c 'eval "test -f $(PKG_CONFIG_PATH="$0/lib/pkgconfig" pkg-config --variable=includedir gpcard)/gpcard.h"' "$moved"
if start_sim "$moved/bin/gpcard-sim"; then
    run_consumers "$moved/lib" "$scratch/out-moved"
    stop_sim
else
    expect "moved gpcard-sim starts with no --bench" false
fi

# --- The Debian packages --------------------------------------------------------
echo "== Debian packages"
packages=$source_dir/build/package/packages
rm -rf "$packages"
(cd "$source_dir/build/package" && cpack -G DEB >/dev/null)
runtime=$(ls "$packages"/libgpcard1_*.deb)
dev=$(ls "$packages"/libgpcard-dev_*.deb)
tools=$(ls "$packages"/gpcard-tools_*.deb)
python=$(ls "$packages"/python3-gpcard_*.deb)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
expect "lintian finds no error and no warning" lintian --fail-on error,warning --tag-display-limit 0 \
    "$runtime" "$dev" "$tools" "$python"
# Reproducible payloads, as far as the tools allow: no path of the build
# machine inside, and packing again gives the same files (names, modes, link
# targets, bytes; CPack stamps each run's own times).
payloads() {  # payloads DIR: one line per file of each package's data
    /usr/bin/python3 - "$1" <<'PY'
import hashlib, pathlib, subprocess, sys, tarfile, io
for deb in sorted(pathlib.Path(sys.argv[1]).glob("*.deb")):
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(deb)], check=True, capture_output=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        for m in tar.getmembers():
            content = hashlib.sha256(tar.extractfile(m).read()).hexdigest() if m.isfile() else m.linkname
            print(deb.name.split("_")[0], m.name, oct(m.mode), m.uname, m.gname, content)
PY
}
expect "no package's files hold the source or build directory" bash -c '
    for deb in "$0"/*.deb; do dpkg-deb -x "$deb" "$3/payload"; done
    ! grep -rlaF -e "$1" -e "$2" "$3/payload"' "$packages" "$(cd "$source_dir" && pwd -P)" \
    "$(cd "$source_dir/build/package" && pwd -P)" "$scratch"
payloads "$packages" >"$scratch/payloads.txt"
(cd "$source_dir/build/package" && cpack -G DEB -B "$scratch/repacked" >/dev/null)
payloads "$scratch/repacked" >"$scratch/payloads-again.txt"
expect "packing again gives packages with the same files" sh -c '[ -s "$0" ] && diff "$0" "$1"' \
    "$scratch/payloads.txt" "$scratch/payloads-again.txt"

contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|'; }
has() {  # has PACKAGE PATH...
    local deb=$1
    shift
    local listing
    listing=$(contents "$deb")
    for p in "$@"; do grep -qx "$p" <<<"$listing" || { echo "$(basename "$deb") lacks $p"; return 1; }; done
}
lacks() {  # lacks PACKAGE PATTERN: no path matches
    ! contents "$1" | grep -E "$2"
}
L=/usr/lib/$multiarch
expect "libgpcard1 holds the library" has "$runtime" $L/libgpcard.so.1.0.0 $L/libgpcard.so.1 \
    /usr/share/doc/libgpcard1/copyright /usr/share/doc/libgpcard1/changelog.gz
expect "libgpcard1 holds nothing else" sh -c '! dpkg-deb -c "$0" | awk "{print \$6}" | grep -vE "/$|libgpcard\.so\.1|/usr/share/doc/libgpcard1/"' "$runtime"
expect "libgpcard-dev holds header, .pc, CMake package, .so link, gpcard(3) and its links" has "$dev" /usr/include/gpcard.h \
    $L/libgpcard.so $L/pkgconfig/gpcard.pc $L/cmake/gpcard/gpcardConfig.cmake \
    $L/cmake/gpcard/gpcardConfigVersion.cmake $L/cmake/gpcard/gpcardTargets.cmake /usr/share/man/man3/gpcard.3.gz \
    /usr/share/man/man3/gp_wrt.3.gz
expect "libgpcard-dev has no versioned library" lacks "$dev" 'libgpcard\.so\.'
expect "gpcard-tools holds the programs, the benches, man 1 and 5" has "$tools" /usr/bin/gpcard-sim /usr/bin/gpsh \
    /usr/share/gpcard/benches/default.yaml /usr/share/man/man1/gpsh.1.gz /usr/share/man/man1/gpcard-sim.1.gz \
    /usr/share/man/man5/gpcard-bench.5.gz
expect "gpcard-tools has no library" lacks "$tools" 'libgpcard\.so'
expect "python3-gpcard holds both Python packages, for every architecture" sh -c '
    dpkg-deb -f "$0" Architecture | grep -qx all && dpkg-deb -f "$0" Depends | grep -q libgpcard1' "$python"
expect "python3-gpcard holds the modules" has "$python" /usr/lib/python3/dist-packages/gpcard/__init__.py \
    /usr/lib/python3/dist-packages/pyvisa_gpcard/__init__.py
expect "python3-gpcard has no library" lacks "$python" 'libgpcard\.so'
expect "libgpcard-dev depends on exactly this libgpcard1" \
    sh -c 'dpkg-deb -f "$0" Depends | grep -qE "(^|, )libgpcard1 \(= [^)]+\)"' "$dev"
expect "gpcard-tools depends on libgpcard1 and its system libraries (shlibdeps)" \
    bash -c 'd=$(dpkg-deb -f "$0" Depends); echo "$d"; grep -q "libgpcard1" <<<"$d" && grep -q "libc6 (>=" <<<"$d" && grep -q "libyaml-cpp" <<<"$d"' "$tools"
expect "libgpcard1 depends on libc6 (shlibdeps) and has a shlibs file and the ldconfig trigger" \
    sh -c 'dpkg-deb -f "$0" Depends | grep -q "libc6 (>=" && dpkg-deb -I "$0" shlibs | grep -q "^libgpcard 1 libgpcard1" &&
           dpkg-deb -I "$0" triggers | grep -q "activate-noawait ldconfig"' "$runtime"

root="$scratch/deb root"
for deb in "$runtime" "$dev" "$tools" "$python"; do dpkg-deb -x "$deb" "$root"; done
expect "unpacked: the .so link resolves" test -e "$root$L/libgpcard.so"
build_consumers "$root/usr" "$root$L/pkgconfig" "$scratch/out-deb"
if start_sim "$root/usr/bin/gpcard-sim"; then
    expect "unpacked gpcard-sim took the packaged default bench" \
        grep -q "bench $root/usr/bin/../share/gpcard/benches/default.yaml (22 " "$scratch/sim.log"
    run_consumers "$root$L" "$scratch/out-deb"
    expect "unpacked gpsh talks to the default bench" \
        sh -c 'printf "wrt 22 *IDN?\nred 22\n" | LD_LIBRARY_PATH="$1" "$0" -e | grep -q "GPCARD,DMM-1000"' \
        "$root/usr/bin/gpsh" "$root$L"
    expect "unpacked python3-gpcard finds the packaged library and the card" \
        sh -c 'env -u GPCARD_LIBRARY PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$0" /usr/bin/python3 -m gpcard | grep -q "^card: found"' \
        "$root/usr/lib/python3/dist-packages"
    stop_sim
else
    expect "unpacked gpcard-sim starts with no --bench" false
fi

echo "consumers: $failures failed"
[[ $failures -eq 0 ]]
