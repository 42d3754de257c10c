#!/usr/bin/env bash
# No tracked file may hold an unresolved merge conflict: a line that begins
# with seven '<', '=' or '>' and then a blank or the end of the line, as git
# writes them.  Prints each such line with its file and line number.
set -euo pipefail
cd "$(dirname "$0")/.."

if git grep -n -I -E '^(<{7}|={7}|>{7})( |$)'; then
    echo "check-conflict-markers.sh: unresolved merge conflicts above" >&2
    exit 1
fi
echo "check-conflict-markers.sh: no conflict markers in $(git ls-files | wc -l) tracked files"
