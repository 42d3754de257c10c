"""``python3 -m gpcard``: is the library there, is the card there, and what it says."""
from __future__ import annotations

import os
import sys

from . import Card, GpcardError, LibraryNotFoundError, load_library


def main() -> int:
    print(f"GPCARD_LIBRARY: {os.environ.get('GPCARD_LIBRARY') or '(not set)'}")
    try:
        lib = load_library()
    except LibraryNotFoundError as e:
        print(f"library: not found\n{e}")
        return 2
    print(f"library: {lib.path}")
    card = Card(lib)
    try:
        info = card.cardinfo()
    except GpcardError as e:
        print(f"card: not found ({e})")
        print("the library looks for the card when it is loaded: start the card's driver (gpcard-sim)")
        print(f"first, with the same device directory (GPCARD_DEVICE_DIR={os.environ.get('GPCARD_DEVICE_DIR') or 'not set'}),")
        print("then run this again")
        return 1
    print("card: found")
    print(f"cardinfo: first {info.first}, port base 0x{info.base:04X}, second word {info.second}")
    print(f"driver's own address: {card.myadr()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
