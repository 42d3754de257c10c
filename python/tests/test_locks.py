"""VISA locks through PyVISA: in one process and across processes of the card."""
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
from pyvisa import constants, errors
from pyvisa.constants import AccessModes, StatusCode

HERE = Path(__file__).resolve().parent
LOCKED = StatusCode.error_resource_locked


def code_of(call):
    try:
        call()
    except errors.VisaIOError as e:
        return e.error_code
    return StatusCode.success


@pytest.fixture
def three(rm):
    """Three sessions on the multimeter."""
    opened = [rm.open_resource("GPIB0::22::INSTR", read_termination="\n", write_termination="\n") for _ in range(3)]
    yield opened
    for r in opened:
        r.close()


def test_exclusive_lock_keeps_other_sessions_out_until_unlocked(three):
    a, b, _ = three
    a.lock_excl()
    assert a.lock_state == AccessModes.exclusive_lock and b.lock_state == AccessModes.exclusive_lock
    assert a.query("*IDN?").startswith("GPCARD,DMM")
    for call in (lambda: b.write("*IDN?"), b.read_stb, b.clear, lambda: b.lock_excl(0), lambda: b.lock(0)):
        assert code_of(call) == LOCKED
    a.unlock()
    assert b.lock_state == AccessModes.no_lock
    assert b.query("*IDN?").startswith("GPCARD,DMM")


def test_shared_lock_admits_the_sessions_with_its_key(three):
    a, b, c = three
    key = a.lock()
    assert b.lock(requested_key=key) == key
    assert a.query("*IDN?") == b.query("*IDN?")
    assert b.lock_state == AccessModes.shared_lock
    assert code_of(lambda: c.lock(0, requested_key="not-the-key")) == LOCKED
    assert code_of(lambda: c.lock(0)) == LOCKED  # a new key cannot be had while another stands
    assert code_of(lambda: c.write("*IDN?")) == LOCKED
    assert code_of(lambda: c.lock_excl(0)) == LOCKED
    b.lock_excl()  # a holder of the shared lock may make it exclusive: the other holder is out then
    assert code_of(lambda: a.write("*IDN?")) == LOCKED
    b.unlock()
    assert a.query("*IDN?").startswith("GPCARD")
    a.unlock(), b.unlock()
    assert c.query("*IDN?").startswith("GPCARD")


def test_locks_nest_and_unlock_without_a_lock_fails(three):
    a, b, _ = three
    lib = a.visalib
    a.lock_excl()
    assert lib.lock(a.session, constants.Lock.exclusive, 0)[1] == StatusCode.success_nested_exclusive
    assert lib.unlock(a.session) == StatusCode.success_nested_exclusive
    assert code_of(lambda: b.write("x")) == LOCKED
    assert lib.unlock(a.session) == StatusCode.success
    assert code_of(a.unlock) == StatusCode.error_session_not_locked
    key = a.lock()
    with pytest.raises(errors.VisaIOError) as e:
        lib.lock(a.session, constants.Lock.shared, 0, "another-key")
    assert e.value.error_code == StatusCode.error_invalid_access_key
    a.unlock()
    for bad in ("", "x" * 256, "two\nlines", 7):
        with pytest.raises(errors.VisaIOError) as e:
            lib.lock(a.session, constants.Lock.shared, 0, bad)
        assert e.value.error_code == StatusCode.error_invalid_access_key
    assert key


@pytest.mark.parametrize("timeout, low, high", [(0, 0, 0.2), (400, 0.38, 1.0)])
def test_lock_timeout(three, timeout, low, high):
    a, b, _ = three
    a.lock_excl()
    start = time.monotonic()
    assert code_of(lambda: b.lock_excl(timeout)) == LOCKED
    assert low <= time.monotonic() - start < high
    a.unlock()


def test_infinite_lock_timeout_waits_for_the_holder(three):
    a, b, _ = three
    a.lock_excl()
    threading.Timer(0.5, a.unlock).start()
    start = time.monotonic()
    b.lock_excl(None)
    assert time.monotonic() - start >= 0.45
    assert code_of(lambda: a.write("x")) == LOCKED
    b.unlock()


def test_lock_context_and_open_with_a_lock(rm, three):
    a, b, _ = three
    with a.lock_context():
        assert code_of(lambda: b.write("x")) == LOCKED
    assert b.query("*IDN?").startswith("GPCARD")
    held = rm.open_resource("GPIB0::5::INSTR", access_mode=AccessModes.exclusive_lock)
    try:
        with pytest.raises(errors.VisaIOError) as e:
            rm.open_resource("GPIB0::5::INSTR", access_mode=AccessModes.exclusive_lock, open_timeout=0)
        assert e.value.error_code == LOCKED
    finally:
        held.close()  # closing a session gives its locks back
    rm.open_resource("GPIB0::5::INSTR", access_mode=AccessModes.shared_lock, open_timeout=0).close()


def test_a_lock_of_another_process_holds_until_it_is_killed(rm):
    holder = subprocess.Popen([sys.executable, str(HERE / "card_user.py"), "hold", "GPIB0::7::INSTR"],
                              stdout=subprocess.PIPE, text=True, env=dict(os.environ, PYTHONPATH=str(HERE.parent)))
    try:
        assert holder.stdout.readline().strip() == "locked"
        dig = rm.open_resource("GPIB0::7::INSTR")
        assert code_of(lambda: dig.write("*IDN?")) == LOCKED
        assert code_of(lambda: dig.lock_excl(200)) == LOCKED
        holder.send_signal(signal.SIGKILL)
        holder.wait(10)
        dig.lock_excl(2000)  # the system dropped the dead process's lock
        dig.unlock()
        dig.close()
    finally:
        holder.kill()
        holder.wait()
