#!/usr/bin/python3
"""north-snmp-agent driven as a manager sees it: a private snmpd on
127.0.0.1 (tests/services/snmpd.py), the subagent attached to its AgentX
socket, the Net-SNMP tools reading and writing, values published and read
back with `north store`. Environment: NORTH_SNMP_AGENT and NORTH_TOOL (the
binaries); NORTH_SERVICE_PLATFORM=gateway for a gateway build of the agent,
which takes no --store: it gets the store and its log level from the
stand-in platform's environment (NORTH_STORE_DIR, NORTH_GATEWAY_LOG_LEVEL).

    python3 tests/services/snmp_agent_test.py ReadTest     one group
"""
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from snmpd import (TIMEOUT, VERSIONS, LineReader, Snmpd, die_with_parent,  # noqa: E402
                   net_snmp_env, registered_names, varbinds)

AGENT = os.environ.get("NORTH_SNMP_AGENT", "north-snmp-agent")
TOOL = os.environ.get("NORTH_TOOL", "north")
GATEWAY = os.environ.get("NORTH_SERVICE_PLATFORM") == "gateway"
BASE = "1.3.6.1.4.1.55555.7"
INTEGER_TYPES = {"BYTE", "SINT", "WORD", "INT", "DWORD", "DINT", "BCD", "ULONG", "LONG", "BCD32"}


def point(measure, data_type, oid, access="ro"):
    obj = {"ctrlName": "PLC7", "measureName": measure, "dataType": data_type,
           "measureUploadType": "periodic", "northDataType": data_type, "readWrite": access,
           "oid": oid}
    if data_type in INTEGER_TYPES:
        obj["enableBit"] = 0
    return obj


def oid_key(oid):
    return tuple(int(arc) for arc in oid.split("."))


# One row per data type, and the edges of the text forms: (type, text
# published, type the tools show, value they show).
READS = [
    ("BIT", "1", "INTEGER", "1"),
    ("BYTE", "200", "Gauge32", "200"),
    ("SINT", "-5", "INTEGER", "-5"),
    ("WORD", "65535", "Gauge32", "65535"),
    ("INT", "-32768", "INTEGER", "-32768"),
    ("DWORD", "4294967295", "Gauge32", "4294967295"),
    ("DINT", "-2147483648", "INTEGER", "-2147483648"),
    ("FLOAT", "21.5", "STRING", "21.5"),
    ("STRING", "Eaton 9PX", "STRING", "Eaton 9PX"),
    ("BCD", "1234", "Gauge32", "1234"),
    ("ULONG", "12345678901234567", "Counter64", "12345678901234567"),
    ("LONG", "-9007199254740993", "STRING", "-9007199254740993"),
    ("DOUBLE", "3.141592653589793", "STRING", "3.141592653589793"),
    ("BCD32", "12345678", "Gauge32", "12345678"),
    ("FLOAT", "0.1", "STRING", "0.1"),  # the shortest text of the float, not 0.100000001
    ("DOUBLE", "-0.1", "STRING", "-0.1"),
    ("ULONG", "-1", "Counter64", "18446744073709551615"),  # all 64 bits, as published signed
]
# Table order is not OID order: rows alternate between two columns, the
# later rows first, and one sits below another point's identifier.
READ_OIDS = [f"{BASE}.{1 + i % 2}.{100 - i}" for i in range(len(READS))]
READ_OIDS[-1] = READ_OIDS[0] + ".5"

UNPUBLISHED = f"{BASE}.3.1"  # no value in the store yet
WRITE_ONLY = f"{BASE}.3.2"   # published, but `wo`
# BCD numbers that are no BCD value: the cell wraps the first and the last
# (70000 is stored as 4464, 4294967297 as 1), the second fits the cell.
NO_BCD = [("BCD", "70000", f"{BASE}.3.3"), ("BCD", "12345", f"{BASE}.3.4"),
          ("BCD32", "4294967297", f"{BASE}.3.5")]


def read_table():
    table = [point(f"r{i}", row[0], oid) for i, (row, oid) in enumerate(zip(READS, READ_OIDS))]
    table += [
        point("unpublished", "DINT", UNPUBLISHED),
        point("command", "DINT", WRITE_ONLY, access="wo"),
        point("duplicate", "WORD", READ_OIDS[0]),     # first one wins
        point("bad_oid", "WORD", "1.3.6.1.x.2"),      # left out
    ]
    table += [point(f"nobcd{i}", row[0], row[2]) for i, row in enumerate(NO_BCD)]
    return table


