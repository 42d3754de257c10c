#!/usr/bin/env bash
# The Windows zip of one build, used as a developer uses the kit:
#  - made with CPack; it holds the kit's files (README.md and LICENSE at the
#    top, bin/, include/, lib/ with both import libraries and the .def, the
#    CMake package, examples/), and no member holds the source or build
#    directory; its DLL still passes the PE checks;
#  - from a copy of the unpacked zip alone: examples/session.c built three
#    ways, by the README's own MinGW and cl command lines (cl played by
#    msvc-cl.sh: clang-cl and lld-link, /safeseh on x86) and by CMake's
#    find_package through CMAKE_PREFIX_PATH with the build's toolchain file;
#    an outside C++ program with find_package too; import_check.c built for
#    the MSVC ABI against the kit's gpcard.lib;
#  - under Wine (a prefix of its own in SCRATCH_DIR), against the kit's
#    no-card DLL: the MSVC-ABI import check binds all the imports, each
#    session.exe gives the no-card statuses of gp_init (-1) and gp_cardinfo
#    (-9), and gpsh.exe --version exits 0.
#
#   check_zip.sh SOURCE_DIR BUILD_DIR SCRATCH_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd) build_dir=$(cd "$2" && pwd) scratch=$3
tools=$source_dir/windows/tools
rm -rf "$scratch"
mkdir -p "$scratch"
rm -rf "$build_dir/packages"
(cd "$build_dir" && cpack -G ZIP >/dev/null)
zip=$(ls "$build_dir"/packages/gpcard-*-win*.zip)
name=$(basename "$zip")
python3 -m zipfile -e "$zip" "$scratch/unpacked"
root=$(ls -d "$scratch"/unpacked/gpcard-*)
machine=x86 triple=i686-w64-mingw32 wine_arch=win32
[[ $zip == *win64* ]] && machine=x64 triple=x86_64-w64-mingw32 wine_arch=win64

EXPECT_LOG=$scratch/check.log EXPECT_LABEL="check_zip: "
source "$source_dir/scripts/expect.sh"
has_files() {
    local missing=0
    for f in "$@"; do [[ -f $root/$f ]] || { echo "lacks $f"; missing=1; }; done
    return $missing
}
expect "$name holds the kit" has_files README.md LICENSE bin/gpcard.dll bin/gpsh.exe include/gpcard.h \
    lib/gpcard.lib lib/libgpcard.a lib/gpcard.def lib/cmake/gpcard/gpcardConfig.cmake \
    lib/cmake/gpcard/gpcardConfigVersion.cmake examples/session.c examples/gpcard_status_text.h \
    examples/CMakeLists.txt share/doc/gpcard/guarantees.md
expect "its README is the Windows one, its LICENSE the MIT licence" sh -c '
    cmp -s "$0/README.md" "$1/windows/README.md" && grep -q "^MIT License" "$0/LICENSE"' "$root" "$source_dir"
expect "no member holds the source or build directory" sh -c '! grep -rlaF -e "$1" -e "$2" "$0"' \
    "$root" "$(cd "$source_dir" && pwd -P)" "$(cd "$build_dir" && pwd -P)"
expect "its DLL passes the PE checks" python3 "$tools/check_pe.py" dll --dll "$root/bin/gpcard.dll" \
    --def "$build_dir/exports/stdcall/gpcard.def" --header "$source_dir/include/gpcard.h" --machine "$machine"

# From here on only a copy of the kit is used, as a developer has it.
kit=$scratch/kit
cp -r "$root" "$kit"
readme_line() {  # the README's command line that starts with $1
    grep -m1 "^$1 " "$kit/README.md" || { echo "check_zip: the README has no line starting with '$1'" >&2; return 1; }
}
mingw_line=$(readme_line i686-w64-mingw32-gcc)
cl_line=$(readme_line cl)
mkdir -p "$scratch/run"

expect "session.c builds by the README's MinGW line" sh -c 'cd "$0/examples" && eval "$1" && mv session.exe "$2/session-mingw.exe"' \
    "$kit" "${mingw_line/#i686-w64-mingw32-gcc/$triple-gcc} -Werror" "$scratch/run"
