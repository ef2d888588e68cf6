#!/usr/bin/python3
"""End-to-end tests of north-iec104-server, driven by a master written on
scapy's IEC 104 layer, which shares no code with the station's stack. Each
test starts the service on 127.0.0.1 with a free port, its own store and
status file in a temporary directory, and stops it; values are published
with `north store put`. Every frame each master sent and received is
written to a pcap (one TCP segment per APDU, the server on port 2404) that
tshark must decode as IEC 104 throughout, with no expert warning or error.

Environment: NORTH_TOOL (the north tool), NORTH_IEC104_SERVER (the
service) and, optionally, NORTH_SERVICE_WRAPPER: a command the service runs
under (valgrind, or qemu-arm for a cross build, with NORTH_TOOL_WRAPPER the
same for the north tool), which gives every wait longer;
NORTH_SERVICE_PLATFORM=gateway: a gateway build, which takes no --store or
--log-level but the stand-in platform's NORTH_STORE_DIR and
NORTH_GATEWAY_LOG_LEVEL.

scapy (python3-scapy) and tshark are installed by scripts/install-deps; a
run without them fails here rather than passing untested.

    /usr/bin/python3 tests/services/iec104_server_test.py EventsTest   one group
"""
import datetime
import json
import os
import re
import shlex
import signal
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

try:
    from scapy.all import Ether, IP, TCP, Raw, wrpcap
    from scapy.contrib.scada import iec104 as s104
except ImportError as e:
    sys.exit("iec104_server_test: scapy for %s is missing (%s); scripts/install-deps installs "
             "python3-scapy" % (sys.executable, e))
TSHARK = shutil.which("tshark")
if TSHARK is None:
    sys.exit("iec104_server_test: tshark is not on PATH; scripts/install-deps installs it")

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
TOOL = os.environ["NORTH_TOOL"]
SERVER = os.environ["NORTH_IEC104_SERVER"]
WRAPPER = shlex.split(os.environ.get("NORTH_SERVICE_WRAPPER", ""))
TOOL_WRAPPER = shlex.split(os.environ.get("NORTH_TOOL_WRAPPER", ""))
GATEWAY = os.environ.get("NORTH_SERVICE_PLATFORM") == "gateway"
# Seconds any wait may take before the test fails; a loaded machine stays
# far inside it, a service under valgrind or qemu needs more.
DEADLINE = 60.0 if WRAPPER else 10.0
QUIET = 2.0 if WRAPPER else 0.4  # how long a master listens to be sure nothing more comes

# Type ids, causes and U functions, as the master names them (scapy's own).
M_SP_NA_1, M_DP_NA_1, M_ST_NA_1, M_BO_NA_1 = 1, 3, 5, 7
M_ME_NA_1, M_ME_NB_1, M_ME_NC_1, M_IT_NA_1 = 9, 11, 13, 15
M_EI_NA_1 = 70
C_IC_NA_1, C_CI_NA_1, C_RD_NA_1, C_CS_NA_1, C_TS_TA_1 = 100, 101, 102, 103, 107
PER, SPONT, REQ, ACT, ACTCON, DEACT, DEACTCON, ACTTERM, INROGEN, REQCOGEN = \
    1, 3, 5, 6, 7, 8, 9, 10, 20, 37


def wire_bsi(value):
    """A bitstring as scapy's (and tshark's) BSI field shows it: the four
    octets in the order sent, the first highest. The station sends bit 0 of
    the point's value as BS1, bit 1 of the first octet, as every multi-octet
    field of IEC 60870-5-101 sends its lowest octet first."""
    return int.from_bytes(value.to_bytes(4, "little"), "big")


def point(measure, north_type, type_id, ioa, ca=1, rw="ro", upload="onChange", **extra):
    p = {"ctrlName": "RTU", "measureName": measure, "dataType": north_type,
         "northDataType": north_type, "readWrite": rw, "measureUploadType": upload,
         "asduAddr": ca, "typeId": type_id, "startIOA": ioa, "transformType": 0}
    if north_type not in ("BIT", "STRING", "FLOAT", "DOUBLE"):
        p["enableBit"] = 0
    if upload == "deadZone":
        p["deadZonePercent"] = "5"
    p.update(extra)
    return p


def bits(start, end):
    return {"transformType": 3, "startBit": start, "endBit": end}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Capture:
    """The APDUs of one connection as a pcap: a handshake, then one TCP
    segment per APDU with its own sequence numbers, the server on 2404."""

    def __init__(self, path, client_port):
        self.path = path
        self.client_port = client_port
        self.seq = {"c": 1000, "s": 5000}
        self.packets = []
        self.segment("c", b"", "S")
        self.segment("s", b"", "SA")
        self.segment("c", b"", "A")

    def segment(self, side, payload, flags="PA"):
        other = "s" if side == "c" else "c"
        sport, dport = (self.client_port, 2404) if side == "c" else (2404, self.client_port)
        ack = self.seq[other] if "A" in flags else 0
        pkt = (Ether() / IP(src="127.0.0.1", dst="127.0.0.1") /
               TCP(sport=sport, dport=dport, flags=flags, seq=self.seq[side], ack=ack,
                   window=65535))
        if payload:
            pkt = pkt / Raw(payload)
        pkt.time = time.time()
        self.packets.append(pkt)
        self.seq[side] += len(payload) + (1 if "S" in flags else 0)

    def write(self):
        wrpcap(self.path, self.packets)


def tshark_verdict(path):
    """(expert lines of warning or error, segments with a payload that are no IEC 104)"""
    expert = subprocess.run([TSHARK, "-r", path, "-q", "-z", "expert,warn",
                             "-d", "tcp.port==2404,iec60870_104"],
                            capture_output=True, text=True, timeout=60).stdout
    problems = [line for line in expert.splitlines()
                if line.strip() and not line.startswith("=") and "Expert Info" not in line
                and not line.startswith("Severity") and not line.startswith("--")
                and "No expert info" not in line]
    undecoded = subprocess.run([TSHARK, "-r", path, "-Y", "tcp.len > 0 && !iec60870_104",
                                "-d", "tcp.port==2404,iec60870_104",
                                "-T", "fields", "-e", "frame.number"],
                               capture_output=True, text=True, timeout=60).stdout.split()
    return problems, undecoded