class Store:
    def __init__(self, directory):
        self.dir = directory

    def put(self, key, text):
        subprocess.run([TOOL, "store", "put", "--store", self.dir, key, text], check=True,
                       capture_output=True, timeout=30)

    def text0(self, key):
        out = subprocess.run([TOOL, "store", "get", "--store", self.dir, key], check=True,
                             capture_output=True, text=True, timeout=30).stdout
        line = next(line for line in out.splitlines() if line.startswith("text0"))
        return json.loads(line.split(None, 1)[1].rsplit(" (length", 1)[0])


class Agent:
    """The subagent on `snmpd`'s socket, its stderr read line by line."""

    def __init__(self, snmpd, directory, table, *extra, store=None):
        self.dir = pathlib.Path(directory)
        self.dir.mkdir(exist_ok=True)
        self.table = self.dir / "table.json"
        self.write_table(table)
        self.status = self.dir / "snmp_agent.json"
        self.store = Store(store or str(self.dir / "store"))
        platform = [] if GATEWAY else ["--store", self.store.dir]
        self.args = [AGENT, "--table", str(self.table), "--agentx", snmpd.agentx, "--status",
                     str(self.status), *platform, "--interval", "100", *extra]
        self.env = net_snmp_env(snmpd.dir)
        if GATEWAY:
            self.env.update(NORTH_STORE_DIR=self.store.dir, NORTH_GATEWAY_LOG_LEVEL="notice")
        self.process = None

    def write_table(self, table):
        """Replaces the table file whole, as an operator's editor or a
        deployment does, so that a reload never reads half of it."""
        new = self.table.with_suffix(".new")
        new.write_text(table if isinstance(table, str) else json.dumps(table))
        os.replace(new, self.table)

    def start(self, connected=r"AgentX master .*: connected"):
        """Starts the subagent and waits for the log line `connected`."""
        args, env = self.args, self.env
        if GATEWAY and "--log-level" in args:  # the platform's setting on a gateway build
            at = args.index("--log-level")
            env = dict(env, NORTH_GATEWAY_LOG_LEVEL=args[at + 1])
            args = args[:at] + args[at + 2:]
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        text=True, env=env, preexec_fn=die_with_parent)
        self.log = LineReader(self.process.stderr)
        self.log.wait_for(connected)
        return self

    def signal(self, number):
        self.process.send_signal(number)

    def stop(self):
        if self.process is None:
            return None
        self.process.terminate()
        try:
            rc = self.process.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            rc = self.process.wait()
        self.process.stderr.close()
        self.process = None
        return rc

    def link(self, status):
        """The status file's one link once its status is `status`, read as
        a web UI reads it: the file is replaced whole, and the edits reach
        it shortly after the log line that tells of them (bounded)."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            try:
                links = json.loads(self.status.read_text())["link_status"]
            except (OSError, ValueError, KeyError):
                links = None
            if links and len(links) == 1 and links[0]["status"] == status:
                return links[0]
            if time.monotonic() > deadline:
                raise AssertionError(f"no link of status {status} in {self.status}: {links}")
            time.sleep(0.02)


class AgentCase(unittest.TestCase):
    """One snmpd and one subagent for the whole class."""

    table = []
    published = {}

    @classmethod
    def setUpClass(cls):
        cls._dir = tempfile.TemporaryDirectory(prefix="north-snmp-")
        cls.snmpd = Snmpd(pathlib.Path(cls._dir.name) / "snmpd").start()
        cls.agent = Agent(cls.snmpd, cls._dir.name, cls.table)
        for key, text in cls.published.items():
            cls.agent.store.put(key, text)
        try:
            cls.agent.start()
        except Exception:
            cls.snmpd.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        rc = cls.agent.stop()
        cls.snmpd.stop()
        cls._dir.cleanup()
        # A clean stop, also under the sanitizers, whose reports change it.
        if rc != 0:
            raise AssertionError(f"north-snmp-agent exited {rc}:\n{cls.agent.log.text()}")

    def get(self, version, *oids):
        return varbinds(self.snmpd.tool("snmpget", version, *oids).stdout)


class ReadTest(AgentCase):
    table = read_table()
    published = {**{f"PLC7.r{i}": row[1] for i, row in enumerate(READS)}, "PLC7.command": "5",
                 "PLC7.duplicate": "7", **{f"PLC7.nobcd{i}": row[1] for i, row in enumerate(NO_BCD)}}

    def expected(self):
        return sorted(((oid, row[2], row[3]) for row, oid in zip(READS, READ_OIDS)),
                      key=lambda v: oid_key(v[0]))

    def test_every_data_type_reads_as_published(self):
        expected = self.expected()
        for version in ("v2c", "v3"):
            got = self.get(version, *(oid for oid, _, _ in expected))
            for want, have in zip(expected, got):
                self.assertEqual(have, want, f"snmpget {version}")
            self.assertEqual(len(got), len(expected), f"snmpget {version}")

    def test_walks_return_the_readable_points_in_oid_order(self):
        for tool in ("snmpwalk", "snmpbulkwalk"):
            for version in ("v2c", "v3"):
                got = varbinds(self.snmpd.tool(tool, version, BASE).stdout)
                self.assertEqual(got, self.expected(), f"{tool} {version}")

    def test_points_without_a_readable_value(self):
        # The walks above pass over these points too.
        cases = {UNPUBLISHED: "No Such Instance", WRITE_ONLY: "No Such Object",
                 f"{BASE}.1.99": "No Such Object",  # inside a registered range, no point
                 **{oid: "No Such Instance" for _, _, oid in NO_BCD}}
        for oid, answer in cases.items():
            (got,) = self.get("v2c", oid)
            self.assertIn(answer, got[2], oid)

    def test_table_problems_are_logged_once_each(self):
        log = self.agent.log.text()
        for pattern in ("PLC7.duplicate (object 19): oid " + READ_OIDS[0] +
                        " is already served for PLC7.r0 (object 0); left out",
                        'PLC7.bad_oid (object 20): oid "1.3.6.1.x.2" is not a dotted OID'):
            self.assertEqual(log.count(pattern), 1, f"{pattern!r} in:\n{log}")

    def test_status_file_shows_the_agentx_session(self):
        link = self.agent.link(1)
        self.assertEqual((link["ip"], link["port"]), (self.snmpd.agentx, 0))


# (type, access, initial text, snmpset type, value, outcome): the text that
# `north store get` then shows, or the error snmpset reports.
SETS = [
    ("DINT", "rw", "7", "i", "42", "42"),
    ("DINT", "rw", "7", "s", "42", "wrongType"),
    ("DINT", "ro", "7", "i", "1", "notWritable"),
    ("BIT", "rw", "0", "i", "1", "1"),
    ("BIT", "rw", "0", "i", "2", "wrongValue"),
    ("SINT", "rw", "7", "i", "-129", "wrongValue"),
    ("WORD", "rw", "7", "u", "65535", "65535"),
    ("WORD", "rw", "7", "u", "65536", "wrongValue"),
    ("WORD", "rw", "7", "i", "5", "wrongType"),
    ("BCD32", "rw", "7", "u", "100000000", "wrongValue"),
    ("ULONG", "rw", "7", "s", "18446744073709551615", "-1"),  # published as its signed text
    ("ULONG", "rw", "7", "s", "-1", "wrongValue"),
    ("ULONG", "rw", "7", "i", "1", "wrongType"),
    ("LONG", "rw", "7", "s", "-9223372036854775808", "-9223372036854775808"),
    ("LONG", "rw", "7", "s", "9223372036854775808", "wrongValue"),
    ("FLOAT", "rw", "0.5", "s", "1.25", "1.25"),
    ("FLOAT", "rw", "0.5", "s", "1e39", "wrongValue"),  # beyond a float
    ("FLOAT", "rw", "0.5", "s", "nan", "wrongValue"),
    ("DOUBLE", "rw", "0.5", "s", "-nan", "wrongValue"),
    ("FLOAT", "rw", "0.5", "s", "-inf", "-inf"),  # the infinities read back as themselves
    ("DOUBLE", "rw", "0.5", "s", "inf", "inf"),
    ("DOUBLE", "rw", "0.5", "s", "1e400", "wrongValue"),  # beyond a double
    ("DOUBLE", "rw", "0.5", "s", "2.5x", "wrongValue"),
    ("DOUBLE", "wo", "0.5", "s", "-2.5", "-2.5"),
    ("STRING", "rw", "initial text", "s", "hello", "hello"),
    # longer than the first text the cells were sized for, up to DisplayString's 255
    ("STRING", "rw", "initial text", "s", "x" * 20, "x" * 20),
    ("STRING", "rw", "initial text", "s", "y" * 255, "y" * 255),
    ("STRING", "rw", "initial text", "s", "z" * 256, "wrongValue"),
]
SNMP_ERRORS = {"wrongType", "wrongValue", "notWritable"}
SET_OIDS = [f"{BASE}.5.{i + 1}" for i in range(len(SETS))]

# Points of the SETs of several varbinds: (measure, type, access, oid),
# all published as "7".
PAIR = [("pa", "DINT", "rw", f"{BASE}.4.1"), ("pb", "WORD", "rw", f"{BASE}.4.2"),
        ("pc", "DINT", "ro", f"{BASE}.4.3"), ("pd", "WORD", "wo", f"{BASE}.11.1")]
PA, PB, PC, PD = (f"{BASE}.4.1", f"{BASE}.4.2", f"{BASE}.4.3", f"{BASE}.11.1")
# One SET request each: the version, its varbinds (oid, tag, value), then
# the error snmpset reports (None: written) and the texts the points then
# hold.
MULTI_SETS = [
    ("v2c", [(PA, "i", "1"), (PB, "u", "70000")], "wrongValue", {"pa": "7", "pb": "7"}),
    ("v2c", [(PA, "i", "1"), (PB, "i", "2")], "wrongType", {"pa": "7", "pb": "7"}),
    ("v2c", [(PB, "u", "1"), (PC, "i", "2")], "notWritable", {"pb": "7", "pc": "7"}),
    ("v2c", [(PA, "i", "1"), (f"{BASE}.4.9", "i", "2")], "noCreation", {"pa": "7"}),
    # the second varbind is snmpd's to refuse, outside every registration
    ("v3", [(PA, "i", "1"), (f"{BASE}.6.1", "i", "2")], "notWritable", {"pa": "7"}),
    # two registrations of this subagent (columns 4 and 11), all written,
    # by the SNMPv3 user
    ("v3", [(PA, "i", "-3"), (PB, "u", "9"), (PD, "u", "4")], None,
     {"pa": "-3", "pb": "9", "pd": "4"}),
]


class SetTest(AgentCase):
    table = [point(f"s{i}", row[0], oid, row[1]) for i, (row, oid) in enumerate(zip(SETS, SET_OIDS))]
    table += [point(measure, kind, oid, access) for measure, kind, access, oid in PAIR]
    published = {**{f"PLC7.s{i}": row[2] for i, row in enumerate(SETS)},
                 **{f"PLC7.{measure}": "7" for measure, _, _, _ in PAIR}}

    def test_a_set_of_several_varbinds_writes_all_of_them_or_none(self):
        for version, varbinds_, error, texts in MULTI_SETS:
            case = version + " " + " ".join(
                f"{oid.rsplit('.', 2)[-2]}.{oid.rsplit('.', 1)[-1]}={value}"
                for oid, _, value in varbinds_)
            args = [arg for varbind in varbinds_ for arg in varbind]
            result = self.snmpd.tool("snmpset", version, *args, check=False)
            if error is None:
                self.assertEqual(result.returncode, 0, f"{case}: {result.stderr}")
            else:
                self.assertIn(f"Reason: {error}", result.stderr, case)
            for measure, text in texts.items():
                self.assertEqual(self.agent.store.text0(f"PLC7.{measure}"), text,
                                 f"{case}: {measure}")

    def test_set_writes_through_the_hook_or_answers_the_error(self):
        for i, ((kind, access, initial, tag, value, outcome), oid) in enumerate(zip(SETS, SET_OIDS)):
            case = f"{kind} {access} {tag} {value[:24]} ({len(value)} bytes)"
            result = self.snmpd.tool("snmpset", "v2c", oid, tag, value, check=False)
            key = f"PLC7.s{i}"
            if outcome in SNMP_ERRORS:
                self.assertNotEqual(result.returncode, 0, case)
                self.assertIn(f"Reason: {outcome}", result.stderr, case)
                self.assertEqual(self.agent.store.text0(key), initial, case)
                continue
            self.assertEqual(result.returncode, 0, f"{case}: {result.stderr}")
            self.assertEqual(self.agent.store.text0(key), outcome, case)
            # The written value answers at once, without waiting for a refresh.
            (got,) = self.get("v2c", oid)
            if access == "wo":
                self.assertIn("No Such Object", got[2], case)
            else:
                self.assertEqual(got[2], value, case)

    def test_set_of_an_identifier_without_a_point(self):
        cases = {f"{BASE}.5.{len(SETS) + 40}": "noCreation",  # in the points' column
                 f"{SET_OIDS[0]}.1": "noCreation",           # below a point
                 f"{BASE}.6.1": "notWritable"}               # nobody's: snmpd answers
        for oid, reason in cases.items():
            result = self.snmpd.tool("snmpset", "v2c", oid, "i", "1", check=False)
            self.assertIn(f"Reason: {reason}", result.stderr, oid)


class LifecycleTest(unittest.TestCase):
    """snmpd restarts and the signals, each with a subagent of its own."""

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="north-snmp-")
        self.dir = pathlib.Path(self._dir.name)
        self.snmpd = Snmpd(self.dir / "snmpd").start()
        self.agent = Agent(self.snmpd, self.dir, [point("a", "WORD", f"{BASE}.1.1")])
        self.agent.store.put("PLC7.a", "11")
        self.agent.store.put("PLC7.b", "22")
        self.agent.start()

    def tearDown(self):
        rc = self.agent.stop()
        self.snmpd.stop()
        self._dir.cleanup()
        self.assertIn(rc, (0, None), self.agent.log.text())

    def value(self, oid):
        return varbinds(self.snmpd.tool("snmpget", "v2c", oid).stdout)[0][2]

    def test_reconnects_when_snmpd_restarts(self):
        self.agent.link(1)
        self.snmpd.stop()
        self.agent.log.wait_for(r"AgentX master .*: away")
        self.agent.link(0)
        self.snmpd.start()
        self.agent.log.wait_for(r"AgentX master .*: connected")
        self.agent.link(1)
        self.assertEqual(self.value(f"{BASE}.1.1"), "11")

    def test_started_before_snmpd_connects_once_it_comes(self):
        self.assertEqual(self.agent.stop(), 0)
        self.snmpd.stop()
        self.agent.args += ["--log-level", "debug"]  # a line for each retry
        self.agent.start(connected=r"AgentX master .*: away")
        self.agent.link(0)
        # Why, once: the socket and the reason, not a line a second.
        self.assertRegex(self.agent.log.text(), re.escape(self.snmpd.agentx) +
                         r": away \(connect: (No such file or directory|Connection refused)\)")
        for _ in range(2):
            self.agent.log.wait_for(r"AgentX master .*: away \(.*\); retrying$")
        log = self.agent.log.text()
        self.assertEqual(log.count("retrying every second"), 1, log)
        self.assertNotIn("serving", log)  # nothing is served yet
        self.snmpd.start()
        self.agent.log.wait_for(r"AgentX master .*: connected; serving \d+ points")
        self.agent.link(1)
        self.assertEqual(self.value(f"{BASE}.1.1"), "11")

    def test_without_agentx_the_socket_of_north_snmp_agent_conf(self):
        # Net-SNMP's configuration path of the test holds the subagent's
        # own file; without it the subagent takes Net-SNMP's default socket.
        self.assertEqual(self.agent.stop(), 0)
        conf = self.snmpd.dir / "conf" / "north-snmp-agent.conf"
        conf.write_text(f"agentXSocket {self.snmpd.agentx}\n")
        at = self.agent.args.index("--agentx")
        del self.agent.args[at:at + 2]
        self.agent.start()
        self.assertEqual(self.agent.link(1)["ip"], self.snmpd.agentx)
        self.assertEqual(self.value(f"{BASE}.1.1"), "11")

    def test_sighup_reloads_and_keeps_the_old_table_when_the_new_one_fails(self):
        self.agent.write_table([point("a", "WORD", f"{BASE}.1.1"), point("b", "WORD", f"{BASE}.2.1")])
        self.agent.signal(signal.SIGHUP)
        self.agent.log.wait_for(r"reloaded: serving 2 points")
        self.assertEqual(self.value(f"{BASE}.2.1"), "22")
        self.agent.write_table("[{not json")
        self.agent.signal(signal.SIGHUP)
        self.agent.log.wait_for(r"reload of .* failed; serving the old table")
        self.assertEqual(self.value(f"{BASE}.2.1"), "22")

    def test_sigterm_stops_within_2_s_in_every_state(self):
        # A table that takes a while to read, for a SIGTERM during its reload.
        big = [point("a", "WORD", f"{BASE}.1.{k}") for k in range(1, 30001)]

        def mid_reload():
            self.agent.write_table(big)
            self.agent.signal(signal.SIGHUP)
            self.agent.log.wait_for(r"reloading")

        def snmpd_frozen():  # the master there, answering nothing
            self.snmpd.process.send_signal(signal.SIGSTOP)

        def started_while_snmpd_frozen():  # the subagent waits in its AgentX open
            self.snmpd.process.send_signal(signal.SIGSTOP)
            self.agent.start(connected=r"opening the AgentX session")

        def snmpd_away():
            self.snmpd.stop()
            self.agent.log.wait_for(r"AgentX master .*: away")

        for state in (mid_reload, snmpd_frozen, started_while_snmpd_frozen, snmpd_away):
            if self.agent.process is None and state is not started_while_snmpd_frozen:
                self.agent.start()
            try:
                state()
                start = time.monotonic()
                self.agent.signal(signal.SIGTERM)
                rc = self.agent.process.wait(TIMEOUT)
                took = time.monotonic() - start
            finally:
                if self.snmpd.process is not None:
                    self.snmpd.process.send_signal(signal.SIGCONT)
            log = self.agent.log.text()
            self.agent.process.stderr.close()
            self.agent.process = None
            self.agent.write_table([point("a", "WORD", f"{BASE}.1.1")])  # the next start's
            self.assertEqual(rc, 0, f"{state.__name__}:\n{log}")
            self.assertLess(took, 2.0, f"{state.__name__}:\n{log}")
            self.assertFalse(self.agent.status.exists(), state.__name__)

    def test_sigterm_and_sigint_remove_the_status_file_and_exit_0(self):
        for number in (signal.SIGTERM, signal.SIGINT):
            if self.agent.process is None:
                self.agent.start()
            self.assertTrue(self.agent.status.exists())
            self.agent.signal(number)
            self.assertEqual(self.agent.process.wait(TIMEOUT), 0, number.name)
            self.agent.process.stderr.close()
            self.agent.process = None
            self.assertFalse(self.agent.status.exists(), number.name)


def wait_for_value(snmpd, oid, value):
    """The value of `oid` once it is `value` (a refresh has read it),
    bounded; AssertionError with the last value read otherwise."""
    deadline = time.monotonic() + TIMEOUT
    while True:
        got = varbinds(snmpd.tool("snmpget", "v2c", oid).stdout)[0][2]
        if got == value or time.monotonic() > deadline:
            return got
        time.sleep(0.02)


class TextTest(AgentCase):
    """A STRING point whose published text grows and shrinks: its cells
    were sized for the first one."""

    table = [point("label", "STRING", f"{BASE}.12.1")]
    published = {"PLC7.label": "abc"}

    def test_a_text_is_served_whole_up_to_255_bytes_however_it_grows(self):
        oid = f"{BASE}.12.1"
        texts = [("abc", "abc"),
                 ("a text of 31 bytes, 28 more ok", "a text of 31 bytes, 28 more ok"),
                 ("t" * 255, "t" * 255),
                 ("xy", "xy"),              # shorter again: nothing of the long one left
                 ("u" * 300, "u" * 255),    # DisplayString's 255 at most
                 ("abcd", "abcd")]
        for published, served in texts:
            self.agent.store.put("PLC7.label", published)
            self.assertEqual(wait_for_value(self.snmpd, oid, served), served,
                             f"published {published[:20]!r} ({len(published)} bytes)")


class ReloadTest(unittest.TestCase):
    """SIGHUPs with a changed table while managers walk: the column that
    both tables have stays registered, so a walk across reloads returns
    every point of both tables, in order; the registrations that changed
    follow once the walks are gone."""

    def test_walks_spanning_reloads_return_every_point_of_both_tables(self):
        column = [point("v", "DINT", f"{BASE}.1.{k}") for k in range(1, 3001)]
        # Each table has a region of its own, both have the scalar 5.1, and
        # 6.1 is one of two points (a subtree) in one table and alone (a
        # registration of its own) in the other.
        tables = [column + [point("v", "DINT", f"{BASE}.4.{k}") for k in range(1, 21)]
                  + [point("v", "DINT", o) for o in (f"{BASE}.5.1", f"{BASE}.6.1", f"{BASE}.6.2")],
                  column + [point("v", "DINT", f"{BASE}.2.{k}") for k in range(1, 21)]
                  + [point("v", "DINT", o) for o in (f"{BASE}.5.1", f"{BASE}.6.1")]]
        oids = [{p["oid"] for p in table} for table in tables]
        registrations = [{f"{BASE}.1", f"{BASE}.4", f"{BASE}.5.1", f"{BASE}.6"},
                         {f"{BASE}.1", f"{BASE}.2", f"{BASE}.5.1", f"{BASE}.6.1"}]
        both, either = oids[0] & oids[1], oids[0] | oids[1]
        walks = [("snmpbulkwalk", "v2c", "-Cr2"), ("snmpbulkwalk", "v2c", "-Cr3"),
                 ("snmpbulkwalk", "v3", "-Cr2")]
        with tempfile.TemporaryDirectory(prefix="north-snmp-") as tmp:
            tmp = pathlib.Path(tmp)
            with Snmpd(tmp / "snmpd") as snmpd:
                agent = Agent(snmpd, tmp, tables[0])
                agent.store.put("PLC7.v", "5")
                agent.start()
                # Outputs to files: a walk's 3,000 lines would fill a pipe
                # that nobody reads until it ends.
                outputs = [open(tmp / f"walk{k}.txt", "w+") for k in range(len(walks))]
                running = []
                try:
                    running = [subprocess.Popen(
                        [tool, *VERSIONS[version], "-On", repetitions, "-t", "8", "-r", "1",
                         f"127.0.0.1:{snmpd.port}", BASE], stdout=out, stderr=subprocess.STDOUT,
                        text=True, env=snmpd.env, preexec_fn=die_with_parent)
                        for (tool, version, repetitions), out in zip(walks, outputs)]
                    reloads = 0
                    deadline = time.monotonic() + 4 * TIMEOUT
                    while any(p.poll() is None for p in running):
                        self.assertLess(time.monotonic(), deadline, "the walks never ended")
                        reloads += 1
                        agent.write_table(tables[reloads % 2])
                        agent.signal(signal.SIGHUP)
                        agent.log.wait_for(r"reloaded: serving")
                    self.assertGreaterEqual(reloads, 2, "the walks spanned fewer than two reloads")
                    for (tool, version, repetitions), p, out in zip(walks, running, outputs):
                        case = f"{tool} {version} {repetitions} across {reloads} reloads"
                        out.seek(0)
                        text = out.read()
                        self.assertEqual(p.returncode, 0, f"{case}: {text[-500:]}")
                        got = varbinds(text)
                        names = [oid for oid, _, _ in got]
                        self.assertEqual(names, sorted(set(names), key=oid_key), f"{case}: order")
                        self.assertEqual(both - set(names), set(), f"{case}: missing")
                        self.assertEqual(set(names) - either, set(), f"{case}: not served")
                        self.assertEqual({(kind, value) for _, kind, value in got},
                                         {("INTEGER", "5")}, case)
                    self.assertIsNone(snmpd.process.poll(), "snmpd ended")
                    self.assertEqual(agent.link(1)["status"], 1)
                    # A region dropped, or one inside a registered region,
                    # waits until no request has come to it for a second.
                    want, deadline = registrations[reloads % 2], time.monotonic() + TIMEOUT
                    while (got := registered_names(snmpd, BASE)) != want:
                        self.assertLess(time.monotonic(), deadline, f"registered: {sorted(got)}")
                        time.sleep(0.2)
                    self.assertEqual(
                        varbinds(snmpd.tool("snmpget", "v2c", f"{BASE}.1.3000").stdout)[0][2], "5")
                finally:
                    for p in running:
                        if p.poll() is None:
                            p.kill()
                            p.wait()
                    for out in outputs:
                        out.close()
                    rc = agent.stop()
                self.assertEqual(rc, 0, agent.log.text())


    def test_a_reload_keeps_what_each_point_that_stays_served(self):
        # FLOAT points with a 5 % dead zone saw 100, then 104 inside the
        # band: they serve 100. A reload changes some of them; each case
        # is (measure, in the new table as: rule, dead zone or None for
        # dropped, what it serves after the reload).
        cases = [
            ("stays", "deadZone", "5", "100"),
            ("rule", "onChange", None, "104"),  # starts afresh
            ("zone", "deadZone", "2", "104"),   # starts afresh
            ("new", "deadZone", "5", "104"),    # the old table had none
            ("dropped", None, None, None),      # no point there any more
        ]

        def float_point(measure, k, rule, zone):
            p = point(measure, "FLOAT", f"{BASE}.1.{k}")
            p["measureUploadType"] = rule
            if zone is not None:
                p["deadZonePercent"] = zone
            return p

        old = [float_point(m, k, "deadZone", "5") for k, (m, *_) in enumerate(cases, 1) if m != "new"]
        new = [float_point(m, k, rule, zone) for k, (m, rule, zone, _) in enumerate(cases, 1) if rule]
        with tempfile.TemporaryDirectory(prefix="north-snmp-") as tmp:
            tmp = pathlib.Path(tmp)
            with Snmpd(tmp / "snmpd") as snmpd:
                agent = Agent(snmpd, tmp, old)
                for measure, *_ in cases:
                    agent.store.put(f"PLC7.{measure}", "100")
                agent.start()
                try:
                    self.assertEqual(wait_for_value(snmpd, f"{BASE}.1.1", "100"), "100")
                    for measure, *_ in cases:
                        agent.store.put(f"PLC7.{measure}", "104")
                    agent.write_table(new)
                    for reload in range(1, 4):  # again and again: what stays stays
                        agent.signal(signal.SIGHUP)
                        agent.log.wait_for(r"reloaded: serving")
                        oids = [f"{BASE}.1.{k}" for k in range(1, len(cases) + 1)]
                        got = varbinds(snmpd.tool("snmpget", "v2c", *oids).stdout)
                        for (measure, _, _, want), (_, kind, value) in zip(cases, got):
                            case = f"{measure} after reload {reload}"
                            if want is None:
                                self.assertIn("No Such Object", value, case)
                            else:
                                self.assertEqual((kind, value), ("STRING", want), case)
                finally:
                    rc = agent.stop()
                self.assertEqual(rc, 0, agent.log.text())


class CellTest(unittest.TestCase):
    """--cell 0 serves the latest value, --cell 1 the value after the dead
    zone: two subagents on one snmpd and one store, each with a column."""

    def test_cells(self):
        with tempfile.TemporaryDirectory(prefix="north-snmp-") as tmp:
            tmp = pathlib.Path(tmp)
            with Snmpd(tmp / "snmpd") as snmpd:
                store = Store(str(tmp / "store"))
                store.put("PLC7.temp", "100")
                store.put("PLC7.marker", "0")
                agents = {}
                try:
                    for cell in (0, 1):
                        # A refresh goes in OID order: temp after the marker.
                        table = [point("marker", "DINT", f"{BASE}.{8 + cell}.1"),
                                 dict(point("temp", "FLOAT", f"{BASE}.{8 + cell}.2"),
                                      measureUploadType="deadZone", deadZonePercent="50")]
                        agents[cell] = Agent(snmpd, tmp / f"cell{cell}", table, "--cell",
                                             str(cell), store=store.dir).start()
                    # 120 stays in the 50 % band around 100; 200 leaves it.
                    for marker, published, want in (("1", "120", {0: "120", 1: "100"}),
                                                    ("2", "200", {0: "200", 1: "200"})):
                        store.put("PLC7.temp", published)
                        store.put("PLC7.marker", marker)
                        for cell in (0, 1):
                            self.assertEqual(wait_for_value(snmpd, f"{BASE}.{8 + cell}.1", marker),
                                             marker, f"--cell {cell}: no refresh")
                            got = varbinds(snmpd.tool("snmpget", "v2c",
                                                      f"{BASE}.{8 + cell}.2").stdout)[0][2]
                            self.assertEqual(got, want[cell], f"--cell {cell}, {published}")
                finally:
                    codes = {cell: agent.stop() for cell, agent in agents.items()}
                for cell, agent in agents.items():
                    self.assertEqual(codes[cell], 0, f"--cell {cell}:\n{agent.log.text()}")


class UsageTest(unittest.TestCase):
    def test_exit_codes(self):
        with tempfile.TemporaryDirectory(prefix="north-snmp-") as tmp:
            table = pathlib.Path(tmp) / "t.json"
            table.write_text("[]")
            # --help names every option, with an example
            help_texts = ["--table FILE", "--agentx SOCKET", "--status FILE", "--store DIR",
                          "--interval MS", "--cell 0|1", "--log-level LEVEL", "Example",
                          "snmp_agent.json"]
            cases = [(["--help"], 0, text) for text in help_texts] + [
                ([], 2, "--table FILE is required"),
                (["--table", str(table), "--cell", "2"], 2, "--cell: bad value '2'"),
                (["--table", str(table), "--interval", "5"], 2, "--interval: bad value '5'"),
                (["--table", str(table), "--bogus"], 2, "Try 'north-snmp-agent --help'"),
                (["--table", str(table), "extra"], 2, "unexpected argument"),
                (["--table", str(pathlib.Path(tmp) / "missing.json"),
                  "--status", str(pathlib.Path(tmp) / "s.json")], 2, "cannot read mapping table"),
            ]
            for args, code, text in cases:
                result = subprocess.run([AGENT, *args], capture_output=True, text=True,
                                        timeout=30, env=net_snmp_env(pathlib.Path(tmp)))
                self.assertEqual(result.returncode, code, f"{args}: {result.stderr}")
                self.assertIn(text, result.stdout + result.stderr, args)
            if GATEWAY:  # whose store gives no reason to tell
                return
            # A store at the platform's location that cannot be read, made so
            # that root cannot read it either (the tests may run as root): a
            # data file that is no LMDB file. It stops the agent before the
            # table is read, with the path and the reason.
            garbage = pathlib.Path(tmp) / "garbage"
            garbage.mkdir()
            (garbage / "data.mdb").write_bytes(b"x" * 8192)
            result = subprocess.run([AGENT, "--table", str(table),
                                     "--status", str(pathlib.Path(tmp) / "s.json")],
                                    capture_output=True, text=True, timeout=30,
                                    env={**net_snmp_env(pathlib.Path(tmp)),
                                         "NORTH_STORE_DIR": str(garbage)})
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn(f"cannot read the store at {garbage}: MDB_INVALID", result.stderr)


if __name__ == "__main__":
    unittest.main()
