#!/usr/bin/python3
"""The services' memory and start: each service started on a generated
table of N points (bench/service_points), the time from its start to the
first right answer for its last point, its resident memory (VmRSS of
/proc/PID/status) once it answers, and again after 10 reloads (SIGHUP,
each waited for until the service logs it).

    bench/service_memory.py --build build-bench [--points 1000,10000,100000]
                            [--reloads 10] [--json FILE]

north-modbus-slave answers a Modbus read of the last point's register on
a loopback port; north-snmp-agent an snmpget of it through a private
snmpd. Goals at 100k points: resident memory at most 120 MB after start
and after the reloads, and at most 1.2 KB a point (the whole process's
memory over its points) at 10k and 100k; the first answer within 1.0 s of
the start. Beside the start, json_load_file() of the same table alone (in
this script, through ctypes, just before the service starts): the part of
the start that is jansson's. Wall clock on a machine that others load.
"""
import argparse
import ctypes
import json
import os
import pathlib
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "services"))
from snmpd import TIMEOUT, LineReader, Snmpd, net_snmp_env, varbinds  # noqa: E402

SNMP_PREFIX = "1.3.6.1.4.1.55555.9.1"
MODBUS_AREA = 65536  # registers of one area (bench/service_points.cpp)
GOAL_RSS_MB = 120  # at 100k points, after start and after the reloads
GOAL_PER_POINT_KB = 1.2  # at 10k and 100k points
GOAL_START_S = 1.0  # start to first answer at 100k points
DEADLINE = 120  # seconds for any one wait


def memory_kb(pid):
    """VmRSS of the process and its parts (RssAnon: its heap and stacks;
    RssFile: the program, its libraries and mapped files; RssShmem: the
    host store's pages on tmpfs, which it shares with the acquisition
    side), in KiB."""
    figures = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "RssAnon", "RssFile", "RssShmem"):
                figures[name] = int(value.split()[0])
    if "VmRSS" not in figures:
        raise SystemExit(f"no VmRSS for process {pid}")
    return figures


def json_load_seconds(path, times=3):
    """The least of `times` json_load_file() calls of the table (jansson
    through ctypes, in this process): what reading the table costs before
    the service does anything with it."""
    jansson = ctypes.CDLL("libjansson.so.4")
    jansson.json_load_file.restype = ctypes.c_void_p
    jansson.json_load_file.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p]
    jansson.json_delete.argtypes = [ctypes.c_void_p]
    error = ctypes.create_string_buffer(1024)  # json_error_t, with room
    best = None
    for _ in range(times):
        start = time.monotonic()
        root = jansson.json_load_file(str(path).encode(), 0, error)
        elapsed = time.monotonic() - start
        if not root:
            raise SystemExit(f"json_load_file({path}) failed")
        jansson.json_delete(root)
        best = elapsed if best is None else min(best, elapsed)
    return best


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def modbus_read(port, k):
    """The register of point k as the slave answers it, or None."""
    function = 3 if k <= MODBUS_AREA else 4
    address = (k - 1) % MODBUS_AREA
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(struct.pack(">HHHBBHH", 1, 0, 6, 1, function, address, 1))
            answer = b""
            while len(answer) < 11:
                chunk = s.recv(11 - len(answer))
                if not chunk:
                    return None
                answer += chunk
    except OSError:
        return None
    if answer[7] != function or answer[8] != 2:
        return None
    return struct.unpack(">H", answer[9:11])[0]


class Service:
    """A service on its table in `work`, its log lines read as they come."""

    def __init__(self, kind, build, work, n):
        self.kind, self.work, self.n = kind, work, n
        self.snmpd = None
        common = ["--table", work / "table.json", "--status", work / "status.json",
                  "--store", work / "store", "--interval", "1000"]
        env = dict(os.environ)
        if kind == "snmp":
            self.snmpd = Snmpd(work / "snmpd").start()
            env = net_snmp_env(self.snmpd.dir)
            command = [build / "services" / "snmp_agent" / "north-snmp-agent", *common,
                       "--agentx", self.snmpd.agentx]
        else:
            self.port = free_tcp_port()
            command = [build / "services" / "modbus_slave" / "north-modbus-slave", *common,
                       "--listen", f"127.0.0.1:{self.port}"]
        self.started = time.monotonic()
        self.process = subprocess.Popen([str(c) for c in command], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True, env=env)
        self.log = LineReader(self.process.stdout)

    def answers(self):
        """The last point answers with its value."""
        want = (self.n - 1) * 7
        if self.kind == "snmp":
            out = self.snmpd.tool("snmpget", "v2c", f"{SNMP_PREFIX}.{self.n}", check=False).stdout
            got = varbinds(out)
            return bool(got) and got[0][1] == "INTEGER" and got[0][2] == str(want)
        return modbus_read(self.port, self.n) == want & 0xFFFF

    def first_answer(self):
        """Seconds from the start to the first right answer."""
        while not self.answers():
            if self.process.poll() is not None or time.monotonic() > self.started + DEADLINE:
                raise SystemExit(f"{self.kind}: no answer for point {self.n}:\n"
                                 + self.log.text())
            time.sleep(0.005)
        return time.monotonic() - self.started

    def reload(self):
        self.process.send_signal(signal.SIGHUP)
        self.log.wait_for(r"\breloaded\b", timeout=DEADLINE)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        if self.snmpd is not None:
            self.snmpd.stop()


