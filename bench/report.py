#!/usr/bin/env python3
"""Turns gpcard-bench's JSON output into the markdown table of docs/benchmarks.md.

Each compared pair is NAME/library and NAME/bare (NAME/memcpy for the copy
baseline of the block transfers, NAME/device_io for the stand-in's socket
file); the figures are the medians of the repetitions, quoted as ratios.
"""
import json
import platform
import sys
from collections import defaultdict


NOTES = """
## Reading the figures

- A call that is one request (gp_cli, gp_tmout, InPort, ...) adds to the bare request only the
  building of its record and the mapping of the outcome.
- An addressed call (gp_wrt, gp_red, gp_trg, gp_rds, gp_tfrout, gp_tfrin) makes the addressing
  request and its own, like the bare side, and besides them the private copy of the address
  string: one LocalAlloc of maximum length + 1 bytes (4096 or 65536 for the plain forms) and its
  LocalFree, then the parse.  The copy is part of the library's contract (a maximum length whose
  copy cannot be had gives -3, however short the string), so it is not pooled or skipped.  On this
  in-process stand-in a request costs a few hundred nanoseconds, and the copy is then the visible
  part of the difference; glibc's allocator consolidates its small free blocks on every such large
  request, which is also why 65535 costs a little more than a short maximum length.  With a driver
  that leaves requests pending, or one behind a socket, a request costs tens of microseconds and
  the copy is lost in the noise.
- With the pending driver every request waits for a thread wake-up of tens of microseconds, whose
  scatter on a busy machine is larger than anything the library adds: those ratios scatter around
  1.00 by as much as the load average suggests.
- gp_wrt and gp_wtb also copy their text into a block of data length + 1 bytes (the second
  LocalAlloc of gp_wrt).
- Block transfers: the library allocates nothing for the data at any size; the one LocalAlloc of
  gp_tfrout and gp_tfrin is the address copy above, and gp_tfrins makes none.  The stand-in's
  METHOD_BUFFERED copies (the system buffer) cost the library and the bare side alike.  On some
  CPUs glibc's memcpy is many times slower when source and destination lie a few bytes apart
  modulo 4 KiB; the stand-in's own copies can hit that at some sizes, on both sides equally.
- Behind a socket the library's call costs what its bare DeviceIoControl requests cost; against a
  bare ping-pong of the same bytes the stand-in's socket file adds the hand-over of each reply from
  its reader thread to the waiting caller.
"""


def load(path):
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b["run_name"] if "run_name" in b else b["name"]
        name = name.removesuffix("/real_time")
        runs[name] = b
    return data["context"], runs


def ns(b):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    return b["real_time"] * scale


def split(name):
    head, _, tail = name.rpartition("/")
    return head, tail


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


