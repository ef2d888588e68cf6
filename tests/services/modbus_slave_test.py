#!/usr/bin/python3
"""End-to-end tests of north-modbus-slave, driven by Modbus masters that
nobody here wrote: mbpoll and pymodbus. Each test starts the service on
127.0.0.1 with a free port, its own store and status file in a temporary
directory, and stops it; values are published with `north store put`.

Environment: NORTH_TOOL (the north tool), NORTH_MODBUS_SLAVE (the service),
NORTH_BUILD_DIR (the build tree, for InstallTest) and, optionally,
NORTH_SERVICE_WRAPPER: a command that the service runs under, e.g.
"valgrind --error-exitcode=99 --leak-check=full": its errors then fail the
test through the service's exit status, and every wait is given longer;
or "qemu-arm" for a cross build, with NORTH_TOOL_WRAPPER (the same for the
north tool), so that the target's service is driven by this machine's
masters. NORTH_SERVICE_PLATFORM=gateway: the service is a gateway build,
which takes no --store or --log-level; it gets the store and its log
level from the stand-in platform's environment (NORTH_STORE_DIR,
NORTH_GATEWAY_LOG_LEVEL) instead.

A master that is missing fails these tests: scripts/install-deps installs
mbpoll and python3-pymodbus, and a run without them has tested nothing.

    /usr/bin/python3 tests/services/modbus_slave_test.py ReadTest   one group
"""
import json
import os
import re
import resource
import select
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

try:
    from pymodbus.client import ModbusTcpClient
    from pymodbus.constants import Endian
    from pymodbus.payload import BinaryPayloadDecoder
except ImportError as e:
    sys.exit("modbus_slave_test: pymodbus for %s is missing (%s); scripts/install-deps "
             "installs python3-pymodbus" % (sys.executable, e))
if shutil.which("mbpoll") is None:
    sys.exit("modbus_slave_test: mbpoll is not on PATH; scripts/install-deps installs it")

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
TOOL = os.environ["NORTH_TOOL"]
SLAVE = os.environ["NORTH_MODBUS_SLAVE"]
WRAPPER = shlex.split(os.environ.get("NORTH_SERVICE_WRAPPER", ""))
TOOL_WRAPPER = shlex.split(os.environ.get("NORTH_TOOL_WRAPPER", ""))
GATEWAY = os.environ.get("NORTH_SERVICE_PLATFORM") == "gateway"
# Seconds any wait may take before the test fails; a loaded machine stays
# far inside it, a service under valgrind needs more.
DEADLINE = 60.0 if WRAPPER else 10.0
ANSWER_TIMEOUT = 20.0 if WRAPPER else 3.0  # a master's wait for one answer


def point(measure, north_type, readwrite, start, end, area="4"):
    """A mapping-table object: addresses are zero-based, area is the digit."""
    upload = {"measureUploadType": "periodic"}
    if north_type not in ("BIT", "STRING", "FLOAT", "DOUBLE"):
        upload["enableBit"] = 0
    return {"ctrlName": "PLC1", "measureName": measure, "dataType": north_type,
            **upload, "northDataType": north_type, "readWrite": readwrite,
            "startMapAddr": "%s%05d" % (area, start + 1),
            "endMapAddr": "%s%05d" % (area, end + 1)}


# Every data type in every area it can live in: (measure, type, access,
# area digit, start, register count, published text, value as decoded).
POINTS = [
    ("coil", "BIT", "rw", "0", 0, 1, "1", 1),
    ("input", "BIT", "ro", "1", 0, 1, "1", 1),
    ("byte", "BYTE", "ro", "3", 0, 1, "200", 200),
    ("sint", "SINT", "ro", "3", 1, 1, "-56", -56),
    ("word", "WORD", "ro", "3", 2, 1, "54321", 54321),
    ("int", "INT", "ro", "3", 3, 1, "-1234", -1234),
    ("dword", "DWORD", "ro", "3", 4, 2, "3000000000", 3000000000),
    ("dint", "DINT", "ro", "3", 6, 2, "-2000000000", -2000000000),
    ("bcd", "BCD", "ro", "3", 8, 1, "1234", 1234),
    ("float", "FLOAT", "rw", "4", 0, 2, "21.25", 21.25),
    ("string", "STRING", "rw", "4", 2, 4, "hello", "hello"),
    ("ulong", "ULONG", "rw", "4", 6, 4, "9007199254740993", 9007199254740993),
    ("long", "LONG", "rw", "4", 10, 4, "-9000000000000000000", -9000000000000000000),
    ("double", "DOUBLE", "rw", "4", 14, 4, "0.1", 0.1),
    ("bcd32", "BCD32", "ro", "4", 18, 2, "12345678", 12345678),
    ("regbit", "BIT", "rw", "4", 20, 1, "1", 1),
    ("rwword", "WORD", "rw", "4", 21, 1, "7", 7),
    ("woword", "WORD", "wo", "4", 22, 1, "777", 0),  # write-only points read 0
    ("roint", "INT", "ro", "4", 23, 1, "-5", -5),
    ("rwbyte", "BYTE", "rw", "4", 24, 1, "9", 9),
    ("rwsint", "SINT", "rw", "4", 25, 1, "-3", -3),
    ("rwbcd", "BCD", "rw", "4", 26, 1, "42", 42),
]


def table_of(points):
    return [point(m, t, rw, s, s + n - 1, a) for m, t, rw, a, s, n, _, _ in points]


def registers_of(north_type, value, count, little):
    """The registers a value takes, written here from the protocol rules."""
    if north_type == "STRING":
        raw = value.encode().ljust(2 * count, b"\0")[:2 * count]
    elif north_type in ("BCD", "BCD32"):
        raw = bytes.fromhex(("%0*d" % (2 * count * 2, value)))
    else:
        fmt = {"BYTE": ">H", "SINT": ">h", "WORD": ">H", "INT": ">h", "BIT": ">H",
               "DWORD": ">I", "DINT": ">i", "FLOAT": ">f", "ULONG": ">Q",
               "LONG": ">q", "DOUBLE": ">d"}[north_type]
        raw = struct.pack(fmt, value)
    words = [int.from_bytes(raw[k:k + 2], "big") for k in range(0, len(raw), 2)]
    return words[::-1] if little and north_type != "STRING" else words


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def north(*args, store):
    return subprocess.run([*TOOL_WRAPPER, TOOL, *args, "--store", store], check=True,
                          capture_output=True, text=True, timeout=DEADLINE).stdout


