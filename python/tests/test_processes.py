"""Several processes on one card: the card lock keeps their addressed calls apart."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
USER = [sys.executable, str(HERE / "card_user.py")]
ENV = dict(os.environ, PYTHONPATH=str(HERE.parent))


def start(*args):
    return subprocess.Popen(USER + [str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=ENV)


@pytest.mark.parametrize("kinds", [("pyvisa", "pyvisa"), ("pyvisa", "gpcard")])
def test_two_processes_querying_two_instruments_get_only_their_answers(sim, kinds):
    users = [start("query", kind, address, 10) for kind, address in zip(kinds, (22, 5))]
    for user in users:
        out, err = user.communicate(timeout=60)
        assert user.returncode == 0, err
        counts = json.loads(out)
        assert counts["wrong"] == 0 and counts["failed"] == 0, counts
        assert counts["right"] > 100, counts
