#!/usr/bin/env python3
"""Runs the benchmark programs and prints each hot path's figure beside its
baseline from the same run, their ratio, the goal and whether it is met.

    bench/report.py [--json FILE] [--compare OLD.json] [--repetitions N]
                    [--runs N] [--min-time S] [--filter REGEX] [--no-count]
                    [--count-100k] [--markdown] PROGRAM...

Each figure is the median over the repetitions of Google Benchmark's CPU
time per iteration. With --runs N the programs run N times and each ratio
is shown as min / median / max of the runs; the goal is judged on the
median. Rows marked for counting also show callgrind's instruction counts
per step (valgrind runs each program once more for them, on
bench/counting.h's first 1000 points of each walk), judged by the same
goal. --json writes the raw results and the table, for comparing one commit
with another: --compare with such a file adds its ratio of each row beside
this run's. --markdown prints the table for docs/benchmarks.md.
"""

import argparse
import glob
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

# One row per hot path and case:
#   (hot path, case, library, baseline, goal[, options])
# A figure is a benchmark run name, or ("minus", a, b): a's figure less
# b's, the work of a that b does not do. goal: the largest ratio library /
# baseline that meets it; None: report only. options: {"count": True} adds
# the instruction counts of both figures (their benchmarks call
# bench::count_instructions); "judge" names the figures the goal is judged
# on, ("time", "instructions") unless said otherwise.
COUNT = {"count": True}
TIME_GOAL = {"count": True, "judge": ("time",)}
INSTRUCTION_GOAL = {"count": True, "judge": ("instructions",)}
ORDERS = ((0, "key order"), (1, "shuffled"))
SIZES = ((1000, "1k"), (10000, "10k"), (100000, "100k"))
# The refresh benchmarks' points: (code, text mix, what).
REFRESH_KINDS = ((7, 0, "code 7"), (13, 0, "code 13"), (13, 1, "code 13, half %.17g"),
                 (9, 0, "code 9, text"))
ROWS = []
for n, size in SIZES:
    ROWS.append(("parse, first", "%s Modbus entries into fresh calloc'ed entries" % size,
                 "BM_parse_modbus_first/%d" % n, "BM_parse_modbus_json_loads/%d" % n, 0.35))
for n, size in SIZES:
    ROWS.append(("parse, warm", "%s Modbus entries parsed again" % size,
                 "BM_parse_modbus/%d" % n, "BM_parse_modbus_json_loads/%d" % n, None))
ROWS.append(("parse, warm", "10k mixed, all kinds", "BM_parse_mixed/10000",
             "BM_parse_mixed_json_loads/10000", None))


def refresh_name(benchmark, code, order, n, mix):
    return "%s/%d/%d/%d/%d" % (benchmark, code, order, n, mix)


for n, size in SIZES:
    for order, walk in ORDERS:
        for code, mix, what in REFRESH_KINDS:
            ROWS.append(("refresh / store read+write", "%s, %s, %s" % (what, walk, size),
                         refresh_name("BM_refresh_store", code, order, n, mix),
                         refresh_name("BM_store_read_write", code, order, n, mix), 1.20,
                         TIME_GOAL))
for n, size in SIZES:
    for order, walk in ORDERS:
        for code, mix, what in REFRESH_KINDS:
            ROWS.append(("refresh / store read", "%s, %s, %s" % (what, walk, size),
                         refresh_name("BM_refresh_store", code, order, n, mix),
                         refresh_name("BM_store_get_free", code, order, n, mix), 1.20,
                         INSTRUCTION_GOAL))
for n, size in SIZES:
    for order, walk in ORDERS:
        ROWS.append(("refresh / floor", "code 7, %s, %s" % (walk, size),
                     refresh_name("BM_refresh_store", 7, order, n, 0),
                     refresh_name("BM_refresh_floor", 7, order, n, 0), 1.20, COUNT))
for order, walk in ORDERS:
    for code, goal in ((7, 0.50), (13, 0.35)):
        store = "BM_alone_store/%d/%d" % (code, order)
        library = ("minus", "BM_alone_refresh/%d/%d" % (code, order), store)
        ROWS.append(("refresh work / competent", "code %d, %s" % (code, walk), library,
                     ("minus", "BM_alone_competent_refresh/%d/%d" % (code, order), store), goal,
                     COUNT))
        ROWS.append(("refresh work / naive", "code %d, %s" % (code, walk), library,
                     ("minus", "BM_alone_naive_refresh/%d/%d" % (code, order), store), None,
                     COUNT))
    ROWS.append(("text refresh work / store", "code 9, %s" % walk,
                 ("minus", "BM_alone_refresh/9/%d" % order, "BM_alone_store/9/%d" % order),
                 "BM_alone_store/9/%d" % order, None, COUNT))
