#!/usr/bin/python3
"""The SNMP agent's walk benchmark: an snmpbulkwalk (v2c) of N points
through a private snmpd, served by north-snmp-agent and, in the same run,
by minimal Net-SNMP subagents that serve N static integers
(bench/snmp_static_subagent.c): one answering the whole column from one
handler, the baseline of the goal, and one registering an instance per
value (the way Net-SNMP's examples register scalars), whose registry
Net-SNMP searches linearly: a report row, left out at 100k points, where
its walk would take some hundred times its time at 10k.

    bench/snmp_bench.py --build build-bench [--points 1000,10000,100000]
                        [--rounds 5] [--count N] [--json FILE]

Each figure is the median wall time of `rounds` walks (3 at 100k points),
per point; the walk's output is checked (N varbinds, the values served)
before it counts. The subagents of one size run side by side, each behind
an snmpd of its own, and each round walks all of them in turn. Setup
(snmpd, the subagent's start and registrations, a first walk that warms
every cache) stays out of the timed walks. --count N adds callgrind's
instruction count of one walk of N points in each subagent process,
north-snmp-agent against the one-handler subagent: the figure to judge by
on a machine that others load, where walks move by tens of percent.
"""
import argparse
import glob
import json
import pathlib
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "services"))
from snmpd import TIMEOUT, LineReader, Snmpd, net_snmp_env, varbinds  # noqa: E402

PREFIX = "1.3.6.1.4.1.55555.9.1"
GOAL = 1.10  # north-snmp-agent / static handler
# The instance-per-value subagent up to this many points (see above).
MOST_INSTANCES = 10000


class Served:
    """A subagent process on `snmpd`, ready once its last point answers."""

    def __init__(self, snmpd, command, points):
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True, env=net_snmp_env(snmpd.dir))
        self.log = LineReader(self.process.stdout)
        # Registrations reach the master after the session opens; the last
        # point answering means all of them have (they go in order).
        deadline = time.monotonic() + 120
        while True:
            got = varbinds(snmpd.tool("snmpget", "v2c", f"{PREFIX}.{points}", check=False).stdout)
            if got and got[0][1] == "INTEGER":
                break
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise SystemExit(f"{command[0]} did not serve its points:\n{self.log.text()}")
            time.sleep(0.05)

    def stop(self):
        self.process.terminate()
        self.process.wait(TIMEOUT)
        self.process.stdout.close()


def walk(snmpd, expected):
    """Seconds of one snmpbulkwalk of the column, its output checked."""
    start = time.perf_counter()
    out = snmpd.tool("snmpbulkwalk", "v2c", PREFIX).stdout
    elapsed = time.perf_counter() - start
    if varbinds(out) != expected:
        raise SystemExit(f"the walk did not return the {len(expected)} points served")
    return elapsed


