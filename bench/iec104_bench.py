#!/usr/bin/python3
"""north-iec104-server on the wire, over loopback, with a master of this
script's own (raw frames: the bench measures the station, not scapy):

- GI of N points: from the C_IC_NA_1 sent to its ActTerm received, the
  master acknowledging every 8 I frames (w = 8, k = 12); beside it the
  same bytes written by a plain socket over loopback (goal: at most 1.5).
- events: all N points changed each round (bench/service_points with an
  offset), the spontaneous objects received per second.
- latency: one point published at --interval 100, at a random moment of
  the refresh cycle, the time from the publish to its spontaneous frame on
  the socket (p50, p99).
- memory: VmRSS once serving, and after 10 reloads (SIGHUP, each waited
  for): as the last is logged, and 2 s later, once the replaced tables
  are freed; goal at most 1.2 KB a point at 100k.

    bench/iec104_bench.py --build build-bench [--points 10000,100000] [--json FILE]

Wall clock on a machine that others load; figures in docs/iec104-server.md.
"""
import argparse
import json
import os
import pathlib
import random
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

DEADLINE = 120
GOAL_GI_RATIO = 1.5
GOAL_PER_POINT_KB = 1.2
STARTDT = bytes([0x68, 4, 0x07, 0, 0, 0])


def gi_frame(send_seq, recv_seq):
    return bytes([0x68, 14, (send_seq << 1) & 0xFF, send_seq >> 7, (recv_seq << 1) & 0xFF,
                  recv_seq >> 7, 100, 1, 6, 0, 1, 0, 0, 0, 0, 20])


class Master:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""
        self.at = 0  # where the next APDU of the buffer begins
        self.received = 0
        self.unacked = 0
        self.bytes = 0

    def frames(self):
        """APDUs as they come, I frames acknowledged every 8. The buffer is
        read from an offset: slicing its front off for each APDU would copy
        the rest each time, which at a GI of 100k points is the master's
        cost, not the station's."""
        while True:
            while (len(self.buffer) - self.at >= 2 and
                   len(self.buffer) - self.at >= 2 + self.buffer[self.at + 1]):
                size = 2 + self.buffer[self.at + 1]
                apdu = self.buffer[self.at:self.at + size]
                self.at += size
                self.bytes += size
                if apdu[2] & 1 == 0:
                    self.received = (self.received + 1) % 32768
                    self.unacked += 1
                    if self.unacked >= 8:
                        self.ack()
                yield apdu
            data = self.sock.recv(1 << 20)
            if not data:
                raise SystemExit("the station closed the connection")
            self.buffer = self.buffer[self.at:] + data
            self.at = 0

    def ack(self):
        r = self.received << 1
        self.sock.sendall(bytes([0x68, 4, 1, 0, r & 0xFF, r >> 8]))
        self.unacked = 0

    def start(self):
        self.sock.sendall(STARTDT)
        for apdu in self.frames():
            if len(apdu) > 6 and apdu[6] == 70:  # M_EI_NA_1
                self.ack()
                return


class Station:
    def __init__(self, build, work, *extra):
        self.port = free_port()
        self.lines = []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen(
            [str(build / "services" / "iec104_server" / "north-iec104-server"), "--table",
             os.path.join(work, "table.json"), "--store", os.path.join(work, "store"), "--status",
             os.path.join(work, "status.json"), "--listen", "127.0.0.1:%d" % self.port,
             "--log-level", "notice", *extra], stderr=subprocess.PIPE, text=True)
        threading.Thread(target=self._collect, daemon=True).start()
        self.wait("serving ")

    def _collect(self):
        for line in self.proc.stderr:
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()

    def wait(self, text, times=1):
        end = time.monotonic() + DEADLINE
        with self.cond:
            while sum(text in l for l in self.lines) < times:
                if self.proc.poll() is not None or time.monotonic() > end:
                    raise SystemExit("no %r from the station:\n%s" % (text, "".join(self.lines)))
                self.cond.wait(1)

    def rss_kb(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise SystemExit("no VmRSS")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=DEADLINE)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def points(build, work, n, offset=None):
    args = [str(build / "bench" / "service_points"), work, str(n), "iec104"]
    subprocess.run(args + ([str(offset)] if offset is not None else []), check=True)


