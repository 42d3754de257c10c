#!/usr/bin/env python3
"""Checks a program's manual page against its --help: the SYNOPSIS lists
exactly the options that --help names, and OPTIONS describes each of them.

  check_synopsis.py PAGE.scd PROGRAM
"""
import re
import subprocess
import sys

OPTION = re.compile(r"(?<![\w-])--?[A-Za-z][\w-]*")


def section(text, name):
    match = re.search(rf"^# {name}\n(.*?)(?=^# |\Z)", text, re.M | re.S)
    return match.group(1) if match else ""


def options(text):
    return set(OPTION.findall(text.replace("*", "").replace("\\", "")))


def main(page, program):
    text = open(page, encoding="utf-8").read()
    result = subprocess.run([program, "--help"], capture_output=True, text=True, check=False)
    helped = options(result.stdout + result.stderr)
    synopsis = options(section(text, "SYNOPSIS"))
    # The lines that name an option are the ones that start with one.
    described = {o for line in section(text, "OPTIONS").splitlines() if line.startswith("*-")
                 for o in options(line)}
    problems = []
    if result.returncode != 0:
        problems.append(f"{program} --help exits {result.returncode}")
    if not helped:
        problems.append(f"{program} --help names no option")
    for option in sorted(helped - synopsis):
        problems.append(f"the SYNOPSIS lacks {option}, which --help names")
    for option in sorted(synopsis - helped):
        problems.append(f"the SYNOPSIS lists {option}, which --help does not name")
    for option in sorted(helped - described):
        problems.append(f"OPTIONS does not describe {option}")
    for p in problems:
        print(f"{page}: {p}")
    if not problems:
        print(f"{page}: the synopsis and OPTIONS list the {len(helped)} options of --help")
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
