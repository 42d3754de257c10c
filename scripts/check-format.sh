#!/usr/bin/env bash
# The layout check: every C and C++ file of the tree is as
# clang-format 14 lays it out under .clang-format.  Prints what differs.
#
#   scripts/check-format.sh          check (exit code 1 when a file differs)
#   scripts/check-format.sh --fix    reformat those files in place
set -euo pipefail
cd "$(dirname "$0")/.."

# Every C and C++ file of the tree.
dirs=(.)

formatter=$(command -v clang-format-14 || command -v clang-format || true)
if [[ -z $formatter ]]; then
    echo "check-format.sh: clang-format 14 is missing (apt-get install clang-format-14)" >&2
    exit 1
fi
if ! "$formatter" --version | grep -q 'version 14\.'; then
    echo "check-format.sh: $formatter is not clang-format 14; other versions lay out some lines differently" >&2
    exit 1
fi

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files --cached --others --exclude-standard -- "${dirs[@]}" | grep -E '\.(c|cpp|h)$')
else
    mapfile -t files < <(find "${dirs[@]}" -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) | sort)
fi
if [[ ${1:-} == --fix ]]; then
    "$formatter" -i "${files[@]}"
    exit 0
fi
"$formatter" --dry-run --Werror "${files[@]}"
echo "check-format.sh: ${#files[@]} files in ${dirs[*]} as .clang-format lays them out"