def measure(kind, build, n, reloads):
    with tempfile.TemporaryDirectory(prefix=f"north-memory-{kind}-") as tmp:
        work = pathlib.Path(tmp)
        subprocess.run([build / "bench" / "service_points", work, str(n), kind], check=True)
        load = json_load_seconds(work / "table.json")
        service = Service(kind, build, work, n)
        try:
            start = service.first_answer()
            time.sleep(1.5)  # the first refresh cycles
            after_start = memory_kb(service.process.pid)
            for _ in range(reloads):
                service.reload()
            time.sleep(1.5)  # the last reload's refresh, the old table let go
            if not service.answers():
                raise SystemExit(f"{kind}: no answer after the reloads:\n" + service.log.text())
            after_reloads = memory_kb(service.process.pid)
        finally:
            service.stop()
    return {"service": kind, "points": n, "start_s": start, "json_load_s": load,
            "rss_start_kb": after_start["VmRSS"], "rss_reloaded_kb": after_reloads["VmRSS"],
            "parts_start_kb": after_start, "parts_reloaded_kb": after_reloads}


def verdicts(r):
    """The goals of row r that apply at its size, each met or MISSED."""
    out = []
    n = r["points"]
    worst_kb = max(r["rss_start_kb"], r["rss_reloaded_kb"])
    if n >= 100000:
        out.append(("RSS <= %d MB" % GOAL_RSS_MB, worst_kb / 1024 <= GOAL_RSS_MB))
        out.append(("start <= %g s" % GOAL_START_S, r["start_s"] <= GOAL_START_S))
    if n >= 10000:
        out.append(("<= %g KB a point" % GOAL_PER_POINT_KB,
                    worst_kb * 1024 / n <= GOAL_PER_POINT_KB * 1000))
    return ", ".join("%s %s" % (goal, "met" if ok else "MISSED") for goal, ok in out) or "report"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build directory (build-bench)")
    parser.add_argument("--points", default="1000,10000,100000",
                        help="the sizes, separated by commas")
    parser.add_argument("--services", default="modbus,snmp")
    parser.add_argument("--reloads", type=int, default=10)
    parser.add_argument("--json", help="write the figures to this file")
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    wanted = {"modbus": build / "services" / "modbus_slave" / "north-modbus-slave",
              "snmp": build / "services" / "snmp_agent" / "north-snmp-agent"}
    rows = []
    print(f"\nservices' memory: VmRSS once the last point answers, and after {args.reloads} "
          "reloads (SIGHUP);")
    print("start: from the start to the first right answer (wall clock, a shared machine);")
    print("json load: the least of three json_load_file() of the same table, by itself")
    print(f"  {'service':<8} {'points':>7} {'start':>8} {'json load':>9} {'RSS start':>10} "
          f"{'reloaded':>10} "
          f"{'a point':>9}  {'anon / file / shmem, reloaded':<30}  goals")
    for kind in args.services.split(","):
        if not wanted[kind].exists():
            print(f"  {kind}: not built; skipped")
            continue
        for n in (int(p) for p in args.points.split(",")):
            r = measure(kind, build, n, args.reloads)
            worst = max(r["rss_start_kb"], r["rss_reloaded_kb"])
            r["verdict"] = verdicts(r)
            rows.append(r)
            parts = " / ".join("%.1f" % (r["parts_reloaded_kb"].get(p, 0) / 1024)
                               for p in ("RssAnon", "RssFile", "RssShmem")) + " MB"
            print(f"  {kind:<8} {n:>7} {r['start_s']:7.3f}s {r['json_load_s']:8.3f}s "
                  f"{r['rss_start_kb'] / 1024:7.1f} MB "
                  f"{r['rss_reloaded_kb'] / 1024:7.1f} MB {worst * 1.024 / n:6.2f} KB  "
                  f"{parts:<30}  {r['verdict']}", flush=True)
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps({"rows": rows}, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
