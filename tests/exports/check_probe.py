#!/usr/bin/env python3
"""The GPCARD_PROBE_EXPORT build: the throwaway export appended to the export
list reaches everything made from the list, at the next free ordinal, and
leaves every other export where it was.

  check_probe.py --exports BUILD/exports --library BUILD/src/libgpcard.so

Checks, against src/api/exports.txt: the build's list, both .def files, the
version script, the tests' table header, the shared library's dynamic
symbols (and a call through them), the Python package's prototypes and the
PE checker's definition check.  Exit code 0 when all hold; 1 with one line
per finding otherwise.
"""
import argparse
import ctypes
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "python"), str(ROOT / "python" / "tests"), str(ROOT / "windows" / "tools")]

import check_pe  # noqa: E402
from gpcard import _library  # noqa: E402
from test_exports_table import export_list, prototype_bytes  # noqa: E402

PROBE = "gpcard_probe_export"
PROBE_PROTOTYPE = (ctypes.c_int, [ctypes.c_int])


def ordinals(path):
    """{name: ordinal} of the list's DLL exports."""
    fixed, added = check_pe.parse_export_list(path)
    return {name: ordinal for name, _, ordinal in fixed + added}


def check(args, findings):
    exports = Path(args.exports)
    source, built = ROOT / "src" / "api" / "exports.txt", exports / "exports.txt"
    before, after = ordinals(source), ordinals(built)
    probe_ordinal = len(before) + 1

    # The list: every export as it was, the probe at the next free ordinal.
    if after != {**before, PROBE: probe_ordinal}:
        findings.append(f"{built}: not {source} with {PROBE} at ordinal {probe_ordinal}")
    if {n for n, s in export_list(built).items() if s is None} != {n for n, s in export_list(source).items() if s is None}:
        findings.append(f"{built}: the libgpcard.so-only entries differ from {source}")

    # Both definitions carry the list's ordinals.
    for definition in (exports / "stdcall" / "gpcard.def", exports / "gpcard.def"):
        _, entries = check_pe.parse_def(definition)
        if {name: ordinal for name, _, ordinal in entries} != after:
            findings.append(f"{definition}: its ordinals are not those of {built}")

    # The version script exports the probe with everything else.
    script = (exports / "gpcard.map").read_text()
    for name in export_list(built):
        if not re.search(rf"^\s+{name};$", script, re.M):
            findings.append(f"{exports / 'gpcard.map'}: {name} is not exported")

    # The tests' table: the counts and the probe's row.
    header = (exports / "gpcard_exports.h").read_text()
    wanted = {"GPCARD_EXPORT_COUNT": probe_ordinal, "GPCARD_FIXED_EXPORT_COUNT": len(before)}
    for macro, value in wanted.items():
        if not re.search(rf"#define {macro} {value}\n", header):
            findings.append(f"gpcard_exports.h: {macro} is not {value}")
    if f"X({PROBE}, {probe_ordinal}, 4)" not in header:
        findings.append(f"gpcard_exports.h: no row X({PROBE}, {probe_ordinal}, 4)")

    # The shared library exports it, and a call reaches it.
    symbols = subprocess.run(["nm", "-D", "--defined-only", args.library], capture_output=True, text=True).stdout
    if not re.search(rf" T {PROBE}$", symbols, re.M):
        findings.append(f"{args.library}: {PROBE} is not a defined dynamic symbol")
    else:
        function = getattr(ctypes.CDLL(args.library), PROBE)
        function.restype, function.argtypes = PROBE_PROTOTYPE
        if function(41) != 42:
            findings.append(f"{PROBE}(41) did not return 42")

    # Python: the package's check names the probe as the one prototype missing,
    # and with it added (as its author would) the prototypes are the list's.
    dll = {name: size for name, size in export_list(built).items() if size is not None}
    if set(dll) - set(_library.PROTOTYPES) != {PROBE}:
        findings.append(f"python: the prototypes lack {sorted(set(dll) - set(_library.PROTOTYPES))}, not [{PROBE!r}]")
    if prototype_bytes({**_library.PROTOTYPES, PROBE: PROBE_PROTOTYPE}) != dll:
        findings.append(f"python: the prototypes with {PROBE} are not the list's DLL exports")

    # The PE checker follows the list it is given.
    probe_header = str(Path(__file__).with_name("probe_export.h"))
    headers = [str(ROOT / "include" / "gpcard.h"), probe_header]
    pe_findings = []
    check_pe.check_definition(str(exports / "stdcall" / "gpcard.def"), headers, pe_findings, str(built))
    findings.extend(f"check_pe: {f}" for f in pe_findings)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exports", required=True, help="the build's generated exports directory")
    parser.add_argument("--library", required=True, help="the build's libgpcard.so")
    args = parser.parse_args()
    findings = []
    check(args, findings)
    for finding in findings:
        print(f"check_probe: {finding}")
    if not findings:
        print("check_probe: the probe export reaches every file and table")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
