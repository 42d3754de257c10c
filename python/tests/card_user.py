"""A second process on the test card: ``card_user.py MODE ARGS...`` (PYTHONPATH the package).

query KIND ADDRESS SECONDS: query *IDN? in a loop, through PyVISA or gpcard,
and print a JSON line of how many answers were right, wrong or failed.
hold RESOURCE: take an exclusive VISA lock, say "locked", then sleep until killed.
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


def hold(resource):
    import pyvisa
    rm = pyvisa.ResourceManager("@gpcard")
    dev = rm.open_resource(resource)
    dev.lock_excl()
    print("locked", flush=True)
    time.sleep(3600)


if __name__ == "__main__":
    mode, *args = sys.argv[1:]
    if mode == "query":
        query(args[0], int(args[1]), float(args[2]))
    elif mode == "hold":
        hold(args[0])
