"""PyVISA over gpcard: scripts written for GPIB instruments, unchanged."""
import os
import subprocess
import threading
import time

import pytest
import pyvisa
from pyvisa import constants, errors
from pyvisa.constants import EventMechanism, EventType, StatusCode

import gpcard
from pyvisa_gpcard import VISA_STATUS, GpcardVisaLibrary, visa_status

SRQ = EventType.service_request


def test_found_by_name_and_by_path(sim):
    rm = pyvisa.ResourceManager("@gpcard")
    assert isinstance(rm.visalib, GpcardVisaLibrary)
    rm2 = pyvisa.ResourceManager(os.environ["GPCARD_LIBRARY"] + "@gpcard")
    assert rm2.visalib.lib.path == os.environ["GPCARD_LIBRARY"]
    rm2.close()
    rm.close()
    with pytest.raises(OSError) as e:
        pyvisa.ResourceManager("/nonexistent/libgpcard.so.1@gpcard")
    assert "/nonexistent/libgpcard.so.1" in str(e.value)


def test_list_resources(rm):
    found = rm.list_resources()
    assert set(found) == {f"GPIB0::{n}::INSTR" for n in (4, 5, 7, 9, 22)}
    assert rm.list_resources("GPIB?*::INTFC") == ("GPIB0::INTFC",)


def test_query_read_write_forms(instr):
    dmm = instr(22)
    assert dmm.query("*IDN?") == "GPCARD,DMM-1000,SIM00022,1.0"
    dmm.write("*IDN?")
    assert dmm.read_raw() == b"GPCARD,DMM-1000,SIM00022,1.0\n"
    dmm.write("*IDN?")
    assert dmm.read_bytes(6) == b"GPCARD" and dmm.read_bytes(4) == b",DMM" and dmm.read() == "-1000,SIM00022,1.0"
    assert dmm.query_ascii_values(":VOLT:RANG?") == [10.0]
    assert dmm.query(":FUNC?") == '"VOLT:DC"'


def test_pyvisa_defaults_as_a_script_leaves_them(rm):
    # PyVISA ends writes with CR LF unless told otherwise; an instrument takes
    # the CR as white space before its terminator.
    dmm = rm.open_resource("GPIB0::22::INSTR")
    try:
        assert dmm.write_termination == "\r\n"
        assert dmm.query("*IDN?").strip() == "GPCARD,DMM-1000,SIM00022,1.0"
        assert dmm.query(":SYST:ERR?").strip() == '+0,"No error"'
    finally:
        dmm.close()


def test_terminations(instr):
    dev = instr(9)
    assert dev.query("PAIR?") == "A\rB"
    dev.read_termination = "\r"
    assert dev.query("PAIR?") == "A"
    assert dev.read_raw() == b"B\n"
    dev.read_termination = "B\n"  # a termination character the card cannot end reads at
    assert dev.query("PAIR?") == "A\r"
    dev.read_termination = None
    assert dev.query("PAIR?") == "A\rB\n"
    dev.write_termination = ""
    assert dev.query("PAIR?\n") == "A\rB\n"


@pytest.mark.parametrize("points", [1, 500, 40000])
def test_binary_blocks_of_several_sizes(instr, points):
    dig = instr(7)
    dig.write(f":WAV:POIN {points}")
    values = dig.query_binary_values(":WAV:DATA?", datatype="h")
    assert len(values) == points and max(abs(v) for v in values) <= 8100
    dig.write(":WAV:POIN 1000")


@pytest.mark.parametrize("query, datatype, count, value", [
    ("U8?", "B", 300, 200), ("F32?", "f", 7, 1.5), ("I32?", "i", 20000, -70000), ("F64?", "d", 1, 2.25),
])
@pytest.mark.parametrize("termination", ["\n", None])
def test_binary_blocks_of_several_types(instr, query, datatype, count, value, termination):
    dev = instr(9, read_termination=termination)
    values = dev.query_binary_values(query, datatype=datatype, expect_termination=termination is not None)
    assert values == [value] * count
    assert dev.query("PAIR?").rstrip("\n") == "A\rB"


def test_write_binary_values_sends_the_block(instr):
    psu = instr(5)
    n = psu.write_binary_values("VOLT ", [1, 2, 3], datatype="B")
    assert n == len(b"VOLT #13\x01\x02\x03\n")
    assert psu.query("SYST:ERR?") == '-100,"Command error"'  # the supply got it whole, and refuses it


