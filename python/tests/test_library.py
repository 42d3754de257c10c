"""The gpcard package's library layer: lookup, statuses, argument checks, the raw calls."""
import array
import ctypes
import os
import struct
import subprocess
import sys
import time
from pathlib import Path

import pytest

import gpcard
from gpcard import Status, _library

PY = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
PKG = str(Path(__file__).resolve().parent.parent)


@pytest.fixture(scope="module")
def lib(card):
    return card.lib


# --- lookup -----------------------------------------------------------------------

def test_lookup_from_gpcard_library_only(monkeypatch, tmp_path):
    missing = tmp_path / "nowhere" / "libgpcard.so.1"
    monkeypatch.setenv("GPCARD_LIBRARY", str(missing))
    with pytest.raises(gpcard.LibraryNotFoundError) as e:
        _library._load()
    assert e.value.tried == [(f"GPCARD_LIBRARY {missing}", "no such file")]
    assert str(missing) in str(e.value) and "GPCARD_LIBRARY" in str(e.value)


def test_lookup_order_without_the_variable(monkeypatch):
    monkeypatch.delenv("GPCARD_LIBRARY", raising=False)
    where = [w for w, _ in _library.candidate_paths()]
    assert where[0] == "the installed prefix" and where[-1] == "the system lookup"
    paths = [p for _, p in _library.candidate_paths()]
    prefix = Path(_library.__file__).resolve().parents[4]
    assert str(prefix / "lib" / "libgpcard.so.1") in paths
    assert paths[-1] == "libgpcard.so.1"


@pytest.mark.parametrize("content", [b"not a library", None])
def test_a_file_that_is_not_the_library(tmp_path, content):
    if content is None:
        path = ctypes.util.find_library("m") or "libm.so.6"  # loads, but has none of the functions
    else:
        path = str(tmp_path / "libgpcard.so.1")
        Path(path).write_bytes(content)
    with pytest.raises(gpcard.LibraryNotFoundError) as e:
        _library._load(path)
    assert path in str(e.value)


def test_status_report_module(sim):
    out = subprocess.run([PY, "-m", "gpcard"], capture_output=True, text=True, cwd=PKG, timeout=30)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "card: found" in out.stdout and "port base 0x02E0" in out.stdout
    env = dict(os.environ, GPCARD_LIBRARY="/nonexistent/libgpcard.so.1")
    out = subprocess.run([PY, "-m", "gpcard"], capture_output=True, text=True, cwd=PKG, env=env, timeout=30)
    assert out.returncode == 2 and "/nonexistent/libgpcard.so.1: no such file" in out.stdout


def test_status_report_without_a_card(tmp_path):
    env = dict(os.environ, GPCARD_DEVICE_DIR=str(tmp_path))
    out = subprocess.run([PY, "-m", "gpcard"], capture_output=True, text=True, cwd=PKG, env=env, timeout=30)
    assert out.returncode == 1 and "card: not found" in out.stdout and "-9" in out.stdout


# --- statuses and exceptions -----------------------------------------------------------

@pytest.mark.parametrize("status, cls", [
    (53, gpcard.DeviceTimeoutError), (60, gpcard.NotReadyError), (61, gpcard.BufferFullError),
    (-9, gpcard.NoCardError), (-1, gpcard.GpcardError), (2, gpcard.GpcardError), (-5, gpcard.GpcardError),
    (24, gpcard.GpcardError),
])
def test_status_to_exception(status, cls):
    e = gpcard.error_for(status, "gp_x")
    assert type(e) is cls and e.status == status and e.meaning == Status(status).meaning
    assert str(e).startswith(f"gp_x: {status} (")
    assert isinstance(gpcard.error_for(53), TimeoutError)


def test_every_status_has_a_meaning_and_its_header_name():
    assert sorted(Status) == sorted([0, 2, 24, 53, 60, 61, -1, -2, -3, -4, -5, -9])
    for s in Status:
        assert s.meaning and getattr(gpcard, f"GPCARD_{s.name}") == s
    assert gpcard.meaning(12345) == "not a status of the library"


# --- bad input never reaches the library ---------------------------------------------------