class Frame:
    """One APDU as scapy decodes it, with what the tests read of it."""

    def __init__(self, raw):
        self.raw = raw
        self.pkt = s104.IEC104_APDU(raw)
        self.kind = {"IEC104_U_Message": "U", "IEC104_S_Message": "S"}.get(
            type(self.pkt).__name__, "I")
        if self.kind == "I":
            self.type = self.pkt.type_id
            self.cause = self.pkt.cot
            self.negative = bool(self.pkt.ack)
            self.ca = self.pkt.common_asdu_address
            self.objects = list(self.pkt.io)

    def function(self):
        if self.kind != "U":
            return None
        for name in ("startdt_act", "startdt_con", "stopdt_act", "stopdt_con", "testfr_act",
                     "testfr_con"):
            if getattr(self.pkt, name):
                return name
        return None

    def __repr__(self):
        if self.kind != "I":
            return "<%s %s>" % (self.kind, self.function() or self.raw.hex())
        return "<I type %d cause %d%s ca %d %s>" % (self.type, self.cause,
                                                    " neg" if self.negative else "", self.ca,
                                                    [o.fields for o in self.objects])


def value_of(obj):
    """The value an information object carries, as the master reads it."""
    f = obj.fields
    for name in ("spi_value", "dpi_value", "value", "bsi", "normed_value", "scaled_value",
                 "counter_value"):
        if name in f:
            return f[name]
    raise AssertionError("no value in %r" % f)


class Master:
    """A 104 master on scapy: it sends what scapy builds and reads what
    scapy decodes; `ack` acknowledges every I frame at once."""

    def __init__(self, test, port, ack=True, start=True):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
        self.capture = Capture(os.path.join(test.work, "master-%d.pcap" % len(test.captures)),
                               self.sock.getsockname()[1])
        test.captures.append(self.capture)
        self.ack = ack
        self.vs = self.vr = 0
        self.buffer = b""
        if start:
            self.start()

    def send(self, raw):
        self.capture.segment("c", raw)
        self.sock.sendall(raw)

    def u(self, function):
        self.send(bytes(s104.IEC104_U_Message(**{function: 1})))

    def s(self):
        self.send(bytes(s104.IEC104_S_Message(rx_seq_num=self.vr)))

    def i(self, type_id, cause, ca, objects, negative=False):
        self.send(bytes(s104.IEC104_I_Message_SingleIOA(
            tx_seq_num=self.vs, rx_seq_num=self.vr, type_id=type_id, cot=cause,
            ack=1 if negative else 0, common_asdu_address=ca, io=objects)))
        self.vs += 1

    def start(self):
        self.u("startdt_act")
        frame = self.next()
        assert frame.kind == "U" and frame.function() == "startdt_con", frame
        frame = self.next()
        assert frame.kind == "I" and frame.type == M_EI_NA_1 and frame.cause == 4, frame

    def next(self, timeout=DEADLINE):
        """The next APDU, or None when the station closed or sent nothing in time."""
        end = time.monotonic() + timeout
        while len(self.buffer) < 2 or len(self.buffer) < 2 + self.buffer[1]:
            left = end - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                return None
            except ConnectionResetError:
                return None
            if not data:
                return None
            self.buffer += data
        size = 2 + self.buffer[1]
        raw, self.buffer = self.buffer[:size], self.buffer[size:]
        self.capture.segment("s", raw)
        frame = Frame(raw)
        if frame.kind == "I":
            self.vr = (self.vr + 1) % 32768
            if self.ack:
                self.s()
        elif frame.function() == "testfr_act":
            self.u("testfr_con")
        return frame

    def until(self, done, timeout=DEADLINE):
        """I frames up to and with the first for which done(frame) holds."""
        frames = []
        end = time.monotonic() + timeout
        while True:
            frame = self.next(max(end - time.monotonic(), 0.01))
            if frame is None:
                raise AssertionError("no frame to end %r in %ss" % (frames, timeout))
            if frame.kind != "I":
                continue
            frames.append(frame)
            if done(frame):
                return frames

    def quiet(self):
        """The I frames that come within QUIET seconds."""
        frames = []
        while (frame := self.next(QUIET)) is not None:
            if frame.kind == "I":
                frames.append(frame)
        return frames

    def closed_by_station(self):
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            self.sock.settimeout(end - time.monotonic())
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                return False
            except ConnectionResetError:
                return True
            if not data:
                return True
            self.buffer += data
        return False

    def interrogate(self, ca=1, qoi=20):
        self.i(C_IC_NA_1, ACT, ca, [s104.IEC104_IO_C_IC_NA_1_IOA(information_object_address=0,
                                                                qoi=qoi)])
        return self.until(lambda f: f.type == C_IC_NA_1 and f.cause in (ACTTERM,) or
                          (f.type == C_IC_NA_1 and f.negative))

    def close(self):
        self.sock.close()


def data_of(frames, cause=None):
    """{ioa: (type, value, object)} of the information objects in `frames`."""
    out = {}
    for f in frames:
        if f.type >= 45 or (cause is not None and f.cause != cause):
            continue
        for o in f.objects:
            out[o.information_object_address] = (f.type, value_of(o), o)
    return out


