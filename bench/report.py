#!/usr/bin/env python3
"""Runs the benchmark programs and prints each hot path's figure beside its
baseline from the same run, their ratio and the goal.

    bench/report.py [--json FILE] [--compare OLD.json] [--repetitions N]
                    [--min-time S] [--filter REGEX] PROGRAM...

Each figure is the median over the repetitions of Google Benchmark's CPU
time per iteration. --json writes the raw results and the table, for
comparing one commit with another: --compare with such a file adds its
ratio of each row beside this run's.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

# One row per hot path and case. A figure is a benchmark name, or
# ("minus", a, b): a's time less b's, the work of a that b does not do.
# goal: the largest ratio library / baseline that meets it; None: report only.
ROWS = [
    ("parse", "1k Modbus entries", "BM_parse_modbus/1000", "BM_parse_modbus_json_loads/1000", 0.10),
    ("parse", "10k Modbus entries", "BM_parse_modbus/10000", "BM_parse_modbus_json_loads/10000", 0.10),
    ("parse", "100k Modbus entries", "BM_parse_modbus/100000", "BM_parse_modbus_json_loads/100000", 0.10),
    ("parse", "10k mixed, all kinds", "BM_parse_mixed/10000", "BM_parse_mixed_json_loads/10000", 0.10),
    ("refresh, numeric", "code 7, LMDB store", "BM_refresh_store/7", "BM_store_get_free/7", 1.35),
    ("refresh, numeric", "code 13, LMDB store", "BM_refresh_store/13", "BM_store_get_free/13", 1.35),
    ("refresh, library work alone", "code 7",
     ("minus", "BM_alone_refresh/7", "BM_alone_store/7"),
     ("minus", "BM_alone_obvious_refresh/7", "BM_alone_store/7"), 0.75),
    ("refresh, library work alone", "code 13",
     ("minus", "BM_alone_refresh/13", "BM_alone_store/13"),
     ("minus", "BM_alone_obvious_refresh/13", "BM_alone_store/13"), 0.75),
    ("host store", "shf_get_key_value", "BM_store_get_free/7", "BM_lmdb_get_copy/7", 1.10),
    ("text refresh", "code 9, steady", "BM_refresh_store/9", "BM_store_get_free/9", 1.35),
    ("text refresh", "code 9, work alone / store",
     ("minus", "BM_alone_refresh/9", "BM_alone_store/9"), "BM_alone_store/9", None),
]
for code in range(1, 15):
    if code == 9:
        continue
    ROWS.append(("read-out", "code %d" % code, "BM_read_out/%d" % code,
                 "BM_read_out_plain/%d" % code, None))
for code in range(1, 15):
    ROWS.append(("change check", "code %d" % code, "BM_change_check/%d" % code,
                 "BM_change_check_plain/%d" % code, None))
ROWS.append(("read-out", "code 9", "BM_read_out/9", "BM_read_out_plain/9", None))
for n in (10, 1000, 10000):
    ROWS.append(("lookup", "last of %d" % n, "BM_find_by_name/%d" % n,
                 "BM_strcmp_loop/%d" % n, 1.2))
ROWS.append(("disabled debug line", "echo, debug off", "BM_debug_line_off",
             "BM_debug_line_on_discarded", 0.02))
for links, goal in ((0, 1.5), (10, None), (100, 1.15), (1000, 1.15)):
    ROWS.append(("status edit", "set_link, %d links" % links, "BM_status_set_link/%d" % links,
                 "BM_status_load_edit_dump/%d" % links, goal))

# Scaling: (what, benchmark, divisor label, divisor).
SCALING = [
    ("parse, per entry", "BM_parse_modbus/%d", [1000, 10000, 100000]),
    ("status edit, per link", "BM_status_set_link/%d", [10, 100, 1000]),
    ("lookup, per entry passed", "BM_find_by_name/%d", [10, 1000, 10000]),
]


def run(program, args):
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as out:
        path = out.name
    command = [program, "--benchmark_out=" + path, "--benchmark_out_format=json",
               "--benchmark_repetitions=%d" % args.repetitions,
               "--benchmark_min_time=%g" % args.min_time]
    if args.repetitions > 1:
        # Repetitions of all benchmarks in random order, so that a spell of
        # load from elsewhere on the machine does not fall on one side only.
        command += ["--benchmark_report_aggregates_only=true",
                    "--benchmark_enable_random_interleaving=true"]
    if args.filter:
        command.append("--benchmark_filter=" + args.filter)
    print("running", " ".join(command), file=sys.stderr, flush=True)
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    with open(path) as f:
        data = json.load(f)
    os.unlink(path)
    return data


def medians(results, repetitions):
    """CPU time per iteration in nanoseconds, by benchmark run name. CPU
    time, not wall time: the machine is shared, and time spent waiting for
    a core is nobody's figure. System time (the status file's writes) is
    included."""
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    times = {}
    for b in results["benchmarks"]:
        if b.get("error_occurred"):
            times[b.get("run_name", b["name"])] = None
            continue
        if repetitions > 1 and b.get("aggregate_name") != "median":
            continue
        times[b.get("run_name", b["name"])] = b["cpu_time"] * scale[b["time_unit"]]
    return times


def figure(term, times):
    if isinstance(term, tuple):
        a, b = figure(term[1], times), figure(term[2], times)
        return None if a is None or b is None else a - b
    return times.get(term)


def show_time(ns):
    if ns is None:
        return "-"
    for unit, size in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if abs(ns) >= size:
            return "%.3g %s" % (ns / size, unit)
    return "%.3g ns" % ns


def table(times):
    rows = []
    for path, case, lib_term, base_term, goal in ROWS:
        lib, base = figure(lib_term, times), figure(base_term, times)
        ratio = lib / base if lib is not None and base not in (None, 0) else None
        if ratio is None or goal is None:
            verdict = "-" if goal is not None else "report"
        else:
            verdict = "met" if ratio <= goal else "MISSED by %.0f%%" % ((ratio / goal - 1) * 100)
        rows.append({"path": path, "case": case, "library_ns": lib, "baseline_ns": base,
                     "ratio": ratio, "goal": goal, "verdict": verdict})
    return rows


def print_table(rows, before=None):
    header = ("hot path", "case", "library", "baseline", "ratio", "goal", "")
    if before is not None:
        header += ("before",)
    lines = [header]
    for r in rows:
        line = (r["path"], r["case"], show_time(r["library_ns"]), show_time(r["baseline_ns"]),
                "-" if r["ratio"] is None else "%.3f" % r["ratio"],
                "-" if r["goal"] is None else "<= %g" % r["goal"], r["verdict"])
        if before is not None:
            old = before.get((r["path"], r["case"]))
            line += ("-" if old is None else "%.3f" % old,)
        lines.append(line)
    widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
    for n, line in enumerate(lines):
        print("  ".join(cell.ljust(w) for cell, w in zip(line, widths)).rstrip())
        if n == 0:
            print("  ".join("-" * w for w in widths))


def print_scaling(times):
    print()
    print("scaling (time per item)")
    for what, pattern, sizes in SCALING:
        cells = []
        for n in sizes:
            t = times.get(pattern % n)
            cells.append("%d: %s" % (n, "-" if t is None else show_time(t / n)))
        print("  %-26s %s" % (what, "   ".join(cells)))


# Service benchmarks: programs with their own wall-clock figures over
# loopback (not Google Benchmark), printed as a section of their own.
SERVICE_BENCHES = ("north_bench_modbus",)


def modbus_section(program, args):
    """north_bench_modbus: the Modbus slave against a plain libmodbus server."""
    command = [program, "--seconds", "%g" % max(args.min_time * 5, 1.0),
               "--rounds", str(max(args.repetitions // 2, 1) | 1)]
    print("running", " ".join(command), file=sys.stderr, flush=True)
    data = json.loads(subprocess.run(command, check=True, capture_output=True,
                                     text=True).stdout)
    rows = []
    for masters in (1, 8):
        r = data["read100_masters%d" % masters]
        ratio = r["service_per_s"] / r["plain_per_s"]
        rows.append(("read 100 registers, %d master%s" % (masters, "s" if masters > 1 else ""),
                     "%.0f/s" % r["service_per_s"], "%.0f/s" % r["plain_per_s"],
                     "%.3f" % ratio, ">= 0.9", "met" if ratio >= 0.9 else "MISSED"))
    d = data["delay_refresh10k"]
    rows.append(("longest answer delay, 10k points refreshed every 100 ms",
                 "%.2f ms" % d["service_longest_ms"], "%.2f ms" % d["plain_longest_ms"], "-",
                 "<= 5 ms", "met" if d["service_longest_ms"] <= 5 else "MISSED"))
    rows.append(("  99th percentile of the same", "%.3f ms" % d["service_p99_ms"],
                 "%.3f ms" % d["plain_p99_ms"], "-", "-", "report"))
    print()
    print("Modbus slave on the wire (wall clock over loopback; baseline: libmodbus's own")
    print("server loop from a static modbus_mapping_t; median of alternating rounds)")
    lines = [("case", "service", "plain libmodbus", "ratio", "goal", "")] + rows
    widths = [max(len(line[i]) for line in lines) for i in range(6)]
    for n, line in enumerate(lines):
        print("  ".join(cell.ljust(w) for cell, w in zip(line, widths)).rstrip())
        if n == 0:
            print("  ".join("-" * w for w in widths))
    print("(%d refreshes of the last point seen during the delay run)" % d["refresh_changes_seen"])
    return data


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("programs", nargs="+")
    parser.add_argument("--json", help="write raw results and the table to this file")
    parser.add_argument("--compare", help="a --json file of an earlier run to show ratios of")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--min-time", type=float, default=0.2)
    parser.add_argument("--filter", help="only benchmarks matching this regex")
    args = parser.parse_args()

    raw, times, services = [], {}, {}
    for program in [p for p in args.programs if os.path.basename(p) in SERVICE_BENCHES]:
        services[os.path.basename(program)] = program
    for program in [p for p in args.programs if os.path.basename(p) not in SERVICE_BENCHES]:
        results = run(program, args)
        raw.append({"program": os.path.basename(program), "results": results})
        times.update(medians(results, args.repetitions))
    rows = table(times)
    before = None
    if args.compare:
        with open(args.compare) as f:
            before = {(r["path"], r["case"]): r["ratio"] for r in json.load(f)["table"]}
    print_table(rows, before)
    print_scaling(times)
    service_results = {}
    if "north_bench_modbus" in services:
        service_results["modbus_slave"] = modbus_section(services["north_bench_modbus"], args)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"table": rows, "runs": raw, "services": service_results}, f, indent=1)
        print("\nresults written to", args.json)


if __name__ == "__main__":
    main()