# cl's own command line, with the path separators of this machine.
expect "session.c builds by the README's cl line, as MSVC links it" sh -c '
    cd "$0/examples" && eval "\"$1\" $2 \"$3\" ${4#cl }" && mv session.exe "$5/session-msvc.exe"' \
    "$kit" "$tools/msvc-cl.sh" "$machine" "$scratch/msvc" "${cl_line//\\//} /WX" "$scratch/run"
toolchain=$(sed -n 's/^CMAKE_TOOLCHAIN_FILE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
expect "session.c builds with CMake, find_package through CMAKE_PREFIX_PATH" sh -c '
    cmake -S "$0/examples" -B "$1" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$2" -DCMAKE_PREFIX_PATH="$0" >/dev/null &&
    cmake --build "$1" && cp "$1/session.exe" "$3/session-cmake.exe"' "$kit" "$scratch/examples-build" "$toolchain" "$scratch/run"
expect "a C++ program builds with CMake, find_package through CMAKE_PREFIX_PATH" sh -c '
    cmake -S "$0" -B "$1" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$2" -DCMAKE_PREFIX_PATH="$3" -DCMAKE_EXE_LINKER_FLAGS=-static >/dev/null &&
    cmake --build "$1" && "$4" -p "$1/idn_cxx.exe" | grep -q "DLL Name: gpcard.dll"' \
    "$source_dir/tests/consumers/cmake" "$scratch/consumer" "$toolchain" "$kit" \
    "$(sed -n 's/^CMAKE_OBJDUMP:[A-Z]*=//p' "$build_dir/CMakeCache.txt")"
expect "import_check.c links for the MSVC ABI against the kit's gpcard.lib" sh -c '
    cp "$0/import_check.c" "$1/" && cd "$1" &&
    "$2" "$3" "$4" /W4 /WX /I../kit/include /I"$5/exports" import_check.c ../kit/lib/gpcard.lib /Fe:import_check_msvc.exe' \
    "$source_dir/windows/tests" "$scratch/run" "$tools/msvc-cl.sh" "$machine" "$scratch/msvc" "$build_dir"
cp "$kit/bin/gpcard.dll" "$scratch/run/"

# Under Wine, in a prefix of this check's own.
prefix_tool=$source_dir/windows/wine/wine-prefix.sh
export GPCARD_WINE_ROOT=$scratch/wine GPCARD_WINE_ARCH=$wine_arch
if "$prefix_tool" create >"$scratch/prefix.log" 2>&1; then
    trap '"$prefix_tool" destroy >/dev/null 2>&1 || true' EXIT
    expect "the MSVC-ABI program has every import bound to the kit's DLL" "$prefix_tool" run "$scratch/run/import_check_msvc.exe"
    for way in mingw msvc cmake; do
        expect "session.exe ($way) runs against the no-card DLL: gp_init -1, gp_cardinfo -9" sh -c '
            "$0" run "$1" >"$1.out" 2>&1; status=$?
            cat "$1.out"
            [ $status -eq 1 ] && grep -Eq "^gp_init\(0, 0, 0\) +-1 " "$1.out" && grep -Eq "^gp_cardinfo\(\.\.\.\) +-9 " "$1.out"' \
            "$prefix_tool" "$scratch/run/session-$way.exe"
    done
    expect "gpsh.exe --version exits 0 and names the version" sh -c '"$0" run "$1" --version | grep -q "^gpsh [0-9]"' \
        "$prefix_tool" "$kit/bin/gpsh.exe"
elif [[ $? == 77 ]]; then
    echo "check_zip: no Wine for $wine_arch here, so the programs built from $name are not run"
else
    cat "$scratch/prefix.log"
    expect "a Wine prefix for the kit's programs" false
fi
[[ $failures == 0 ]] || { echo "check_zip: $failures check(s) of $name failed"; exit 1; }
echo "check_zip: $name is a kit that builds and runs as its README says"
