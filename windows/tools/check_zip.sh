#!/usr/bin/env bash
# The Windows zip of one build: made with CPack, holding the install layout
# (bin/gpcard.dll, simulation/gpcard.dll, bin/gpsh.exe, lib/gpcard.lib,
# lib/libgpcard.a, the .def, include/gpcard.h, the CMake package), its DLLs
# still passing the PE checks,
# and an outside C++ program built from it with find_package(gpcard) and
# gpcard::gpcard by the build's MinGW toolchain (a cross build names the
# package directory: the toolchain keeps find_package inside its sysroot),
# importing gpcard.dll.
#
#   check_zip.sh SOURCE_DIR BUILD_DIR SCRATCH_DIR
set -euo pipefail
source_dir=$1 build_dir=$2 scratch=$3
rm -rf "$scratch"
mkdir -p "$scratch"
rm -rf "$build_dir/packages"
(cd "$build_dir" && cpack -G ZIP >/dev/null)
zip=$(ls "$build_dir"/packages/gpcard-*-win*.zip)
python3 -m zipfile -e "$zip" "$scratch/unpacked"
root=$(ls -d "$scratch"/unpacked/gpcard-*)
machine=x86
[[ $zip == *win64* ]] && machine=x64
missing=0
for f in bin/gpcard.dll simulation/gpcard.dll bin/gpsh.exe lib/gpcard.lib lib/libgpcard.a lib/gpcard.def include/gpcard.h \
    lib/cmake/gpcard/gpcardConfig.cmake lib/cmake/gpcard/gpcardConfigVersion.cmake; do
    [[ -f $root/$f ]] || { echo "check_zip: $(basename "$zip") lacks $f"; missing=1; }
done
[[ $missing == 0 ]]
python3 "$source_dir/windows/tools/check_pe.py" dll --dll "$root/bin/gpcard.dll" \
    --def "$build_dir/exports/stdcall/gpcard.def" --header "$source_dir/include/gpcard.h" --machine "$machine"
python3 "$source_dir/windows/tools/check_pe.py" dll --build simulation --dll "$root/simulation/gpcard.dll" \
    --def "$build_dir/exports/stdcall/gpcard.def" --header "$source_dir/include/gpcard.h" --machine "$machine"
toolchain=$(sed -n 's/^CMAKE_TOOLCHAIN_FILE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
cmake -S "$source_dir/tests/consumers/cmake" -B "$scratch/consumer" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -Dgpcard_DIR="$root/lib/cmake/gpcard" -DCMAKE_EXE_LINKER_FLAGS="-static" >/dev/null
cmake --build "$scratch/consumer"
objdump=$(sed -n 's/^CMAKE_OBJDUMP:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
"$objdump" -p "$scratch/consumer/idn_cxx.exe" >"$scratch/imports.txt"
grep -q 'DLL Name: gpcard.dll' "$scratch/imports.txt"
echo "check_zip: $(basename "$zip") holds the install layout; idn_cxx.exe built from it imports gpcard.dll"
