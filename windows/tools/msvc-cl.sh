#!/usr/bin/env bash
# cl as a Windows developer types it, played by Debian's clang-cl and
# lld-link: the sources compiled for the MSVC ABI and linked by lld-link, with
# /safeseh for x86 (what Visual Studio's Win32 projects ask for), so that an
# import library without the safe-exception-handler marker is refused.
#
# Debian has no MSVC runtime or SDK.  The headers are Wine's C runtime and
# Windows headers (libwine-dev), written for the MSVC ABI; the runtime is
# ucrtbase.dll, reached through import libraries made here from msvc/*.def,
# with msvc/crt_startup.c as its start-up code; kernel32.lib and user32.lib
# are made the same way.  WORKDIR holds them, on the link's library path.
#
#   msvc-cl.sh x86|x64 WORKDIR CL-ARGUMENTS...
#   e.g. msvc-cl.sh x86 /tmp/msvc /W4 /I../include session.c ../lib/gpcard.lib user32.lib
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
arch=${1:?usage: msvc-cl.sh x86|x64 WORKDIR CL-ARGUMENTS...}
work=${2:?usage: msvc-cl.sh x86|x64 WORKDIR CL-ARGUMENTS...}
shift 2
case $arch in
x86) target=i686-pc-windows-msvc dlltool=(-m i386 -k) link=(/safeseh) undecorate=cat ;;
x64) target=x86_64-pc-windows-msvc dlltool=(-m i386:x86-64) link=() undecorate="sed s/@[0-9]*\$//" ;;
*) echo "msvc-cl.sh: the architecture is x86 or x64, not $arch" >&2; exit 2 ;;
esac
clang_cl=$(command -v clang-cl || command -v clang-cl-14 || true)
wine_include=/usr/include/wine/wine
missing=()
[[ -n $clang_cl ]] || missing+=(clang-cl)
command -v lld-link >/dev/null || missing+=(lld-link)
command -v llvm-dlltool >/dev/null || missing+=(llvm-dlltool)
[[ -f $wine_include/msvcrt/stdio.h && -f $wine_include/windows/windows.h ]] || missing+=("Wine's headers")
if [[ ${#missing[@]} -gt 0 ]]; then
    echo "msvc-cl.sh: missing ${missing[*]} (apt-get install clang lld llvm libwine-dev)" >&2
    exit 1
fi

mkdir -p "$work"
for def in "$here"/msvc/*.def; do
    name=$(basename "$def" .def)
    $undecorate <"$def" >"$work/$name.def"
    llvm-dlltool "${dlltool[@]}" -d "$work/$name.def" -l "$work/$name.lib"
done
cl=("$clang_cl" --target="$target" /nologo -imsvc "$wine_include/msvcrt" -imsvc "$wine_include/windows")
# (An absolute path would read as an option after a slash: hence the "--".)
"${cl[@]}" /c /W4 /WX /Fo"$work/crt_startup.obj" -- "$here/msvc/crt_startup.c"
"${cl[@]}" "$@" -fuse-ld=lld /link /nodefaultlib /libpath:"$work" "$work/crt_startup.obj" ucrtbase.lib kernel32.lib \
    /subsystem:console "${link[@]}"
