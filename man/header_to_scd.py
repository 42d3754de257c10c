#!/usr/bin/env python3
"""Writes gpcard(3) in scdoc form from the documentation in gpcard.h: the
header's leading comment, then each family's prototypes with the comment
above them, so that the manual page says what the header says.  With
LINKS_DIR, also one link NAME.3.gz -> gpcard.3.gz there for each function
the header declares, so that "man 3 gp_wrt" opens the page.

  header_to_scd.py HEADER VERSION OUTPUT [LINKS_DIR]
"""
import os
import re
import sys


def escape(text):
    return text.replace("\\", "\\\\").replace("*", "\\*")


def comment_text(lines):
    """The words of a block comment, without its markers and leading stars."""
    out = []
    for line in lines:
        line = re.sub(r"^\s*/?\*+/?", "", line)
        line = re.sub(r"\*+/\s*$", "", line)
        out.append(line.rstrip())
    return out


def write_links(text, links_dir):
    """One link per exported function, and none left from an earlier header."""
    names = sorted(set(re.findall(r"\bGPCARD_API\s+(\w+)\s*\(", text)))
    os.makedirs(links_dir, exist_ok=True)
    for old in os.listdir(links_dir):
        os.remove(os.path.join(links_dir, old))
    for name in names:
        os.symlink("gpcard.3.gz", os.path.join(links_dir, f"{name}.3.gz"))


def main(header_path, version, output, links_dir=None):
    text = open(header_path, encoding="utf-8").read()
    lines = text.splitlines()

    # The leading comment: a description, then the table of status values.
    end = next(i for i, line in enumerate(lines) if "*/" in line)
    lead = comment_text(lines[1:end])
    description, statuses, ports = [], [], []
    part = description
    for line in lead:
        if line.strip().startswith("Status values"):
            part = statuses
            continue
        if line.strip().startswith("Port functions"):
            part = ports
        part.append(line)

    # After the status enum: comments and the declarations below them.
    start = next(i for i, line in enumerate(lines) if line.startswith("};")) + 1
    families = [("", [])]
    comment, in_comment, entry = [], False, None
    for line in lines[start:]:
        stripped = line.strip()
        section = re.match(r"/\* --- (.*?) -+ \*/", stripped)
        if section:
            families.append((section.group(1), []))
            entry = None
            continue
        if in_comment or stripped.startswith("/*"):
            if entry is not None:
                entry, comment = None, []
            comment.append(line)
            in_comment = "*/" not in stripped
            continue
        declaration = re.match(r"(#define\s+(WM_|GP_|PM_)\w+.*|.*\bGPCARD_API\b.*;|(HWND|BOOL)\s+\w+\(.*\);)$", stripped)
        if declaration and "GPCARD_API __stdcall" not in stripped and stripped != "#define GPCARD_API":
            if entry is None:
                entry = (" ".join(w.strip() for w in comment_text(comment)).strip(), [])
                families[-1][1].append(entry)
                comment = []
            entry[1].append(stripped.replace("GPCARD_API ", ""))

    out = [f'gpcard(3) "gpcard {version}" "gpcard library functions"', ""]
    out += ["# NAME", "", "gpcard - GPIB (IEEE-488) bus library for the PC-card GPIB controller", ""]
    out += ["# SYNOPSIS", "", "*#include <gpcard.h>*", "",
            "Link with *-lgpcard*: *pkg-config --cflags --libs gpcard*, or in CMake",
            "*find_package(gpcard)* and the target *gpcard::gpcard*.", ""]
    out += ["# DESCRIPTION", ""]
    out += [escape(line.strip()) if line.strip() else "" for line in description[1:]]
    out += ["", "# STATUS VALUES", "", "```"] + [line[1:] if line.startswith(" ") else line
                                                 for line in statuses if line.strip()] + ["```", ""]
    out += [escape(" ".join(line.strip() for line in ports if line.strip())), ""]
    out += ["# FUNCTIONS", ""]
    for title, entries in families:
        if not entries:
            continue
        out += [f"## {title or 'Service-request message'}", ""]
        for words, declarations in entries:
            out += ["```"] + declarations + ["```", ""]
            if words:
                out += [escape(words), ""]
    out += ["# FINDING THE CARD", "",
            "The card is looked for once, when the library is loaded into the process. "
            "On Linux the card is a driver behind a socket in the device directory: "
            "*$GPCARD_DEVICE_DIR*, else *$XDG_RUNTIME_DIR/gpcard/devices*, else "
            "*/tmp/gpcard-UID/devices*. A program that started before its card driver "
            "(for example *gpcard-sim*(1)) finds no card, and every call returns what it "
            "returns for a failed request (-9 for most, -1 for *gp_init* and *gp_lcl*(\"\"), "
            "0xFFF7 for the port calls, -4 for arming *gp_srq*): start the driver "
            "first, or restart the program.", ""]
    out += ["# ENVIRONMENT", "", "*GPCARD_DEVICE_DIR*", "",
            "\tThe device directory where the library looks for the card (Linux).", ""]
    out += ["# SEE ALSO", "", "*gpsh*(1), *gpcard-sim*(1), *gpcard-bench*(5)", ""]
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(out))
    if links_dir:
        write_links(text, links_dir)


if __name__ == "__main__":
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    main(*sys.argv[1:])