class Slave:
    """The service, started on a free loopback port; its log is collected
    line by line from its standard error, which is what tests wait on."""

    def __init__(self, work, table, *extra, start=True):
        self.work = work
        self.table_path = os.path.join(work, "table.json")
        self.status = os.path.join(work, "status.json")
        self.store = os.path.join(work, "store")
        self.write_table(table)
        self.extra = list(extra)
        self.lines = []
        self.changed = threading.Condition()
        self.proc = None
        self.preexec = None  # run in the child before the service starts
        self.default_store = False  # the store as NORTH_STORE_DIR names it, not --store
        if start:
            self.start()

    def write_table(self, table):
        with open(self.table_path, "w") as f:
            f.write(table if isinstance(table, str) else json.dumps(table))

    def start(self):
        for _ in range(3):  # another program may take the free port first
            self.port = free_port()
            env = dict(os.environ)
            platform = ["--store", self.store, "--log-level", "info"]
            if GATEWAY:
                env.update(NORTH_STORE_DIR=self.store, NORTH_GATEWAY_LOG_LEVEL="info")
                platform = []
            elif self.default_store:
                env.update(NORTH_STORE_DIR=self.store)
                platform = ["--log-level", "info"]
            self.proc = subprocess.Popen(
                [*WRAPPER, SLAVE, "--table", self.table_path,
                 "--listen", "127.0.0.1:%d" % self.port, "--status", self.status, *platform,
                 *self.extra], stderr=subprocess.PIPE, text=True, preexec_fn=self.preexec, env=env)
            threading.Thread(target=self._collect, args=(self.proc,), daemon=True).start()
            if self.wait_log("serving ", exited_ok=True):
                return
            self.proc.wait(timeout=DEADLINE)
            if "cannot listen" not in self.log():
                raise AssertionError("service did not start:\n" + self.log())
        raise AssertionError("no free port:\n" + self.log())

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
        """Until `times` log lines hold `text`; False if the service ended."""
        end = time.monotonic() + DEADLINE
        with self.changed:
            while self.count(text) < times:
                if self.proc.poll() is not None and exited_ok:
                    return False
                left = end - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not exited_ok):
                    raise AssertionError("no %d lines with %r in the log:\n%s"
                                         % (times, text, "\n".join(self.lines)))
                self.changed.wait(min(left, 0.2))
        return True

    def links(self):
        with open(self.status) as f:
            return sorted((l["ip"], l["port"]) for l in json.load(f)["link_status"])

    def wait_links(self, expected):
        """The links once they are `expected`: the service writes the status
        file on a thread of its own, shortly after it accepts or closes."""
        end = time.monotonic() + DEADLINE
        while self.links() != expected and time.monotonic() < end:
            time.sleep(0.01)
        return self.links()

    @staticmethod
    def link_of(client):
        return ("127.0.0.1", client.socket.getsockname()[1])

    def master(self):
        client = ModbusTcpClient("127.0.0.1", port=self.port, timeout=ANSWER_TIMEOUT)
        assert client.connect(), "cannot connect"
        return client

    def mbpoll(self, *args, values=()):
        out = subprocess.run(["mbpoll", "-m", "tcp", "-a", "1", "-0", "-1",
                              "-o", "%g" % min(ANSWER_TIMEOUT, 10), "-p", str(self.port), *args, "127.0.0.1", *values],
                             capture_output=True, text=True, timeout=DEADLINE)
        return out.returncode, out.stdout + out.stderr

    def stop(self):
        """SIGTERM: the exit status, after the status file is gone."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise


def closed_by_slave(sock):
    """True once the service has closed the connection (end of file or a
    reset), after any answers it sent first."""
    sock.settimeout(DEADLINE)
    try:
        while True:
            chunk = sock.recv(300)
            if chunk == b"":
                return True
    except ConnectionResetError:
        return True


class SlaveTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="north-modbus-")
        self.slaves = []

    def tearDown(self):
        for s in self.slaves:
            if s.proc is not None and s.proc.poll() is None:
                s.proc.kill()
                s.proc.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    def slave(self, points, *extra, publish=True, table=None, preexec=None):
        s = Slave(self.work, table if table is not None else table_of(points), *extra,
                  start=False)
        s.preexec = preexec
        os.makedirs(s.store, exist_ok=True)
        if publish:
            for measure, *_, text, _ in points:
                north("store", "put", "PLC1." + measure, text, store=s.store)
        s.start()
        self.slaves.append(s)
        return s

    def assert_stops_cleanly(self, s):
        self.assertEqual(s.stop(), 0, s.log())
        self.assertFalse(os.path.exists(s.status), "status file left behind")


def decode(north_type, registers, little):
    d = BinaryPayloadDecoder.fromRegisters(registers, byteorder=Endian.Big,
                                           wordorder=Endian.Little if little else Endian.Big)
    if north_type == "STRING":
        return d.decode_string(2 * len(registers)).rstrip(b"\0").decode()
    if north_type in ("BCD", "BCD32"):
        return int("".join("%04x" % r for r in (registers[::-1] if little else registers)))
    return {"BIT": d.decode_16bit_uint, "BYTE": d.decode_16bit_uint,
            "SINT": d.decode_16bit_int, "WORD": d.decode_16bit_uint,
            "INT": d.decode_16bit_int, "DWORD": d.decode_32bit_uint,
            "DINT": d.decode_32bit_int, "FLOAT": d.decode_32bit_float,
            "ULONG": d.decode_64bit_uint, "LONG": d.decode_64bit_int,
            "DOUBLE": d.decode_64bit_float}[north_type]()


class ReadTest(SlaveTest):
    def test_every_type_in_both_word_orders_with_both_masters(self):
        for order in ("big", "little"):
            little = order == "little"
            with self.subTest(order=order):
                s = self.slave(POINTS, "--word-order", order)
                client = s.master()
                for measure, north_type, _, area, start, n, _, value in POINTS:
                    case = "%s %s %s" % (order, measure, north_type)
                    # pymodbus: read and decode.
                    if area in "01":
                        read = client.read_coils if area == "0" else client.read_discrete_inputs
                        rr = read(start, 1, slave=1)
                        self.assertFalse(rr.isError(), case)
                        self.assertEqual(int(rr.bits[0]), value, case)
                    else:
                        read = (client.read_input_registers if area == "3"
                                else client.read_holding_registers)
                        rr = read(start, n, slave=1)
                        self.assertFalse(rr.isError(), case)
                        want = (struct.unpack(">f", struct.pack(">f", value))[0]
                                if north_type == "FLOAT" else value)
                        self.assertEqual(decode(north_type, rr.registers, little), want, case)
                    # mbpoll: its typed reads where it has the type, else the
                    # registers against the encoding worked out here.
                    table = area  # mbpoll's -t names the areas by the same digits
                    if area in "01":
                        args, want = ["-t", table], [str(value)]
                    elif north_type in ("DINT", "FLOAT"):
                        suffix = ":int" if north_type == "DINT" else ":float"
                        args = ["-t", table + suffix] + ([] if little else ["-B"])
                        want = [str(value) if north_type == "DINT" else "%g" % value]
                    else:
                        args = ["-t", table + ":hex", "-c", str(n)]
                        want = ["0x%04X" % w for w in registers_of(north_type, value, n, little)]
                    rc, out = s.mbpoll(*args, "-r", str(start))
                    self.assertEqual(rc, 0, case + "\n" + out)
                    got = re.findall(r"^\[\d+\]:\s+(\S+)", out, re.M)
                    self.assertEqual([g.upper() for g in got], [w.upper() for w in want],
                                     case + "\n" + out)
                client.close()
                self.assert_stops_cleanly(s)
                self.slaves.clear()

    def test_a_point_never_refreshed_reads_zero_until_published(self):
        s = self.slave(POINTS[9:11], publish=False)
        client = s.master()
        rr = client.read_holding_registers(0, 6, slave=1)
        self.assertEqual(rr.registers, [0] * 6)
        # The written value is served at once, not at the next refresh.
        self.assertFalse(client.write_registers(0, [0x4120, 0], slave=1).isError())
        self.assertEqual(client.read_holding_registers(0, 2, slave=1).registers, [0x4120, 0])
        client.close()
        self.assert_stops_cleanly(s)

    def test_a_bcd_number_that_has_no_encoding_reads_all_nibbles_f(self):
        # (measure, type, text0, text1, registers of cell 1 (the default)):
        # the check sees the store's number, before the cell wraps it.
        cases = [
            ("b9999", "BCD", "9999", "9999", [0x9999]),
            ("b10000", "BCD", "10000", "10000", [0xFFFF]),
            ("b70000", "BCD", "70000", "70000", [0xFFFF]),  # the cell holds 4464
            ("b65536", "BCD", "65536", "65536", [0xFFFF]),  # the cell holds 0
            ("bneg", "BCD", "-1", "-1", [0xFFFF]),
            ("bcells", "BCD", "70000", "12", [0x0012]),  # only the cell served counts
            ("d_max", "BCD32", "99999999", "99999999", [0x9999, 0x9999]),
            ("d_wrap", "BCD32", "4294967297", "4294967297", [0xFFFF, 0xFFFF]),  # the cell holds 1
            ("d_big", "BCD32", "100000000", "100000000", [0xFFFF, 0xFFFF]),
            ("d_neg", "BCD32", "-5", "-5", [0xFFFF, 0xFFFF]),
        ]
        pts, start = [], 0
        for measure, north_type, _, _, want in cases:
            pts.append((measure, north_type, "ro", "4", start, len(want), "", 0))
            start += len(want)
        s = self.slave(pts, publish=False)
        for measure, _, text0, text1, _ in cases:
            north("store", "put", "PLC1." + measure, text0, text1, store=s.store)
        os.kill(s.proc.pid, signal.SIGHUP)  # the reload refreshes every point
        s.wait_log("reloaded")
        client = s.master()
        for (measure, _, _, _, want), (_, _, _, _, at, n, _, _) in zip(cases, pts):
            self.assertEqual(client.read_holding_registers(at, n, slave=1).registers, want,
                             measure)
        client.close()
        self.assert_stops_cleanly(s)

    def test_unpublished_points_back_off_and_answer_0b_when_asked(self):
        # Twenty points never published, refreshed every 20 ms: each store
        # read that fails waits 1 s, then 2 s, ..., so once a point has
        # logged its read at start, at the reload and after the first
        # backoff, the rounds of refreshes that follow log at most its next
        # retries (one line a round each without a backoff).
        pts = [("u%d" % k, "WORD", "ro", "4", k, 1, "", 0) for k in range(20)]
        pts.append(("pub", "WORD", "ro", "4", 20, 1, "7", 7))
        s = self.slave(pts, "--interval", "20", "--unpublished", "exception", publish=False)
        north("store", "put", "PLC1.pub", "7", store=s.store)
        os.kill(s.proc.pid, signal.SIGHUP)  # the reload refreshes every point
        s.wait_log("reloaded")
        failed = ["shf_get_key_value(PLC1.%s) failed" % measure for measure, *_ in pts[:20]]
        for line in failed:
            s.wait_log(line, times=3)
        before = [s.count(line) for line in failed]
        client = s.master()
        # Six rounds, each seen as a new value of the published point.
        for value in (8, 9, 10, 11, 12, 7):
            north("store", "put", "PLC1.pub", str(value), store=s.store)
            end = time.monotonic() + DEADLINE
            while client.read_holding_registers(20, 1, slave=1).registers != [value]:
                self.assertLess(time.monotonic(), end, "PLC1.pub never read %d" % value)
                time.sleep(0.01)
        for line, lines in zip(failed, before):
            # The retries after 1 s (when the start's came before the
            # reload) and after 3 s may fall in the rounds.
            self.assertLessEqual(s.count(line) - lines, 2, line)
        cases = [  # (start, count, exception code or the registers)
            (20, 1, [7]),
            (0, 1, 0x0B),
            (19, 2, 0x0B),  # a read that covers one
            (21, 1, 2),  # an unmapped address comes first
        ]
        for start, n, want in cases:
            rr = client.read_holding_registers(start, n, slave=1)
            got = getattr(rr, "exception_code", None) if rr.isError() else rr.registers
            self.assertEqual(got, want, (start, n))
        # Published now, it is served once its backoff has passed.
        north("store", "put", "PLC1.u3", "3", store=s.store)
        end = time.monotonic() + DEADLINE
        while client.read_holding_registers(3, 1, slave=1).isError() and time.monotonic() < end:
            time.sleep(0.05)
        self.assertEqual(client.read_holding_registers(3, 1, slave=1).registers, [3])
        client.close()
        self.assert_stops_cleanly(s)

    def test_the_latest_cell_or_the_uploaded_one(self):
        # text0 is the latest value, text1 the uploaded one.
        pts = [("word", "WORD", "ro", "4", 0, 1, "", 0)]
        for cell, want in (("0", 11), ("1", 22)):
            with self.subTest(cell=cell):
                s = self.slave(pts, "--cell", cell, publish=False)
                north("store", "put", "PLC1.word", "11", "22", store=s.store)
                os.kill(s.proc.pid, signal.SIGHUP)  # the reload refreshes every point
                s.wait_log("reloaded")
                client = s.master()
                self.assertEqual(client.read_holding_registers(0, 1, slave=1).registers, [want])
                client.close()
                self.assert_stops_cleanly(s)
                self.slaves.clear()


class WriteTest(SlaveTest):
    def test_masters_write_rw_points_into_the_store(self):
        s = self.slave(POINTS)
        client = s.master()
        be = lambda t, v, n: registers_of(t, v, n, False)
        cases = [  # (how, measure, start, payload, text in the store)
            ("coil", "coil", 0, False, "0"),
            ("register", "rwword", 21, 65535, "65535"),
            ("register", "regbit", 20, 0, "0"),
            ("register", "rwsint", 25, 0xFF80, "-128"),
            ("registers", "float", 0, be("FLOAT", float("inf"), 2), "inf"),  # reads back as itself
            ("registers", "float", 0, be("FLOAT", -2.5, 2), "-2.5"),
            ("registers", "string", 2, be("STRING", "abc", 4), "abc"),
            ("registers", "ulong", 6, [0xFFFF] * 4, "-1"),  # all 64 bits, as atoll reads
            ("registers", "long", 10, be("LONG", -7, 4), "-7"),
            ("registers", "double", 14, be("DOUBLE", float("-inf"), 4), "-inf"),
            ("registers", "double", 14, be("DOUBLE", 0.1, 4), "0.10000000000000001"),
            ("registers", "woword", 22, [4321], "4321"),  # written, still reads 0
            ("register", "rwbcd", 26, 0x9876, "9876"),
        ]
        for how, measure, start, payload, text in cases:
            write = {"coil": client.write_coil, "register": client.write_register,
                     "registers": client.write_registers}[how]
            self.assertFalse(write(start, payload, slave=1).isError(), measure)
            got = north("store", "get", "PLC1." + measure, store=s.store)
            for field in ("text0", "text1"):
                self.assertRegex(got, r'%s\s+"%s"' % (field, re.escape(text)), measure)
        self.assertEqual(client.read_holding_registers(22, 1, slave=1).registers, [0])
        self.assertEqual(client.read_holding_registers(0, 2, slave=1).registers,
                         be("FLOAT", -2.5, 2))
        # mbpoll writes one too.
        rc, out = s.mbpoll("-t", "4", "-r", "21", values=["1234"])
        self.assertEqual(rc, 0, out)
        self.assertIn('"1234"', north("store", "get", "PLC1.rwword", store=s.store))
        client.close()
        self.assert_stops_cleanly(s)

    def test_a_text_that_grows_is_served_whole_published_or_written(self):
        # A STRING of five registers, first published shorter than its range.
        s = self.slave([("text", "STRING", "rw", "4", 0, 5, "hello", "hello")], "--interval", "20")
        client = s.master()
        read = lambda: decode("STRING", client.read_holding_registers(0, 5, slave=1).registers,
                              False)
        self.assertEqual(read(), "hello")
        north("store", "put", "PLC1.text", "0123456789", store=s.store)
        end = time.monotonic() + DEADLINE
        while read() != "0123456789" and time.monotonic() < end:
            time.sleep(0.02)
        self.assertEqual(read(), "0123456789")
        north("store", "put", "PLC1.text", "hi", store=s.store)
        while read() != "hi" and time.monotonic() < end:
            time.sleep(0.02)
        self.assertEqual(read(), "hi")
        words = registers_of("STRING", "ABCDEFGHIJ", 5, False)
        self.assertFalse(client.write_registers(0, words, slave=1).isError())
        self.assertEqual(read(), "ABCDEFGHIJ")  # at once, not at the next refresh
        self.assertIn('text1  "ABCDEFGHIJ"', north("store", "get", "PLC1.text", store=s.store))
        client.close()
        self.assert_stops_cleanly(s)

    def test_each_refusal_answers_its_exception_and_writes_nothing(self):
        s = self.slave(POINTS)
        client = s.master()
        before = {m: north("store", "get", "PLC1." + m, store=s.store)
                  for m in ("float", "double", "roint", "rwbyte", "rwword", "rwbcd", "coil",
                            "input")}
        cases = [  # (case, request, exception code)
            ("read of an unmapped address", lambda: client.read_holding_registers(100, 1, slave=1), 2),
            ("read across a gap", lambda: client.read_input_registers(8, 3, slave=1), 2),
            ("read of 126 registers", lambda: client.read_holding_registers(0, 126, slave=1), 3),
            ("read of coils past the map", lambda: client.read_coils(0, 2, slave=1), 2),
            ("write to a ro point", lambda: client.write_register(23, 1, slave=1), 2),
            ("write to an unmapped coil", lambda: client.write_coil(5, True, slave=1), 2),
            ("write of half a FLOAT", lambda: client.write_register(0, 1, slave=1), 2),
            ("write of the second half of a FLOAT", lambda: client.write_registers(1, [1, 2], slave=1), 2),
            ("write across rw and ro points", lambda: client.write_registers(21, [1, 2, 3], slave=1), 2),
            ("write of a BYTE out of range", lambda: client.write_register(24, 300, slave=1), 3),
            ("write of a BIT register of 2", lambda: client.write_register(20, 2, slave=1), 3),
            ("write of a good BYTE and a bad SINT", lambda: client.write_registers(24, [1, 0x80], slave=1), 3),
            ("write of a SINT beyond 8 bits", lambda: client.write_register(25, 0x0080, slave=1), 3),
            ("write of a BCD nibble above 9", lambda: client.write_register(26, 0x00A0, slave=1), 3),
            ("write of a FLOAT NaN", lambda: client.write_registers(0, [0x7FC0, 0], slave=1), 3),
            ("write of a negative FLOAT NaN with a payload",
             lambda: client.write_registers(0, [0xFF80, 1], slave=1), 3),
            ("write of a DOUBLE NaN", lambda: client.write_registers(14, [0x7FF8, 0, 0, 0], slave=1), 3),
            ("write to an unmapped register", lambda: client.write_register(1000, 1, slave=1), 2),
            ("unsupported function", lambda: client.read_exception_status(slave=1), 1),
        ]
        for case, request, code in cases:
            rr = request()
            self.assertTrue(rr.isError(), case)
            self.assertEqual(getattr(rr, "exception_code", None), code, case)
        for m, text in before.items():
            self.assertEqual(north("store", "get", "PLC1." + m, store=s.store), text, m)
        # A refused write in the middle keeps the connection: the next works.
        self.assertFalse(client.write_register(24, 255, slave=1).isError())
        client.close()
        self.assert_stops_cleanly(s)


class ConnectionTest(SlaveTest):
    def test_sixteen_masters_at_once_are_the_status_files_links(self):
        pts = [("counter", "DWORD", "ro", "4", 0, 2, "0", 0)]
        s = self.slave(pts, "--interval", "20")
        masters = [s.master() for _ in range(16)]
        seen = [[] for _ in masters]
        stop = threading.Event()
        errors = []

        def poll(k):
            try:
                while not stop.is_set():
                    rr = masters[k].read_holding_registers(0, 2, slave=1)
                    if rr.isError():
                        errors.append((k, rr))
                        return
                    seen[k].append(rr.registers[0] << 16 | rr.registers[1])
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append((k, e))

        threads = [threading.Thread(target=poll, args=(k,)) for k in range(16)]
        for t in threads:
            t.start()
        for value in range(1, 21):
            north("store", "put", "PLC1.counter", str(value), store=s.store)
        # Each master has been answered, so each is in the file.
        ports = sorted(s.link_of(m) for m in masters)
        self.assertEqual(s.wait_links(ports), ports)
        with open(s.status) as f:
            self.assertEqual(json.load(f)["service_status"]["status"], 1, "serving")
        end = time.monotonic() + DEADLINE
        while min(len(v) for v in seen) < 3 and time.monotonic() < end and not errors:
            time.sleep(0.01)
        stop.set()
        for t in threads:
            t.join(DEADLINE)
        self.assertEqual(errors, [])
        for k, values in enumerate(seen):
            self.assertGreaterEqual(len(values), 3, k)
            self.assertEqual(values, sorted(values), "master %d saw values go back" % k)
            self.assertTrue(set(values) <= set(range(21)), k)
        self.assertEqual(s.links(), ports)
        for m in masters:
            m.close()
        s.wait_log("disconnected", times=16)
        self.assertEqual(s.wait_links([]), [])
        self.assert_stops_cleanly(s)

    def good_master(self, s, value):
        """A well-behaved master polling every 50 ms on a thread; stop()
        ends it and gives (answers, errors)."""
        good = s.master()
        self.assertEqual(good.read_holding_registers(0, 1, slave=1).registers, [value])
        answers, errors = [], []
        stop = threading.Event()

        def poll():
            while not stop.wait(0.05):
                try:
                    rr = good.read_holding_registers(0, 1, slave=1)
                    (errors if rr.isError() or rr.registers != [value] else answers).append(rr)
                except Exception as e:  # noqa: BLE001 - reported below
                    errors.append(e)
                    return

        poller = threading.Thread(target=poll)
        poller.start()

        def finish():
            stop.set()
            poller.join(DEADLINE)
            good.close()
            return answers, errors
        return finish

    def test_bad_frames_a_flood_and_silent_peers_leave_a_good_master_served(self):
        pts = [("word", "WORD", "ro", "4", 0, 1, "42", 42)]
        # Idle after 2 s (10 s under a checker, which can stall the service
        # for that long): no connection of the test idles out before its time.
        s = self.slave(pts, "--max-clients", "4", "--idle-timeout", "10" if WRAPPER else "2",
                       "--frame-timeout", "500")
        finish = self.good_master(s, 42)
        bad_frames = {
            "wrong protocol id": bytes.fromhex("0001 0001 0006 01 03 0000 0001"),
            "length beyond 260": bytes.fromhex("0001 0000 0105 01 03 0000 0001") + bytes(300),
            "length below 2": bytes.fromhex("0001 0000 0001 01"),
            "garbage": b"GET / HTTP/1.0\r\n\r\n",
        }
        for case, frame in bad_frames.items():
            with socket.create_connection(("127.0.0.1", s.port)) as sock:
                sock.sendall(frame)
                self.assertTrue(closed_by_slave(sock), case)
        # A connection that holds a place and sends nothing goes when idle;
        # one that sends part of a frame goes at the frame's deadline.
        silent = socket.create_connection(("127.0.0.1", s.port))
        truncated = socket.create_connection(("127.0.0.1", s.port))
        truncated.sendall(bytes.fromhex("0001 0000 0006 01 03"))
        s.wait_log("sent no whole frame within --frame-timeout")
        self.assertTrue(closed_by_slave(truncated))
        s.wait_log("idle, closed")
        self.assertTrue(closed_by_slave(silent))
        # A flood beyond --max-clients: the good master, answered within the
        # last second, keeps its place; each newcomer takes the place of the
        # connection idle longest, so the last three stay.
        flood = []
        for k in range(6):
            flood.append(socket.create_connection(("127.0.0.1", s.port)))
            s.wait_log("master 127.0.0.1:%d connected" % flood[-1].getsockname()[1])
        for k, sock in enumerate(flood[:3]):
            self.assertTrue(closed_by_slave(sock), k)
        readable, _, _ = select.select(flood[3:], [], [], 0)
        self.assertEqual(readable, [], "a newer connection was closed")
        s.wait_log("closed to make room for a new master", times=3)  # logged after the close
        self.assertEqual(s.count("closed to make room for a new master"), 3)
        for sock in flood:
            sock.close()
        answers, errors = finish()
        self.assertEqual(errors, [])
        self.assertGreater(len(answers), 0)
        self.assertEqual(s.count("malformed"), len(bad_frames), s.log())
        self.assert_stops_cleanly(s)

    def test_slow_masters_with_the_defaults_lock_no_master_out(self):
        # Sixteen connections (--max-clients' default) each trickle a frame
        # whose header promises 254 bytes, a byte every 0.2 s.
        s = self.slave([("word", "WORD", "ro", "4", 0, 1, "42", 42)])
        finish = self.good_master(s, 42)
        frame = bytes.fromhex("0001 0000 00fe 01 10 0000 007b f6") + bytes(246)
        slow = [socket.create_connection(("127.0.0.1", s.port)) for _ in range(16)]
        sent = [0] * len(slow)
        stop = threading.Event()

        def trickle():
            while not stop.wait(0.2):
                for k, sock in enumerate(slow):
                    try:
                        sock.send(frame[sent[k]:sent[k] + 1])
                        sent[k] += 1
                    except OSError:
                        pass  # closed by the service

        trickler = threading.Thread(target=trickle)
        trickler.start()
        try:
            s.wait_log("closed to make room for a new master")  # the 16th took a place
            late = s.master()  # another well-behaved master comes
            self.assertEqual(late.read_holding_registers(0, 1, slave=1).registers, [42])
            late.close()
            # Every slow connection ends at its frame's deadline or made room.
            for k, sock in enumerate(slow):
                self.assertTrue(closed_by_slave(sock), k)
        finally:
            stop.set()
            trickler.join(DEADLINE)
        # Each close is logged just after it.
        s.wait_log("sent no whole frame within --frame-timeout", times=14)
        self.assertEqual(s.count("closed to make room for a new master"), 2, s.log())
        self.assertEqual(s.count("sent no whole frame within --frame-timeout"), 14, s.log())
        self.assertEqual(s.count("refused master"), 0)
        answers, errors = finish()
        self.assertEqual(errors, [])
        for sock in slow:
            sock.close()
        self.assert_stops_cleanly(s)

    def test_a_new_connection_is_refused_when_every_master_is_busy(self):
        s = self.slave([("word", "WORD", "ro", "4", 0, 1, "42", 42)], "--max-clients", "1")
        finish = self.good_master(s, 42)
        with socket.create_connection(("127.0.0.1", s.port)) as sock:
            self.assertTrue(closed_by_slave(sock))
        s.wait_log("refused master")
        answers, errors = finish()
        self.assertEqual(errors, [])
        self.assert_stops_cleanly(s)

    # Under valgrind the service runs with valgrind's descriptor limit, below
    # the kernel's: valgrind closes a connection that accept() gave past its
    # limit and reports EMFILE, which no kernel does (it leaves the
    # connection queued). This case runs in every other build.
    # An emulator keeps descriptors of its own as well.
    @unittest.skipIf(WRAPPER, "the kernel's descriptor limit only, not a wrapper's")
    def test_out_of_descriptors_it_pauses_accepting_and_recovers(self):
        limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (24, 24))
        s = self.slave([("word", "WORD", "ro", "4", 0, 1, "42", 42)], "--max-clients", "100",
                       preexec=limit)
        good = s.master()
        self.assertEqual(good.read_holding_registers(0, 1, slave=1).registers, [42])
        # The status writer's thread has run once the file lists the master.
        # Its first steps must not fall in the flood: the sanitizers' runtime
        # checks a new thread with descriptors of its own and, finding none,
        # reports an error that is not there.
        self.assertEqual(s.wait_links([s.link_of(good)]), [s.link_of(good)])
        flood = [socket.create_connection(("127.0.0.1", s.port)) for _ in range(30)]
        s.wait_log("not accepting for")
        self.assertEqual(good.read_holding_registers(0, 1, slave=1).registers, [42])
        for sock in flood:
            sock.close()
        late = s.master()  # accepted once descriptors are free again
        rr = late.read_holding_registers(0, 1, slave=1)
        self.assertEqual(getattr(rr, "registers", rr), [42], s.log())
        late.close()
        good.close()
        self.assert_stops_cleanly(s)

    def test_a_status_file_removed_under_it_comes_back_with_every_master(self):
        s = self.slave([("word", "WORD", "ro", "4", 0, 1, "42", 42)])
        first = s.master()
        self.assertEqual(first.read_holding_registers(0, 1, slave=1).registers, [42])
        self.assertEqual(s.wait_links([s.link_of(first)]), [s.link_of(first)])
        os.remove(s.status)  # a cleanup script, a remount of the status directory
        second = s.master()  # the next change makes the file again, whole
        self.assertEqual(second.read_holding_registers(0, 1, slave=1).registers, [42])
        both = sorted([s.link_of(first), s.link_of(second)])
        end = time.monotonic() + DEADLINE
        while not (os.path.exists(s.status) and s.links() == both) and time.monotonic() < end:
            time.sleep(0.01)
        self.assertEqual(s.links(), both, s.log())
        self.assertEqual(s.count("Load status error"), 0, s.log())
        first.close()
        second.close()
        self.assert_stops_cleanly(s)


class FramingTest(SlaveTest):
    def test_many_coils_read_and_written_as_packed_bits(self):
        values = [1, 0, 1, 1, 0, 0, 0, 1, 1, 0]  # more than one byte of bits
        pts = [("c%d" % k, "BIT", "rw", "0", k, 1, str(v), v) for k, v in enumerate(values)]
        s = self.slave(pts)
        client = s.master()
        self.assertEqual([int(b) for b in client.read_coils(0, 10, slave=1).bits[:10]], values)
        rc, out = s.mbpoll("-t", "0", "-r", "0", "-c", "10")
        self.assertEqual(re.findall(r"^\[\d+\]:\s+(\d)", out, re.M), [str(v) for v in values], out)
        flipped = [1 - v for v in values]
        self.assertFalse(client.write_coils(0, [bool(v) for v in flipped], slave=1).isError())
        for k, v in enumerate(flipped):
            self.assertIn('text0  "%d"' % v, north("store", "get", "PLC1.c%d" % k, store=s.store), k)
        self.assertEqual([int(b) for b in client.read_coils(0, 10, slave=1).bits[:10]], flipped)
        client.close()
        self.assert_stops_cleanly(s)

    @staticmethod
    def receive(sock, size):
        got = b""
        while len(got) < size:
            chunk = sock.recv(300)
            if chunk == b"":
                break
            got += chunk
        return got

    def test_frames_in_one_segment_and_a_unit_id_filter(self):
        s = self.slave([("word", "WORD", "ro", "4", 0, 1, "42", 42)], "--unit-id", "7")
        other_unit = bytes.fromhex("0001 0000 0006 01 03 0000 0001")
        ours = bytes.fromhex("0002 0000 0006 07 03 0000 0001")
        the_server = bytes.fromhex("0003 0000 0006 ff 03 0000 0001")  # 0xFF: the server itself
        with socket.create_connection(("127.0.0.1", s.port)) as sock:
            sock.settimeout(DEADLINE)
            sock.sendall(other_unit + ours + the_server)
            want = bytes.fromhex("0002 0000 0005 07 03 02 002a") + bytes.fromhex(
                "0003 0000 0005 ff 03 02 002a")
            # The request to unit 1 got no answer: the first is transaction 2.
            self.assertEqual(self.receive(sock, len(want)), want)
        self.assert_stops_cleanly(s)

    def test_answers_before_a_bad_frame_are_sent_then_it_closes(self):
        s = self.slave([("word", "WORD", "ro", "4", 0, 1, "42", 42)])
        reads = b"".join(bytes.fromhex("000%d 0000 0006 01 03 0000 0001" % k) for k in (1, 2, 3))
        with socket.create_connection(("127.0.0.1", s.port)) as sock:
            sock.settimeout(DEADLINE)
            sock.sendall(reads + bytes.fromhex("0004 0000 0000"))  # length 0: no frame
            want = b"".join(bytes.fromhex("000%d 0000 0005 01 03 02 002a" % k) for k in (1, 2, 3))
            self.assertEqual(self.receive(sock, len(want) + 1), want)
            self.assertTrue(closed_by_slave(sock))
        s.wait_log("malformed frame header")
        self.assert_stops_cleanly(s)

    def test_a_pdu_that_does_not_fit_its_function_answers_03_and_keeps_the_connection(self):
        s = self.slave([("word", "WORD", "rw", "4", 0, 1, "42", 42)])
        cases = {  # frame (after the transaction id and protocol): its function
            "a read without its count": ("0004 01 03 0000", 0x03),
            "a read with a byte too many": ("0007 01 03 0000 0001 00", 0x03),
            "a function code alone": ("0002 01 04", 0x04),
            "a single write without its value": ("0004 01 06 0000", 0x06),
            "a multiple write without its byte count": ("0006 01 10 0000 0001", 0x10),
            "a byte count beyond the data": ("0009 01 10 0000 0001 04 0001", 0x10),
            "a byte count short of the data": ("000b 01 10 0000 0001 02 0001 0002", 0x10),
            "coils with a byte count beyond the data": ("0008 01 0f 0000 0001 02 01", 0x0F),
        }
        with socket.create_connection(("127.0.0.1", s.port)) as sock:
            sock.settimeout(DEADLINE)
            for k, (case, (body, function)) in enumerate(cases.items()):
                sock.sendall(bytes.fromhex("%04x 0000 " % k + body))
                want = bytes.fromhex("%04x 0000 0003 01 %02x 03" % (k, function | 0x80))
                self.assertEqual(self.receive(sock, len(want)), want, case)
            sock.sendall(bytes.fromhex("00ff 0000 0006 01 03 0000 0001"))
            want = bytes.fromhex("00ff 0000 0005 01 03 02 002a")
            self.assertEqual(self.receive(sock, len(want)), want, "served after them")
        self.assertIn('"42"', north("store", "get", "PLC1.word", store=s.store))
        self.assertEqual(s.count("malformed"), 0)
        self.assert_stops_cleanly(s)


class SignalTest(SlaveTest):
    def test_reload_with_a_good_and_a_bad_table_keeps_the_masters(self):
        pts = [("word", "WORD", "ro", "4", 0, 1, "42", 42), ("more", "INT", "ro", "4", 5, 1, "-6", -6)]
        s = self.slave(pts, table=table_of(pts[:1]))
        client = s.master()
        self.assertEqual(client.read_holding_registers(5, 1, slave=1).exception_code, 2)
        s.write_table(table_of(pts))
        s.proc.send_signal(signal.SIGHUP)
        s.wait_log("reloaded")
        self.assertEqual(client.read_holding_registers(5, 1, slave=1).registers, [0xFFFA])
        links = s.wait_links([s.link_of(client)])
        self.assertEqual(links, [s.link_of(client)])
        for failures, bad in enumerate(("[{]", "[]", json.dumps([point("x", "WORD", "ro", 0, 1)])),
                                       start=1):
            s.write_table(bad)
            s.proc.send_signal(signal.SIGHUP)
            s.wait_log("serving the previous table", times=failures)
            self.assertEqual(client.read_holding_registers(0, 1, slave=1).registers, [42], bad)
            self.assertEqual(client.read_holding_registers(5, 1, slave=1).registers, [0xFFFA], bad)
        # Two reloads in a row, the second while the first may still be
        # reading: the table written last is the one served.
        third = pts + [("third", "WORD", "ro", "4", 9, 1, "", 0)]  # unpublished: reads 0
        s.write_table("[{]")
        s.proc.send_signal(signal.SIGHUP)
        s.write_table(table_of(third))
        s.proc.send_signal(signal.SIGHUP)
        s.wait_log("reloaded", times=2)
        self.assertEqual(client.read_holding_registers(9, 1, slave=1).registers, [0])
        self.assertEqual(s.links(), links)
        client.close()
        self.assert_stops_cleanly(s)

    def test_a_reload_keeps_what_each_point_that_stays_served(self):
        # FLOAT points with a 5 % dead zone saw 100, then 104 inside the
        # band: they serve 100. A reload changes some of them; each case
        # is (measure, start, in the new table as: rule, dead zone or None
        # for dropped, what it serves after the reload).
        cases = [
            ("stays", 0, "deadZone", "5", 100.0),
            ("rule", 2, "onChange", None, 104.0),  # starts afresh
            ("zone", 4, "deadZone", "2", 104.0),  # starts afresh
            ("new", 6, "deadZone", "5", 104.0),  # the old table had none
            ("dropped", 8, None, None, None),  # its registers go
        ]

        def float_point(measure, start, rule, zone):
            p = point(measure, "FLOAT", "ro", start, start + 1)
            p["measureUploadType"] = rule
            if zone is not None:
                p["deadZonePercent"] = zone
            return p

        old = [float_point(m, at, "deadZone", "5") for m, at, *_ in cases if m != "new"]
        new = [float_point(m, at, rule, zone) for m, at, rule, zone, _ in cases if rule]
        s = self.slave([], table=old, publish=False)
        for measure, *_ in cases:
            north("store", "put", "PLC1." + measure, "100", store=s.store)
        s.proc.send_signal(signal.SIGHUP)  # the reload reads 100 for every point
        s.wait_log("reloaded")
        for measure, *_ in cases:
            north("store", "put", "PLC1." + measure, "104", store=s.store)
        s.write_table(new)
        client = s.master()
        for reloads in range(2, 5):  # again and again: what stays stays
            s.proc.send_signal(signal.SIGHUP)
            s.wait_log("reloaded", times=reloads)
            for measure, start, _, _, want in cases:
                rr = client.read_holding_registers(start, 2, slave=1)
                case = "%s after reload %d" % (measure, reloads)
                if want is None:
                    self.assertEqual(getattr(rr, "exception_code", None), 2, case)
                else:
                    self.assertFalse(rr.isError(), case)
                    self.assertEqual(decode("FLOAT", rr.registers, False), want, case)
        client.close()
        self.assert_stops_cleanly(s)

    def test_sigint_stops_cleanly_too(self):
        s = self.slave(POINTS[:1])
        client = s.master()
        self.assertFalse(client.read_coils(0, 1, slave=1).isError())  # accepted by now
        self.assertEqual(s.wait_links([s.link_of(client)]), [s.link_of(client)])
        s.proc.send_signal(signal.SIGINT)
        self.assertEqual(s.proc.wait(timeout=DEADLINE), 0)
        self.assertFalse(os.path.exists(s.status))
        client.close()


class StartTest(SlaveTest):
    def run_slave(self, *args):
        out = subprocess.run([*WRAPPER, SLAVE, *args], capture_output=True, text=True,
                             timeout=DEADLINE)
        return out.returncode, out.stdout + out.stderr

    def test_usage_and_tables_that_leave_nothing_exit_2(self):
        table = os.path.join(self.work, "t.json")
        cases = [  # (case, table text or None, extra arguments, words of the message)
            ("no --table", None, [], "--table FILE is required"),
            ("unknown option", None, ["--table", table, "--bogus"], "unrecognized option"),
            ("bad --listen", "[]", ["--table", table, "--listen", "127.0.0.1"], "--listen: bad value"),
            ("bad --unit-id", "[]", ["--table", table, "--unit-id", "256"], "--unit-id: bad value"),
            ("bad --max-clients", "[]", ["--table", table, "--max-clients", "0"],
             "--max-clients: bad value"),
            ("bad --word-order", "[]", ["--table", table, "--word-order", "middle"],
             "--word-order: bad value"),
            ("bad --cell", "[]", ["--table", table, "--cell", "2"], "--cell: bad value"),
            ("bad --frame-timeout", "[]", ["--table", table, "--frame-timeout", "99"],
             "--frame-timeout: bad value"),
            ("bad --unpublished", "[]", ["--table", table, "--unpublished", "nan"],
             "--unpublished: bad value"),
            ("missing table", None, ["--table", os.path.join(self.work, "none.json")],
             "cannot read mapping table"),
            ("not JSON", "{", ["--table", table], "cannot read mapping table"),
            ("not an array", "{}", ["--table", table], "not a JSON array"),
            ("no point left", json.dumps([point("f", "FLOAT", "ro", 0, 0)]), ["--table", table],
             "no point left to serve"),
        ]
        for case, text, args, words in cases:
            if text is not None:
                with open(table, "w") as f:
                    f.write(text)
            rc, out = self.run_slave(*args)
            self.assertEqual(rc, 2, case + "\n" + out)
            self.assertIn(words, out, case)
        rc, out = self.run_slave("--help")
        self.assertEqual(rc, 0)
        for option in ("--table", "--listen", "--unit-id", "--status", "--store", "--interval",
                       "--max-clients", "--idle-timeout", "--frame-timeout", "--unpublished",
                       "--word-order", "--cell", "--log-level"):
            self.assertIn("  " + option + " ", out, "--help explains " + option)
        self.assertIn("reads 0 until", out)
        self.assertIn("Example:", out)

    def test_a_store_it_cannot_read_stops_it_with_the_path_and_the_reason_exit_1(self):
        if GATEWAY:
            self.skipTest("the gateway's store gives no reason to tell")
        table = os.path.join(self.work, "t.json")
        with open(table, "w") as f:
            json.dump(table_of(POINTS), f)
        # Made so that root cannot read it either (the tests may run as
        # root, whom a mode of 000 does not keep out).
        garbage = os.path.join(self.work, "garbage")
        os.mkdir(garbage)
        with open(os.path.join(garbage, "data.mdb"), "wb") as f:
            f.write(b"x" * 8192)
        cases = [  # (case, NORTH_STORE_DIR, the line's words)
            ("no LMDB data file", garbage, garbage + ": MDB_INVALID"),
            ("a file in its place", table, table + ": Not a directory"),
        ]
        # And as the packaged service meets it: root made the store (files
        # 0640), the service runs as another user. The directory is
        # searchable in one, not in the other.
        as_nobody = os.geteuid() == 0 and shutil.which("setpriv") is not None
        if as_nobody:
            os.chmod(self.work, 0o755)
            os.chmod(table, 0o644)
            for name, mode in (("open", 0o755), ("closed", 0o750)):
                where = os.path.join(self.work, name)
                subprocess.run([*TOOL_WRAPPER, TOOL, "store", "put", "PLC1.float", "1",
                                "--store", where], check=True, timeout=DEADLINE,
                               env=dict(os.environ, NORTH_STORE_MODE="0640"))
                os.chmod(where, mode)
                cases.append(("as nobody, directory %o" % mode, where,
                              where + ": Permission denied"))
        for case, where, words in cases:
            user = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] \
                if case.startswith("as nobody") else []
            out = subprocess.run([*user, *WRAPPER, SLAVE, "--table", table,
                                  "--listen", "127.0.0.1:%d" % free_port(),
                                  "--status", os.path.join(self.work, "status.json")],
                                 capture_output=True, text=True, timeout=DEADLINE,
                                 env=dict(os.environ, NORTH_STORE_DIR=where))
            self.assertEqual(out.returncode, 1, case + "\n" + out.stderr)
            lines = [l for l in out.stderr.splitlines() if "cannot read the store at" in l]
            self.assertEqual(len(lines), 1, case + "\n" + out.stderr)
            self.assertIn(words, lines[0], case)
            self.assertNotIn("serving", out.stderr, case)

    def test_a_store_made_after_the_start_is_told_once_and_then_served(self):
        pts = [("word", "WORD", "ro", "4", 0, 1, "42", 42)]
        s = Slave(self.work, table_of(pts), start=False)
        s.default_store = not GATEWAY
        self.slaves.append(s)
        s.start()  # the store's directory does not exist yet
        if not GATEWAY:
            self.assertEqual(s.count("no store at %s yet" % s.store), 1, s.log())
        north("store", "put", "PLC1.word", "42", store=s.store)
        client = s.master()
        end = time.monotonic() + DEADLINE
        while client.read_holding_registers(0, 1, slave=1).registers != [42]:
            self.assertLess(time.monotonic(), end, s.log())
            time.sleep(0.05)
        if not GATEWAY:  # whose store gives no reason to tell it from a missing record
            s.wait_log("the store at %s can be read again" % s.store)
            self.assertEqual(s.count("can be read again"), 1, s.log())
            self.assertEqual(s.count("shf_get_key_value"), 0, s.log())
        client.close()
        self.assert_stops_cleanly(s)

    def test_points_that_do_not_fit_are_left_out_by_name(self):
        good = point("good", "DWORD", "ro", 0, 1)
        bad = [  # (object, words the error line holds)
            (point("short", "DWORD", "ro", 10, 10), "DWORD takes 2 registers"),
            (point("long", "ULONG", "ro", 20, 22), "ULONG takes 4 registers"),
            (point("overlap", "WORD", "ro", 1, 1), "overlap those of PLC1.good"),
            (point("coilword", "WORD", "ro", 0, 0, area="0"), "BIT only"),
            (point("twobits", "BIT", "ro", 0, 1, area="1"), "takes 1 address"),
            (point("reversed", "STRING", "ro", 30, 29), "in order"),
        ]
        pts = [("good", "DWORD", "ro", "4", 0, 2, "70000", 70000)]
        s = self.slave(pts, table=[good] + [obj for obj, _ in bad])
        for k, (obj, words) in enumerate(bad, start=1):
            line = [l for l in s.lines if "PLC1.%s (object %d) left out" % (obj["measureName"], k) in l]
            self.assertEqual(len(line), 1, obj["measureName"] + "\n" + s.log())
            self.assertIn(words, line[0])
        client = s.master()
        rr = client.read_holding_registers(0, 2, slave=1)
        self.assertEqual(rr.registers, [1, 70000 - 65536])
        client.close()
        self.assert_stops_cleanly(s)


class InstallTest(unittest.TestCase):
    """The installed tree: the service beside the north tool, running on
    the library installed beside them, and the README's three commands
    (publish a value, start the service, read it with mbpoll) as written,
    with the installed programs, a free port and a temporary directory."""

    def readme_commands(self):
        with open(os.path.join(SOURCE, "README.md")) as f:
            text = f.read()
        section = text[text.index("### A Modbus slave"):]
        block = re.search(r"```sh\n(.*?)```", section, re.S).group(1)
        return [line.split("#")[0].strip() for line in block.splitlines() if line.strip()]

    def test_installed_beside_north_the_readme_commands_serve_a_value(self):
        with tempfile.TemporaryDirectory(prefix="north-modbus-install-") as work:
            prefix = os.path.join(work, "prefix")
            subprocess.run(["cmake", "--install", os.environ["NORTH_BUILD_DIR"], "--prefix",
                            prefix], check=True, capture_output=True, timeout=DEADLINE)
            installed = {name: os.path.join(prefix, "bin", name)
                         for name in ("north", "north-modbus-slave")}
            for path in installed.values():
                self.assertTrue(os.access(path, os.X_OK), path)
            unit = os.path.join(prefix, "share", "north", "examples", "north-modbus-slave.service")
            with open(unit) as f:
                self.assertRegex(f.read(), r"\nExecStart=\S*/north-modbus-slave --table ")

            publish, start, read = self.readme_commands()
            self.assertEqual([line.split()[0] for line in (publish, start, read)],
                             ["north", "north-modbus-slave", "mbpoll"], "the programs' bare names")
            port = free_port()
            status = os.path.join(work, "modbus_slave.json")
            swaps = [("examples/", os.path.join(SOURCE, "examples") + "/"),
                     ("/tmp/modbus_slave.json", status), ("1502", str(port))]

            # The README names the programs as installed, bare: these are
            # the ones of the prefix.
            def command(line):
                args = shlex.split(line.rstrip("&"))
                for old, new in swaps:
                    args = [a.replace(old, new) for a in args]
                return [installed.get(args[0], args[0]), *args[1:]]

            # The installed programs find the installed library by themselves.
            env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
            env["NORTH_STORE_DIR"] = os.path.join(work, "store")
            subprocess.run([*TOOL_WRAPPER, *command(publish)], env=env, check=True,
                           capture_output=True, timeout=DEADLINE)
            self.assertTrue(start.endswith("&"), start)
            service = subprocess.Popen([*WRAPPER, *command(start)], env=env,
                                       stderr=subprocess.PIPE, text=True)
            try:
                end = time.monotonic() + DEADLINE
                while not os.path.exists(status) and service.poll() is None:
                    self.assertLess(time.monotonic(), end, "the service did not start")
                    time.sleep(0.01)
                out = subprocess.run(command(read), env=env, capture_output=True, text=True,
                                     timeout=DEADLINE)
                self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
                self.assertRegex(out.stdout, r"(?m)^\[9\]:\s+1500$")
            finally:
                service.send_signal(signal.SIGTERM)
                _, err = service.communicate(timeout=DEADLINE)
            self.assertEqual(service.returncode, 0, err)
            self.assertNotIn("ERROR", err, "the README's run publishes every point of its table")
            self.assertFalse(os.path.exists(status), "status file left behind")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