class Station:
    """The service, started on a free loopback port; its log is collected
    line by line from its standard error, which is what tests wait on."""

    def __init__(self, work, table, *extra, publish=None):
        self.work = work
        self.table_path = os.path.join(work, "table.json")
        self.status = os.path.join(work, "status.json")
        self.store = os.path.join(work, "store")
        self.write_table(table)
        self.lines = []
        self.changed = threading.Condition()
        # Published before the start, so that no point backs off (a point
        # the store cannot give is read again after 1 s, 2 s, ...).
        self.load({"RTU.__store__": "0", **(publish or {})})
        for _ in range(3):  # another program may take the free port first
            self.port = free_port()
            env = dict(os.environ)
            platform = ["--store", self.store, "--log-level", "debug"]
            if GATEWAY:
                env.update(NORTH_STORE_DIR=self.store, NORTH_GATEWAY_LOG_LEVEL="debug")
                platform = []
            self.proc = subprocess.Popen(
                [*WRAPPER, SERVER, "--table", self.table_path, "--listen",
                 "127.0.0.1:%d" % self.port, "--status", self.status, *platform,
                 "--interval", "50", *extra], stderr=subprocess.PIPE, text=True, env=env)
            threading.Thread(target=self._collect, args=(self.proc,), daemon=True).start()
            if self.wait_log("serving ", exited_ok=True):
                return
            self.proc.wait(timeout=DEADLINE)
            if "cannot listen" not in self.log():
                raise AssertionError("service did not start:\n" + self.log())
        raise AssertionError("no free port:\n" + self.log())

    def write_table(self, table):
        with open(self.table_path, "w") as f:
            f.write(table if isinstance(table, str) else json.dumps(table))

    def _collect(self, proc):
        for line in proc.stderr:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def log(self):
        with self.changed:
            return "\n".join(self.lines)

    def count(self, text):
        with self.changed:
            return sum(text in line for line in self.lines)

    def wait_log(self, text, times=1, exited_ok=False):
        end = time.monotonic() + DEADLINE
        with self.changed:
            while self.count(text) < times:
                if self.proc.poll() is not None and exited_ok:
                    return False
                if time.monotonic() >= end:
                    raise AssertionError("no %d lines of %r in:\n%s" % (times, text, self.log()))
                # The last line (end of file) can come before the process
                # is reaped: look at it again soon rather than only at the
                # next line, which an exited service never writes.
                self.changed.wait(min(0.1, max(end - time.monotonic(), 0)))
        return True

    def cycles(self):
        return self.count("refresh cycle ")

    def refreshed(self, after=1):
        """Until `after` more refresh cycles have ended (those begun before included)."""
        self.wait_log("refresh cycle ", self.cycles() + after + 1)

    def put(self, key, text):
        subprocess.run([*TOOL_WRAPPER, TOOL, "store", "put", key, text, "--store", self.store],
                       check=True, capture_output=True, timeout=DEADLINE)

    def load(self, records):
        """Publishes {key: text} in one transaction: one refresh sees them all."""
        lines = "".join("%s\t%s\n" % item for item in records.items())
        subprocess.run([*TOOL_WRAPPER, TOOL, "store", "load", "-", "--store", self.store],
                       check=True,
                       input=lines, capture_output=True, text=True, timeout=DEADLINE)

    def get(self, key):
        out = subprocess.run([*TOOL_WRAPPER, TOOL, "store", "get", key, "--store", self.store],
                             capture_output=True, text=True, timeout=DEADLINE).stdout
        for line in out.splitlines():
            if line.startswith("text0"):
                return line.split('"')[1]
        return None

    def links(self):
        with open(self.status) as f:
            return json.load(f).get("link_status", [])

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=DEADLINE)


class StationTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="iec104_test.")
        self.captures = []
        self.stations = []

    def tearDown(self):
        for s in self.stations:
            if s.proc.poll() is None:
                s.proc.kill()
                s.proc.wait()
        for c in self.captures:
            c.write()
            problems, undecoded = tshark_verdict(c.path)
            self.assertEqual(problems, [], "tshark's expert on %s" % c.path)
            self.assertEqual(undecoded, [], "segments of %s that are no IEC 104" % c.path)
        shutil.rmtree(self.work, ignore_errors=True)

    def station(self, table, *extra, publish=None):
        s = Station(self.work, table, *extra, publish=publish)
        self.stations.append(s)
        return s

    def master(self, s, **kwargs):
        return Master(self, s.port, **kwargs)


# Every typeId the station serves, with the data types that carry it:
# (measure, northDataType, typeId, extra keys, published text, type in a
# GI, value as the master reads it).
EVERY_TYPE = [
    ("sp", "BIT", 1, {}, "1", M_SP_NA_1, 1),
    ("sp_t", "BIT", 30, {}, "0", M_SP_NA_1, 0),
    ("sp_bit", "DWORD", 1, bits(4, 4), "16", M_SP_NA_1, 1),
    ("dp", "INT", 3, {}, "2", M_DP_NA_1, 2),
    ("dp_t", "WORD", 31, {}, "1", M_DP_NA_1, 1),
    ("dp_bits", "BYTE", 3, bits(6, 7), "128", M_DP_NA_1, 2),
    ("st", "SINT", 5, {}, "-5", M_ST_NA_1, -5),
    ("st_t", "INT", 32, {}, "63", M_ST_NA_1, 63),
    ("bo", "DWORD", 7, {}, "305419896", M_BO_NA_1, wire_bsi(0x12345678)),
    ("bo_t", "DINT", 33, {}, "-2", M_BO_NA_1, wire_bsi(0xFFFFFFFE)),
    ("nva", "FLOAT", 9, {}, "0.5", M_ME_NA_1, 16384),
    ("nva_t", "INT", 34, {}, "-32768", M_ME_NA_1, -32768),
    ("sva", "INT", 11, {}, "-1234", M_ME_NB_1, -1234),
    ("sva_t", "DOUBLE", 35, {}, "12.4", M_ME_NB_1, 12),
    ("sva_bits", "WORD", 11, bits(8, 15), "4660", M_ME_NB_1, 0x12),
    ("sva_bcd", "BCD", 11, {}, "1234", M_ME_NB_1, 1234),
    ("flt", "FLOAT", 13, {}, "21.25", M_ME_NC_1, 21.25),
    ("flt_t", "DOUBLE", 36, {}, "0.1", M_ME_NC_1, 0.10000000149011612),
    ("flt_long", "LONG", 13, {}, "-7", M_ME_NC_1, -7.0),
]
COUNTERS = [
    ("it", "DINT", 15, {}, "123456", M_IT_NA_1, 123456),
    ("it_t", "ULONG", 37, {}, "5", M_IT_NA_1, 5),
]


def table_of(rows, rw="ro", first_ioa=1):
    return [point(m, t, tid, first_ioa + k, rw=rw, **extra)
            for k, (m, t, tid, extra, *_rest) in enumerate(rows)]


