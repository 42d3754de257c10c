"""A second process on the test card: ``card_user.py MODE ARGS...`` (PYTHONPATH the package).

query KIND ADDRESS SECONDS: query *IDN? in a loop, through PyVISA or gpcard,
and print a JSON line of how many answers were right, wrong or failed.
hold RESOURCE: take an exclusive VISA lock, say "locked", then sleep until killed.
interrupt CALL: say "blocking", make a call that waits without a limit, and on
Ctrl-C say "interrupted", then query the multimeter and print its answer.
raw ADDRESS SECONDS: query *IDN? through the bare C functions, without the
card lock, as a C program that does not serialise does.
recover: one line of answer per command read from standard input (open,
query, new-rm, card, arm), for a test that starts and stops gpcard-sim.
"""
import json
import sys
import time

IDN = {22: "GPCARD,DMM-1000,SIM00022,1.0", 5: "GPCARD,PSU-3003,SIM00005,1.0", 7: "GPCARD,DIG-2000,SIM00007,1.0"}


def query(kind, address, seconds):
    if kind == "pyvisa":
        import pyvisa
        rm = pyvisa.ResourceManager("@gpcard")
        dev = rm.open_resource(f"GPIB0::{address}::INSTR", read_termination="\n", write_termination="\n")
        ask = lambda: dev.query("*IDN?")  # noqa: E731
    else:
        import gpcard
        card = gpcard.Card()
        card.timeout = 2
        dev = card.device(address)
        ask = lambda: dev.query("*IDN?\n")  # noqa: E731
    counts = {"right": 0, "wrong": 0, "failed": 0, "seen": []}
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            answer = ask()
        except Exception as e:  # every failure counts, whatever its kind
            counts["failed"] += 1
            counts["seen"].append(repr(e)[:120])
            continue
        if answer == IDN[address]:
            counts["right"] += 1
        else:
            counts["wrong"] += 1
            counts["seen"].append(answer[:60])
    counts["seen"] = counts["seen"][:5]
    print(json.dumps(counts), flush=True)


def raw(address, seconds):
    import ctypes

    import gpcard
    dll = gpcard.library().dll
    buffer = ctypes.create_string_buffer(64)
    dll.gp_tmout(1)  # a read the other program's list sent elsewhere waits no longer
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        dll.gp_wrt(str(address).encode(), b"*IDN?\n")
        dll.gp_red(str(address).encode(), buffer, 64)


def hold(resource):
    import pyvisa
    rm = pyvisa.ResourceManager("@gpcard")
    dev = rm.open_resource(resource)
    dev.lock_excl()
    print("locked", flush=True)
    time.sleep(3600)


def blocking_calls():
    """The calls that wait without a limit, by name: each one's setup returns it."""
    import pyvisa
    from pyvisa.constants import EventType

    import gpcard

    def visa(pad, **kw):
        rm = pyvisa.ResourceManager("@gpcard")
        dev = rm.open_resource(f"GPIB0::{pad}::INSTR", read_termination="\n", write_termination="\n", **kw)
        dev.timeout = None
        return dev

    def visa_srq():
        dev = visa(22)
        dev.enable_event(EventType.service_request, pyvisa.constants.EventMechanism.queue)
        return lambda: dev.wait_on_event(EventType.service_request, None)

    def card(pad):
        c = gpcard.Card()
        c.timeout = None
        return c, c.device(pad)

    return {
        "visa-read": lambda: visa(4).read,
        "visa-block": lambda: (lambda d: lambda: d.query_binary_values("ID?", datatype="h"))(visa(4)),
        "visa-srq": visa_srq,
        "card-read": lambda: card(4)[1].read,
        "card-block": lambda: card(4)[1].read_block,
        "card-srq": lambda: lambda: card(4)[0].wait_srq(3600),
    }


def interrupt(name):
    call = blocking_calls()[name]()
    print("blocking", flush=True)
    try:
        call()
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    import gpcard
    card = gpcard.Card()
    card.timeout = 2
    print(card.device(22).query("*IDN?\n"), flush=True)


def recover():
    import pyvisa
    from pyvisa.constants import EventMechanism, EventType

    import gpcard
    rm = pyvisa.ResourceManager("@gpcard")  # made before any card is there
    card = gpcard.Card()
    card.timeout = 2
    dev = None

    def open_():
        nonlocal dev
        dev = rm.open_resource("GPIB0::22::INSTR", read_termination="\n", write_termination="\n")
        return dev.query("*IDN?")

    def new_rm():
        nonlocal rm
        rm = pyvisa.ResourceManager("@gpcard")
        return open_()

    def arm():
        dev.enable_event(EventType.service_request, EventMechanism.queue)
        return "armed"

    commands = {"open": open_, "query": lambda: dev.query("*IDN?"), "new-rm": new_rm,
                "card": lambda: card.device(22).query("*IDN?\n"), "arm": arm}
    for line in sys.stdin:
        try:
            out = commands[line.strip()]()
        except pyvisa.errors.VisaIOError as e:
            out = f"{e.abbreviation} {e}"
        except Exception as e:
            out = f"{type(e).__name__} {e}"
        print(out.replace("\n", " "), flush=True)


if __name__ == "__main__":
    mode, *args = sys.argv[1:]
    if mode == "query":
        query(args[0], int(args[1]), float(args[2]))
    elif mode == "hold":
        hold(args[0])
    elif mode == "raw":
        raw(int(args[0]), float(args[1]))
    elif mode == "interrupt":
        interrupt(args[0])
    elif mode == "recover":
        recover()
