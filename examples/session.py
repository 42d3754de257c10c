#!/usr/bin/env python3
"""session.py - the example session of session.c, through PyVISA and gpcard.

It talks to the three instruments of gpcard-sim's default bench (multimeter
22, power supply 5, digitizer 7): it identifies each of them, sets and reads
back the power supply, triggers the multimeter and reads its measurement,
has the digitizer request service when an acquisition is done, receives
that service request as a VISA event, reads the status bytes, and fetches
the waveform as a binary block.  Every step prints a line of transcript.

This is a plain PyVISA script: only the resource manager names gpcard.

    python3 examples/session.py [VISA_LIBRARY]     (default: @gpcard)

Start gpcard-sim first, with the same GPCARD_DEVICE_DIR.
"""
import sys
import time
from pathlib import Path

try:
    import pyvisa_gpcard  # noqa: F401  (installed)
except ImportError:  # run from the source tree
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))

import pyvisa
from pyvisa import constants
from pyvisa.constants import EventMechanism, EventType

failures = 0


def step(what, action):
    """Runs one step and prints it with its outcome; counts the failures."""
    global failures
    try:
        result = action()
    except Exception as e:  # the transcript shows the failure and goes on
        print(f"{what:<44} failed: {e}")
        failures += 1
        return None
    print(f"{what:<44} ok")
    return result


def show(label, value):
    print(f"    {label}: {value}")


def identify(instruments):
    print("\n== identify each instrument")
    for name, inst in instruments.items():
        idn = step(f"{name}.query('*IDN?')", lambda: inst.query("*IDN?"))
        if idn is not None:
            show("*IDN?", idn)


def power_supply(psu):
    print("\n== set and read the power supply")
    for command in ("VOLT 5.0", "CURR 0.25", "OUTP 1"):
        step(f"psu.write('{command}')", lambda: psu.write(command))
    for query in ("VOLT?", "CURR?"):
        show(query, step(f"psu.query('{query}')", lambda: psu.query(query)))
    # Out of range: the supply keeps its value and queues an error.
    step("psu.write('VOLT 40')", lambda: psu.write("VOLT 40"))
    show("SYST:ERR?", step("psu.query('SYST:ERR?')", lambda: psu.query("SYST:ERR?")))
    show("VOLT?", step("psu.query('VOLT?')", lambda: psu.query("VOLT?")))


def multimeter(dmm):
    global failures
    print("\n== trigger and read the multimeter")
    step("dmm.write(':FUNC VOLT:DC')", lambda: dmm.write(":FUNC VOLT:DC"))
    # Group execute trigger to the multimeter alone: it takes a reading.
    step("dmm.assert_trigger()", dmm.assert_trigger)
    # Serial-poll until the message-available bit (MAV, 0x10) is set, for at most 2 s.
    deadline = time.monotonic() + 2
    stb = 0
    while not stb & 0x10 and time.monotonic() < deadline:
        stb = dmm.read_stb()
        if not stb & 0x10:
            time.sleep(0.01)
    print(f"{'dmm.read_stb() until MAV':<44} ok (status byte 0x{stb:02X})")
    if not stb & 0x10:
        failures += 1
        return
    show("reading", step("dmm.read()", dmm.read))


def service_request(instruments, dig):
    """*ESE 1 enables operation complete in the digitizer's event register and
    *SRE 32 lets its summary raise SRQ; a trigger starts an acquisition and
    *OPC marks its end.  The backend polls the devices whose sessions wait
    for the event, so the digitizer's session receives it with its status
    byte kept for read_stb; reading *ESR? clears the request."""
    global failures
    print("\n== a service request as a VISA event, and the status bytes")
    step("dig.write('*CLS;*ESE 1;*SRE 32')", lambda: dig.write("*CLS;*ESE 1;*SRE 32"))
    step("dig.enable_event(SERVICE_REQ, QUEUE)",
         lambda: dig.enable_event(EventType.service_request, EventMechanism.queue))
    step("dig.assert_trigger()", dig.assert_trigger)
    step("dig.write('*OPC')", lambda: dig.write("*OPC"))
    response = dig.wait_on_event(EventType.service_request, 5000, capture_timeout=True)
    if response.timed_out:
        print(f"{'dig.wait_on_event(SERVICE_REQ, 5000)':<44} none in 5 s  <- failed")
        failures += 1
    else:
        print(f"{'dig.wait_on_event(SERVICE_REQ, 5000)':<44} ok (service request)")
    for name, inst in instruments.items():
        stb = inst.read_stb()
        print(f"    {name:<4} status byte 0x{stb:02X}{'  (requested service)' if stb & 0x40 else ''}")
    show("*ESR?", step("dig.query('*ESR?')", lambda: dig.query("*ESR?")))
    step("dig.disable_event(SERVICE_REQ, QUEUE)",
         lambda: dig.disable_event(EventType.service_request, EventMechanism.queue))


def digitizer(dig):
    """:WAV:DATA? answers with an IEEE 488.2 definite-length block of 16-bit
    little-endian samples; PyVISA parses the header and reads the rest."""
    print("\n== fetch the digitizer waveform as a binary block")
    step("dig.write(':WAV:POIN 500')", lambda: dig.write(":WAV:POIN 500"))
    samples = step("dig.query_binary_values(':WAV:DATA?', 'h')",
                   lambda: dig.query_binary_values(":WAV:DATA?", datatype="h"))
    if samples:
        print(f"    block: {2 * len(samples)} data bytes, {len(samples)} samples, "
              f"min {min(samples)}, max {max(samples)}")


def main():
    library = sys.argv[1] if len(sys.argv) > 1 else "@gpcard"
    print("== the card")
    rm = step(f"ResourceManager('{library}')", lambda: pyvisa.ResourceManager(library))
    if rm is None:
        print("no library: see the message above (GPCARD_LIBRARY names it)")
        return 1
    found = step("rm.list_resources()", rm.list_resources)
    if not found:
        print("no card: is gpcard-sim running with the same GPCARD_DEVICE_DIR?")
        return 1
    show("found", ", ".join(found))
    bus = rm.open_resource("GPIB0::INTFC")
    step("bus.send_ifc()", bus.send_ifc)  # interface clear: we are the controller in charge
    step("bus.control_ren(ASSERT)", lambda: bus.control_ren(constants.RENLineOperation.asrt))

    def instrument(pad):
        # 2 s: a device that stays silent costs 2 s, not forever
        return rm.open_resource(f"GPIB0::{pad}::INSTR", read_termination="\n", write_termination="\n",
                                timeout=2000)

    dmm, psu, dig = instrument(22), instrument(5), instrument(7)
    instruments = {"dmm": dmm, "psu": psu, "dig": dig}

    identify(instruments)
    power_supply(psu)
    multimeter(dmm)
    service_request(instruments, dig)
    digitizer(dig)

    print()
    for name, inst in instruments.items():
        step(f"{name}.control_ren(ADDRESS_GTL)", lambda: inst.control_ren(constants.RENLineOperation.address_gtl))
    rm.close()
    print(f"\n{'session complete' if failures == 0 else 'session FAILED'}: {failures} failed "
          f"step{'' if failures == 1 else 's'}")
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