class InterrogationTest(StationTest):
    def test_gi_gives_every_type_as_published_counters_by_counter_interrogation(self):
        rows = EVERY_TYPE + COUNTERS
        s = self.station(table_of(rows),
                         publish={"RTU." + m: text for m, _, _, _, text, _, _ in rows})
        m = self.master(s)
        frames = m.interrogate()
        self.assertEqual((frames[0].type, frames[0].cause, frames[0].negative),
                         (C_IC_NA_1, ACTCON, False))
        self.assertEqual(frames[-1].cause, ACTTERM)
        data = data_of(frames[1:-1])
        self.assertTrue(all(f.cause == INROGEN for f in frames[1:-1]), frames)
        for k, (measure, _, _, _, _, gi_type, value) in enumerate(EVERY_TYPE):
            self.assertIn(k + 1, data, measure)
            got_type, got, obj = data[k + 1]
            self.assertEqual(got_type, gi_type, measure)
            self.assertEqual(got, value, measure)
            self.assertEqual(obj.iv, 0, measure)
        self.assertEqual(len(data), len(EVERY_TYPE), "the counters are not interrogated")
        # One ASDU per type: the three single points travel together.
        self.assertEqual([len(f.objects) for f in frames if f.type == M_SP_NA_1], [3])

        m.i(C_CI_NA_1, ACT, 1, [s104.IEC104_IO_C_CI_NA_1_IOA(information_object_address=0,
                                                             rqt=5, frz=0)])
        frames = m.until(lambda f: f.type == C_CI_NA_1 and f.cause == ACTTERM)
        self.assertEqual((frames[0].type, frames[0].cause), (C_CI_NA_1, ACTCON))
        counters = data_of(frames, REQCOGEN)
        base = len(EVERY_TYPE) + 1
        self.assertEqual({ioa: (t, v) for ioa, (t, v, _) in counters.items()},
                         {base + k: (t, v) for k, (_, _, _, _, _, t, v) in enumerate(COUNTERS)})
        s.stop()

    def test_quality_invalid_until_published_and_overflow_at_the_limits(self):
        # (measure, type, typeId, published text or None, value read, IV, OV flag name)
        cases = [
            ("never", "INT", 11, None, 0, 1, None),
            ("scaled_high", "DINT", 11, "40000", 32767, 0, "ov"),
            ("scaled_low", "DINT", 11, "-40000", -32768, 0, "ov"),
            ("step_high", "INT", 5, "100", 63, 0, "ov"),
            ("norm_high", "FLOAT", 9, "1.5", 32767, 0, "ov"),
            ("float_huge", "DOUBLE", 13, "1e300", 3.4028234663852886e38, 0, "ov"),
            ("counter_huge", "LONG", 15, "5000000000", 2147483647, 0, "cy"),
            ("double_bad", "INT", 3, "7", 0, 1, None),
            ("bcd_wrapped", "BCD", 11, "70000", None, 1, None),
        ]
        table = [point(m, t, tid, k + 1) for k, (m, t, tid, *_r) in enumerate(cases)]
        s = self.station(table, publish={"RTU." + m: text for m, _, _, text, *_r in cases
                                         if text is not None})
        m = self.master(s)
        frames = m.interrogate()
        m.i(C_CI_NA_1, ACT, 1, [s104.IEC104_IO_C_CI_NA_1_IOA(information_object_address=0,
                                                             rqt=5)])
        frames += m.until(lambda f: f.type == C_CI_NA_1 and f.cause == ACTTERM)
        data = data_of(frames)
        for k, (measure, _, _, _, value, iv, flag) in enumerate(cases):
            _, got, obj = data[k + 1]
            if value is not None:
                self.assertEqual(got, value, measure)
            self.assertEqual(obj.iv, iv, measure)
            if flag:
                self.assertEqual(getattr(obj, flag), 1, measure)
        # Published at last: the change of quality comes spontaneously.
        s.put("RTU.never", "5")
        event = m.until(lambda f: f.cause == SPONT)[-1]
        self.assertEqual((value_of(event.objects[0]), event.objects[0].iv), (5, 0))
        s.stop()

    def test_read_groups_and_the_broadcast_address(self):
        table = [point("a", "INT", 11, 1, ca=1), point("b", "FLOAT", 13, 2, ca=2),
                 point("w", "INT", 11, 3, ca=1, rw="wo")]
        s = self.station(table, publish={"RTU.a": "7", "RTU.b": "2.5"})
        m = self.master(s)
        m.until(lambda f: f.type == M_EI_NA_1 and f.ca == 2)
        m.i(C_RD_NA_1, REQ, 2, [s104.IEC104_IO_C_RD_NA_1_IOA(information_object_address=2)])
        f = m.until(lambda f: True)[0]
        self.assertEqual((f.type, f.cause, f.ca, value_of(f.objects[0])), (M_ME_NC_1, REQ, 2, 2.5))
        # No ActCon before a read's answer, and an unknown or write-only IOA is refused.
        for ioa in (9, 3):
            m.i(C_RD_NA_1, REQ, 1, [s104.IEC104_IO_C_RD_NA_1_IOA(information_object_address=ioa)])
            f = m.until(lambda f: True)[0]
            self.assertEqual((f.type, f.cause, f.negative), (C_RD_NA_1, 47, True), ioa)
        frames = m.interrogate(qoi=21)
        self.assertEqual([(f.cause, f.negative) for f in frames], [(ACTCON, False), (ACTTERM, False)])
        m.i(C_IC_NA_1, ACT, 0xFFFF, [s104.IEC104_IO_C_IC_NA_1_IOA(information_object_address=0,
                                                                  qoi=20)])
        frames = m.until(lambda f: f.type == C_IC_NA_1 and f.cause == ACTTERM and f.ca == 2)
        self.assertEqual([(f.type, f.cause, f.ca) for f in frames],
                         [(C_IC_NA_1, ACTCON, 1), (M_ME_NB_1, INROGEN, 1), (C_IC_NA_1, ACTTERM, 1),
                          (C_IC_NA_1, ACTCON, 2), (M_ME_NC_1, INROGEN, 2), (C_IC_NA_1, ACTTERM, 2)])
        s.stop()


SEQUENCE = [100, 103, 106, 106, 100, 94, 94, 200]


