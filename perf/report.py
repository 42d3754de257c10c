#!/usr/bin/env python3
"""Turns gpcard-perf's JSON output into the markdown table of docs/benchmarks.md.

Each compared pair is NAME/library and NAME/bare (NAME/memcpy for the copy
baseline of the block transfers, NAME/device_io for the stand-in's socket
file); the figures are the medians of the repetitions, quoted as ratios.

  report.py UNPINNED.json PINNED.json [--inprocess IN.json] [--instructions DIR] [--goals GOALS.json]
  report.py --goals GOALS.json --replace-goals docs/benchmarks.md
  report.py --goals GOALS.json --save-goal-baseline PATH [--baseline-runs MORE.json ...]

--inprocess: the in-process benchmarks' own run (else their rows of
UNPINNED.json); --instructions: the callgrind dumps of the in-process
benchmarks (gpcard-perf under valgrind --tool=callgrind), one per counted
side, labelled "NAME calls=N"; --goals: the goal benchmarks' own run
(goal/FIGURE/LAYOUT/SIDE), its section written after the socket sections, or
with --replace-goals in place of that section of an existing file.
--save-goal-baseline: those runs' socket-path ratios to their floors (the
median and the highest), which the socket path is later held to
(perf/goal-baseline.json).
"""
import argparse
import glob
import json
import os
import platform
import re
from collections import defaultdict


NOTES = """
## Reading the figures

- A call that is one request (gp_cli, gp_tmout, InPort, ...) adds to the bare request only the
  building of its record and the mapping of the outcome: a few dozen instructions on a request
  of about 1,100, nearly all of which (on both sides) is the stand-in's event, handle table,
  request record and system buffer.
- An addressed call (gp_wrt, gp_red, gp_trg, gp_rds, gp_tfrout, gp_tfrin) makes the addressing
  request and its own, like the bare side, and besides them the private copy of the address
  string: one LocalAlloc of maximum length + 1 bytes (4096 or 65536 for the plain forms), of
  which only the string and its NUL are written, and its LocalFree, then the parse.  The copy is
  part of the library's contract (a maximum length whose copy cannot be had gives -3, however
  short the string), so it is not pooled or skipped; the stand-in's local heap keeps freed
  blocks of 32 bytes to 128 KiB in atomic slots, so the pair costs about 60 instructions and no
  trip into glibc's allocator, whatever the maximum length.
- gp_wrt and gp_wtb also take a block of data length + 1 bytes for their text (the second
  LocalAlloc of gp_wrt), served from the same kept blocks; their measured text, NUL included,
  already is what the request carries, so it is sent as it is.
- With the pending driver every request waits for the completer thread: pinned to one CPU that
  is a switch of threads each way, the same on both sides; the instructions include the
  completer's.
- Block transfers: the library allocates nothing for the data at any size; the one LocalAlloc of
  gp_tfrout and gp_tfrin is the address copy above, and gp_tfrins makes none.  The stand-in's
  METHOD_BUFFERED copies (the system buffer) cost the library and the bare side alike.  On some
  CPUs glibc's memcpy is many times slower when source and destination lie a few bytes apart
  modulo 4 KiB; the stand-in's own copies can hit that at some sizes, on both sides equally.
- Behind a socket the bare side is a ping-pong of the same request and reply bytes, on a connection
  of its own, to the same driver process: the floor for any client of the wire protocol. A caller
  that is alone on the connection reads its own reply, so the library adds to it only its own work
  in the calling thread, no hand-over between threads.
"""


