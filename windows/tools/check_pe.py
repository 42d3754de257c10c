#!/usr/bin/env python3
"""Checks gpcard.dll, its export definition and the public header against
each other, straight from the PE file's export and import tables.

  check_pe.py definition --def gpcard.def --header gpcard.h [--list exports.txt]
      the header's stdcall prototypes (--header may be given more than once)
      and the .def agree with the export list: its DLL exports, each decorated
      with its argument bytes, at its ordinals; those of its first block in
      the byte order of the decorated names from 1, those after its line
      "added" at the next ordinals in the list's order.
  check_pe.py dll --dll gpcard.dll --def gpcard.def --header gpcard.h --machine x86|x64
      the above, and the DLL exports exactly the .def's names under exactly
      its ordinals, undecorated, and its imports hold as with "imports";
      and it has no constructors or destructors to run (nothing in its
      __CTOR_LIST__/__DTOR_LIST__, no .CRT or .tls section): the DLL has no C
      runtime to run them, so a static initialiser would silently never run.
  check_pe.py imports --dll gpcard.dll --machine x86|x64
      the DLL imports only from KERNEL32, SETUPAPI and USER32, all three; the
      32-bit DLL only functions of xp_sp3_imports.txt, each by name, so that
      it loads on Windows XP SP3.
  check_pe.py driver --sys gpcard_testdrv.sys --machine x86|x64
      a native-subsystem image that imports only ntoskrnl.exe (and hal.dll).

Exit code 0 when everything holds; 1 with one line per finding otherwise.
"""
import argparse
import os
import re
import struct
import sys

DLL_IMPORTS = {"kernel32.dll", "setupapi.dll", "user32.dll"}
DRIVER_IMPORTS = {"ntoskrnl.exe", "hal.dll"}
MACHINES = {"x86": 0x014C, "x64": 0x8664}
IMAGE_FILE_DLL = 0x2000
SUBSYSTEM_NATIVE = 1
XP_IMPORTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "xp_sp3_imports.txt")
EXPORT_LIST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "api", "exports.txt")


class PeFile:
    """The parts of a PE image that the checks read."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        if self.data[:2] != b"MZ":
            raise ValueError(f"{path}: not an MZ image")
        pe = self.u32(0x3C)
        if self.data[pe:pe + 4] != b"PE\0\0":
            raise ValueError(f"{path}: no PE signature")
        (self.machine, sections, _, self.symbol_table, self.symbol_count, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", self.data, pe + 4)
        optional = pe + 24
        magic = self.u16(optional)
        self.pointer_size = 4 if magic == 0x10B else 8
        if magic == 0x10B:
            self.subsystem = self.u16(optional + 68)
            directories = optional + 96
        elif magic == 0x20B:
            self.subsystem = self.u16(optional + 68)
            directories = optional + 112
        else:
            raise ValueError(f"{path}: unknown optional header magic {magic:#x}")
        self.directories = [struct.unpack_from("<II", self.data, directories + 8 * i) for i in range(16)]
        table = optional + optional_size
        self.sections = []
        self.section_names = []
        for i in range(sections):
            name, vsize, vaddr, rsize, raddr = struct.unpack_from("<8sIIII", self.data, table + 40 * i)
            self.sections.append((vaddr, max(vsize, rsize), raddr))
            self.section_names.append(name.rstrip(b"\0").decode("ascii", "replace"))

    def u16(self, offset):
        return struct.unpack_from("<H", self.data, offset)[0]

    def u32(self, offset):
        return struct.unpack_from("<I", self.data, offset)[0]

    def offset(self, rva):
        for vaddr, size, raddr in self.sections:
            if vaddr <= rva < vaddr + size:
                return rva - vaddr + raddr
        raise ValueError(f"RVA {rva:#x} lies in no section")

    def string(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")

    def symbols(self):
        """{name: RVA} of the COFF symbol table that GNU ld leaves in the image."""
        result = {}
        if self.symbol_table == 0:
            return result
        strings = self.symbol_table + 18 * self.symbol_count
        i = 0
        while i < self.symbol_count:
            entry = self.symbol_table + 18 * i
            raw, value, section, _, _, aux = struct.unpack_from("<8sIhHBB", self.data, entry)
            if raw[:4] == b"\0\0\0\0":
                start = strings + struct.unpack_from("<I", raw, 4)[0]
                name = self.data[start:self.data.index(b"\0", start)].decode("ascii", "replace")
            else:
                name = raw.rstrip(b"\0").decode("ascii", "replace")
            if 0 < section <= len(self.sections):
                result[name] = self.sections[section - 1][0] + value
            i += 1 + aux
        return result

    def pointer_at(self, offset):
        """The pointer-sized word at a file offset."""
        return struct.unpack_from("<I" if self.pointer_size == 4 else "<Q", self.data, offset)[0]

    def pointers(self, rva, count):
        start = self.offset(rva)
        return [self.pointer_at(start + self.pointer_size * k) for k in range(count)]

    def exports(self):
        """{ordinal: (name or None, rva)}, and the export directory's counts."""
        rva, size = self.directories[0]
        if rva == 0:
            return {}, (0, 0, 0)
        d = self.offset(rva)
        base, functions, names, address_table, name_table, ordinal_table = struct.unpack_from("<IIIIII", self.data, d + 16)
        result = {}
        for i in range(functions):
            target = self.u32(self.offset(address_table) + 4 * i)
            if target:
                result[base + i] = [None, target, rva <= target < rva + size]
        for i in range(names):
            name = self.string(self.u32(self.offset(name_table) + 4 * i))
            index = self.u16(self.offset(ordinal_table) + 2 * i)
            if base + index in result:
                if result[base + index][0] is not None:
                    result[base + index][0] += "," + name
                else:
                    result[base + index][0] = name
        return result, (base, functions, names)

    def imports(self):
        """[(DLL name as written in the image, [function name, or "#ordinal"])]."""
        rva, _ = self.directories[1]
        result = []
        if rva == 0:
            return result
        d = self.offset(rva)
        ordinal_flag = 1 << (8 * self.pointer_size - 1)
        while True:
            lookup, _, _, name, thunks = struct.unpack_from("<IIIII", self.data, d)
            if lookup == 0 and name == 0 and thunks == 0:
                return result
            functions = []
            table = self.offset(lookup or thunks)
            while True:
                value = self.pointer_at(table)
                if value == 0:
                    break
                if value & ordinal_flag:
                    functions.append(f"#{value & 0xFFFF}")
                else:
                    functions.append(self.string((value & 0x7FFFFFFF) + 2))  # past the hint
                table += self.pointer_size
            result.append((self.string(name), functions))
            d += 20