class EventsTest(StationTest):
    def test_events_are_exactly_what_the_upload_rule_reports(self):
        # (measure, typeId, upload, values sent for SEQUENCE; None: one per refresh)
        cases = [
            ("dead_zone", 35, "deadZone", [100, 106, 100, 94, 200]),
            ("on_change", 11, "onChange", [100, 103, 106, 100, 94, 200]),
            ("periodic", 11, "periodic", None),
        ]
        table = [point(m, "DINT", tid, k + 1, upload=u) for k, (m, tid, u, _) in enumerate(cases)]
        # Refreshed after the others (common address 2): the test's clock.
        table.append(point("step", "DINT", 11, 1, ca=2, upload="periodic"))
        s = self.station(table)
        m = self.master(s)
        frames = []
        before = datetime.datetime.now(datetime.timezone.utc)
        for k, value in enumerate(SEQUENCE):
            s.load({**{"RTU." + c[0]: str(value) for c in cases}, "RTU.step": str(k)})
            frames += m.until(lambda f: f.type == M_ME_NB_1 and f.ca == 2 and
                              value_of(f.objects[0]) == k)
        after = datetime.datetime.now(datetime.timezone.utc)
        ca1 = [f for f in frames if f.ca == 1 and f.type != M_EI_NA_1]
        for ioa, (measure, tid, upload, expected) in enumerate(cases, 1):
            got = [(f.type, f.cause, value_of(o)) for f in ca1 for o in f.objects
                   if o.information_object_address == ioa]
            if expected is not None:
                self.assertEqual(got, [(tid, SPONT, v) for v in expected], measure)
                continue
            values = [v for _, _, v in got]
            self.assertTrue(all(t == tid and c == PER for t, c, _ in got), measure)
            self.assertEqual([v for j, v in enumerate(values) if j == 0 or v != values[j - 1]],
                             [100, 103, 106, 100, 94, 200], measure)
            steps = [value_of(o) for f in frames if f.ca == 2 and f.type == M_ME_NB_1
                     for o in f.objects]
            self.assertGreaterEqual(len(values), len(steps) - 1, measure)
        # The time tags are UTC, the time of the refresh that saw the change.
        for f in ca1:
            if f.type != 35:
                continue
            o = f.objects[0]
            stamp = datetime.datetime(2000 + o.year, o.month, o.day_of_month, o.hours, o.minutes,
                                      o.sec_milli // 1000, (o.sec_milli % 1000) * 1000,
                                      tzinfo=datetime.timezone.utc)
            self.assertLessEqual(before - datetime.timedelta(seconds=1), stamp)
            self.assertLessEqual(stamp, after + datetime.timedelta(seconds=1))
        s.stop()

    # Thirty points of thirty common addresses: thirty ASDUs for one refresh.
    MANY = [point("p%d" % k, "INT", 11, 1, ca=k + 1) for k in range(30)]
    MANY_BEFORE = {"RTU.p%d" % k: "0" for k in range(30)}

    def publish_many(self, s, base):
        s.load({"RTU.p%d" % k: str(base + k) for k in range(30)})

    def test_a_full_k_window_waits_for_the_acknowledgement_nothing_lost_in_order(self):
        s = self.station(self.MANY, "--k", "4", "--w", "2", publish=self.MANY_BEFORE)
        m = self.master(s, ack=False, start=False)
        m.u("startdt_act")
        self.assertEqual(m.next().function(), "startdt_con")
        self.publish_many(s, 1000)
        received = []
        while len(received) < 60:
            window = [f for f in [m.next() for _ in range(4)] if f is not None]
            window = [f for f in window if f.kind == "I"]
            self.assertEqual(len(window), 4, received)
            self.assertEqual(m.quiet(), [], "a fifth I frame before the acknowledgement")
            received += window
            m.s()
        self.assertEqual([f.type for f in received[:30]], [M_EI_NA_1] * 30)
        self.assertEqual([(f.ca, value_of(f.objects[0])) for f in received[30:]],
                         [(k + 1, 1000 + k) for k in range(30)])
        s.stop()

    def test_events_wait_while_stopped_and_while_away_then_come(self):
        s = self.station(self.MANY, publish=self.MANY_BEFORE)
        m = self.master(s)
        m.until(lambda f: f.type == M_EI_NA_1 and f.ca == 30)
        m.u("stopdt_act")
        self.assertEqual(m.next().function(), "stopdt_con")
        self.publish_many(s, 2000)
        s.refreshed()
        self.assertEqual(m.quiet(), [])
        m.u("startdt_act")
        self.assertEqual(m.next().function(), "startdt_con")
        frames = m.until(lambda f: f.ca == 30)
        self.assertEqual([(f.ca, value_of(f.objects[0])) for f in frames],
                         [(k + 1, 2000 + k) for k in range(30)])
        # Away: the next connection of the same host gets them.
        m.close()
        s.wait_log("disconnected")
        self.publish_many(s, 3000)
        s.refreshed()
        m = self.master(s, start=False)
        m.u("startdt_act")
        frames = m.until(lambda f: f.ca == 30 and f.type != M_EI_NA_1)
        self.assertEqual([(f.ca, value_of(f.objects[0])) for f in frames if f.type != M_EI_NA_1],
                         [(k + 1, 3000 + k) for k in range(30)])
        s.stop()

    def test_a_redundancy_group_sends_to_its_started_connection_only(self):
        s = self.station([point("v", "INT", 11, 1)], publish={"RTU.v": "1"})
        a = self.master(s)
        b = self.master(s, start=False)
        s.put("RTU.v", "2")
        self.assertEqual(value_of(a.until(lambda f: f.cause == SPONT)[-1].objects[0]), 2)
        self.assertEqual(b.quiet(), [])
        a.u("stopdt_act")
        self.assertEqual(a.next().function(), "stopdt_con")
        b.start()
        s.put("RTU.v", "3")
        self.assertEqual(value_of(b.until(lambda f: f.cause == SPONT)[-1].objects[0]), 3)
        self.assertEqual(a.quiet(), [])
        s.stop()

    def test_an_overflow_is_logged_once_per_run_and_gi_gives_the_state(self):
        s = self.station(self.MANY, "--events", "10", publish=self.MANY_BEFORE)
        m = self.master(s)
        m.until(lambda f: f.type == M_EI_NA_1 and f.ca == 30)
        m.u("stopdt_act")
        self.assertEqual(m.next().function(), "stopdt_con")
        self.publish_many(s, 4000)
        s.refreshed()
        self.publish_many(s, 5000)
        s.refreshed()
        self.assertEqual(s.count("event queue full"), 1, s.log())
        m.u("startdt_act")
        self.assertEqual(m.next().function(), "startdt_con")
        frames = m.until(lambda f: f.ca == 30)
        # The newest ten: the oldest went first.
        self.assertEqual([(f.ca, value_of(f.objects[0])) for f in frames],
                         [(k + 1, 5000 + k) for k in range(20, 30)])
        state = {}
        for ca in range(1, 31):
            for f in m.interrogate(ca=ca):
                if f.cause == INROGEN:
                    state[f.ca] = value_of(f.objects[0])
        self.assertEqual(state, {k + 1: 5000 + k for k in range(30)})
        # A second run of drops is a second line.
        m.u("stopdt_act")
        self.assertEqual(m.next().function(), "stopdt_con")
        self.publish_many(s, 6000)
        s.wait_log("event queue full", 2)
        s.stop()


