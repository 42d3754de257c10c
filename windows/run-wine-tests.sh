#!/usr/bin/env bash
# The whole Windows stage: cross-builds gpcard.dll, the test driver and the
# test programs for 32- and 64-bit Windows (presets windows-x86, windows-x64),
# checks the PE files, and runs the programs under Wine in fresh prefixes in
# a temporary directory: the no-card cases, then the driver installed as a
# root device, then the end-to-end cases.  Then each build's zip as a
# developer's kit (tools/check_zip.sh: built from three ways, MSVC's among
# them, and run), a second 32-bit build from another directory that must give
# the same kit (tools/check_reproducible.sh), and gpcard.h compiled by every
# compiler its users have (tools/check_header.sh).  Every wineserver it
# started is stopped at the end, whatever the outcome.
#
#   windows/run-wine-tests.sh [--build-root DIR]
#
# The builds go to DIR/windows-x86 and DIR/windows-x64 (default: build/).
# The 64-bit Wine run needs Debian's wine64; without it only the 64-bit
# build and its PE checks run.  Exit code 0 when everything passed.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_root=$source_dir/build
while [[ $# -gt 0 ]]; do
    case $1 in
    --build-root) build_root=${2:?--build-root needs a directory}; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) echo "run-wine-tests.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done

missing=()
for tool in i686-w64-mingw32-g++-posix x86_64-w64-mingw32-g++-posix cmake ninja python3 wine wineserver \
    llvm-dlltool lld-link; do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
command -v clang-cl >/dev/null || command -v clang-cl-14 >/dev/null || missing+=(clang-cl)
[[ -f /usr/include/wine/wine/windows/windows.h ]] || missing+=(libwine-dev)
# Debian's wine runs win32 prefixes only with wine32:i386 installed.
if [[ -d /usr/lib/wine && ! -x /usr/lib/wine/wine ]]; then missing+=("wine32:i386"); fi
if [[ ${#missing[@]} -gt 0 ]]; then
    echo "run-wine-tests.sh: missing ${missing[*]}" >&2
    echo "  apt-get install wine wine32:i386 wine64 g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix cmake ninja-build python3" \
        "clang lld llvm libwine-dev" >&2
    exit 1
fi

wine_root=$(mktemp -d "${TMPDIR:-/tmp}/gpcard-wine.XXXXXX")
stop_wine() {
    for arch in win32 win64; do
        if [[ -d $wine_root/$arch ]]; then WINEPREFIX=$wine_root/$arch wineserver -k 2>/dev/null || true; fi
    done
    rm -rf "$wine_root" 2>/dev/null || true
}
trap stop_wine EXIT
export GPCARD_WINE_ROOT=$wine_root

status=0
for preset in windows-x86 windows-x64; do
    build_dir=$build_root/$preset
    echo "== $preset: build in $build_dir"
    cmake --preset "$preset" -S "$source_dir" -B "$build_dir" >/dev/null
    cmake --build "$build_dir"
    tests=()
    if [[ $preset == windows-x64 && ! -x /usr/lib/wine/wine64 ]] && ! command -v wine64 >/dev/null; then
        echo "== $preset: no wine64 here, so only the PE checks run"
        tests=(-R '^pe_')
    fi
    echo "== $preset: tests"
    ctest --test-dir "$build_dir" --output-on-failure --no-tests=error "${tests[@]}" || status=1
    echo "== $preset: the zip as a kit: programs built from it alone, run under Wine"
    "$source_dir/windows/tools/check_zip.sh" "$source_dir" "$build_dir" "$wine_root/zip-$preset" || status=1
done
# One architecture is enough to show that the build directory does not leak
# into the kit (check_zip.sh looks for it in both).
echo "== windows-x86: a second build from another directory gives the same kit"
"$source_dir/windows/tools/check_reproducible.sh" "$source_dir" "$build_root/windows-x86" windows-x86 \
    "$wine_root/reproducible" || status=1
echo "== gpcard.h with each compiler, C89, C11 and C++17"
"$source_dir/windows/tools/check_header.sh" "$source_dir" "$wine_root/header" || status=1
exit $status