def test_timeout_rounds_up_and_is_set_per_session(instr):
    silent, dmm = instr(4), instr(22)
    silent.timeout = 1  # 1 ms: the card's shortest, 1 s
    dmm.timeout = 3000
    assert dmm.query("*IDN?").startswith("GPCARD")
    start = time.monotonic()
    with pytest.raises(errors.VisaIOError) as e:
        silent.query("ID?")
    elapsed = time.monotonic() - start
    assert e.value.error_code == StatusCode.error_timeout
    assert 0.9 <= elapsed < 2.0
    silent.timeout = 1500
    start = time.monotonic()
    with pytest.raises(errors.VisaIOError):
        silent.read()
    assert 1.9 <= time.monotonic() - start < 3.0
    assert silent.timeout == 1500


def test_status_byte_trigger_clear(instr, wait_for_mav):
    dmm = instr(22)
    dmm.clear()
    dmm.write(":FUNC VOLT:DC")
    dmm.assert_trigger()
    wait_for_mav(dmm)
    assert dmm.stb & 0x10
    assert float(dmm.read()) == pytest.approx(10.0, abs=0.01)
    dmm.write(":READ?")
    dmm.clear()  # empties the output queue
    assert not dmm.read_stb() & 0x10
    dmm.control_ren(constants.RENLineOperation.asrt)
    dmm.control_ren(constants.RENLineOperation.address_gtl)


def test_interface(rm, instr, wait_for_mav):
    dmm = instr(22)
    bus = rm.open_resource("GPIB0::INTFC")
    bus.send_ifc()
    bus.control_ren(constants.RENLineOperation.asrt)
    dmm.clear()
    bus.group_execute_trigger(dmm)
    wait_for_mav(dmm)
    assert float(dmm.read()) == pytest.approx(10.0, abs=0.01)
    bus.close()


def _arm_digitizer(dig):
    dig.write("*CLS;*ESE 1;*SRE 32")
    dig.assert_trigger()
    dig.write("*OPC")  # requests service once the 200 ms acquisition ends


def test_wait_for_srq(instr):
    dig = instr(7)
    _arm_digitizer(dig)
    dig.wait_for_srq(5000)
    assert dig.query("*ESR?") == "1"
    with pytest.raises(errors.VisaIOError) as e:
        dig.wait_for_srq(300)
    assert e.value.error_code == StatusCode.error_timeout


def test_srq_by_queue(instr):
    dig, dmm = instr(7), instr(22)
    dig.enable_event(SRQ, EventMechanism.queue)
    dmm.enable_event(SRQ, EventMechanism.queue)
    _arm_digitizer(dig)
    response = dig.wait_on_event(SRQ, 5000)
    assert response.event.event_type == SRQ and not response.timed_out
    assert dig.read_stb() & 0x40  # the byte the automatic poll took
    assert dmm.wait_on_event(SRQ, 100, capture_timeout=True).timed_out  # it was not the multimeter
    dig.query("*ESR?")
    dig.discard_events(SRQ, EventMechanism.queue)
    dig.disable_event(SRQ, EventMechanism.queue)
    with pytest.raises(errors.VisaIOError) as e:
        dig.wait_on_event(SRQ, 10)
    assert e.value.error_code == StatusCode.error_not_enabled


def test_srq_by_handler(instr):
    dig = instr(7)
    seen = []
    done = threading.Event()

    def handler(resource, event, user_handle):
        seen.append((event.event_type, resource.read_stb(), user_handle))
        done.set()

    wrapped = dig.wrap_handler(handler)
    user = dig.install_handler(SRQ, wrapped, 42)
    dig.enable_event(SRQ, EventMechanism.handler)
    try:
        _arm_digitizer(dig)
        assert done.wait(5)
    finally:
        dig.disable_event(SRQ, EventMechanism.handler)
        dig.uninstall_handler(SRQ, wrapped, user)
    assert seen[0][0] == SRQ and seen[0][1] & 0x40 and seen[0][2] == 42
    assert dig.query("*ESR?") == "1"
    assert not gpcard.SrqNotifier.of(dig.visalib.lib).running


def test_status_table():
    assert set(VISA_STATUS) == set(gpcard.Status)
    assert visa_status(53) == StatusCode.error_timeout
    assert visa_status(60) == StatusCode.error_no_listeners
    assert visa_status(0) == StatusCode.success and visa_status(24) == StatusCode.success
    assert visa_status(-3) == visa_status(-5) == StatusCode.error_allocation
    assert all(visa_status(s) < 0 for s in gpcard.Status if s not in (0, 24))


def test_no_listener_maps_to_visa(rm):
    nobody = rm.open_resource("GPIB0::12::INSTR")
    with pytest.raises(errors.VisaIOError) as e:
        nobody.write("x")
    assert e.value.error_code == StatusCode.error_no_listeners and "60" in str(e.value)
    nobody.close()