def measure(build, n, rounds):
    """Median seconds of a walk of n points by each server."""
    agent = build / "services" / "snmp_agent" / "north-snmp-agent"
    static = build / "bench" / "snmp_static_subagent"
    points_tool = build / "bench" / "service_points"
    with tempfile.TemporaryDirectory(prefix="north-snmp-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        subprocess.run([points_tool, tmp, str(n), "snmp"], check=True)
        # Each subagent has an snmpd of its own, all of them running side by
        # side; the rounds take one walk of each in turn, so that a drift of
        # the machine during the run touches all alike.
        names = ["north-snmp-agent", "static handler"]
        if n <= MOST_INSTANCES:
            names.append("static instances")
        expected = [(f"{PREFIX}.{k}", "INTEGER", str((k - 1) * 7)) for k in range(1, n + 1)]
        daemons, served, times = {}, {}, {name: [] for name in names}
        try:
            for name in names:
                snmpd = daemons[name] = Snmpd(tmp / name.replace(" ", "-")).start()
                command = {
                    "north-snmp-agent": [agent, "--table", tmp / "table.json", "--agentx",
                                         snmpd.agentx, "--status", tmp / "status.json",
                                         "--store", tmp / "store", "--interval", "1000"],
                    "static instances": [static, snmpd.agentx, n, "instances"],
                    "static handler": [static, snmpd.agentx, n, "handler"],
                }[name]
                served[name] = Served(snmpd, [str(c) for c in command], n)
                walk(snmpd, expected)  # warms every cache; not timed
            for _ in range(rounds):
                for name in names:
                    times[name].append(walk(daemons[name], expected))
        finally:
            for name in names:
                if name in served:
                    served[name].stop()
                if name in daemons:
                    daemons[name].stop()
        return {name: statistics.median(times[name]) for name in names}


def count_walk(build, n):
    """Instructions per point that each subagent process spends in one walk
    of n points, under callgrind (zeroed once it serves, dumped after the
    walk): repeatable where the walk's time moves with the machine's load."""
    agent = build / "services" / "snmp_agent" / "north-snmp-agent"
    static = build / "bench" / "snmp_static_subagent"
    counts = {}
    expected = [(f"{PREFIX}.{k}", "INTEGER", str((k - 1) * 7)) for k in range(1, n + 1)]
    with tempfile.TemporaryDirectory(prefix="north-snmp-count-") as tmp:
        tmp = pathlib.Path(tmp)
        subprocess.run([build / "bench" / "service_points", tmp, str(n), "snmp"], check=True)
        for name in ("north-snmp-agent", "static handler"):
            snmpd = Snmpd(tmp / name.replace(" ", "-")).start()
            out = tmp / ("callgrind." + name.replace(" ", "-"))
            # No refresh cycle during the walk: the count is of the answers.
            command = {
                "north-snmp-agent": [agent, "--table", tmp / "table.json", "--agentx",
                                     snmpd.agentx, "--status", tmp / "status.json",
                                     "--store", tmp / "store", "--interval", "3600000"],
                "static handler": [static, snmpd.agentx, n, "handler"],
            }[name]
            served = None
            try:
                served = Served(snmpd, ["valgrind", "--tool=callgrind",
                                        f"--callgrind-out-file={out}"] + [str(c) for c in command],
                                n)
                pid = str(served.process.pid)
                subprocess.run(["callgrind_control", "-z", pid], check=True, capture_output=True)
                walk(snmpd, expected)
                subprocess.run(["callgrind_control", "-d", "walk", pid], check=True,
                               capture_output=True)
            finally:
                if served is not None:
                    served.process.send_signal(signal.SIGTERM)
                    served.process.wait(120)
                    served.process.stdout.close()
                snmpd.stop()
            for path in glob.glob(str(out) + ".*"):
                with open(path) as f:
                    text = f.read()
                if re.search(r"^desc: Trigger: .*walk", text, re.M):
                    total = re.search(r"^(?:summary|totals): (\d+)", text, re.M)
                    counts[name] = int(total.group(1)) / n
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build directory (build-bench)")
    parser.add_argument("--points", default="1000,10000,100000",
                        help="the sizes, separated by commas")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--count", type=int, default=0, metavar="N",
                        help="also count the instructions of a walk of N points (callgrind)")
    parser.add_argument("--json", help="write the figures to this file")
    args = parser.parse_args()
    build = pathlib.Path(args.build)
    needed = (build / "services" / "snmp_agent" / "north-snmp-agent",
              build / "bench" / "snmp_static_subagent", build / "bench" / "service_points")
    if not all(path.exists() for path in needed):
        print("snmp: north-snmp-agent or its baselines not built (Net-SNMP missing?); skipped")
        return 0

    results = []
    print(f"\nsnmpbulkwalk v2c through snmpd (median of {args.rounds} walks, 3 at 100k points;")
    print("wall clock on a machine that others load)")
    print(f"  {'points':>7} {'served by':<20} {'walk':>11} {'per point':>11} {'ratio':>7}"
          f"  {'goal':<8}")
    for n in (int(p) for p in args.points.split(",")):
        figures = measure(build, n, args.rounds if n < 100000 else min(args.rounds, 3))
        ours = figures["north-snmp-agent"]
        for name, seconds in figures.items():
            line = f"  {n:>7} {name:<20} {seconds * 1e3:8.1f} ms {seconds / n * 1e6:8.2f} us"
            if name == "static handler":
                ratio = ours / seconds
                line += f" {ratio:7.3f}  <= {GOAL:<5} {'met' if ratio <= GOAL else 'MISSED'}"
            elif name == "static instances":
                line += f" {ours / seconds:7.3f}  -        report"
            print(line)
        results.append({"points": n, "seconds_per_walk": figures,
                        "ratio_to_static_handler": ours / figures["static handler"],
                        "goal": GOAL})
    counts = {}
    if args.count and shutil.which("valgrind") is None:
        print("  valgrind not found: no instruction counts")
    elif args.count:
        counts = count_walk(build, args.count)
        if len(counts) == 2:
            ratio = counts["north-snmp-agent"] / counts["static handler"]
            print(f"  instructions a point of one walk of {args.count} (callgrind): "
                  f"north-snmp-agent {counts['north-snmp-agent']:.0f}, static handler "
                  f"{counts['static handler']:.0f}, ratio {ratio:.3f}  <= {GOAL} "
                  f"{'met' if ratio <= GOAL else 'MISSED'}")
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(
            {"rounds": args.rounds, "sizes": results, "instructions_per_point": counts},
            indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
