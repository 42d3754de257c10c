"""gpcard-sim on a private device directory for the whole test session.

The library looks for its card when it is loaded, so the daemon is started
(and GPCARD_DEVICE_DIR set) before any test loads it.  GPCARD_LIBRARY and
GPCARD_SIM name the build's library and daemon (CTest sets them).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
TOP = HERE.parent.parent
sys.path.insert(0, str(HERE.parent))


def _find(env: str, *candidates: str) -> str:
    if os.environ.get(env):
        return os.environ[env]
    for c in candidates:
        if (TOP / c).exists():
            return str(TOP / c)
    pytest.exit(f"set {env} (the build's {candidates[0]} was not found)", returncode=2)


LIBRARY = _find("GPCARD_LIBRARY", "build/default/src/libgpcard.so")
SIM = _find("GPCARD_SIM", "build/default/sim/gpcard-sim")
os.environ["GPCARD_LIBRARY"] = LIBRARY

_work = tempfile.mkdtemp(prefix="gpcard-pytest.")
DEVICE_DIR = os.path.join(_work, "devices")
os.mkdir(DEVICE_DIR, 0o700)
os.environ["GPCARD_DEVICE_DIR"] = DEVICE_DIR


def start_sim(device_dir, log_path, *args):
    """gpcard-sim serving the test bench in device_dir, once it is ready; None when it did not start."""
    log = open(log_path, "w+")
    proc = subprocess.Popen([SIM, "--bench", str(HERE / "bench.yaml"), "--seed", "7", *args],
                            stdout=log, stderr=subprocess.STDOUT, env=dict(os.environ, GPCARD_DEVICE_DIR=device_dir))
    proc.log = log
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and proc.poll() is None:
        log.seek(0)
        if "ready" in log.read():
            return proc
        time.sleep(0.05)
    stop_sim(proc)
    return None


def stop_sim(proc):
    """Stops it as Ctrl-C does; its output."""
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    proc.log.seek(0)
    text = proc.log.read()
    proc.log.close()
    return text


@pytest.fixture(scope="session", autouse=True)
def sim():
    proc = start_sim(DEVICE_DIR, os.path.join(_work, "sim.log"))
    if proc is None:
        pytest.exit(f"gpcard-sim did not start:\n{open(os.path.join(_work, 'sim.log')).read()}", returncode=2)
    yield proc
    stop_sim(proc)
    shutil.rmtree(_work, ignore_errors=True)


@pytest.fixture(scope="session")
def card(sim):
    import gpcard
    c = gpcard.Card()
    c.init(0)
    c.timeout = 2
    return c


@pytest.fixture
def wait_for_mav():
    """Serial-polls a device (a gpcard Device or a PyVISA resource) until its
    message-available bit (0x10) is set, for 3 s at most."""
    def wait(device):
        deadline = time.monotonic() + 3
        while not device.read_stb() & 0x10 and time.monotonic() < deadline:
            time.sleep(0.01)
    return wait


@pytest.fixture
def rm(sim):
    import pyvisa
    manager = pyvisa.ResourceManager("@gpcard")
    yield manager
    manager.close()


@pytest.fixture
def instr(rm):
    """Opens GPIB0::N::INSTR with line-feed terminations."""
    opened = []

    def open_(pad, **kw):
        kw.setdefault("read_termination", "\n")
        kw.setdefault("write_termination", "\n")
        r = rm.open_resource(f"GPIB0::{pad}::INSTR", **kw)
        opened.append(r)
        return r

    yield open_
    for r in opened:
        try:
            r.close()
        except Exception:
            pass
