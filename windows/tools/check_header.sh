#!/usr/bin/env bash
# gpcard.h from C and C++ with each compiler its users have: MinGW's gcc and
# g++, 32- and 64-bit; clang for the MSVC ABI as clang-cl with /W4 (Wine's
# MSVC-ABI headers, as msvc-cl.sh uses); and the Linux compiler.  Each one as
# C89, C11 and C++17, with and without WIN32_LEAN_AND_MEAN, every warning an
# error (-Wall -Wextra -pedantic, or /W4).
#
#   check_header.sh SOURCE_DIR SCRATCH_DIR
set -uo pipefail
source_dir=$(cd "$1" && pwd) scratch=$2
mkdir -p "$scratch"
use=$source_dir/windows/tools/header_use.c
include=$source_dir/include
clang_cl=$(command -v clang-cl || command -v clang-cl-14 || true)
wine_include=/usr/include/wine/wine
gnu_warnings=(-Wall -Wextra -pedantic -Werror)

# One compiler per line: name, the standards, its command for C (STD is the
# standard) and for C++, separated by "|".  clang-cl takes Windows headers
# from Wine (made for the MSVC ABI; in C++ its winnt.h redefines clang's own
# intrinsics, so C only) and from mingw-w64 (which wants __GNUC__, and _X86_
# on x86, as MSVC's own windows.h derives it); its source file follows "--".
compilers=(
    "mingw-x86|c89 c11 c++17|i686-w64-mingw32-gcc -std=STD ${gnu_warnings[*]}|i686-w64-mingw32-g++ -x c++ -std=STD ${gnu_warnings[*]}"
    "mingw-x64|c89 c11 c++17|x86_64-w64-mingw32-gcc -std=STD ${gnu_warnings[*]}|x86_64-w64-mingw32-g++ -x c++ -std=STD ${gnu_warnings[*]}"
    "linux|c89 c11 c++17|cc -std=STD ${gnu_warnings[*]}|c++ -x c++ -std=STD ${gnu_warnings[*]}"
)
if [[ -z $clang_cl ]]; then
    echo "check_header: FAIL no clang-cl here (apt-get install clang)"
    exit 1
fi
for arch in x86 x64; do
    target=i686 x86=/D_X86_
    [[ $arch == x64 ]] && target=x86_64 x86=
    cl="$clang_cl --target=$target-pc-windows-msvc /nologo /W4 /WX /clang:-std=STD"
    wine="-imsvc $wine_include/msvcrt -imsvc $wine_include/windows"
    mingw="-imsvc /usr/share/mingw-w64/include /clang:-fgnuc-version=4.2.1 $x86"
    compilers+=("clang-cl-$arch-wine-headers|c89 c11|$cl $wine /TC --|"
        "clang-cl-$arch-mingw-headers|c89 c11 c++17|$cl $mingw /TC --|$cl $mingw /TP --")
done

EXPECT_LOG=$scratch/log EXPECT_LABEL="check_header: "
source "$source_dir/scripts/expect.sh"
compile() {
    # shellcheck disable=SC2086 # the command is a list of words
    (cd "$scratch" && $command $lean -I"$include" -c -o header_use.o "${inputs[@]}")
}
for entry in "${compilers[@]}"; do
    IFS='|' read -r name standards c cxx <<<"$entry"
    for std in $standards; do
        command=$c
        [[ $std == c++* ]] && command=$cxx
        command=${command//STD/$std}
        inputs=("$use")
        [[ $command == *" --" ]] && command=${command% --} inputs=(-- "$use")
        for lean in "" -DWIN32_LEAN_AND_MEAN; do
            expect "$name $std${lean:+ $lean}" compile
        done
    done
done
[[ $failures == 0 ]]