def sco(ioa, value, select=False):
    return s104.IEC104_IO_C_SC_NA_1_IOA(information_object_address=ioa, scs=value,
                                        s_or_e=1 if select else 0)


class CommandsTest(StationTest):
    # (measure, northDataType, typeId, extra, published before, command
    # type, its object, the store's text after)
    COMMANDS = [
        ("sp", "BIT", 1, {}, "0", 45, lambda ioa: sco(ioa, 1), "1"),
        ("sp_bit", "WORD", 1, bits(3, 3), "1", 45, lambda ioa: sco(ioa, 1), "9"),
        ("dp", "INT", 3, {}, "1", 46,
         lambda ioa: s104.IEC104_IO_C_DC_NA_1_IOA(information_object_address=ioa, dcs=2), "2"),
        ("st", "SINT", 5, {}, "5", 47,
         lambda ioa: s104.IEC104_IO_C_RC_NA_1_IOA(information_object_address=ioa, rcs=2), "6"),
        ("nva", "FLOAT", 9, {}, "0", 48,
         lambda ioa: s104.IEC104_IO_C_SE_NA_1_IOA(information_object_address=ioa,
                                                  normed_value=16384), "0.5"),
        ("sva", "INT", 11, {}, "0", 49,
         lambda ioa: s104.IEC104_IO_C_SE_NB_1_IOA(information_object_address=ioa,
                                                  scaled_value=-1234), "-1234"),
        ("sva_bits", "WORD", 11, bits(4, 11), "61455", 49,
         lambda ioa: s104.IEC104_IO_C_SE_NB_1_IOA(information_object_address=ioa,
                                                  scaled_value=0xAB), "64191"),
        ("flt", "FLOAT", 13, {}, "0", 50,
         lambda ioa: s104.IEC104_IO_C_SE_NC_1_IOA(information_object_address=ioa,
                                                  scaled_value=21.5), "21.5"),
        ("flt_int", "DINT", 13, {}, "0", 50,
         lambda ioa: s104.IEC104_IO_C_SE_NC_1_IOA(information_object_address=ioa,
                                                  scaled_value=-300.0), "-300"),
        ("sp_tagged", "BIT", 30, {}, "0", 58,
         lambda ioa: s104.IEC104_IO_C_SC_TA_1_IOA(information_object_address=ioa, scs=1,
                                                  minutes=1, month=1, day_of_month=1), "1"),
    ]

    def command_station(self, *extra):
        table = [point(m, t, tid, k + 1, rw="rw", **x)
                 for k, (m, t, tid, x, *_r) in enumerate(self.COMMANDS)]
        table.append(point("ro", "BIT", 1, 100, rw="ro"))
        table.append(point("byte", "BYTE", 11, 101, rw="rw"))
        published = {"RTU." + c[0]: c[4] for c in self.COMMANDS}
        published.update({"RTU.ro": "0", "RTU.byte": "1"})
        return self.station(table, *extra, publish=published)

    def command(self, m, type_id, ca, obj, cause=ACT):
        m.i(type_id, cause, ca, [obj])
        return m.until(lambda f: f.type == type_id and (f.negative or f.cause in (ACTTERM,
                                                                                 DEACTCON)
                                                        or (f.cause == ACTCON and obj.fields.get(
                                                            "s_or_e", 0) == 1)))

    def test_direct_commands_of_every_type_reach_the_store(self):
        s = self.command_station()
        m = self.master(s)
        for k, (measure, _, _, _, _, type_id, make, expected) in enumerate(self.COMMANDS):
            frames = self.command(m, type_id, 1, make(k + 1))
            self.assertEqual([(f.cause, f.negative) for f in frames if f.type == type_id],
                             [(ACTCON, False), (ACTTERM, False)], measure)
            self.assertEqual(s.get("RTU." + measure), expected, measure)
        s.stop()

    def test_select_before_operate_within_the_timeout(self):
        s = self.command_station("--select-timeout", "1")
        m = self.master(s)
        frames = self.command(m, 45, 1, sco(1, 1, select=True))
        self.assertEqual([(f.cause, f.negative) for f in frames if f.type == 45],
                         [(ACTCON, False)])
        self.assertEqual(s.get("RTU.sp"), "0", "a select writes nothing")
        frames = self.command(m, 45, 1, sco(1, 1))
        self.assertEqual([(f.cause, f.negative) for f in frames if f.type == 45],
                         [(ACTCON, False), (ACTTERM, False)])
        self.assertEqual(s.get("RTU.sp"), "1")
        # An execute of another value than the one selected is refused.
        self.command(m, 45, 1, sco(1, 1, select=True))
        frames = self.command(m, 45, 1, sco(1, 0))
        self.assertEqual([(f.cause, f.negative) for f in frames if f.type == 45],
                         [(ACTCON, True)])
        self.assertEqual(s.get("RTU.sp"), "1")
        # A deactivation ends a selection.
        self.command(m, 45, 1, sco(1, 0, select=True))
        frames = self.command(m, 45, 1, sco(1, 0, select=True), cause=DEACT)
        self.assertEqual([(f.cause, f.negative) for f in frames if f.type == 45],
                         [(DEACTCON, False)])
        # An execute after the select timed out is refused.
        self.command(m, 45, 1, sco(1, 0, select=True))
        time.sleep(1.2)  # the select timeout itself, not another process
        frames = self.command(m, 45, 1, sco(1, 0))
        self.assertEqual([(f.cause, f.negative) for f in frames if f.type == 45],
                         [(ACTCON, True)])
        self.assertEqual(s.get("RTU.sp"), "1")
        s.stop()

    def test_each_refusal_has_its_cause_and_writes_nothing(self):
        s = self.command_station()
        m = self.master(s)
        # (case, type, cause, common address, object, cause answered)
        cases = [
            ("a type the station does not take", 110, ACT, 1,
             s104.IEC104_IO_P_ME_NA_1_IOA(information_object_address=1), 44),
            ("a cause a command does not have", 45, SPONT, 1, sco(1, 1), 45),
            ("an unknown common address", 45, ACT, 9, sco(1, 1), 46),
            ("an unknown IOA", 45, ACT, 1, sco(999, 1), 47),
            ("a command of another type than the point's", 46, ACT, 1,
             s104.IEC104_IO_C_DC_NA_1_IOA(information_object_address=1, dcs=2), 47),
            ("a read-only point", 45, ACT, 1, sco(100, 1), ACTCON),
            ("a value beyond the point's type", 49, ACT, 1,
             s104.IEC104_IO_C_SE_NB_1_IOA(information_object_address=101, scaled_value=300),
             ACTCON),
            ("a double command's state 3", 46, ACT, 1,
             s104.IEC104_IO_C_DC_NA_1_IOA(information_object_address=3, dcs=3), ACTCON),
        ]
        for case, type_id, cause, ca, obj, answered in cases:
            m.i(type_id, cause, ca, [obj])
            f = m.until(lambda f: f.type == type_id)[-1]
            self.assertEqual((f.cause, f.negative), (answered, True), case)
        self.assertEqual(m.quiet(), [], "no ActTerm and no event after a refusal")
        for measure, expected in [("sp", "0"), ("dp", "1"), ("ro", "0"), ("byte", "1")]:
            self.assertEqual(s.get("RTU." + measure), expected, measure)
        s.stop()

    def test_clock_synchronisation_and_test_command_are_confirmed(self):
        s = self.station([point("v", "INT", 11, 1)], publish={"RTU.v": "1"})
        m = self.master(s)
        clock = s104.IEC104_IO_C_CS_NA_1_IOA(information_object_address=0, sec_milli=1234,
                                             minutes=5, hours=6, day_of_month=7, month=8,
                                             year=27)
        m.i(C_CS_NA_1, ACT, 1, [clock])
        f = m.until(lambda f: f.type == C_CS_NA_1)[-1]
        self.assertEqual((f.cause, f.negative), (ACTCON, False))
        o = f.objects[0]
        self.assertEqual((o.sec_milli, o.minutes, o.hours, o.day_of_month, o.month, o.year),
                         (1234, 5, 6, 7, 8, 27))
        m.i(C_CS_NA_1, SPONT, 1, [clock])
        f = m.until(lambda f: f.type == C_CS_NA_1)[-1]
        self.assertEqual((f.cause, f.negative), (45, True))
        m.i(C_TS_TA_1, ACT, 1, [s104.IEC104_IO_C_TS_TA_1_IOA(information_object_address=0,
                                                             tsc=0x55AA)])
        f = m.until(lambda f: f.type == C_TS_TA_1)[-1]
        self.assertEqual((f.cause, f.negative, f.objects[0].tsc), (ACTCON, False, 0x55AA))
        s.stop()


