"""The package's prototypes against the one export list (src/api/exports.txt,
or the list of a build in GPCARD_EXPORT_LIST): the same names, and as many
4-byte arguments as the stdcall decoration says."""
import os
from pathlib import Path

from gpcard._library import LINUX_EXTRAS, PROTOTYPES

ROOT = Path(__file__).resolve().parents[2]


def export_list(path=None):
    """{name: argument bytes, or None for a libgpcard.so-only entry}."""
    path = Path(path or os.environ.get("GPCARD_EXPORT_LIST") or ROOT / "src" / "api" / "exports.txt")
    entries = {}
    for line in path.read_text().splitlines():
        line = line.strip()
        if not line or line.startswith("#") or line == "added":
            continue
        name, ordinal, stack_bytes = line.split()
        entries[name] = None if ordinal == "-" else int(stack_bytes)
    return entries


def prototype_bytes(prototypes):
    return {name: 4 * len(args) for name, (_, args) in prototypes.items()}


def test_prototypes_are_the_dll_exports_with_their_argument_bytes():
    dll = {name: size for name, size in export_list().items() if size is not None}
    assert prototype_bytes(PROTOTYPES) == dll


def test_linux_extras_are_the_shared_library_only_entries():
    assert set(LINUX_EXTRAS) == {name for name, size in export_list().items() if size is None}