def plain_write_seconds(size):
    """The same number of bytes written by a plain socket and read whole."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    payload = b"\x68" * size

    def serve():
        conn, _ = listener.accept()
        conn.sendall(payload)
        conn.close()

    thread = threading.Thread(target=serve)
    thread.start()
    client = socket.create_connection(listener.getsockname())
    start = time.monotonic()
    got = 0
    while got < size:
        data = client.recv(1 << 20)
        if not data:
            break
        got += len(data)
    elapsed = time.monotonic() - start
    thread.join()
    client.close()
    listener.close()
    return elapsed


def gi_seconds(station):
    m = Master(station.port)
    m.start()
    best = None
    sent = 0
    for _ in range(3):
        m.bytes = 0
        start = time.monotonic()
        m.sock.sendall(gi_frame(sent, m.received))
        sent += 1
        for apdu in m.frames():
            if len(apdu) > 8 and apdu[6] == 100 and apdu[8] & 0x3F == 10:
                break
        elapsed = time.monotonic() - start
        m.ack()
        best = elapsed if best is None else min(best, elapsed)
    m.sock.close()
    return best, m.bytes


def run(build, n, results):
    with tempfile.TemporaryDirectory(prefix="iec104-bench-") as work:
        points(build, work, n)
        station = Station(build, work, "--interval", "1000")
        try:
            gi, size = gi_seconds(station)
            plain = min(plain_write_seconds(size) for _ in range(3))
            rss = station.rss_kb()
            for k in range(10):
                station.proc.send_signal(signal.SIGHUP)
                station.wait("reloaded ", k + 1)
            rss_at_reload = station.rss_kb()
            # The table a reload replaced is freed on a thread of its own,
            # which logs nothing: given a moment, as a gateway gives it.
            time.sleep(2)
            rss_reloaded = station.rss_kb()
        finally:
            station.stop()
    results["gi_%d" % n] = {"seconds": gi, "bytes": size, "plain_seconds": plain,
                            "ratio": gi / plain, "goal": GOAL_GI_RATIO}
    results["rss_%d" % n] = {"kb": rss, "kb_at_last_reload": rss_at_reload,
                             "kb_after_reloads": rss_reloaded,
                             "kb_per_point": rss_reloaded / n, "goal": GOAL_PER_POINT_KB}
    print("GI of %d points: %.3f s (%d bytes), plain write %.4f s, ratio %.1f (goal <= %.1f)"
          % (n, gi, size, plain, gi / plain, GOAL_GI_RATIO))
    print("RSS at %d points: %d KB, %d KB as the 10th reload is logged, %d KB 2 s after it, "
          "%.2f KB a point (goal <= %.1f)"
          % (n, rss, rss_at_reload, rss_reloaded, rss_reloaded / n, GOAL_PER_POINT_KB))


def events(build, n, rounds, results):
    with tempfile.TemporaryDirectory(prefix="iec104-bench-") as work:
        points(build, work, n)
        station = Station(build, work, "--interval", "100", "--events", str(n * (rounds + 1)))
        try:
            m = Master(station.port)
            m.start()
            objects = 0
            start = time.monotonic()
            frames = m.frames()
            for r in range(1, rounds + 1):
                points(build, work, n, r)
                while objects < r * n:
                    apdu = next(frames)
                    if len(apdu) > 8 and apdu[6] == 13 and apdu[8] & 0x3F == 3:
                        objects += apdu[7] & 0x7F
            elapsed = time.monotonic() - start
        finally:
            station.stop()
    rate = objects / elapsed
    results["events_%d" % n] = {"objects": objects, "seconds": elapsed, "per_second": rate}
    print("events at %d points, all moving, %d rounds: %d objects in %.2f s, %.0f a second "
          "(publishing included)" % (n, rounds, objects, elapsed, rate))


def latency(build, samples, results):
    with tempfile.TemporaryDirectory(prefix="iec104-bench-") as work:
        points(build, work, 10)
        station = Station(build, work, "--interval", "100")
        try:
            m = Master(station.port)
            m.start()
            frames = m.frames()
            delays = []
            for k in range(1, samples + 1):
                # At a random moment of the refresh cycle: a publish right
                # after the last frame would always wait a whole cycle.
                time.sleep(random.uniform(0, 0.1))
                # service_points with N 1 publishes point 1 only (the table
                # it rewrites is not read again in this run).
                subprocess.run([str(build / "bench" / "service_points"), work, "1", "iec104",
                                str(1000 + k)], check=True)
                published = time.monotonic()
                while True:
                    apdu = next(frames)
                    if len(apdu) > 8 and apdu[6] == 13 and apdu[8] & 0x3F == 3:
                        break
                delays.append((time.monotonic() - published) * 1000)
        finally:
            station.stop()
    delays.sort()
    p50 = statistics.median(delays)
    p99 = delays[min(len(delays) - 1, int(len(delays) * 0.99))]
    results["latency_interval_100"] = {"p50_ms": p50, "p99_ms": p99, "samples": samples}
    print("latency from the publish to the frame at --interval 100: p50 %.1f ms, p99 %.1f ms "
          "(%d samples)" % (p50, p99, samples))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, type=pathlib.Path)
    parser.add_argument("--points", default="10000,100000")
    parser.add_argument("--json")
    args = parser.parse_args()
    if not (args.build / "services" / "iec104_server" / "north-iec104-server").exists():
        sys.exit("iec104_bench: no north-iec104-server in %s" % args.build)
    results = {}
    for n in [int(x) for x in args.points.split(",")]:
        run(args.build, n, results)
    events(args.build, 10000, 5, results)
    latency(args.build, 50, results)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)


if __name__ == "__main__":
    main()