def parse_export_list(path):
    """[(name, argument bytes, ordinal)] of the DLL exports, for the first block and for those after "added"."""
    fixed, added = [], []
    in_fixed = True
    for number, line in enumerate(open(path, encoding="ascii"), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line == "added":
            in_fixed = False
            continue
        parts = line.split()
        if len(parts) != 3:
            raise ValueError(f"{path}:{number}: not an entry of the form name ordinal bytes: {line}")
        if parts[1] == "-":
            continue  # libgpcard.so only
        (fixed if in_fixed else added).append((parts[0], int(parts[2]), int(parts[1])))
    return fixed, added


def parse_headers(paths):
    prototypes = {}
    for path in paths:
        prototypes.update(parse_header(path))
    return prototypes


def parse_header(path):
    """{name: argument bytes on 32-bit Windows} of the GPCARD_API prototypes."""
    text = open(path, encoding="utf-8").read()
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    prototypes = {}
    for match in re.finditer(r"GPCARD_API\s+(\w+)\s*\(([^)]*)\)\s*;", text):
        parameters = match.group(2).strip()
        count = 0 if parameters in ("", "void") else len(parameters.split(","))
        # Every parameter is an int, a pointer or a handle: 4 bytes each.
        prototypes[match.group(1)] = 4 * count
    return prototypes


def parse_def(path):
    """(library name, [(name, argument bytes or None, ordinal)])."""
    library = None
    entries = []
    in_exports = False
    for number, line in enumerate(open(path, encoding="ascii"), 1):
        line = line.split(";", 1)[0].strip()
        if not line:
            continue
        if line.upper().startswith("LIBRARY"):
            library = line.split(None, 1)[1].strip().strip('"')
            continue
        if line.upper() == "EXPORTS":
            in_exports = True
            continue
        match = re.fullmatch(r"(\w+)(?:@(\d+))?\s+@(\d+)", line)
        if not in_exports or not match:
            raise ValueError(f"{path}:{number}: not an export entry of the form name@bytes @ordinal: {line}")
        bytes_ = int(match.group(2)) if match.group(2) is not None else None
        entries.append((match.group(1), bytes_, int(match.group(3))))
    return library, entries


def check_definition(def_path, header_paths, findings, list_path=EXPORT_LIST):
    library, entries = parse_def(def_path)
    prototypes = parse_headers(header_paths)
    header_path = ", ".join(header_paths)
    fixed, added = parse_export_list(list_path)
    listed = {name: bytes_ for name, bytes_, _ in fixed + added}
    if library is None or library.lower() != "gpcard.dll":
        findings.append(f"{def_path}: LIBRARY is {library!r}, not gpcard.dll")
    names = [name for name, _, _ in entries]
    if len(set(names)) != len(names):
        findings.append(f"{def_path}: a name is listed twice")
    if len(prototypes) != len(listed):
        findings.append(f"{header_path}: {len(prototypes)} GPCARD_API prototypes, the export list has"
                        f" {len(listed)} DLL exports")
    for name in sorted(set(listed) ^ set(prototypes)):
        where = "the export list" if name in listed else "the header"
        findings.append(f"{name}: only in {where}")
    for name in sorted(set(prototypes) - set(names)):
        findings.append(f"{name}: declared in the header, missing from the .def")
    for name in sorted(set(names) - set(prototypes)):
        findings.append(f"{name}: in the .def, not declared in the header")
    for name, bytes_, _ in entries:
        if name in prototypes and bytes_ != prototypes[name]:
            findings.append(f"{name}: .def decoration @{bytes_}, header arguments make @{prototypes[name]}")
    # The first block's ordinals follow the byte order of its decorated names;
    # each added export has the next ordinal after them, in the list's order.
    decorated = sorted((name for name, _, _ in fixed), key=lambda n: f"{n}@{listed[n]}".encode())
    expected = {name: i for i, name in enumerate(decorated, 1)}
    for name, _, ordinal in fixed:
        if ordinal != expected[name]:
            findings.append(f"{name}: listed with ordinal {ordinal}, the decorated-name order gives {expected[name]}")
    for i, (name, _, ordinal) in enumerate(added, len(fixed) + 1):
        if ordinal != i:
            findings.append(f"{name}: listed with ordinal {ordinal}, the next free ordinal is {i}")
        expected[name] = i
    for name, _, ordinal in entries:
        if name in expected and ordinal != expected[name]:
            findings.append(f"{name}: ordinal {ordinal}, the export list gives {expected[name]}")
    for name in sorted(set(expected) - {name for name, _, _ in entries}):
        findings.append(f"{name}: in the export list, missing from the .def")
    return entries


def check_dll(args, findings):
    entries = check_definition(args.definition, args.header, findings, args.list)
    pe = PeFile(args.dll)
    if pe.machine != MACHINES[args.machine]:
        findings.append(f"{args.dll}: machine {pe.machine:#x}, not {args.machine}")
    if not pe.characteristics & IMAGE_FILE_DLL:
        findings.append(f"{args.dll}: not marked as a DLL")
    exports, (base, functions, names) = pe.exports()
    if (base, functions, names) != (1, len(entries), len(entries)):
        findings.append(f"{args.dll}: ordinal base {base}, {functions} functions, {names} names;"
                        f" expected 1, {len(entries)}, {len(entries)}")
    wanted = {ordinal: name for name, _, ordinal in entries}
    for ordinal in sorted(set(exports) | set(wanted)):
        got = exports.get(ordinal)
        if got is None:
            findings.append(f"ordinal {ordinal} ({wanted[ordinal]}): not exported")
        elif ordinal not in wanted:
            findings.append(f"ordinal {ordinal} ({got[0]}): exported, not in the .def")
        elif got[0] != wanted[ordinal]:
            findings.append(f"ordinal {ordinal}: exported as {got[0]!r}, the .def says {wanted[ordinal]!r}")
        elif got[2]:
            findings.append(f"ordinal {ordinal} ({got[0]}): a forwarder, not code of the DLL")
    check_imports(args, findings, pe)
    check_no_constructors(pe, args.dll, findings)


def parse_allowed(path):
    """{lower-case DLL name: {function}} of the allowed-imports list."""
    allowed = {}
    for number, line in enumerate(open(path, encoding="ascii"), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        parts = line.split()
        if len(parts) != 2:
            raise ValueError(f"{path}:{number}: not of the form DLL function: {line}")
        allowed.setdefault(parts[0].lower(), set()).add(parts[1])
    return allowed


def check_imports(args, findings, pe=None):
    pe = pe or PeFile(args.dll)
    imports = pe.imports()
    lowered = {name.lower() for name, _ in imports}
    if lowered != DLL_IMPORTS or len(imports) != len(DLL_IMPORTS):
        findings.append(f"{args.dll}: imports {sorted(name for name, _ in imports)};"
                        " expected exactly KERNEL32.dll, SETUPAPI.dll, USER32.dll")
    if args.machine != "x86":
        return
    allowed = parse_allowed(args.allowed)
    for dll, functions in imports:
        for function in functions:
            if function not in allowed.get(dll.lower(), set()):
                findings.append(f"{args.dll}: imports {dll}!{function}, not among the imports allowed for the"
                                f" 32-bit DLL (those of Windows XP SP3, {os.path.basename(args.allowed)})")


def check_no_constructors(pe, path, findings):
    """GNU ld puts every object's .ctors and .dtors between a -1 and a 0 at
    __CTOR_LIST__ and __DTOR_LIST__; empty lists are exactly those two words."""
    for name in pe.section_names:
        if name.startswith((".CRT", ".tls", ".ctors", ".dtors", ".init_ar", ".fini_ar")):
            findings.append(f"{path}: section {name}: initialisers or thread-local data the DLL cannot run")
    symbols = pe.symbols()
    all_ones = (1 << (8 * pe.pointer_size)) - 1
    for list_name in ("__CTOR_LIST__", "__DTOR_LIST__"):
        rva = symbols.get(list_name, symbols.get("_" + list_name))
        if rva is None:
            findings.append(f"{path}: no {list_name} in its symbol table (stripped?): cannot tell its constructors")
            continue
        words = pe.pointers(rva, 2)
        if words != [all_ones, 0]:
            findings.append(f"{path}: {list_name} is not empty: a static initialiser or destructor is linked in,"
                            f" and with no C runtime nothing runs it")


def check_driver(args, findings):
    pe = PeFile(args.sys)
    if pe.machine != MACHINES[args.machine]:
        findings.append(f"{args.sys}: machine {pe.machine:#x}, not {args.machine}")
    if pe.subsystem != SUBSYSTEM_NATIVE:
        findings.append(f"{args.sys}: subsystem {pe.subsystem}, not native (1)")
    imports = {name.lower() for name, _ in pe.imports()}
    if "ntoskrnl.exe" not in imports or not imports <= DRIVER_IMPORTS:
        findings.append(f"{args.sys}: imports {sorted(imports)}; expected ntoskrnl.exe and at most hal.dll besides")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    definition = commands.add_parser("definition")
    definition.add_argument("--def", dest="definition", required=True)
    definition.add_argument("--header", action="append", required=True)
    definition.add_argument("--list", default=EXPORT_LIST, help="the export list (src/api/exports.txt)")
    dll = commands.add_parser("dll")
    dll.add_argument("--dll", required=True)
    dll.add_argument("--def", dest="definition", required=True)
    dll.add_argument("--header", action="append", required=True)
    dll.add_argument("--list", default=EXPORT_LIST, help="the export list (src/api/exports.txt)")
    dll.add_argument("--machine", choices=sorted(MACHINES), required=True)
    dll.add_argument("--allowed", default=XP_IMPORTS, help="the allowed imports of the 32-bit DLL")
    imports = commands.add_parser("imports")
    imports.add_argument("--dll", required=True)
    imports.add_argument("--machine", choices=sorted(MACHINES), required=True)
    imports.add_argument("--allowed", default=XP_IMPORTS, help="the allowed imports of the 32-bit DLL")
    driver = commands.add_parser("driver")
    driver.add_argument("--sys", required=True)
    driver.add_argument("--machine", choices=sorted(MACHINES), required=True)
    args = parser.parse_args()

    findings = []
    try:
        if args.command == "definition":
            check_definition(args.definition, args.header, findings, args.list)
        elif args.command == "dll":
            check_dll(args, findings)
        elif args.command == "imports":
            check_imports(args, findings)
        else:
            check_driver(args, findings)
    except (OSError, ValueError, struct.error) as error:
        findings.append(str(error))
    for finding in findings:
        print(f"check_pe: {finding}")
    if not findings:
        print(f"check_pe: {args.command}: all checks hold")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
