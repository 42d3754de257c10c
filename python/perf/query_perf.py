"""A query (write + read of *IDN?) through PyVISA with the gpcard backend against
the same query through the C library, both against one gpcard-sim in one run.

    python3 python/perf/query_perf.py [--build DIR] [--rounds N] [--queries N]

Each round runs the C loop (gpcard-query-perf) and the Python forms for the
same number of queries, in a random order of its own; every form's time is
divided by the C loop's of the same round, and the median of those ratios is
reported with the spread of the middle half of them.  Short rounds, many of
them: a change of the machine's load then falls on both sides of a ratio
alike, where a ratio of two medians taken apart would carry it.  Prints a
Markdown section.
"""
import argparse
import ctypes
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(TOP / "python"))


def start_sim(sim: Path, work: str) -> subprocess.Popen:
    devices = os.path.join(work, "devices")
    os.mkdir(devices, 0o700)
    os.environ["GPCARD_DEVICE_DIR"] = devices
    log = open(os.path.join(work, "sim.log"), "w+")
    proc = subprocess.Popen([str(sim), "--bench", str(TOP / "sim/benches/default.yaml"), "--seed", "1"],
                            stdout=log, stderr=subprocess.STDOUT)
    for _ in range(200):
        log.seek(0)
        if "ready" in log.read():
            return proc
        time.sleep(0.05)
    proc.kill()
    raise SystemExit("gpcard-sim did not start")


def per_query(fn, n: int) -> float:
    start = time.perf_counter_ns()
    for _ in range(n):
        fn()
    return (time.perf_counter_ns() - start) / n


def half_iqr(values) -> float:
    """Half the range of the middle half of the values."""
    v = sorted(values)
    return (v[(3 * len(v)) // 4] - v[len(v) // 4]) / 2


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(TOP / "build/default"))
    ap.add_argument("--rounds", type=int, default=31)
    ap.add_argument("--queries", type=int, default=500)
    args = ap.parse_args()
    build = Path(args.build)
    os.environ["GPCARD_LIBRARY"] = str(build / "src/libgpcard.so")
    work = tempfile.mkdtemp(prefix="gpcard-query-perf.")
    sim = start_sim(build / "sim/gpcard-sim", work)
    try:
        import pyvisa
        import gpcard

        rm = pyvisa.ResourceManager("@gpcard")
        dmm = rm.open_resource("GPIB0::22::INSTR", read_termination="\n", write_termination="\n")
        bare = rm.open_resource("GPIB0::22::INSTR", write_termination="\n")  # read to END: the count is asked
        device = gpcard.Card().device(22)
        assert dmm.query("*IDN?").startswith("GPCARD")
        dll = gpcard.library().dll
        answer = ctypes.create_string_buffer(256)

        def raw() -> None:
            dll.gp_wrt(b"22", b"*IDN?\n")
            dll.gp_red(b"22", answer, 255)

        forms = {
            "ctypes, the bare calls": raw,
            "PyVISA, read_termination '\\n'": lambda: dmm.query("*IDN?"),
            "PyVISA, no read termination": lambda: bare.query("*IDN?"),
            "gpcard.Device.query": lambda: device.query("*IDN?\n"),
        }
        results = {"C library (gp_wrt + gp_red)": []}
        results.update({name: [] for name in forms})
        c_loop = ctypes.CDLL(str(build / "python/libgpcard_query_perf.so")).gpcard_perf_query_loop
        c_loop.restype = ctypes.c_double
        c_loop.argtypes = [ctypes.c_char_p, ctypes.c_long]
        order = ["C library (gp_wrt + gp_red)"] + list(forms)
        for _ in range(args.rounds):
            random.shuffle(order)  # a change of the machine's load falls on every form alike
            for name in order:
                if name in forms:
                    forms[name]()
                    results[name].append(per_query(forms[name], args.queries))
                else:
                    ns = c_loop(b"22", args.queries)
                    if ns < 0:
                        raise SystemExit("the C query failed")
                    results[name].append(ns)
        rm.close()
    finally:
        sim.terminate()
        sim.wait(10)
        shutil.rmtree(work, ignore_errors=True)

    c_name = "C library (gp_wrt + gp_red)"
    ratios = {name: [v / cv for v, cv in zip(values, results[c_name])] for name, values in results.items()}
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    print("\n## Python: a query through PyVISA against the C library\n")
    print("A query is a write of `*IDN?` and the read of its answer from the multimeter of the default bench, "
          "through gpcard-sim's socket. The C side is a loop in C (python/perf/query_perf.c: gp_wrt, then gp_red "
          "into a cleared buffer, the length from the NUL, as examples/session.c does), called once per round "
          "from the same process; the Python side is PyVISA's `query` with the gpcard backend. Both run in one "
          "process, on one connection to the same daemon. Written by "
          "`python/perf/query_perf.py` (run by `scripts/perf.sh`); medians of "
          f"{args.rounds} rounds (each form once per round, in random order) of {args.queries} queries each; "
          "the ratio is the median of the rounds' own ratios (each form against the C loop of the same round), "
          "± half the range of the middle half of them.\n")
    print(f"Machine: {platform.processor() or platform.machine()}, {os.cpu_count()} CPUs, load average {load}; "
          f"Python {platform.python_version()}, PyVISA {pyvisa.__version__}.\n")
    print("| query | per query | against the C library |")
    print("|---|---:|---:|")
    for name, values in results.items():
        print(f"| {name} | {statistics.median(values) / 1000:.1f} µs ±{half_iqr(values) / 1000:.1f} | "
              f"{statistics.median(ratios[name]):.2f} ±{half_iqr(ratios[name]):.2f} |")
    print()
    ratio = statistics.median(ratios["PyVISA, read_termination '\\n'"])
    print(f"The Python layers add {100 * (ratio - 1):.0f} % to a query (the goal: at most 25 %). "
          "With a read termination the backend has the card end the read at the line feed and finds the "
          "length from it, so a query is the same four requests as the C program's; without one, the read "
          "runs to END and the length is asked of the driver (gp_count), a fifth request.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
