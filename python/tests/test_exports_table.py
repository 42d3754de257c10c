"""The package's prototypes against the one export list (src/api/exports.txt):
the same names, and as many 4-byte arguments as the stdcall decoration says."""
from pathlib import Path

from gpcard._library import LINUX_EXTRAS, PROTOTYPES

ROOT = Path(__file__).resolve().parents[2]


def export_list():
    entries = {}
    for line in (ROOT / "src" / "api" / "exports.txt").read_text().splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        name, ordinal, stack_bytes = line.split()
        entries[name] = None if ordinal == "-" else int(stack_bytes)
    return entries


def test_prototypes_are_the_dll_exports_with_their_argument_bytes():
    dll = {name: size for name, size in export_list().items() if size is not None}
    assert {name: 4 * len(args) for name, (_, args) in PROTOTYPES.items()} == dll


def test_linux_extras_are_the_shared_library_only_entries():
    assert set(LINUX_EXTRAS) == {name for name, size in export_list().items() if size is None}