for n, size in SIZES:
    for order, walk in ORDERS:
        ROWS.append(("host store / LMDB", "shf_get_key_value, %s, %s" % (walk, size),
                     refresh_name("BM_store_get_free", 7, order, n, 0),
                     refresh_name("BM_lmdb_get_copy", 7, order, n, 0), None, COUNT))
for code in range(1, 15):
    if code == 9:
        continue
    ROWS.append(("read-out", "code %d" % code, "BM_read_out/%d" % code,
                 "BM_read_out_plain/%d" % code, None))
for code in range(1, 15):
    ROWS.append(("change check", "code %d" % code, "BM_change_check/%d" % code,
                 "BM_change_check_plain/%d" % code, None))
ROWS.append(("read-out", "code 9", "BM_read_out/9", "BM_read_out_plain/9", None))
for n in (10, 1000, 10000, 100000):
    ROWS.append(("lookup / list strcmp", "last of %d" % n, "BM_find_by_name/%d" % n,
                 "BM_list_strcmp/%d" % n, 1.05, COUNT))
for n in (10, 1000, 10000, 100000):
    ROWS.append(("lookup / array strcmp", "last of %d" % n, "BM_find_by_name/%d" % n,
                 "BM_array_strcmp/%d" % n, None, COUNT))
ROWS.append(("disabled debug line", "echo, debug off", "BM_debug_line_off",
             "BM_debug_line_on_discarded", 0.02))
for links in (0, 10, 100, 1000):
    ROWS.append(("status edit / g_file_set_contents", "set_link, %d links" % links,
                 "BM_status_set_link/%d" % links, "BM_status_glib_replace/%d" % links, 1.10))
ROWS.append(("status edit: lock / whole edit", "uncontended lock cycle, 0 links",
             "BM_status_lock_cycle", "BM_status_set_link/0", None))
for links in (0, 10, 100, 1000):
    ROWS.append(("status edit / in-place dump", "set_link, %d links" % links,
                 "BM_status_set_link/%d" % links, "BM_status_load_edit_dump/%d" % links, None))

