"""The Pythonic layer: Card and Device against gpcard-sim."""
import struct
import threading
import time

import pytest

import gpcard


def test_card_basics(card):
    assert card.cardinfo() == gpcard.CardInfo(0, 0x2E0, 11)
    assert card.present and card.own_address == 0
    card.ren()
    card.llo()
    card.ifc()
    card.local_all()
    card.delimiters = (gpcard.Delimiter.EOI, gpcard.Delimiter.EOI)
    assert card.delimiters == (gpcard.Delimiter.EOI, gpcard.Delimiter.EOI)
    card.timeout = 1.2
    assert card.timeout == 2.0  # whole seconds, rounded up
    card.timeout = 2


@pytest.mark.parametrize("address, idn", [(22, "GPCARD,DMM-1000"), (5, "GPCARD,PSU-3003"), (7, "GPCARD,DIG-2000")])
def test_query(card, address, idn):
    assert card.device(address).query("*IDN?\n").startswith(idn)


def test_read_returns_the_real_length_with_nuls_and_grows(card):
    dig = card.device(7)
    dig.write(":WAV:POIN 5000\n")
    dig.write(":WAV:DATA?\n")
    raw = dig.read()  # 10 KiB of int16 samples, NULs among them, more than the first buffer
    assert raw.startswith(b"#510000") and len(raw) == 7 + 10000 + 1 and raw.endswith(b"\n")
    dig.write(":WAV:DATA?\n")
    with pytest.raises(gpcard.BufferFullError):
        dig.read(max_size=100)
    assert len(dig.read()) == 10008  # the message stayed for a larger buffer
    dig.write(":WAV:POIN 1000\n")


def test_binary_writes_keep_every_byte(card):
    psu = card.device(5)
    psu.write(b"VOLT 1.5\n")
    assert psu.query("VOLT?\n") == "+1.5000E+00"
    psu.write(b"VOLT 2\0\n")  # a NUL is sent like any byte: the supply refuses the command
    assert psu.query("SYST:ERR?\n") == '-100,"Command error"'


@pytest.mark.parametrize("query, fmt, count, value", [
    ("U8?", "B", 300, 200), ("F32?", "f", 7, 1.5), ("I32?", "i", 20000, -70000), ("F64?", "d", 1, 2.25),
])
def test_read_block(card, query, fmt, count, value):
    dev = card.device(9)
    dev.write(query + "\n")
    data = dev.read_block()
    assert len(data) == count * struct.calcsize(fmt)
    assert set(struct.unpack(f"<{count}{fmt}", data)) == {value}
    dev.write(query + "\n")
    buf = bytearray(len(data) + 16)
    assert dev.read_block_into(buf) == len(data) and buf[: len(data)] == data and not any(buf[len(data):])
    dev.write(query + "\n")
    with pytest.raises(BufferError):
        dev.read_block_into(bytearray(len(data) - 1))
    assert dev.query("PAIR?\n") == "A\rB"  # nothing of the refused block was left behind


def test_read_block_refuses_what_is_no_block(card):
    dev = card.device(9)
    dev.write("PAIR?\n")
    with pytest.raises(ValueError):
        dev.read_block()


def test_read_into_a_buffer_in_pieces(card):
    dev = card.device(9)
    dev.write("U8?\n")
    buf = bytearray(1000)
    assert dev.read_into(buf, piece=64) == 306 and buf[:5] == b"#3300" and buf[305] == 10


def test_device_commands(card, wait_for_mav):
    dmm = card.device(22)
    dmm.clear()
    dmm.write(":FUNC VOLT:DC\n")
    dmm.trigger()
    wait_for_mav(dmm)
    assert float(dmm.read().decode()) == pytest.approx(10.0, abs=0.01)
    dmm.local()
    assert card.serial_poll([22, 5, 7]).keys() == {22, 5, 7}


def test_timeout_on_a_silent_device(card):
    silent = card.device(4)
    card.timeout = 1
    try:
        silent.write("ID?\n")
        start = time.monotonic()
        with pytest.raises(gpcard.DeviceTimeoutError) as e:
            silent.read()
        assert 0.9 <= time.monotonic() - start < 2.5
        assert e.value.status == 53
    finally:
        card.timeout = 2


def test_not_ready_for_an_empty_address(card):
    with pytest.raises(gpcard.NotReadyError):
        card.device(12).write("x\n")


def test_wait_srq(card):
    dig = card.device(7)
    assert card.wait_srq(1) is False
    dig.write("*CLS;*ESE 1;*SRE 32\n")
    dig.trigger()
    dig.write("*OPC\n")
    assert card.wait_srq(5) is True
    assert dig.read_stb() & 0x40
    assert dig.query("*ESR?\n") == "1"


def test_srq_callback(card):
    got = []
    done = threading.Event()

    def on_srq(c):
        got.append(c.serial_poll([7])[7])  # the poll takes the request
        done.set()

    dig = card.device(7)
    dig.write("*CLS;*ESE 1;*SRE 32\n")
    card.on_srq(on_srq)
    try:
        dig.write("*OPC\n")
        assert done.wait(5)
        assert got[0] & 0x40
    finally:
        card.remove_srq(on_srq)
    assert not gpcard.SrqNotifier.of(card.lib).running
    assert dig.query("*ESR?\n") == "1"


def test_srq_callback_that_removes_itself(card):
    done = threading.Event()

    def once(c):
        c.serial_poll([7])
        c.remove_srq(once)  # from the notifier's own thread
        done.set()

    dig = card.device(7)
    dig.write("*CLS;*ESE 1;*SRE 32\n")
    card.on_srq(once)
    dig.write("*OPC\n")
    assert done.wait(5)
    notifier = gpcard.SrqNotifier.of(card.lib)
    deadline = time.monotonic() + 2
    while notifier.running and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not notifier.running and notifier.error is None
    assert dig.query("*ESR?\n") == "1"
    test_srq_callback(card)  # and the notice works again afterwards
