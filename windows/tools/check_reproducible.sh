#!/usr/bin/env bash
# Two builds of one commit from different directories give the same kit: the
# sources copied to another directory and built there (only what the zip
# holds: GPCARD_BUILD_TESTS=OFF) give import libraries identical byte for
# byte to BUILD_DIR's, and a zip whose members are identical to those of
# BUILD_DIR's zip (check_zip.sh made that one; the zip files themselves differ
# in their members' times).
#
#   check_reproducible.sh SOURCE_DIR BUILD_DIR PRESET SCRATCH_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd) build_dir=$(cd "$2" && pwd) preset=$3 scratch=$4
rm -rf "$scratch"
mkdir -p "$scratch/sources"
# The files of the commit and those not yet committed, not the build trees.
(cd "$source_dir" && git ls-files -co --exclude-standard -z | xargs -0 cp --parents -t "$scratch/sources")
other=$scratch/other-build
cmake --preset "$preset" -S "$scratch/sources" -B "$other" -DGPCARD_BUILD_TESTS=OFF >/dev/null
cmake --build "$other" >/dev/null
(cd "$other" && cpack -G ZIP >/dev/null)

EXPECT_LOG=$scratch/check.log EXPECT_LABEL="check_reproducible: "
source "$source_dir/scripts/expect.sh"
for lib in gpcard.lib libgpcard.a; do
    expect "lib/$lib is the same from both builds" cmp "$build_dir/lib/$lib" "$other/lib/$lib"
done
zip=$(ls "$build_dir"/packages/gpcard-*-win*.zip)
same_members() {
    python3 - "$zip" "$other/packages/$(basename "$zip")" <<'PY'
import sys, zipfile
a, b = (zipfile.ZipFile(p) for p in sys.argv[1:3])
members = lambda z: {i.filename: z.read(i) for i in z.infolist()}
ma, mb = members(a), members(b)
differ = sorted(n for n in ma.keys() | mb.keys() if ma.get(n) != mb.get(n))
for n in differ:
    print("differs:", n, "" if n in ma and n in mb else "(only in one)")
sys.exit(1 if differ else 0)
PY
}
expect "$(basename "$zip") has the same members from both builds" same_members
[[ $failures == 0 ]]
