#!/usr/bin/python3
"""Each part of the tree sees only the headers it may use.

For every row of LAYERS, a probe is compiled with the very flags the build uses
for one real source of that part (from compile_commands.json): a header the
part may include must compile, and one from a layer above it (or from a part it
must not know) must not be found.  The protocol headers must compile with the
protocol's own include root alone, and no target may take all of src/ as an
include root, which would let any include reach up.
"""
import argparse
import json
import os
import shlex
import subprocess
import sys
import tempfile

# part, one of its sources, a header it may include, a header it must not see
LAYERS = [
    ("stand-in (platform)", "src/platform/standin/handles.cpp", "platform/platform.h", "channel/device.h"),
    ("loader (platform)", "src/platform/standin/loader/elf_loader.cpp", "platform/platform.h", "channel/request.h"),
    ("channel", "src/channel/request.cpp", "platform/platform.h", "addressing/address_list.h"),
    ("addressing", "src/addressing/address_list.cpp", "channel/request.h", "api/addressed.h"),
    ("api", "src/api/init.cpp", "addressing/address_list.h", "wire_server.h"),
    ("gpcard-sim", "sim/src/bus/bus.cpp", "protocol.h", "channel/device.h"),
    ("gpsh", "tools/gpsh/shell.cpp", "gpcard.h", "protocol.h"),
]

PROTOCOL_HEADERS = ["protocol.h", "request_shapes.h", "driver_errors.h", "wire_codec.h"]


def compile_flags(entry):
    """The entry's command without its source, output and dependency files."""
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    kept, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a in ("-o", "-MT", "-MF", "-MQ"):
            skip = True
        elif a in ("-c", "-MD", "-MMD") or os.path.abspath(os.path.join(entry["directory"], a)) == entry["file"]:
            pass
        else:
            kept.append(a)
    return kept


def compiles(flags, directory, text):
    with tempfile.NamedTemporaryFile("w", suffix=".cpp", delete=False) as probe:
        probe.write(text)
    try:
        r = subprocess.run(flags + ["-fsyntax-only", probe.name], cwd=directory, capture_output=True, text=True)
        return r.returncode == 0, r.stderr
    finally:
        os.unlink(probe.name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    source = os.path.realpath(args.source)
    with open(os.path.join(args.build, "compile_commands.json")) as f:
        entries = json.load(f)
    by_file = {}
    for e in entries:
        by_file.setdefault(os.path.realpath(e["file"]), e)

    faults = []
    src_root = os.path.join(source, "src")
    for e in entries:
        for i, a in enumerate(shlex.split(e["command"]) if "command" in e else e["arguments"]):
            path = a[2:] if a.startswith("-I") else None
            if path and os.path.realpath(os.path.join(e["directory"], path)) == src_root:
                faults.append(f"{os.path.relpath(e['file'], source)} is compiled with all of src/ as an include root")

    for part, file, allowed, upward in LAYERS:
        entry = by_file.get(os.path.join(source, file))
        if entry is None:
            faults.append(f"{part}: {file} is not in this build's compile commands")
            continue
        flags = compile_flags(entry)
        ok, err = compiles(flags, entry["directory"], f'#include "{allowed}"\n')
        if not ok:
            faults.append(f"{part}: its own include \"{allowed}\" does not compile:\n{err}")
        ok, err = compiles(flags, entry["directory"], f'#include "{upward}"\n')
        if ok:
            faults.append(f"{part}: \"{upward}\" compiles, although it is above or beside it")
        elif upward not in err:
            faults.append(f"{part}: \"{upward}\" fails for another reason than not being found:\n{err}")
        else:
            print(f"{part}: \"{allowed}\" compiles, \"{upward}\" is not found")

    # The protocol stands alone: each header with its own root and nothing else.
    compiler = compile_flags(by_file[os.path.join(source, LAYERS[0][1])])[0]
    for header in PROTOCOL_HEADERS:
        ok, err = compiles([compiler, "-std=c++20", "-I", os.path.join(source, "src", "protocol")], args.build,
                           f'#include "{header}"\n')
        if not ok:
            faults.append(f"protocol: {header} needs more than the protocol's include root:\n{err}")
    for fault in faults:
        print("FAULT:", fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