# Scaling: (what, benchmark, divisor label, divisor).
SCALING = [
    ("parse, per entry", "BM_parse_modbus/%d", [1000, 10000, 100000]),
    ("status edit, per link", "BM_status_set_link/%d", [10, 100, 1000]),
    ("lookup, per entry passed", "BM_find_by_name/%d", [10, 1000, 10000, 100000]),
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
        text = f.read()
    os.unlink(path)
    # A program none of whose benchmarks match the filter writes nothing.
    return json.loads(text) if text.strip() else {"benchmarks": []}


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


def names_of(term):
    if isinstance(term, tuple):
        return names_of(term[1]) + names_of(term[2])
    return [term]


def counted_names(args):
    names = set()
    for row in ROWS:
        if len(row) > 5 and row[5].get("count"):
            for term in row[2:4]:
                names.update(names_of(term))
    if args.filter:
        names = {n for n in names if re.search(args.filter, n)}
    if not args.count_100k:
        names = {n for n in names if not LARGEST_REFRESH.search(n)}
    return sorted(names)


# The refresh benchmarks of 100k points: under callgrind their setup (the
# stores filled with 400k records, the untimed walks) takes minutes, so
# they are counted only with --count-100k; the count runs fill the stores
# with 10k points of each kind (NORTH_BENCH_MOST_POINTS).
LARGEST_REFRESH = re.compile(r"^BM_\w+/\d+/\d+/100000/\d+$")


def count(programs, args):
    """Instructions per step, by benchmark run name, from one run of each
    program under callgrind (see bench/counting.h)."""
    names = counted_names(args)
    if not names:
        return {}
    if shutil.which("valgrind") is None:
        print("valgrind not found: no instruction counts", file=sys.stderr)
        return {}
    pattern = "^(%s)$" % "|".join(re.escape(n) for n in names)
    counts = {}
    with tempfile.TemporaryDirectory() as scratch:
        for n, program in enumerate(programs):
            out = os.path.join(scratch, "callgrind.%d" % n)
            command = ["valgrind", "--tool=callgrind", "--collect-atstart=no",
                       "--callgrind-out-file=" + out, program, "--benchmark_filter=" + pattern,
                       "--benchmark_min_time=0.0001"]
            print("counting", " ".join(command), file=sys.stderr, flush=True)
            env = dict(os.environ)
            if not args.count_100k:
                env["NORTH_BENCH_MOST_POINTS"] = "10000"
            subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
            for path in glob.glob(out + ".*"):
                with open(path) as f:
                    text = f.read()
                trigger = re.search(r"^desc: Trigger: Client Request: (\S+) points=(\d+)$", text,
                                    re.M)
                totals = re.search(r"^totals: (\d+)", text, re.M)
                if trigger and totals:
                    counts[trigger.group(1)] = int(totals.group(1)) / int(trigger.group(2))
    return counts


def figure(term, times):
    if isinstance(term, tuple):
        a, b = figure(term[1], times), figure(term[2], times)
        return None if a is None or b is None else a - b
    return times.get(term)


def ratio_of(a, b):
    return a / b if a is not None and b not in (None, 0) else None


def show_time(ns):
    if ns is None:
        return "-"
    for unit, size in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if abs(ns) >= size:
            return "%.3g %s" % (ns / size, unit)
    return "%.3g ns" % ns


def show_ratio(r):
    return "-" if r is None else "%.3f" % r


def median_of(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def table(runs, counts):
    """One dict per row: the median over the runs of each figure and of
    the ratio, the ratio's min and max, the instruction figures."""
    rows = []
    for row in ROWS:
        path, case, lib_term, base_term, goal = row[:5]
        ratios = [ratio_of(figure(lib_term, t), figure(base_term, t)) for t in runs]
        known = [r for r in ratios if r is not None]
        entry = {"path": path, "case": case, "goal": goal,
                 "library_ns": median_of([figure(lib_term, t) for t in runs]),
                 "baseline_ns": median_of([figure(base_term, t) for t in runs]),
                 "ratio": median_of(known), "ratios": ratios,
                 "ratio_min": min(known) if known else None,
                 "ratio_max": max(known) if known else None,
                 "library_ir": None, "baseline_ir": None, "ir_ratio": None}
        if len(row) > 5 and row[5].get("count") and counts:
            entry["library_ir"] = figure(lib_term, counts)
            entry["baseline_ir"] = figure(base_term, counts)
            entry["ir_ratio"] = ratio_of(entry["library_ir"], entry["baseline_ir"])
        entry["judged"] = list(row[5].get("judge", JUDGED)) if len(row) > 5 else list(JUDGED)
        entry["verdict"] = verdict(entry)
        rows.append(entry)
    return rows


JUDGED = ("time", "instructions")


def verdict(entry):
    goal = entry["goal"]
    if goal is None:
        return "report"
    judged = {"time": entry["ratio"], "instructions": entry["ir_ratio"]}
    if all(judged[what] is None for what in entry["judged"]):
        return "-"
    misses = []
    for what in entry["judged"]:
        ratio = judged[what]
        if ratio is not None and ratio > goal:
            misses.append("%s by %.0f%%" % (what, (ratio / goal - 1) * 100))
    return "met" if not misses else "MISSED: " + ", ".join(misses)


def goal_text(r):
    """The goal, and which figure it judges when not both."""
    if r["goal"] is None:
        return "-"
    text = "<= %g" % r["goal"]
    if tuple(r["judged"]) != JUDGED:
        text += " " + "+".join({"time": "time", "instructions": "instr"}[w] for w in r["judged"])
    return text


def cells(r, before, several):
    ratio = show_ratio(r["ratio"])
    if several:
        ratio = "%s / %s / %s" % (show_ratio(r["ratio_min"]), ratio, show_ratio(r["ratio_max"]))
    line = [r["path"], r["case"], show_time(r["library_ns"]), show_time(r["baseline_ns"]), ratio,
            "-" if r["library_ir"] is None else "%.0f" % r["library_ir"],
            "-" if r["baseline_ir"] is None else "%.0f" % r["baseline_ir"],
            show_ratio(r["ir_ratio"]), goal_text(r),
            r["verdict"]]
    if before is not None:
        line.append(show_ratio(before.get((r["path"], r["case"]))))
    return line


def print_table(rows, before, several, markdown):
    header = ["hot path / baseline", "case", "library", "baseline",
              "ratio (min / median / max)" if several else "ratio", "instr", "base instr",
              "instr ratio", "goal", ""]
    if before is not None:
        header.append("before")
    lines = [header] + [cells(r, before, several) for r in rows]
    if markdown:
        for n, line in enumerate(lines):
            print("| " + " | ".join(c.replace("<=", "≤") for c in line) + " |")
            if n == 0:
                print("|" + "---|" * len(line))
        return
    widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
    for n, line in enumerate(lines):
        print("  ".join(cell.ljust(w) for cell, w in zip(line, widths)).rstrip())
        if n == 0:
            print("  ".join("-" * w for w in widths))


def print_scaling(times):
    print()
    print("scaling (time per item)")
    for what, pattern, sizes in SCALING:
        cells_ = []
        for n in sizes:
            t = times.get(pattern % n)
            cells_.append("%d: %s" % (n, "-" if t is None else show_time(t / n)))
        print("  %-26s %s" % (what, "   ".join(cells_)))


# Service benchmarks: programs with their own wall-clock figures over
# loopback (not Google Benchmark), printed as a section of their own.
SERVICE_BENCHES = ("north_bench_modbus",)
# The Modbus slave's goals: requests per second against plain libmodbus's
# (at least), and the longest answer delay in ms (at most).
MODBUS_RATE_GOAL = 0.9
MODBUS_DELAY_GOAL_MS = 5


def modbus_section(program, args):
    """north_bench_modbus: the Modbus slave against a plain libmodbus server."""
    command = [program, "--seconds", "%g" % max(args.min_time * 5, 1.0),
               "--rounds", str(max(args.repetitions // 2, 1) | 1)]
    print("running", " ".join(command), file=sys.stderr, flush=True)
    data = json.loads(subprocess.run(command, check=True, capture_output=True,
                                     text=True).stdout)
    rate_goal, delay_goal = ">= %g" % MODBUS_RATE_GOAL, "<= %g ms" % MODBUS_DELAY_GOAL_MS

    def delay_verdict(ms):
        return "met" if ms <= MODBUS_DELAY_GOAL_MS else "MISSED"

    rows = []
    for masters in (1, 8):
        r = data["read100_masters%d" % masters]
        ratio = r["service_per_s"] / r["plain_per_s"]
        rows.append(("read 100 registers, %d master%s" % (masters, "s" if masters > 1 else ""),
                     "%.0f/s" % r["service_per_s"], "%.0f/s" % r["plain_per_s"],
                     "%.3f" % ratio, rate_goal, "met" if ratio >= MODBUS_RATE_GOAL else "MISSED"))
    d = data["delay_refresh10k"]
    rows.append(("longest answer delay, 10k points refreshed every 100 ms",
                 "%.2f ms" % d["service_longest_ms"], "%.2f ms" % d["plain_longest_ms"], "-",
                 delay_goal, delay_verdict(d["service_longest_ms"])))
    rows.append(("  99th percentile of the same", "%.3f ms" % d["service_p99_ms"],
                 "%.3f ms" % d["plain_p99_ms"], "-", "-", "report"))
    u = data["delay_reload10k"]
    rows.append(("longest answer delay, the 10k-point table reloaded every 250 ms",
                 "%.2f ms" % u["service_longest_ms"], "-", "-", delay_goal,
                 delay_verdict(u["service_longest_ms"])))
    c = data["delay_reconnects"]
    rows.append(("longest answer delay, another master reconnecting every 5 ms",
                 "%.2f ms" % c["service_longest_ms"], "%.2f ms" % c["plain_longest_ms"], "-",
                 delay_goal, delay_verdict(c["service_longest_ms"])))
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
    parser.add_argument("--runs", type=int, default=1,
                        help="run the programs this many times; ratios as min / median / max")
    parser.add_argument("--min-time", type=float, default=0.2)
    parser.add_argument("--filter", help="only benchmarks matching this regex")
    parser.add_argument("--no-count", action="store_true", help="no instruction counts")
    parser.add_argument("--count-100k", action="store_true",
                        help="count the refreshes of 100k points too (minutes more)")
    parser.add_argument("--markdown", action="store_true", help="print the table in Markdown")
    args = parser.parse_args()

    services, programs = {}, []
    for program in args.programs:
        if os.path.basename(program) in SERVICE_BENCHES:
            services[os.path.basename(program)] = program
        else:
            programs.append(program)
    raw, runs = [], []
    for _ in range(args.runs):
        times = {}
        for program in programs:
            results = run(program, args)
            raw.append({"program": os.path.basename(program), "results": results})
            times.update(medians(results, args.repetitions))
        runs.append(times)
    counts = {} if args.no_count else count(programs, args)
    rows = table(runs, counts)
    before = None
    if args.compare:
        with open(args.compare) as f:
            before = {(r["path"], r["case"]): r["ratio"] for r in json.load(f)["table"]}
    print_table(rows, before, args.runs > 1, args.markdown)
    print_scaling(runs[-1])
    service_results = {}
    if "north_bench_modbus" in services:
        service_results["modbus_slave"] = modbus_section(services["north_bench_modbus"], args)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"table": rows, "runs": raw, "instructions": counts,
                       "services": service_results}, f, indent=1)
        print("\nresults written to", args.json)


if __name__ == "__main__":
    main()