def main(path):
    context, runs = load(path)
    pairs = defaultdict(dict)
    for name, b in runs.items():
        head, tail = split(name)
        pairs[head][tail] = b

    out = []
    out.append("# Benchmarks\n")
    out.append("The library's cost against the bare requests it makes: the same request codes and "
               "payloads issued directly (CreateEventA, DeviceIoControl, the wait when the driver "
               "leaves the request pending, CloseHandle), so event creation is on both sides. "
               "Written by `scripts/bench.sh` from `gpcard-bench --benchmark_format=json`; every "
               "figure is the median of the repetitions, and the comparisons are ratios because "
               "the machines are noisy. A ratio of 1.00 means no overhead.\n")
    out.append(f"Machine: {cpu_model()}, {context.get('num_cpus', '?')} CPUs at "
               f"{context.get('mhz_per_cpu', '?')} MHz, {platform.system()} {platform.release()}, "
               f"load average {', '.join(f'{x:.2f}' for x in context.get('load_avg', []))} at the start; "
               f"run {context.get('date', '')}. Library build: {context.get('library_build_type', '?')} "
               f"Google Benchmark.\n")

    # Request families on each null driver.
    for card, title in (("immediate", "a driver that finishes every request at once"),
                        ("pending", "a driver that leaves every request pending")):
        out.append(f"\n## Exported calls against their bare requests, {title}\n")
        out.append("| family.call | library | bare | library / bare | LocalAlloc per call (bytes) |")
        out.append("|---|---:|---:|---:|---:|")
        for head in sorted(h for h in pairs if h.startswith(card + "/")):
            p = pairs[head]
            if "library" not in p or "bare" not in p:
                continue
            lib, bare = ns(p["library"]), ns(p["bare"])
            allocs = p["library"].get("local_allocs", 0)
            alloc_bytes = p["library"].get("local_alloc_bytes", 0)
            out.append(f"| {head.split('/', 1)[1]} | {fmt_ns(lib)} | {fmt_ns(bare)} | {lib / bare:.2f} | "
                       f"{allocs:.0f} ({alloc_bytes:.0f}) |")

    # Maximum length of the address string.
    out.append("\n## Addressed calls: the plain forms' maximum length 65535 against 4\n")
    out.append("| call | 65535 | 4 | 65535 / 4 |")
    out.append("|---|---:|---:|---:|")
    for head in sorted(h for h in pairs if h.startswith("maxlen/")):
        p = pairs[head]
        if "65535" in p and "4" in p:
            a, b = ns(p["65535"]), ns(p["4"])
            out.append(f"| {head.split('/', 1)[1]} | {fmt_ns(a)} | {fmt_ns(b)} | {a / b:.2f} |")

    # Block transfers.
    out.append("\n## Block transfers against a plain memcpy of the same size\n")
    out.append("Bytes per second; the stand-in copies every buffer once more itself (METHOD_BUFFERED), "
               "on the library's side and the bare side alike.\n")
    out.append("| call | bytes | library | bare | memcpy | library / bare (time) | library / memcpy (rate) "
               "| LocalAlloc per call (bytes) |")
    out.append("|---|---:|---:|---:|---:|---:|---:|---:|")
    transfers = [h for h in pairs if h.startswith("transfer/")]
    for head in sorted(transfers, key=lambda h: (h.split("/")[1], int(h.split("/")[2]))):
        p = pairs[head]
        if not all(k in p for k in ("library", "bare", "memcpy")):
            continue
        size = int(head.split("/")[2])
        lib, bare, copy = ns(p["library"]), ns(p["bare"]), ns(p["memcpy"])
        allocs = p["library"].get("local_allocs", 0)
        alloc_bytes = p["library"].get("local_alloc_bytes", 0)
        out.append(f"| {head.split('/')[1]} | {size} | {fmt_rate(size / lib)} | {fmt_rate(size / bare)} | "
                   f"{fmt_rate(size / copy)} | {lib / bare:.2f} | {copy / lib:.2f} | {allocs:.0f} ({alloc_bytes:.0f}) |")

    # The socket driver.
    out.append("\n## The driver behind a socket\n")
    out.append("library: the exported call through the stand-in's socket file; device_io: the bare "
               "DeviceIoControl requests through the same file; bare: a socket ping-pong of the same "
               "request and reply bytes on a connection of its own, to the same driver.\n")
    out.append("| call | library | device_io | bare | library / device_io | library / bare |")
    out.append("|---|---:|---:|---:|---:|---:|")
    for head in sorted(h for h in pairs if h.startswith("socket/")):
        p = pairs[head]
        if not all(k in p for k in ("library", "device_io", "bare")):
            continue
        lib, dio, bare = ns(p["library"]), ns(p["device_io"]), ns(p["bare"])
        out.append(f"| {head.split('/', 1)[1]} | {fmt_ns(lib)} | {fmt_ns(dio)} | {fmt_ns(bare)} | "
                   f"{lib / dio:.2f} | {lib / bare:.2f} |")
    out.append(NOTES)
    print("\n".join(out))


if __name__ == "__main__":
    main(sys.argv[1])