class LinkTest(StationTest):
    def test_t1_closes_a_master_that_acknowledges_nothing(self):
        s = self.station([point("v", "INT", 11, 1)], "--t1", "2", "--t2", "1")
        m = self.master(s, ack=False)
        self.assertTrue(m.closed_by_station())
        s.wait_log("no acknowledgement of an I frame within t1 (2 s)")
        s.stop()

    def test_t3_tests_an_idle_link(self):
        s = self.station([point("v", "INT", 11, 1)], "--t1", "3", "--t2", "1", "--t3", "1")
        m = self.master(s)
        frame = m.next()
        self.assertEqual(frame.function(), "testfr_act")  # next() answers it with a con
        frame = m.next()
        self.assertEqual(frame.function(), "testfr_act", "a con keeps the link open")
        self.assertIsNone(s.proc.poll())
        s.stop()

    def test_t2_acknowledges_what_the_station_cannot_answer_yet(self):
        # k 1: the station's window is full with its M_EI_NA_1 while the
        # master acknowledges nothing, so its GI can only be acknowledged.
        s = self.station([point("v", "INT", 11, 1)], "--k", "1", "--t1", "4", "--t2", "1")
        m = self.master(s, ack=False)
        m.vr = 0
        m.i(C_IC_NA_1, ACT, 1, [s104.IEC104_IO_C_IC_NA_1_IOA(information_object_address=0,
                                                             qoi=20)])
        frame = m.next()
        self.assertEqual((frame.kind, frame.pkt.rx_seq_num), ("S", 1))
        s.stop()

    def test_faults_close_their_connection_alone_with_one_line(self):
        s = self.station([point("v", "INT", 11, 1)], publish={"RTU.v": "9"})
        good = self.master(s)
        # (case, bytes a master sends, the line)
        cases = [
            ("an I frame before STARTDT", None, "an I frame before STARTDT"),
            ("an I frame out of sequence", "seq", "an I frame out of sequence"),
            ("a U frame of two functions", bytes([0x68, 4, 0x0F, 0, 0, 0]),
             "an APDU that does not decode"),
            ("no start octet", b"\x00\x01\x02\x03\x04\x05", "an APDU that does not decode"),
        ]
        for k, (case, data, line) in enumerate(cases):
            bad = self.master(s, start=data is not None)
            if data is None:
                bad.i(C_IC_NA_1, ACT, 1, [s104.IEC104_IO_C_IC_NA_1_IOA(
                    information_object_address=0, qoi=20)])
            elif data == "seq":
                bad.vs = 5
                bad.i(C_IC_NA_1, ACT, 1, [s104.IEC104_IO_C_IC_NA_1_IOA(
                    information_object_address=0, qoi=20)])
            else:
                bad.sock.sendall(data)  # not IEC 104: kept out of the capture
            self.assertTrue(bad.closed_by_station(), case)
            s.wait_log("closed: ", k + 1)
            closes = [l for l in s.log().splitlines() if "closed: " in l]
            self.assertIn(line, closes[-1], case)
        self.assertEqual(s.count("closed: "), len(cases), s.log())
        frames = good.interrogate()
        self.assertEqual(data_of(frames)[1][1], 9)
        s.stop()

    def test_max_masters_and_the_status_file_links(self):
        s = self.station([point("v", "INT", 11, 1)], "--max-masters", "2")
        a, b = self.master(s), self.master(s)
        ports = sorted([a.sock.getsockname()[1], b.sock.getsockname()[1]])
        end = time.monotonic() + DEADLINE
        while sorted(l["port"] for l in s.links()) != ports and time.monotonic() < end:
            time.sleep(0.05)  # the status file is written on a thread of its own
        self.assertEqual(sorted(l["port"] for l in s.links()), ports)
        c = Master(self, s.port, start=False)
        self.assertTrue(c.closed_by_station())
        s.wait_log("refused master")
        a.close()
        s.wait_log("disconnected")
        while len(s.links()) != 1 and time.monotonic() < end:
            time.sleep(0.05)
        self.assertEqual([l["port"] for l in s.links()], [b.sock.getsockname()[1]])
        self.assertEqual(s.stop(), 0)
        self.assertFalse(os.path.exists(s.status))


