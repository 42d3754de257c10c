#!/usr/bin/env bash
# One Wine prefix for the Windows tests, with the settings they need.
#
#   wine-prefix.sh create            a fresh prefix (the old one removed)
#   wine-prefix.sh run EXE [ARGS]    run EXE in it; its exit code is ours
#   wine-prefix.sh run-each EXE...   run each EXE without arguments; fail if any fails
#   wine-prefix.sh destroy           stop its wineserver and remove it
#
# Environment: GPCARD_WINE_ARCH (win32 or win64); the prefix is
# $GPCARD_WINE_ROOT/$GPCARD_WINE_ARCH when GPCARD_WINE_ROOT is set, else
# $GPCARD_WINE_DEFAULT_PREFIX.  Exit code 77 (skipped) when Wine for that
# architecture is not installed.
set -euo pipefail

arch=${GPCARD_WINE_ARCH:?GPCARD_WINE_ARCH must be win32 or win64}
if [[ -n ${GPCARD_WINE_ROOT:-} ]]; then
    prefix=$GPCARD_WINE_ROOT/$arch
else
    prefix=${GPCARD_WINE_DEFAULT_PREFIX:?GPCARD_WINE_ROOT or GPCARD_WINE_DEFAULT_PREFIX must be set}
fi

case $arch in
win32) wine=$(command -v wine || true) ;;
win64)
    # Debian's wine64 loader; the plain "wine" prefers the 32-bit one.
    wine=/usr/lib/wine/wine64
    [[ -x $wine ]] || wine=$(command -v wine64 || true)
    export WINELOADER=$wine
    ;;
*) echo "wine-prefix.sh: unknown GPCARD_WINE_ARCH $arch" >&2; exit 2 ;;
esac
if [[ -z $wine || ! -x $wine ]] || ! command -v wineserver >/dev/null; then
    echo "wine-prefix.sh: Wine for $arch is not installed; skipped" >&2
    exit 77
fi

export WINEPREFIX=$prefix WINEARCH=$arch WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="
# No display: the tests use message-only windows only.
unset DISPLAY WAYLAND_DISPLAY

command=${1:?usage: wine-prefix.sh create|run|run-each|destroy}
shift
case $command in
create)
    if [[ -d $prefix ]]; then
        wineserver -k 2>/dev/null || true
        rm -rf "$prefix"
    fi
    mkdir -p "$prefix"
    "$wine" wineboot -i
    # Without this wait a driver installed right after may find no service manager.
    wineserver -w
    # Keep the server and Wine's services up between the test programs (each
    # start would cost seconds); "destroy" stops them.  The services start with
    # the first program, so start them here, away from the caller's pipes.
    wineserver -p </dev/null >/dev/null 2>&1
    "$wine" cmd.exe /c exit </dev/null >/dev/null 2>&1
    ;;
run)
    exe=${1:?usage: wine-prefix.sh run EXE [ARGS]}
    shift
    cd "$(dirname "$exe")"
    exec "$wine" "$exe" "$@"
    ;;
run-each)
    failed=0
    for exe in "$@"; do
        (cd "$(dirname "$exe")" && "$wine" "$exe") || { echo "wine-prefix.sh: $(basename "$exe") failed" >&2; failed=1; }
    done
    exit $failed
    ;;
destroy)
    wineserver -k 2>/dev/null || true
    # Its processes take a moment to go: wait for them (at most 5 s), so that
    # none of them writes into the prefix while it is removed.
    for _ in $(seq 50); do
        busy=0
        for cwd in /proc/[0-9]*/cwd; do
            [[ $(readlink "$cwd" 2>/dev/null) == "$prefix"* ]] && { busy=1; break; }
        done
        [[ $busy == 0 ]] && break
        sleep 0.1
    done
    rm -rf "$prefix"
    ;;
*)
    echo "wine-prefix.sh: unknown command $command" >&2
    exit 2
    ;;
esac