@pytest.mark.parametrize("name, code, text", [
    ("GPIB1::22::INSTR", StatusCode.error_resource_not_found, "board 1"),
    ("GPIB0::22::5::INSTR", StatusCode.error_resource_not_found, "secondary"),
    ("GPIB0::0::INSTR", StatusCode.error_resource_not_found, "own address"),
    ("TCPIP::1.2.3.4::INSTR", StatusCode.error_resource_not_found, "only GPIB"),
    ("GPIB0::22:INSTR", StatusCode.error_invalid_resource_name, "primary address '22:INSTR'"),
    ("GPIB0::22::SOCKET", StatusCode.error_invalid_resource_name, "secondary address 'SOCKET'"),
    ("GPIB0::31::INSTR", StatusCode.error_invalid_resource_name, "not 0 to 30"),
    ("GPIB0::22::99::INSTR", StatusCode.error_invalid_resource_name, "not 0 to 30"),
    ("GPIBx::22::INSTR", StatusCode.error_invalid_resource_name, ""),
])
def test_refused_resources(rm, name, code, text):
    with pytest.raises(errors.VisaIOError) as e:
        rm.open_resource(name)
    assert e.value.error_code == code and text in str(e.value)


def test_bad_input(rm, instr):
    with pytest.raises(errors.VisaIOError) as e:
        rm.open_resource("NOT A RESOURCE")
    assert e.value.error_code == StatusCode.error_invalid_resource_name
    dmm = instr(22)
    with pytest.raises(errors.VisaIOError) as e:
        dmm.visalib.read(dmm.session, -1)
    assert e.value.error_code == StatusCode.error_invalid_parameter
    with pytest.raises(TypeError):
        dmm.visalib.write(dmm.session, 12)
    with pytest.raises(errors.VisaIOError) as e:
        dmm.visalib.set_attribute(dmm.session, constants.ResourceAttribute.timeout_value, "2 s")
    assert e.value.error_code == StatusCode.error_nonsupported_attribute_state
    dmm.close()
    with pytest.raises(errors.InvalidSession):
        dmm.query("*IDN?")
    with pytest.raises(errors.VisaIOError) as e:
        rm.visalib.read(123, 10)  # a session that was never opened
    assert e.value.error_code == StatusCode.error_invalid_object


def test_pyvisa_shell(sim):
    shell = "/usr/bin/pyvisa-shell"
    if not os.path.exists(shell):
        pytest.skip("pyvisa-shell is not installed")
    script = "list\nopen GPIB0::5::INSTR\ntermchar LF LF\nquery *IDN?\nclose\nexit\n"
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    out = subprocess.run([shell, "-b", "gpcard"], input=script, capture_output=True, text=True, env=env, timeout=60)
    assert "GPIB0::22::INSTR" in out.stdout and "Response: GPCARD,PSU-3003,SIM00005,1.0" in out.stdout


R = constants.RENLineOperation


@pytest.mark.parametrize("mode, ren_after", [
    (R.asrt, True), (R.asrt_llo, True), (R.deassert_gtl, False), (R.asrt, True), (R.deassert, False),
])
def test_interface_ren_modes_and_line_states(rm, mode, ren_after):
    bus = rm.open_resource("GPIB0::INTFC")
    try:
        bus.control_ren(mode)
        state = constants.LineState.asserted if ren_after else constants.LineState.unasserted
        assert bus.get_visa_attribute(constants.ResourceAttribute.gpib_ren_state) == state
    finally:
        bus.close()


def test_interface_refuses_what_the_card_cannot_do(rm, instr):
    bus = rm.open_resource("GPIB0::INTFC")
    try:
        for mode in (R.asrt_address, R.asrt_address_llo, R.address_gtl):  # they name a device
            with pytest.raises(errors.VisaIOError) as e:
                bus.control_ren(mode)
            assert e.value.error_code == StatusCode.error_invalid_mode
        with pytest.raises(errors.VisaIOError) as e:
            bus.visalib.gpib_control_atn(bus.session, constants.ATNLineOperation.asrt)
        assert e.value.error_code == StatusCode.error_nonsupported_operation and "ATN" in str(e.value)
        dig = instr(7)
        _arm_digitizer(dig)
        srq = constants.ResourceAttribute.gpib_srq_state
        deadline = time.monotonic() + 5
        while bus.get_visa_attribute(srq) != constants.LineState.asserted and time.monotonic() < deadline:
            time.sleep(0.02)
        assert bus.get_visa_attribute(srq) == constants.LineState.asserted
        dig.read_stb()  # the poll takes the request away
        assert bus.get_visa_attribute(srq) == constants.LineState.unasserted
        dig.query("*ESR?")
    finally:
        bus.close()
