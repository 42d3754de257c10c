"""The package's status table against the C headers: the same names, values and statuses."""
import re
from pathlib import Path

from gpcard._status import MEANINGS, Status

ROOT = Path(__file__).resolve().parents[2]


def header_enum():
    text = (ROOT / "include" / "gpcard.h").read_text()
    body = re.search(r"enum \{(.*?)\};", text, re.S).group(1)
    return {name: int(value) for name, value in re.findall(r"(GPCARD_\w+) = (-?\d+)", body)}


def status_text_names():
    text = (ROOT / "tools" / "common" / "gpcard_status_text.h").read_text()
    return set(re.findall(r'case (GPCARD_\w+):\s*return "\1";', text))


def test_status_enum_matches_the_header():
    assert {"GPCARD_" + s.name: int(s) for s in Status} == header_enum()


def test_every_status_has_a_text_in_both_tables():
    assert status_text_names() == set(header_enum())
    assert set(MEANINGS) == set(Status)