def median(v):
    return sorted(v)[len(v) // 2]


def quartile_spread(v):
    """The range of the middle half of v as a fraction of its median."""
    v = sorted(v)
    m = v[len(v) // 2]
    return (v[(3 * len(v)) // 4] - v[len(v) // 4]) / m if m else 0.0


COMPARED = ("ratio", "quiet_ns", "loaded_ns", "loaded_longest_ns", "sim_cpu_ns", "minimal_cpu_ns", "threads_ns",
            "processes_ns", "threads_sim_cpu_ns", "processes_sim_cpu_ns", "threads_switches", "processes_switches",
            "library_ns", "floor_socket_ns", "floor_shm_ns", "memcpy_ns", "ratio_floor_socket", "ratio_floor_shm",
            "ratio_memcpy", "bus_bytes", "shared_ring_option")


def load(path):
    """One run's context and its benchmarks, read once: the runs by name (the
    median repetition, with 'spread' the range of the middle half of the
    repetitions as a fraction of the median), and the paired benchmarks
    (library and bare in alternating blocks) by the name of their pair (the
    medians over the repetitions of the blocks' median ratio and of each
    side's time per call)."""
    with open(path) as f:
        data = json.load(f)
    reps = defaultdict(list)
    for b in data["benchmarks"]:
        if b.get("run_type") != "aggregate":
            reps[b.get("run_name", b["name"]).replace("/real_time", "").replace("/manual_time", "")].append(b)
    runs, paired = {}, {}
    for name, bs in reps.items():
        bs.sort(key=lambda b: b["real_time"])
        mid = dict(bs[len(bs) // 2])
        lo, hi = bs[len(bs) // 4]["real_time"], bs[(3 * len(bs)) // 4]["real_time"]
        mid["spread"] = (hi - lo) / mid["real_time"] if mid["real_time"] else 0.0
        mid["repetitions"] = len(bs)
        # Benchmarks that compare within themselves report counters: their medians over the repetitions.
        mid["medians"] = {k: median([b[k] for b in bs]) for k in COMPARED if all(k in b for b in bs)}
        mid["spreads"] = {k: quartile_spread([b[k] for b in bs]) for k in mid["medians"]}
        runs[name] = mid
        blocks = [b for b in bs if "ratio" in b]
        if name.startswith("paired/") and blocks:
            paired[name[len("paired/"):]] = {k: median([b[k] for b in blocks])
                                             for k in ("ratio", "library_ns", "bare_ns")}
    return data["context"], runs, paired


def load_instructions(directory):
    """Instructions per call by benchmark name, from the callgrind dumps that
    CountInstructions labels (the median when a name was counted more than once)."""
    counts = defaultdict(list)
    for path in glob.glob(os.path.join(directory, "callgrind.out.*")):
        label = None
        with open(path, errors="replace") as f:
            for line in f:
                if line.startswith("desc: Trigger: Client Request: "):
                    label = line.split("Client Request: ", 1)[1].strip()
                elif line.startswith("summary:"):
                    m = re.fullmatch(r"(.*) calls=(\d+)", label or "")
                    if m:
                        counts[m.group(1)].append(int(line.split()[1]) / int(m.group(2)))
                    break
    return {name: median(v) for name, v in counts.items()}


def ns(b):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    return b["real_time"] * scale


def split(name):
    head, _, tail = name.rpartition("/")
    return head, tail


def group(runs):
    """The runs by pair: NAME -> {side: run} for the runs named NAME/side."""
    pairs = defaultdict(dict)
    for name, b in runs.items():
        head, tail = split(name)
        pairs[head][tail] = b
    return pairs


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def fmt_ns(v):
    return f"{v / 1000:.2f} µs" if v >= 10000 else f"{v:.0f} ns"


def fmt_rate(bytes_per_ns):
    gb = bytes_per_ns  # bytes per ns = GB/s
    return f"{gb:.2f} GB/s" if gb >= 0.1 else f"{gb * 1000:.1f} MB/s"


def cell(b):
    """A run's median time and ± half the range of the middle half of its repetitions."""
    return f"{fmt_ns(ns(b))} ±{b['spread'] * 50:.0f} %"


GOAL_SECTION = "## The simulated card's goals, each against its floor"
GOAL_BASELINE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "goal-baseline.json")
GOAL_FIGURES = (  # name, label, goal, kind
    ("query", "query (gp_wrt *IDN? + gp_red)", 15000, "time"),
    ("call", "one-request call (gp_cli), back to back", 2000, "time"),
    ("call_idle", "one-request call after 30 µs idle", 6000, "time"),
    ("constant", "16 MiB constant block", 5.0, "rate"),
    ("waveform", "16 MiB noisy waveform", 1.0, "rate"),
)
GOAL_LAYOUTS = (("two_cpus", "two"), ("one_cpu", "one"))
# The socket path is "no worse than before" while its ratio to its floor in the same benchmark stays
# under the highest of the baseline's runs times this factor.  Over five runs in a row here the ratio's
# highest was 1.04-1.13 times its lowest for the calls and the query, 1.15-1.26 for the constant block
# and 1.30-1.62 for the waveform (against memcpy, whose rate follows the machine's state, not
# gpcard-sim's work): for the blocks only a large loss shows.
GOAL_BASELINE_TOLERANCE = 1.10
BLOCK_BYTES = 16 * 1024 * 1024


def goal_figures(runs):
    """FIGURE/LAYOUT -> {side: (counter medians, counter spreads)} for the sides library_ring and
    library_socket, and whether the build had the shared ring to turn off."""
    figures, option = defaultdict(dict), None
    for name, b in runs.items():
        parts = name.split("/")
        if len(parts) != 4 or parts[0] != "goal" or "library_ns" not in b.get("medians", {}):
            continue
        figures[parts[1] + "/" + parts[2]][parts[3]] = (b["medians"], b["spreads"])
        has = bool(b["medians"].get("shared_ring_option", 0))
        option = has if option is None else option and has
    return figures, option


def socket_ratio(figure, kind):
    """The socket path against its floor of the same benchmark: its time over the socket floor's, or
    over memcpy's for the blocks."""
    side = figure.get("library_socket")
    if side is None:
        return None
    return side[0].get("ratio_floor_socket" if kind == "time" else "ratio_memcpy")


def save_goal_baseline(goals_paths, out_path):
    """The socket path's ratio to its floor in each of the runs given: their median and highest."""
    ratios, dates = defaultdict(list), []
    for path in goals_paths:
        context, runs, _ = load(path)
        dates.append(context.get("date", ""))
        figures, _ = goal_figures(runs)
        for name, _, _, kind in GOAL_FIGURES:
            for layout, _ in GOAL_LAYOUTS:
                key = f"{name}/{layout}"
                r = socket_ratio(figures.get(key, {}), kind)
                if r is not None:
                    ratios[key].append(r)
    baseline = {key: {"runs": len(v), "socket_ratio": round(median(v), 3), "socket_ratio_highest": round(max(v), 3)}
                for key, v in ratios.items()}
    with open(out_path, "w") as f:
        json.dump({"dates": dates, "figures": baseline}, f, indent=1, sort_keys=True)
        f.write("\n")


def goal_section(goals_path):
    context, runs, _ = load(goals_path)
    figures, option = goal_figures(runs)
    baseline = {}
    if os.path.exists(GOAL_BASELINE):
        with open(GOAL_BASELINE) as f:
            baseline = json.load(f).get("figures", {})
    out = [f"\n{GOAL_SECTION}\n"]
    out.append(
        "Each figure of the library through gpcard-sim beside its floors, measured in the same benchmark: the "
        "library and its floors take turns of 16 calls (one block read or memcpy for the blocks), each turn "
        "after an untimed sleep of 200 µs and one untimed call, the side that goes first rotating, and the "
        "figures are the medians over the turns, then over the repetitions. The floors are the same request "
        "and reply bytes ping-ponged to a responder process that does nothing else: over a Unix socket with a "
        "blocking `recv` (socket floor), and over two single-producer rings in one memfd mapping passed with "
        "SCM_RIGHTS, each side spinning up to 20 µs before it sleeps on a futex, with no spin on one CPU "
        "(shared-memory floor; perf/goal_floors.cpp); for the blocks, memcpy of 16 MiB. Two CPUs: the "
        "benchmark's process (every thread) and gpcard-sim each pinned to the same two CPUs, so that each "
        "sees two and the shared ring may spin, and the floors' responder to one of them, each pinned "
        "before its exec or its first request; one CPU: all on the same one. The library runs on a "
        "gpcard-sim of its own for each path: with the shared ring (library, ring) and with it off "
        "(`GPCARD_SHARED_RING=0` for the library, `gpcard-sim --no-shared-ring`: library, socket); the floors "
        "shown are those of the ring's benchmark. After 30 µs idle: the client spins 30 µs before each call, "
        "outside the timed part. The IEEE 488.1 bus time is the query's bytes at 1 MB/s: three addressing "
        "commands before each of its two transfers (UNL, the controller's talk or listen address, the "
        "multimeter's listen or talk address), `*IDN?` with its LF, and the answer as gpcard-sim sends it. "
        f"{max((b.get('repetitions', 1) for b in runs.values()), default=1)} repetitions in random order, ± "
        f"half the range of the middle half of them; run {context.get('date', '')}, "
        f"{context.get('num_cpus', '?')} CPUs, load average "
        f"{', '.join(f'{x:.2f}' for x in context.get('load_avg', []))} at the start. "
        "`scripts/perf.sh --goals` runs these benchmarks alone and rewrites this section in place "
        "(`GPCARD_PERF_GOAL_CPUS=CLIENT,DAEMON` picks the two CPUs).\n")
    if option is False:
        out.append("This gpcard-sim has no `--no-shared-ring` and the library no shared ring: both library columns "
                   "are the socket path, and the goals are judged on it.\n")

    def shown(side, key, kind):
        if side is None or key not in side[0]:
            return "n/a"
        v, spread = side[0][key], side[1].get(key, 0.0)
        value = fmt_ns(v) if kind == "time" else fmt_rate(BLOCK_BYTES / v)
        return f"{value} ±{spread * 50:.0f} %"

    out.append("| figure | CPUs | library, ring | socket floor | shared-memory floor or memcpy | ring / socket floor "
               "| ring / shared-memory floor or memcpy | 488.1 bus | goal | goal met | library, socket "
               "| socket / its floor (before) | socket no worse |")
    out.append("|---|---|---:|---:|---:|---:|---:|---:|---:|---|---:|---:|---|")
    for name, label, goal, kind in GOAL_FIGURES:
        for layout, cpus in GOAL_LAYOUTS:
            key = f"{name}/{layout}"
            f = figures.get(key, {})
            ring, sock = f.get("library_ring"), f.get("library_socket")
            if ring is None:
                continue
            m = ring[0]
            if kind == "time":
                met = m["library_ns"] <= goal
                goal_text = f"≤ {goal / 1000:g} µs"
                first, second = shown(ring, "floor_socket_ns", kind), shown(ring, "floor_shm_ns", kind)
                r1, r2 = fmt_ratio(m.get("ratio_floor_socket")), fmt_ratio(m.get("ratio_floor_shm"))
            else:
                met = BLOCK_BYTES / m["library_ns"] >= goal
                goal_text = f"≥ {goal:g} GB/s"
                first, second = "", shown(ring, "memcpy_ns", kind)
                r1, r2 = "", fmt_ratio(m.get("ratio_memcpy"))
            bus = f"{m['bus_bytes']:.0f} µs ({m['bus_bytes']:.0f} bytes)" if "bus_bytes" in m else ""
            now = socket_ratio(f, kind)
            before = baseline.get(key)
            if now is None:
                compare, ok = "n/a", ""
            elif before is None:
                compare, ok = f"{now:.2f} (no baseline)", ""
            else:
                compare = f"{now:.2f} ({before['socket_ratio']:.2f}, ≤ {before['socket_ratio_highest']:.2f})"
                ok = "yes" if now <= before["socket_ratio_highest"] * GOAL_BASELINE_TOLERANCE else "no"
            out.append(f"| {label} | {cpus} | {shown(ring, 'library_ns', kind)} | {first} | {second} | {r1} | {r2} | "
                       f"{bus} | {goal_text} | {'yes' if met else 'no'} | {shown(sock, 'library_ns', kind)} | "
                       f"{compare} | {ok} |")
    out.append("\nThe ratios are times over times (for the blocks the library's time over memcpy's: memcpy's rate "
               "over the library's), the median of each turn's own ratio. Socket / its floor: the socket path's "
               "ratio to the socket floor (memcpy for the blocks) of its own benchmark, against the same ratio in "
               "perf/goal-baseline.json (before: the median and the highest of its runs), the socket path as it "
               "was when the goals were set; no worse while at most "
               f"{GOAL_BASELINE_TOLERANCE:.2f} times the highest. Over five runs in a row here that ratio's highest was "
               "1.04-1.13 times its lowest for the calls and the query, 1.15-1.26 for the constant block and "
               "1.30-1.62 for the waveform (memcpy's rate follows the machine's state, not gpcard-sim's work), so "
               "for the blocks only a large loss shows.\n")
    return out


def replace_goal_section(goals_path, doc_path):
    """docs/benchmarks.md with the goal section written anew from GOALS.json, the rest as it is."""
    with open(doc_path) as f:
        text = f.read()
    section = "\n".join(goal_section(goals_path)).strip("\n") + "\n"
    start = text.find(GOAL_SECTION)
    if start < 0:
        start = text.find("\n## Measured by hand")
        start = len(text) if start < 0 else start + 1
        end = start
    else:
        nxt = text.find("\n## ", start + len(GOAL_SECTION))
        end = len(text) if nxt < 0 else nxt + 1
    with open(doc_path, "w") as f:
        f.write(text[:start] + section + ("\n" if end < len(text) else "") + text[end:])


def fmt_ratio(r):
    return "n/a" if r is None else f"{r:.2f}"


def main(path, pinned_path=None, inprocess_path=None, instructions_dir=None, goals_path=None):
    context, runs, paired = load(path)
    inprocess_runs = runs
    if inprocess_path:
        _, inprocess_runs, paired = load(inprocess_path)
    instructions = load_instructions(instructions_dir) if instructions_dir else {}
    pairs = group(inprocess_runs)

    def ins(name):
        v = instructions.get(name)
        return "n/a" if v is None else f"{v:,.0f}"

    def ins_ratio(a, b):
        x, y = instructions.get(a), instructions.get(b)
        return None if x is None or y is None or not y else x / y

    out = []
    out.append("# Benchmarks\n")
    out.append("The library's cost against the bare requests it makes: the same request codes and "
               "payloads issued directly (CreateEventA, DeviceIoControl, the wait when the driver "
               "leaves the request pending, CloseHandle), so event creation is on both sides. "
               "Written by `scripts/perf.sh` from `gpcard-perf --benchmark_format=json`; every "
               "figure is the median of the repetitions, and the comparisons are ratios because "
               "the machines are noisy. A ratio of 1.00 means no overhead.\n")
    out.append(f"Machine: {cpu_model()}, {context.get('num_cpus', '?')} CPUs at "
               f"{context.get('mhz_per_cpu', '?')} MHz, {platform.system()} {platform.release()}, "
               f"load average {', '.join(f'{x:.2f}' for x in context.get('load_avg', []))} at the start; "
               f"run {context.get('date', '')}. Library build: {context.get('library_build_type', '?')} "
               f"Google Benchmark.\n")
    out.append("In process the calls run apart from the socket and gpcard-sim benchmarks, in a run of "
               "their own pinned to one CPU, and are measured in two ways. Time: each side on its own "
               "(medians of interleaved repetitions, ± half the range of the middle half of them), and "
               "both sides in alternating blocks of 32 calls within one benchmark (paired: the median of "
               "the blocks' ratios, then the median over the repetitions), so that both meet the same "
               "state of the machine; on this shared virtual machine a CPU's speed halves from one "
               "moment to the next, and the separate figures of a 300 ns call land in one mode or the "
               "other. Instructions: callgrind counts each side over a fixed number of calls, which no "
               "load can move. The in-process goal, every exported call at most 1.10 its bare requests, "
               "is judged on both the paired time ratio and the instruction ratio.\n")

    worst = {}

    def note_worst(key, ratio, what):
        if ratio is not None and (key not in worst or ratio > worst[key][0]):
            worst[key] = (ratio, what)

    # Request families on each null driver.
    for card, title in (("immediate", "a driver that finishes every request at once"),
                        ("pending", "a driver that leaves every request pending")):
        out.append(f"\n## Exported calls against their bare requests, {title}\n")
        out.append("| family.call | library | bare | library / bare (time) | paired: library | bare "
                   "| library / bare (paired time) | instructions: library | bare | library / bare (instructions) "
                   "| LocalAlloc per call (bytes) |")
        out.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for head in sorted(h for h in pairs if h.startswith(card + "/")):
            p = pairs[head]
            if "library" not in p or "bare" not in p:
                continue
            lib, bare = ns(p["library"]), ns(p["bare"])
            allocs = p["library"].get("local_allocs", 0)
            alloc_bytes = p["library"].get("local_alloc_bytes", 0)
            call = head.split('/', 1)[1]
            ratio = ins_ratio(head + "/library", head + "/bare")
            pair = paired.get(head)
            note_worst((card, "time"), pair["ratio"] if pair else lib / bare, call)
            note_worst((card, "instructions"), ratio, call)
            paired_cells = (f"{fmt_ns(pair['library_ns'])} | {fmt_ns(pair['bare_ns'])} | {pair['ratio']:.2f}"
                            if pair else "n/a | n/a | n/a")
            out.append(f"| {call} | {cell(p['library'])} | {cell(p['bare'])} | {lib / bare:.2f} | {paired_cells} | "
                       f"{ins(head + '/library')} | {ins(head + '/bare')} | {fmt_ratio(ratio)} | "
                       f"{allocs:.0f} ({alloc_bytes:.0f}) |")

    # Maximum length of the address string.
    out.append("\n## Addressed calls: the plain forms' maximum length 65535 against 4\n")
    out.append("| call | 65535 | 4 | 65535 / 4 (time) | instructions: 65535 | 4 | 65535 / 4 (instructions) |")
    out.append("|---|---:|---:|---:|---:|---:|---:|")
    for head in sorted(h for h in pairs if h.startswith("maxlen/")):
        p = pairs[head]
        if "65535" in p and "4" in p:
            a, b = ns(p["65535"]), ns(p["4"])
            out.append(f"| {head.split('/', 1)[1]} | {cell(p['65535'])} | {cell(p['4'])} | {a / b:.2f} | "
                       f"{ins(head + '/65535')} | {ins(head + '/4')} | "
                       f"{fmt_ratio(ins_ratio(head + '/65535', head + '/4'))} |")

    # Block transfers.
    out.append("\n## Block transfers against a plain memcpy of the same size\n")
    out.append("Bytes per second; the stand-in copies every buffer once more itself (METHOD_BUFFERED), "
               "on the library's side and the bare side alike.\n")
    out.append("| call | bytes | library | bare | memcpy | library / bare (time) | library / bare (paired time) "
               "| library / bare (instructions) | library / memcpy (rate) | LocalAlloc per call (bytes) |")
    out.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    transfers = [h for h in pairs if h.startswith("transfer/")]
    for head in sorted(transfers, key=lambda h: (h.split("/")[1], int(h.split("/")[2]))):
        p = pairs[head]
        if not all(k in p for k in ("library", "bare", "memcpy")):
            continue
        size = int(head.split("/")[2])
        lib, bare, copy = ns(p["library"]), ns(p["bare"]), ns(p["memcpy"])
        allocs = p["library"].get("local_allocs", 0)
        alloc_bytes = p["library"].get("local_alloc_bytes", 0)
        ratio = ins_ratio(head + "/library", head + "/bare")
        pair = paired.get(head)
        note_worst(("transfer", "time"), pair["ratio"] if pair else lib / bare, f"{head.split('/')[1]} {size}")
        note_worst(("transfer", "instructions"), ratio, f"{head.split('/')[1]} {size}")
        out.append(f"| {head.split('/')[1]} | {size} | {fmt_rate(size / lib)} | {fmt_rate(size / bare)} | "
                   f"{fmt_rate(size / copy)} | {lib / bare:.2f} | {fmt_ratio(pair['ratio'] if pair else None)} | "
                   f"{fmt_ratio(ratio)} | {copy / lib:.2f} | {allocs:.0f} ({alloc_bytes:.0f}) |")

    out.append("\n## In process: every exported call at most 1.10 its bare requests\n")
    out.append("The worst pair of each table, by the paired time ratio and by instructions.\n")
    out.append("| rows | worst by time | worst by instructions | met |")
    out.append("|---|---:|---:|---|")
    for key, what in (("immediate", "finished at once"), ("pending", "left pending"),
                      ("transfer", "block transfers")):
        t, i = worst.get((key, "time")), worst.get((key, "instructions"))
        if t is None:
            continue
        met = t[0] <= 1.10 and i is not None and i[0] <= 1.10
        out.append(f"| {what} | {t[0]:.2f} ({t[1]}) | "
                   f"{'n/a' if i is None else f'{i[0]:.2f} ({i[1]})'} | {'yes' if met else 'no'} |")

    out.append(NOTES)
    out.extend(socket_instructions(instructions))
    if pinned_path:
        out.extend(socket_sections(runs, pinned_path))
    if goals_path:
        out.extend(goal_section(goals_path))
    print("\n".join(out))


def sections_of(runs, title):
    """The socket, gpcard-sim and thread tables of one run; returns the lines
    and the goal ratios."""
    out, goals = [], {}
    pairs = group(runs)

    out.append(f"\n### {title}: the driver process behind a socket\n")
    out.append("bare: the ping-pong blocking in `recv`; bare + wait: the same, waiting in `epoll_wait` on the "
               "socket and an eventfd before each `recv`, as a client must that a cancel or a close can wake.\n")
    out.append("| call | library | device_io | bare + wait | bare | library / device_io | library / bare + wait "
               "| library / bare |")
    out.append("|---|---:|---:|---:|---:|---:|---:|---:|")
    for head in sorted(h for h in pairs if h.startswith(("socket/", "tcp/"))):
        p = pairs[head]
        if not all(k in p for k in ("library", "device_io", "bare", "bare_poll")):
            continue
        lib, dio, bare, waits = ns(p["library"]), ns(p["device_io"]), ns(p["bare"]), ns(p["bare_poll"])
        label = head.split('/', 1)[1] if head.startswith("socket/") else head.replace("tcp/", "over TCP: ", 1)
        out.append(f"| {label} | {cell(p['library'])} | {cell(p['device_io'])} | "
                   f"{cell(p['bare_poll'])} | {cell(p['bare'])} | {lib / dio:.2f} | {lib / waits:.2f} | "
                   f"{lib / bare:.2f} |")
        if head == "socket/gp_cli":
            goals["call"] = lib / bare
            goals["call_wait"] = lib / waits
        if head == "tcp/gp_cli":
            goals["tcp_call"] = lib / bare
            goals["tcp_call_wait"] = lib / waits

    q = pairs.get("sim/query", {})
    if "library" in q and "bare" in q:
        lib, bare = ns(q["library"]), ns(q["bare"])
        goals["query"] = bare / lib
        out.append(f"\n### {title}: a query through gpcard-sim\n")
        out.append("| query (gp_wrt *IDN? + gp_red) | per query | queries per second |")
        out.append("|---|---:|---:|")
        out.append(f"| library | {cell(q['library'])} | {1e9 / lib:,.0f} |")
        out.append(f"| the same four requests bare | {cell(q['bare'])} | {1e9 / bare:,.0f} |")
        out.append(f"| library rate / bare rate | | {bare / lib:.2f} |")
        if "beside_units" in q:
            beside = ns(q["beside_units"])
            goals["beside_units"] = beside / bare
            out.append(f"| bare, beside a message of many units to another instrument | {cell(q['beside_units'])} | "
                       f"{1e9 / beside:,.0f} |")
            out.append(f"| beside / quiet (time per query) | | {beside / bare:.2f} |")

    blocks = sorted((h for h in pairs if h.startswith("simblock/") and "library" in pairs[h]),
                    key=lambda h: (h.split("/")[1], int(h.split("/")[2])))
    if blocks:
        out.append(f"\n### {title}: block reads through gpcard-sim (gp_wrt :WAV:DATA? + gp_tfrin)\n")
        out.append("| block | data bytes | per block | rate |")
        out.append("|---|---:|---:|---:|")
        for head in blocks:
            _, kind, size = head.split("/")
            b = pairs[head]["library"]
            rate = int(size) / ns(b)
            out.append(f"| {kind} | {size} | {cell(b)} | {fmt_rate(rate)} |")
            if int(size) == 16 * 1024 * 1024:
                goals[kind] = rate * 1000  # MB/s

    def counters(prefix):
        return sorted((name.split("/iterations")[0], b["medians"]) for name, b in runs.items()
                      if name.startswith(prefix) and b.get("medians"))

    load = counters("simload/")
    if load:
        out.append(f"\n### {title}: another client of gpcard-sim under load\n")
        out.append("The same probe on the quiet daemon and under the load, in alternating rounds of 200 probes "
                   "(medians; longest: the slowest probe of a round under load). Waiters: 8,064 requests held on "
                   "240 connections, probed by the bare query. Unread batch: a client sends 1,400 queries of a "
                   "200,000-byte waveform block at once and never reads, probed by GET_RESOURCE (the batch "
                   "readdresses the card, whose address list every client shares).\n")
        out.append("| load | quiet | loaded | longest under load | loaded / quiet |")
        out.append("|---|---:|---:|---:|---:|")
        for name, m in load:
            out.append(f"| {name.split('/')[1]} | {fmt_ns(m['quiet_ns'])} | {fmt_ns(m['loaded_ns'])} | "
                       f"{fmt_ns(m['loaded_longest_ns'])} | {m['ratio']:.2f} |")
            goals[name.split("/")[1]] = m["ratio"]
    for name, m in counters("simcost/"):
        out.append(f"\n### {title}: gpcard-sim's CPU time per request\n")
        out.append("GET_RESOURCE exchanges, in alternating blocks of 500 on gpcard-sim and on a minimal "
                   "event-loop driver (one process, one epoll loop, a `recv` and a `send` a request: "
                   "perf/event_loop_driver.cpp), the daemon's CPU time from its CPU-time clock. Over the "
                   "socket: the minimal driver has no shared ring, and on the ring gpcard-sim spins while work "
                   "comes, so that its CPU time there is the time, not its work. The client waits for each "
                   "reply in `epoll_wait`, as the library's does.\n")
        out.append("| request | gpcard-sim | minimal driver | ratio |")
        out.append("|---|---:|---:|---:|")
        out.append(f"| {name.split('/')[1]} | {fmt_ns(m['sim_cpu_ns'])} | {fmt_ns(m['minimal_cpu_ns'])} | "
                   f"{m['ratio']:.2f} |")
        goals["sim_cpu"] = m["ratio"]
    share = counters("simshare/")
    if share:
        out.append(f"\n### {title}: gp_cli on gpcard-sim, threads on one handle against processes\n")
        out.append("N threads calling through the one handle against N processes of gpcard-perf with a handle "
                   "each, all started at once, through the shared ring (the library's default on one machine) "
                   "and through the socket (`GPCARD_SHARED_RING=0`); time per call of all together, "
                   "gpcard-sim's CPU time per call in each (the processes' with their start-up; unpinned, on the "
                   "ring the daemon spins while work comes, so there it is the time, not the work), and the context "
                   "switches per call of every thread of the threads' process and of the processes.\n")
        out.append("| N | path | threads | processes | threads / processes | gpcard-sim CPU, threads | "
                   "gpcard-sim CPU, processes | switches a call, threads | switches a call, processes |")
        out.append("|---:|---|---:|---:|---:|---:|---:|---:|---:|")

        def share_key(item):
            parts = item[0].split("/")
            return (len(parts) > 3, int(parts[2]))

        for name, m in sorted(share, key=share_key):
            parts = name.split("/")
            path = "socket" if len(parts) > 3 else "ring"
            switches = (f"{m['threads_switches']:.2f} | {m['processes_switches']:.2f}"
                        if "threads_switches" in m else " | ")
            out.append(f"| {parts[2]} | {path} | {fmt_ns(m['threads_ns'])} | {fmt_ns(m['processes_ns'])} | "
                       f"{m['ratio']:.2f} | {fmt_ns(m['threads_sim_cpu_ns'])} | "
                       f"{fmt_ns(m['processes_sim_cpu_ns'])} | {switches} |")
            goals["share_" + parts[2] + ("_socket" if path == "socket" else "")] = m["ratio"]

    threads = defaultdict(dict)
    for name, b in runs.items():
        if name.startswith("threads/"):
            parts = name.split("/")
            threads[int(parts[-1].split(":")[1])][parts[2]] = b
    if threads:
        out.append(f"\n### {title}: gp_cli from 1 to 16 threads on the one handle\n")
        out.append("Time per call of all threads together; bare: each thread its own connection.\n")
        out.append("| threads | library | bare | library / bare |")
        out.append("|---:|---:|---:|---:|")
        for n in sorted(threads):
            t = threads[n]
            if "library" in t and "bare" in t:
                out.append(f"| {n} | {cell(t['library'])} | {cell(t['bare'])} | "
                           f"{ns(t['library']) / ns(t['bare']):.2f} |")
    return out, goals


def socket_instructions(instructions):
    """The one-request call through the Unix socket under callgrind: the calling process's user
    instructions per call (the driver's process and the kernel are not counted)."""
    sides = ("library", "device_io", "bare_poll", "bare")
    got = {side: instructions.get("socket/gp_cli/" + side) for side in sides}
    if got["library"] is None:
        return []
    cells = " | ".join("n/a" if v is None else f"{v:,.0f}" for v in got.values())
    met = "yes" if got["library"] <= 1000 else "no"
    return ["\n## One-request call through the socket: instructions in the calling process\n",
            "gp_cli against the socket driver under callgrind: user instructions per call of the library "
            "and stand-in (which make their system calls directly on x86-64), the driver's process and the "
            "kernel not counted; beside it the bare ping-pong of the same bytes (through the C library's "
            "wrappers), with and without the wait in epoll.  Goal: at most 1,000.\n",
            "| library | device_io | bare + wait | bare | at most 1,000 |",
            "|---:|---:|---:|---:|---|",
            f"| {cells} | {met} |"]


def socket_sections(unpinned, pinned_path):
    _, pinned, _ = load(pinned_path)
    out = ["\n## Through a driver process: the socket and gpcard-sim\n",
           "Medians of interleaved repetitions (random order), with ± half the range of the middle "
           "half of them. Pinned: the benchmark and its driver processes on one CPU (taskset); "
           "unpinned: wherever the scheduler puts them. On a virtual machine a wake-up across CPUs "
           "alone costs about 20 µs, so unpinned figures are bimodal: a run lands in one mode or "
           "the other, and the spread shows it."]
    a, goals_u = sections_of(unpinned, "Unpinned")
    b, goals_p = sections_of(pinned, "Pinned to one CPU")
    out.extend(b)
    out.extend(a)
    out.append("\n## Goals\n")
    out.append("| goal | pinned | unpinned | met |")
    out.append("|---|---:|---:|---|")

    def row(what, key, fmt, ok):
        p, u = goals_p.get(key), goals_u.get(key)
        if p is None or u is None:
            return
        out.append(f"| {what} | {fmt(p)} | {fmt(u)} | {'yes' if ok(p) and ok(u) else 'no'} |")

    row("one-request call / bare ping-pong, at most 1.2", "call", lambda v: f"{v:.2f}", lambda v: v <= 1.2)
    p, u = goals_p.get("call_wait"), goals_u.get("call_wait")
    if p is not None and u is not None:
        out.append(f"| (reported) one-request call / bare ping-pong that waits as a cancellable client must | "
                   f"{p:.2f} | {u:.2f} | |")
    row("one-request call over loopback TCP / bare TCP ping-pong, at most 1.2", "tcp_call", lambda v: f"{v:.2f}",
        lambda v: v <= 1.2)
    p, u = goals_p.get("tcp_call_wait"), goals_u.get("tcp_call_wait")
    if p is not None and u is not None:
        out.append(f"| (reported) over TCP / bare TCP ping-pong that waits as a cancellable client must | "
                   f"{p:.2f} | {u:.2f} | |")
    row("query rate / bare rate through gpcard-sim, at least 0.8", "query", lambda v: f"{v:.2f}",
        lambda v: v >= 0.8)
    row("a query beside a message of many units / a quiet one, at most 2", "beside_units", lambda v: f"{v:.2f}",
        lambda v: v <= 2)
    row("16 MiB constant block, at least 400 MB/s", "constant", lambda v: f"{v:.0f} MB/s", lambda v: v >= 400)
    row("16 MiB waveform block, at least 200 MB/s", "waveform", lambda v: f"{v:.0f} MB/s", lambda v: v >= 200)
    row("another client's query with 8,064 requests waiting / quiet, at most 1.5", "waiters_8064",
        lambda v: f"{v:.2f}", lambda v: v <= 1.5)
    row("another client's request after an unread batch / quiet, at most 2", "unread_batch", lambda v: f"{v:.2f}",
        lambda v: v <= 2)
    row("gpcard-sim's CPU per request / a minimal driver's, at most 1.15", "sim_cpu", lambda v: f"{v:.2f}",
        lambda v: v <= 1.15)
    row("16 threads on one handle / 16 processes, through gpcard-sim's shared ring, at most 1.5", "share_16",
        lambda v: f"{v:.2f}", lambda v: v <= 1.5)
    row("16 threads on one handle / 16 processes, through gpcard-sim's socket, at most 1.5", "share_16_socket",
        lambda v: f"{v:.2f}", lambda v: v <= 1.5)
    out.append(GOAL_NOTES)
    return out


GOAL_NOTES = """
What is behind each goal, from profiles of these benchmarks (`perf record -g`, on this machine,
pinned to one CPU); a goal not met says what is left and why it stays:

- One-request call through the socket: no thread hand-off is left in the call (before the caller
  read its own reply, a reader thread took every reply and woke the caller: the same binaries side
  by side gave 1.7-2.4 against this floor, and a query rate of 0.51-0.70 of the bare one). Per call
  the caller makes three system calls, `sendmsg`, `epoll_wait` and `recv`, where the bare ping-pong
  makes two, `sendmsg` and a blocking `recv` (counted with `strace -c -f`; no futex, so no lock
  is ever contended); it allocates twice (its event and the request record: small system buffers
  live in the record, and the outstanding requests in an array with kept capacity). Pinned, the
  profile (`perf record`) of the calling process is 83 % kernel: the switch to the driver process
  and back and the socket's send and receive; the library and the stand-in in user space (handle
  lookups, the request record, the event, the locks) are about 5 % of the samples, well under a
  microsecond. The rest of the difference is the wait: on this virtual machine a system call costs
  about 0.5 µs, an `epoll_wait` that finds data 0.8 µs, a `poll` of two descriptors 1.1 µs
  (measured in a loop, pinned). A client that a cancel or a close must be able to wake cannot block
  in `recv` alone, so the second floor, "bare + wait", pays the same wait; the library's distance
  from that floor is its own cost. A `recv` tried before waiting was measured and left out: pinned,
  the reply is not there yet for about 7 calls in 10, so it adds a system call more often than it
  saves one. Unpinned, the cross-CPU wake-up of the driver process dominates both sides and the
  figure is bimodal.
- Block reads through gpcard-sim: a read copies whole messages, replies are moved and sent with
  their header in one sendmsg, a noise-free block is made once and a noisy one from a period table
  with a fast generator. What is left of the waveform's time is the noise loop (about 5 ns a
  sample), the period tables, the library's side reading the socket straight into the caller's
  buffer, and the kernel's copies.
- In process: see the in-process goal table above; the time ratio judged there is the paired
  one (library and bare in alternating blocks), since separately timed figures of a 300 ns call
  on this shared virtual machine fall into a fast and a slow mode by chance, and the instruction
  ratio comes from callgrind.  What the addressed calls pay beyond their requests is the address
  copy (LocalAlloc of maximum length + 1 from the kept blocks, the string copied, LocalFree) and
  the parse, in one pass, about 120 to 180 instructions on top of two requests of about 900 each;
  gp_wrt and gp_wtb add their text block.  A block's LocalAlloc and LocalFree cost 27 of those
  instructions together (the common LocalAlloc: the size's class and one exchange of its first
  slot; LocalFree: one exchange into the slot that the block's header names), a fifth to a third
  of what these calls add to their requests.  Both blocks are what the library promises (-3 or -5
  when one cannot be had), so they stay; see the sections measured by hand below for the profile.
  The request is the same on both sides, so each instruction taken off it raises these ratios:
  gp_wrt, 179 over 1,824, bounds what the shared request path may still lose: about 17
  instructions a request, while the library's own work stays as it is.
- gpcard-sim under load: a waiting request is stepped only by a change it can see (SRQ and
  notification waits by a change of SRQ or notification, pauses by their own moment) or at its
  deadline from a timer map, and after a turn only the connections something happened to are
  looked at, so 8,064 waits cost another client nothing; a batch is dispatched 16 requests or
  200 µs at a turn and no further than its connection's 8 MiB budget, so the longest probe under
  the unread batch is one slice of its work, under a millisecond.
- gpcard-sim's CPU per request (over the socket): both daemons make the same three system calls
  a request (`epoll_wait`, `recv`, `sendmsg` or `send`: `strace -c` of each during the benchmark,
  19,850 of each for 20,000 requests; a test counts gpcard-sim's), the same context switches
  (0.67 a request, `perf stat`) and no migrations; their kernel time is the same (`perf record`
  of both in one unpinned run: 13,943 samples against 14,300, counting the returns from
  `epoll_wait` that land in its wrapper). What differs is the user work: 2,214 instructions a
  GET_RESOURCE request in gpcard-sim (callgrind, 2,000 requests; 2,518 before a vector stopped
  being allocated each turn, a slice stopped reading the clock, and a change of the bus stopped
  broadcasting to a condition nobody waits on): the dispatch through the request table and the
  bus model 1,250 (every device advanced to the present 172), the operation and the reply's 16
  bytes (two allocations, about 300), the reply queue and its iovecs 240, one clock read, where
  the minimal driver decodes a header and sends zeros: about 1 µs a request, pinned or not. The
  client waits in `epoll_wait`, as the library's does: asleep in a blocking `recv`, it was woken
  by the daemon's own `recv` of its request (a Unix socket's reader and writer wait on one queue,
  and that `recv` frees the request's room), found nothing, and had to be woken again by the
  reply, which costs a daemon more the longer it takes to reply (17.5 % of gpcard-sim's samples,
  1.6 % with the client in `epoll_wait`; 10 rounds of each client alternated, unpinned at load
  average 7-7.7: 1.14 against 1.21). Unpinned the ratio still moves with the machine: over
  those rounds 1.10-1.30, and one daemon's CPU per request alone moves by several µs from run
  to run (11-20 µs), more than the 1 µs measured. What is left is the simulation's own work on
  each request, which the minimal driver does not do.
- Threads on one handle through gpcard-sim: 16 threads are within 1.5 of 16 processes through
  the ring and through the socket, pinned or not. Every handle is one connection and one session
  of the driver (docs/driver-protocol.md), so one thread at a time reads its stream and takes the
  other threads' replies, where each process spins on a ring of its own and finds its reply there
  (0.2-0.9 context switches a call). How a reply reaches its thread is what the threads' time
  depends on: each waiting caller waits on a word of its own (a spin of up to 30 µs on more than
  one CPU, then a futex sleep); the reader ends the caller's request and takes it off the list in
  the same hold of the lock in which it found the reply, and wakes it only after dropping the
  lock, so that the thread does not wake into a held lock and sleep again on it; with its own
  reply the reader hands the read role straight to a waiting caller, which wakes holding it.
  Against waiters that sleep on a condition notified under the lock, in alternating runs of
  `simshare` on the two trees, unpinned through the ring: 0.91 of the processes against 1.64 on a
  quiet machine (0.96 switches a call against 2.83; `perf trace -s` of the threads: 1.6 futex
  calls and 1.2 `sched_yield` of the spins a call against 6.9 futex calls), 0.72-0.78 against
  1.56-1.80 at a load average of 8-10; 4 threads 0.76-0.81 against 1.51-1.86. Through the socket
  0.84 against 1.11 (quiet) and 0.73-0.87 against 1.14-1.25; pinned to one CPU 0.70 against 0.98
  (ring) and 0.62 against 0.86 (socket).
- A lone caller takes no part in the hand-over: it holds the read role from its submission, never
  waits on a word or spins there, and takes the client's lock twice a call (to submit, and with
  its reply), so its path is the one it would be without threads. The goal benchmarks' one
  caller measures the same with the hand-over and without it. In alternating runs of the two trees
  (`scripts/perf.sh --goals` 15 times each, and the benchmarks of two CPUs alone 97 times each, at
  load averages of 0.7 to 18), the medians over the runs whose shared-memory floor was not
  disturbed are, with the hand-over against without: constant block 7.29 against 6.90 GB/s, call
  1.19 against 1.32 µs, after idleness 2.40 against 2.40 µs, query 10.4 against 10.8 µs, noisy
  waveform 1.74 against 1.72 GB/s. The one binary alternated with itself differs as much (25
  pairs: after idleness 2.05 against 2.49 µs). The client's code of a call through the socket is
  400 user instructions against 404 (callgrind, `Client::Submit` with what it calls).
  Single runs spread widely on this machine, a virtual machine whose pinned CPUs it shares with
  the host and other work, and alike in both trees: the call from 0.7 to 2.9 µs (14-19 µs in
  stretches when other work held the pinned CPUs), the constant block from 3.0 to 8.9 GB/s, and
  the shared-memory floor, which runs no library code, from 0.25 to 0.9 µs a round trip (40-50 µs
  in those stretches). The threads' CPU time sampled through a goal run (`/proc/PID/task/*/stat`):
  only the benchmark's main thread and the gpcard-sim processes use any; the library's
  background readers use none.
- Threads: the library's threads share one connection to one driver process, which answers one
  request at a time, so the time per call stays at least that process's time per request; the bare
  threads each have a connection and a driver process of their own and so scale with the CPUs. Pinned to one CPU
  both are one round trip per call. Whoever reads the connection takes everything that is there
  in one `recv` (a 256-byte staging buffer: a header and a short output, or several threads'
  replies), which makes 8 to 16 threads cheaper per call than one.
"""


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("unpinned", nargs="?")
    parser.add_argument("pinned", nargs="?")
    parser.add_argument("--inprocess")
    parser.add_argument("--instructions")
    parser.add_argument("--goals")
    parser.add_argument("--replace-goals", metavar="DOC")
    parser.add_argument("--save-goal-baseline", metavar="PATH")
    parser.add_argument("--baseline-runs", nargs="*", default=[], metavar="GOALS.json",
                        help="with --save-goal-baseline: more goal runs to take the baseline from")
    args = parser.parse_args()
    if args.save_goal_baseline and args.goals:
        save_goal_baseline([args.goals] + args.baseline_runs, args.save_goal_baseline)
    if args.replace_goals and args.goals:
        replace_goal_section(args.goals, args.replace_goals)
    elif args.unpinned:
        main(args.unpinned, args.pinned, args.inprocess, args.instructions, args.goals)
    elif not args.save_goal_baseline:
        parser.error("an UNPINNED.json, or --goals with --replace-goals or --save-goal-baseline")