class SignalTest(StationTest):
    def test_reload_with_a_good_and_a_bad_table_keeps_the_masters(self):
        s = self.station([point("a", "INT", 11, 1)], publish={"RTU.a": "1", "RTU.b": "2"})
        m = self.master(s)
        s.write_table([point("a", "INT", 11, 1), point("b", "INT", 11, 2)])
        s.proc.send_signal(signal.SIGHUP)
        s.wait_log("reloaded ")
        self.assertEqual({ioa: v for ioa, (_, v, _) in data_of(m.interrogate()).items()},
                         {1: 1, 2: 2})
        s.write_table("not json")
        s.proc.send_signal(signal.SIGHUP)
        s.wait_log("serving the previous table")
        self.assertEqual(len(data_of(m.interrogate())), 2)
        self.assertEqual(s.stop(), 0)
        self.assertTrue(m.closed_by_station())
        self.assertFalse(os.path.exists(s.status))
        s.wait_log("stopped")


class StartTest(StationTest):
    def test_the_judges_catch_a_broken_frame(self):
        # (case, APDU, tshark finds an expert error, the segment is no IEC 104)
        cases = [
            ("a length octet too long", bytes([0x68, 9, 7, 0, 0, 0]), False, True),
            ("two objects announced, one sent",
             bytes([0x68, 13, 0, 0, 0, 0, 1, 2, 3, 0, 1, 0, 1, 0, 0, 1]), True, False),
        ]
        for k, (case, apdu, expert, undecoded) in enumerate(cases):
            c = Capture(os.path.join(self.work, "judge-%d.pcap" % k), 40000)
            c.segment("c", apdu)
            c.write()
            problems, segments = tshark_verdict(c.path)
            self.assertEqual((bool(problems), bool(segments)), (expert, undecoded), case)

    @unittest.skipIf(GATEWAY or WRAPPER, "the README's commands are a host build's")
    def test_the_readme_commands_serve_a_value(self):
        with open(os.path.join(SOURCE, "README.md")) as f:
            text = f.read()
        section = text[text.index("### An IEC 60870-5-104 station"):]
        block = re.search(r"```sh\n(.*?)```", section, re.S).group(1)
        put, start, read = [shlex.split(line.split("#")[0]) for line in block.splitlines()]
        port = str(free_port())
        store = ["--store", os.path.join(self.work, "store")]
        self.assertEqual(put[0], "north", block)
        subprocess.run([TOOL, *put[1:], *store], check=True, timeout=DEADLINE, cwd=SOURCE)
        self.assertEqual(start[0], "north-iec104-server", block)
        start = [SERVER if a == "north-iec104-server" else a.replace("2404", port).replace(
            "/tmp/iec104_server.json", os.path.join(self.work, "status.json")) for a in start
                 if a != "&"]
        service = subprocess.Popen([*start, *store], cwd=SOURCE, stderr=subprocess.PIPE,
                                   text=True)
        try:
            for line in service.stderr:
                if "serving " in line:
                    break
            out = subprocess.run([sys.executable, os.path.join(SOURCE, read[0]),
                                  read[1].replace("2404", port)], capture_output=True,
                                 text=True, timeout=DEADLINE)
            self.assertIn("ca 1 ioa 16385 M_ME_NC_1 queried by station (inrogen): 182.4",
                          out.stdout, out.stderr)
        finally:
            service.send_signal(signal.SIGTERM)
            self.assertEqual(service.wait(timeout=DEADLINE), 0)

    def run_server(self, *args):
        env = dict(os.environ, NORTH_STORE_DIR=os.path.join(self.work, "store"))
        return subprocess.run([*WRAPPER, SERVER, *args], capture_output=True, text=True,
                              timeout=DEADLINE, env=env)

    def test_usage_and_tables_that_leave_nothing_exit_2(self):
        table = os.path.join(self.work, "t.json")
        with open(table, "w") as f:
            json.dump([point("v", "INT", 11, 1)], f)
        for args in (["--table", table, "--k", "0"], ["--table", table, "--t1", "5", "--t2", "5"],
                     ["--nonsense"], []):
            r = self.run_server(*args)
            self.assertEqual(r.returncode, 2, args)
            self.assertIn("--help", r.stderr, args)
        r = self.run_server("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("--select-timeout", r.stdout)
        # Each point that cannot be served is left out with its reason; a
        # table with nothing left is a bad table.
        cases = [
            (point("cmd", "INT", 45, 1), "is no monitor type"),
            (point("text", "STRING", 13, 2), "a STRING carries"),
            (point("realsp", "FLOAT", 1, 3), "a FLOAT or DOUBLE carries measured values only"),
            (point("bitdp", "BIT", 3, 4), "a BIT cannot carry"),
            (point("range", "WORD", 11, 5, **bits(8, 16)), "are not a range of its 16-bit WORD"),
            (point("wide", "WORD", 1, 6, **bits(0, 1)), "a single point takes one bit"),
            (point("ca0", "INT", 11, 7, ca=0), "its asduAddr 0 is not 1 to 65534"),
            (point("ioa0", "INT", 11, 0), "its startIOA 0 is not"),
        ]
        with open(table, "w") as f:
            json.dump([c for c, _ in cases], f)
        r = self.run_server("--table", table, "--status", os.path.join(self.work, "st.json"))
        self.assertEqual(r.returncode, 2, r.stderr)
        for c, line in cases:
            self.assertIn("point RTU.%s (object" % c["measureName"], r.stderr)
            self.assertIn(line, r.stderr, c["measureName"])
        self.assertEqual(r.stderr.count("left out"), len(cases), r.stderr)
        self.assertIn("no point left to serve", r.stderr)
        s = self.station([point("twin", "INT", 11, 9), point("twin2", "INT", 13, 9),
                          point("other", "INT", 11, 9, ca=2)])
        s.wait_log("are those of RTU.twin")
        self.assertIn("serving 2 points", s.log())
        s.stop()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