BAD_CALLS = [
    ("gp_red size beyond the buffer", lambda l: l.gp_red(22, bytearray(4), 5), ValueError),
    ("gp_red negative size", lambda l: l.gp_red(22, bytearray(4), -1), ValueError),
    ("gp_red read-only buffer", lambda l: l.gp_red(22, b"abcd", 4), TypeError),
    ("gp_red text as buffer", lambda l: l.gp_red(22, "abcd", 4), TypeError),
    ("gp_red size as float", lambda l: l.gp_red(22, bytearray(4), 2.0), TypeError),
    ("gp_tfrout size beyond", lambda l: l.gp_tfrout(22, 10, b"abc"), ValueError),
    ("gp_tfrins size beyond", lambda l: l.gp_tfrins(2**32, bytearray(8)), ValueError),
    ("address with NUL", lambda l: l.gp_wrt("22\0", "x"), ValueError),
    ("address not text", lambda l: l.gp_clr(object()), TypeError),
    ("address out of range", lambda l: l.gp_trg([31]), ValueError),
    ("maxlen beyond int32", lambda l: l.wgp_clr("22", 2**31), ValueError),
    ("timeout too long", lambda l: l.gp_tmout(2**31 // 1000 + 1), ValueError),
    ("negative seconds", lambda l: l.gp_wsrq(-1), ValueError),
    ("OutPort value beyond 16 bits", lambda l: l.OutPort(0x2E0, 0x10000), ValueError),
    ("InPort port as text", lambda l: l.InPort("0x2e0"), TypeError),
    ("gp_rds status buffer too small", lambda l: l.gp_rds("22,5,7", bytearray(2)), ValueError),
    ("gp_rds read-only status", lambda l: l.gp_rds("22", b"\0"), TypeError),
    ("gp_strtodbl short source", lambda l: l.gp_strtodbl(b"1234567"), ValueError),
    ("gp_srq window as text", lambda l: l.gp_srq("window", 0), TypeError),
    ("text not ASCII", lambda l: l.gp_wrt(22, "\u00e9"), ValueError),
]


@pytest.mark.parametrize("what, call, exc", BAD_CALLS, ids=[c[0] for c in BAD_CALLS])
def test_bad_arguments_raise(lib, what, call, exc):
    with pytest.raises(exc):
        call(lib)


def test_card_level_bad_input(card):
    with pytest.raises(ValueError):
        card.device(31)
    with pytest.raises(TypeError):
        card.timeout = "2"
    with pytest.raises(ValueError):
        card.serial_poll(range(1, 16))
    with pytest.raises(ValueError):
        gpcard.Delimiter(7)


# --- the raw calls against the simulated card ---------------------------------------------

def test_card_information(lib):
    assert lib.gp_cardinfo() == (0, 0, 0x2E0, 11)
    assert lib.GetMyCardResource() == (0, 0x2E0, 11)
    assert lib.gp_myadr() == 0


def test_write_read_and_count(lib):
    assert lib.gp_wrt("22", "*IDN?\n") == 0
    buf = bytearray(100)
    assert lib.gp_red("22", buf, len(buf)) == 0
    n = lib.gp_count()
    assert buf[:n] == b"GPCARD,DMM-1000,SIM00022,1.0\n" and not any(buf[n:])
    # the w-form sends text up to its length; the rest of its block is NULs
    assert lib.wgp_wrt("5", 65535, "*IDN?\nIGNORED", 6) == 0
    assert lib.gp_red("5", buf, 100) == 0 and bytes(buf[: lib.gp_count()]).startswith(b"GPCARD,PSU")


def test_read_into_any_writable_buffer(lib):
    for buf in (array.array("B", bytes(64)), (ctypes.c_char * 64)(), memoryview(bytearray(80))[8:72]):
        assert lib.gp_wrt("5", "*IDN?\n") == 0
        assert lib.gp_red("5", buf, 64) == 0
        assert bytes(memoryview(buf).cast("B")[:10]) == b"GPCARD,PSU"


def test_a_message_too_long_for_the_buffer_stays(lib):
    assert lib.gp_wrt("22", "*IDN?\n") == 0
    small = bytearray(8)
    assert lib.gp_red("22", small, 8) == Status.BUFFER_FULL and not any(small)
    big = bytearray(64)
    assert lib.gp_red("22", big, 64) == 0 and big.startswith(b"GPCARD,DMM")


def test_transfers(lib):
    assert lib.gp_tfrout("9", 4, b"U8?\n") == 0
    assert lib.gp_tfrinit("9") == 0
    head = bytearray(5)
    assert lib.gp_tfrins(5, head) == 0 and head == b"#3300"
    data = bytearray(400)
    assert lib.gp_tfrins(400, data) == Status.SHORT_PIECE
    assert lib.gp_count() == 301 and data[:300] == bytes([200]) * 300
    assert lib.gp_tfrend() == 0
    assert lib.gp_tfrout("9", 4, b"U8?\n") == 0
    block = bytearray(1000)
    assert lib.gp_tfrin("9", 1000, block) == 0 and lib.gp_count() == 306


def test_bus_commands_and_helpers(lib):
    for status in (lib.gp_ren(), lib.gp_llo(), lib.gp_cli(), lib.gp_clr("22"), lib.gp_lcl("22"),
                   lib.gp_lcl(""), lib.gp_trg("22"), lib.gp_clr("22"), lib.gp_delay(0), lib.gp_wait(0),
                   lib.gp_delm(0, 0), lib.gp_tmout(2), lib.gp_redrst()):
        assert status == 0
    assert lib.gp_setdelay(1) == 1 and lib.gp_setdelay(0) == 0
    assert lib.gp_strtodbl(struct.pack("=d", 2.5)) == 2.5
    assert lib.gp_strtoflt(struct.pack("=f", -0.75) + b"xx") == -0.75


def test_ports(lib, card):
    assert lib.OutPort(0x2E4, 0x2A5) == 0x2A5
    assert lib.InPort(0x2E4) == 0xA5
    assert lib.wOutPort(0x2E8, 0x1234) == 0x1234 and lib.wInPort(0x2E8) == 0x1234
    assert card.inport(0x2E8) == 0x34
    with pytest.raises(gpcard.GpcardError) as e:
        card.outport(0x100, 1)  # outside the card's register file
    assert e.value.status == -9


def test_serial_poll_writes_one_byte_per_address(lib):
    status = bytearray(b"\xAA" * 5)
    assert lib.gp_rds("22,5 7", status) == 0
    assert status[3:] == b"\xAA\xAA" and all(b < 0x80 for b in status[:3])
    assert lib.wgp_rds1("22", 65535, status) == 0
    assert lib.gp_rds("", bytearray(0)) == 0
    assert lib.gp_rds("3", bytearray(1)) == Status.NOT_READY  # nothing at 3


def test_srq_notice_through_a_message_window(lib):
    window = gpcard.MessageWindow(lib)
    try:
        assert lib.gp_srq(window, 2) == -1
        assert lib.gp_wrt("7", "*CLS;*ESE 1;*SRE 32\n") == 0
        assert lib.gp_srq(window, 1) == 0
        assert lib.gp_wrt("7", "*OPC\n") == 0
        deadline = time.monotonic() + 5
        notice = None
        while notice is None and time.monotonic() < deadline:
            notice = window.peek()
            time.sleep(0.01)
        assert notice == 1
        status = bytearray(1)
        assert lib.gp_rds("7", status) == 0 and status[0] & 0x40
        assert lib.gp_wrt("7", "*ESR?\n") == 0 and lib.gp_red("7", bytearray(16), 16) == 0
    finally:
        lib.gp_srq(None, 0)
        window.close()


def test_lookup_finds_the_library_where_the_packages_install_it(sim, tmp_path):
    import shutil
    import sysconfig
    site = tmp_path / "lib" / "python3" / "dist-packages"
    shutil.copytree(Path(PKG) / "gpcard", site / "gpcard", ignore=shutil.ignore_patterns("__pycache__"))
    libdir = tmp_path / "lib" / (sysconfig.get_config_var("MULTIARCH") or "")
    libdir.mkdir(parents=True, exist_ok=True)
    shutil.copy(os.environ["GPCARD_LIBRARY"], libdir / "libgpcard.so.1")
    env = {k: v for k, v in os.environ.items() if k != "GPCARD_LIBRARY"}
    env["PYTHONPATH"] = str(site)
    out = subprocess.run([PY, "-m", "gpcard"], capture_output=True, text=True, cwd=tmp_path, env=env, timeout=30)
    assert out.returncode == 0, out.stdout + out.stderr
    assert f"library: {libdir / 'libgpcard.so.1'}" in out.stdout
