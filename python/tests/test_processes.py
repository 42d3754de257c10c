"""Several processes on one card: the card lock keeps their addressed calls apart."""
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
USER = [sys.executable, str(HERE / "card_user.py")]
ENV = dict(os.environ, PYTHONPATH=str(HERE.parent))
IDN_22 = "GPCARD,DMM-1000,SIM00022,1.0"


def start(*args):
    return subprocess.Popen(USER + [str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=ENV)


def lines_of(proc):
    """The process's output lines as they come: next_line(seconds) gives the next or fails."""
    got = queue.Queue()
    threading.Thread(target=lambda: [got.put(line.strip()) for line in proc.stdout], daemon=True).start()

    def next_line(within):
        try:
            return got.get(timeout=within)
        except queue.Empty:
            raise AssertionError(f"no line within {within} s") from None
    return next_line


@pytest.mark.parametrize("kinds", [("pyvisa", "pyvisa"), ("pyvisa", "gpcard")])
def test_two_processes_querying_two_instruments_get_only_their_answers(sim, kinds):
    users = [start("query", kind, address, 10) for kind, address in zip(kinds, (22, 5))]
    for user in users:
        out, err = user.communicate(timeout=60)
        assert user.returncode == 0, err
        counts = json.loads(out)
        assert counts["wrong"] == 0 and counts["failed"] == 0, counts
        assert counts["right"] > 100, counts


def test_gpsh_and_pyvisa_on_one_card_get_only_their_answers(sim):
    gpsh = os.environ.get("GPCARD_GPSH") or str(HERE.parents[1] / "build/default/tools/gpsh/gpsh")
    if not os.path.exists(gpsh):
        pytest.skip("set GPCARD_GPSH to the build's gpsh")
    visa = start("query", "pyvisa", 22, 5)
    shell = subprocess.run([gpsh, "-q", "-c", "; ".join(["query 5 *IDN?"] * 3000)], capture_output=True, text=True,
                           timeout=120)
    out, err = visa.communicate(timeout=60)
    counts = json.loads(out)
    assert counts["wrong"] == 0 and counts["failed"] == 0 and counts["right"] > 100, counts
    answers = [line for line in shell.stdout.splitlines() if "bytes:" in line]
    assert len(answers) == 3000 and all("GPCARD,PSU-3003" in line for line in answers), shell.stdout[-400:]


@pytest.mark.parametrize("call", ["visa-read", "visa-block", "visa-srq", "card-read", "card-block", "card-srq"])
def test_ctrl_c_ends_a_call_without_a_time_limit_within_a_second(sim, call):
    user = start("interrupt", call)
    next_line = lines_of(user)
    try:
        assert next_line(20) == "blocking"
        time.sleep(0.5)  # well inside the call
        user.send_signal(signal.SIGINT)
        sent = time.monotonic()
        assert next_line(5) == "interrupted"
        assert time.monotonic() - sent < 1.5
        assert next_line(5) == IDN_22  # the next call works
    finally:
        user.kill()
        user.wait()


@pytest.fixture
def short_dir():
    """A directory with a short name: a socket's path has room for 107 bytes."""
    d = tempfile.mkdtemp(prefix="gpcard.")
    yield Path(d)
    shutil.rmtree(d, ignore_errors=True)


def test_a_process_finds_a_card_that_starts_or_restarts_after_it(short_dir):
    from conftest import start_sim, stop_sim
    tmp_path = short_dir
    devices = str(tmp_path / "devices")
    user = subprocess.Popen(USER + ["recover"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            env=dict(ENV, GPCARD_DEVICE_DIR=devices))
    next_line = lines_of(user)

    def ask(command):
        user.stdin.write(command + "\n")
        user.stdin.flush()
        return next_line(20)

    sims = []
    try:
        answer = ask("open")
        assert answer.startswith("VI_ERROR_RSRC_NFOUND") and "none was found" in answer
        assert ask("card").startswith("NoCardError")
        sims.append(start_sim(devices, str(tmp_path / "sim1.log")))
        assert ask("open") == IDN_22  # the manager made before the card was there
        assert ask("card") == IDN_22
        stop_sim(sims.pop())
        assert ask("query").startswith("VI_ERROR_CONN_LOST")
        sims.append(start_sim(devices, str(tmp_path / "sim2.log")))
        assert ask("query") == IDN_22  # the library loaded afresh finds the new card
        assert ask("new-rm") == IDN_22
        assert ask("arm") == "armed"  # an SRQ arming keeps this load for the life of the process
        stop_sim(sims.pop())
        sims.append(start_sim(devices, str(tmp_path / "sim3.log")))
        answer = ask("query")
        assert answer.startswith("VI_ERROR_CONN_LOST") and "only a new process" in answer, answer
    finally:
        for sim in sims:
            stop_sim(sim)
        user.kill()
        user.wait()


@pytest.mark.parametrize("other", ["gpsh", "gpcard"])
def test_settings_another_process_changed_are_set_again(instr, other):
    gpsh = os.environ.get("GPCARD_GPSH") or str(HERE.parents[1] / "build/default/tools/gpsh/gpsh")
    if other == "gpsh" and not os.path.exists(gpsh):
        pytest.skip("set GPCARD_GPSH to the build's gpsh")
    dev = instr(9, read_termination="\r")  # the card ends its reads at CR for this session
    assert dev.query("PAIR?") == "A"
    assert dev.read_raw() == b"B\n"
    command = [gpsh, "-q", "-c", "delm 0 0"] if other == "gpsh" else \
        [sys.executable, "-c", "import gpcard; gpcard.Card().delimiters = (0, 0)"]
    subprocess.run(command, check=True, env=ENV, capture_output=True, timeout=30)
    # Reads to EOI would leave "B\n" behind for the next query.
    assert [dev.query("PAIR?"), dev.read_raw(), dev.query("PAIR?")] == ["A", b"B\n", "A"]
    dev.read_raw()


def test_the_simulator_shows_c_programs_that_do_not_serialise(short_dir):
    from conftest import start_sim, stop_sim
    devices = str(short_dir / "devices")
    sim = start_sim(devices, str(short_dir / "sim.log"), "--trace")
    try:
        users = [subprocess.Popen(USER + ["raw", str(a), "1"], env=dict(ENV, GPCARD_DEVICE_DIR=devices))
                 for a in (22, 5)]
        for user in users:
            assert user.wait(60) == 0
    finally:
        log = stop_sim(sim)
    assert "(address list set by connection" in log
    counted = [line for line in log.splitlines() if "addressed requests used an address list another" in line]
    assert len(counted) == 1 and int(counted[0].split()[1]) == log.count("address list set by connection")
