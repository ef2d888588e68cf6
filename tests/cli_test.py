#!/usr/bin/env python3
"""The north tool run as a subprocess: exit statuses and the key lines of
each command. Environment: NORTH_TOOL (the binary), NORTH_SOURCE_DIR.

    python3 tests/cli_test.py CheckTest      one group, as CTest runs them
"""
import copy
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

TOOL = os.environ.get("NORTH_TOOL", "north")
SOURCE = pathlib.Path(os.environ.get("NORTH_SOURCE_DIR", pathlib.Path(__file__).parent.parent))
EXAMPLES = sorted((SOURCE / "examples").glob("*.json"))


def north(*args, env=None):
    return subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True, timeout=60,
                          env=env)


def point(ctrl, measure, **keys):
    """A Modbus slave object with plain common keys; `keys` add or replace."""
    obj = {"ctrlName": ctrl, "measureName": measure, "dataType": "WORD",
           "measureUploadType": "periodic", "enableBit": 0, "northDataType": "WORD",
           "readWrite": "ro", "startMapAddr": "400001"}
    obj.update(keys)
    obj.setdefault("endMapAddr", obj["startMapAddr"])
    return obj


def example_object(protocol, **keys):
    """The first object of examples/<protocol>.json; `keys` add or replace."""
    first = json.loads((SOURCE / "examples" / f"{protocol}.json").read_text("utf-8"))[0]
    return dict(first, **keys)


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="north-cli-")
        self.dir = pathlib.Path(self._dir.name)

    def tearDown(self):
        self._dir.cleanup()

    def write_table(self, name, objects):
        path = self.dir / name
        path.write_text(json.dumps(objects, ensure_ascii=False), encoding="utf-8")
        return path

    def assertLines(self, output, expected, case):
        lines = output.splitlines()
        for line in expected:
            self.assertIn(line, lines, f"{case}: missing line {line!r} in:\n{output}")


class CheckTest(TempDirTest):
    def test_known_faults_are_reported_by_object(self):
        table = self.write_table("faults.json", [
            point("PLC1", "a", startMapAddr="400001", endMapAddr="400002"),
            point("PLC1", "b", enableBit="0", startMapAddr="400010"),       # bad key type
            point("PLC1", "c", startMapAddr="400002", endMapAddr="400003"),  # overlaps a
            point("PLC1", "a", startMapAddr="400020"),                       # pair of object 0
            point("PLC1", "d", startMapAddr="100002", endMapAddr="100003"),  # other function
            point("PLC1", "e", dataType="REAL", startMapAddr="400030"),
        ])
        result = north("check", "--protocol", "modbus_slave", table)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        f = f"{table}: "
        cases = {
            "bad key type": f + "object 1 (PLC1.b): Bad json data type of mapping_table enableBit",
            "overlapping Modbus ranges": f + "warning: object 2 (PLC1.c): holding registers "
                                             "400002..400003 overlap object 0 (PLC1.a) at 400001..400002",
            "duplicate pair": f + "warning: object 3 (PLC1.a): the same point as object 0 (PLC1.a); "
                                  "find_mapping_table_by_name() finds only that one",
            "unknown data type": f + 'warning: object 5 (PLC1.e): dataType "REAL" names no data type; '
                                     "it reads as code 0",
            "summary": f + "6 objects (modbus_slave), 1 failed, 3 warnings",
        }
        for case, line in cases.items():
            self.assertLines(result.stdout, [line], case)
        self.assertNotIn("object 4", result.stdout, "a range of another function code overlaps nothing")

    def test_unknown_sl651_name_shows_both_library_lines(self):
        table = self.write_table("sl651.json", [
            {"ctrlName": "station", "measureName": "level", "dataType": "FLOAT",
             "measureUploadType": "periodic", "northDataType": "FLOAT", "readWrite": "ro",
             "identifi": "水温x"}])
        result = north("check", "--protocol", "sl651", table)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertLines(result.stdout, [
            f"{table}: object 0 (station.level): Identifier not found: 水温x",
            f"{table}: object 0 (station.level): ctrName :station  ,meaName:level  parse_identifi error",
        ], "unknown SL651 name")

    def test_shared_addresses_per_protocol(self):
        # The second object is the first under another name: same address.
        fragments = {
            "iec_server": "is also used by object 0",
            "opcua_server": "node id",
            "bacnet_server": "object ",
            "dnp3": "address ",
            "iec61850_server": "reference ",
            "snmp_agent": "OID ",
        }
        for protocol, fragment in fragments.items():
            first = example_object(protocol)
            second = dict(first, measureName=first["measureName"] + "_copy")
            table = self.write_table(f"{protocol}.json", [first, second])
            result = north("check", "--protocol", protocol, table)
            warning = [l for l in result.stdout.splitlines() if "warning: object 1" in l]
            self.assertEqual(result.returncode, 0, f"{protocol}: {result.stdout}")
            self.assertEqual(len(warning), 1, f"{protocol}: {result.stdout}")
            self.assertIn(fragment, warning[0], protocol)
            self.assertIn("is also used by object 0", warning[0], protocol)

    def test_json_report_and_guessed_protocol(self):
        table = self.write_table("t.json", [point("P", "a"), point("P", "b", readWrite=3)])
        result = north("check", "--format", "json", table)
        self.assertEqual(result.returncode, 1)
        report = json.loads(result.stdout)
        self.assertEqual((report["protocol"], report["guessed"], report["objects"], report["failed"]),
                         ("modbus_slave", True, 2, 1))
        self.assertEqual([(d["index"], d["severity"], d["message"]) for d in report["diagnostics"]],
                         [(1, "error", "Bad json data type of mapping_table readWrite")])

    def test_verbose_shows_the_echo(self):
        table = self.write_table("t.json", [point("P", "a", startMapAddr="400007")])
        result = north("check", "--verbose", "--protocol", "1", table)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertLines(result.stdout, ["    ctrlName:P", "      startMapAddr 6"], "verbose echo")

    def test_exit_statuses(self):
        good = self.write_table("good.json", [point("P", "a")])
        broken = self.dir / "broken.json"
        broken.write_text('[{"ctrlName": "P",\n  "measureName" 1}]')
        not_array = self.write_table("object.json", {"ctrlName": "P"})
        empty = self.write_table("empty.json", [])
        cases = [
            ("clean table", ["check", good], 0, ""),
            ("invalid JSON names line and column", ["check", broken], 2, f"{broken}:2:"),
            ("missing file", ["check", self.dir / "absent.json"], 2, "absent.json"),
            ("not an array", ["check", not_array], 2, "a mapping table is a JSON array"),
            ("unknown protocol", ["check", "--protocol", "modbus", good], 2, "unknown protocol 'modbus'"),
            ("no file", ["check"], 2, "FILE is required\nTry 'north check --help'.\n"),
            ("an empty table, as a service refuses it", ["check", empty], 2,
             f"north: no point to serve from {empty} (an empty table)\n"),
            ("no command", [], 2, "north: A subcommand is required\nTry 'north --help'.\n"),
            ("unknown format", ["check", "--format", "xml", good], 2, "--format"),
        ]
        for case, args, status, stderr in cases:
            result = north(*args)
            self.assertEqual(result.returncode, status, f"{case}: {result.stdout}{result.stderr}")
            self.assertIn(stderr, result.stderr, case)
            if status == 2:
                self.assertTrue(result.stderr.startswith("north: "), f"{case}: cause on stderr")


class ExamplesTest(unittest.TestCase):
    def test_every_example_table_checks_clean(self):
        self.assertGreaterEqual(len(EXAMPLES), 10, "one example table per protocol kind")
        for table in EXAMPLES:
            result = north("check", "--protocol", table.stem, table)
            self.assertEqual(result.returncode, 0, f"{table.name}: {result.stdout}{result.stderr}")
            self.assertRegex(result.stdout, r"objects \(" + table.stem + r"\), 0 failed, 0 warnings\n$",
                             table.name)


    def test_every_example_table_has_its_store_with_each_point(self):
        # The README loads examples/NAME.store before it runs NAME.json:
        # a point without a record there would log an ERROR line a run.
        for table in EXAMPLES:
            records = table.with_suffix(".store")
            self.assertTrue(records.is_file(), f"{records.name} beside {table.name}")
            points = {f"{o['ctrlName']}.{o['measureName']}" for o in json.loads(table.read_text("utf-8"))}
            keys = {line.split("\t")[0] for line in records.read_text("utf-8").splitlines() if line}
            self.assertEqual(keys, points, f"{records.name}: the keys are the table's points")
            with tempfile.TemporaryDirectory() as store:
                loaded = north("store", "load", "--store", store, records)
                self.assertEqual(loaded.returncode, 0, f"{records.name}: {loaded.stderr}")
                seen = north("watch", "--protocol", table.stem, "--count", "1", "--store", store, table)
                self.assertEqual((seen.returncode, seen.stderr), (0, ""), table.name)
                lines = seen.stdout.splitlines()
                self.assertEqual(len(lines), len(points), f"{table.name}: {seen.stdout}")
                for line in lines:
                    self.assertRegex(line, r"^round 1: \S+ value\[0\]=.+\* value\[1\]=", table.name)

    def test_readme_check_example_is_what_check_prints(self):
        readme = (SOURCE / "README.md").read_text("utf-8")
        block = re.search(r"```\n\$ north check pumps.json\n(.*?)```", readme, re.S)
        self.assertIsNotNone(block, "the README's check example")
        result = subprocess.run([TOOL, "check", "pumps.json"], capture_output=True, text=True,
                                timeout=60, cwd=SOURCE / "examples" / "check")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stdout, block.group(1))


class HelpTest(unittest.TestCase):
    def test_every_command_has_help_with_an_example(self):
        commands = [["demo"], ["check"], ["schema"], ["watch"],
                    ["mib"], ["store", "put"], ["store", "load"], ["store", "get"], ["store", "list"], ["store", "rm"],
                    ["status", "show"], ["status", "create"], ["status", "set-service"],
                    ["status", "add-link"], ["status", "set-link"], ["status", "del-link"]]
        for command in commands:
            result = north(*command, "--help")
            self.assertEqual(result.returncode, 0, command)
            self.assertIn("Example:\n  north " + command[0], result.stdout, command)


class StoreTest(TempDirTest):
    def store(self, *args):
        return north("store", *args[:1], "--store", self.dir / "store", *args[1:])

    def test_round_trip(self):
        steps = [
            ("put with both texts", ["put", "--flag", 7, "--word", 70000, "PLC1.temp", "21.5", "21.4"], 0, []),
            ("put with one text", ["put", "PLC1.mode", "auto"], 0, []),
            ("put another controller", ["put", "PLC2.temp", "19"], 0, []),
            ("get", ["get", "PLC1.temp"], 0,
             ["key    PLC1.temp", "flag   7", "word   70000", 'text0  "21.5"', 'text1  "21.4"']),
            ("text1 defaults to text0", ["get", "PLC1.mode"], 0, ['text0  "auto"', 'text1  "auto"']),
            ("list all", ["list"], 0, ["PLC1.mode", "PLC1.temp", "PLC2.temp"]),
            ("rm", ["rm", "PLC1.mode"], 0, []),
            ("list by prefix", ["list", "PLC1."], 0, ["PLC1.temp"]),
        ]
        for case, args, status, lines in steps:
            result = self.store(*args)
            self.assertEqual(result.returncode, status, f"{case}: {result.stderr}")
            if args[0] == "list":
                self.assertEqual(result.stdout.splitlines(), lines, case)
            else:  # the lengths behind the texts are the store's own convention
                self.assertLines(re.sub(r" \(length \d+\)$", "", result.stdout, flags=re.M), lines, case)

    def test_failures(self):
        self.assertEqual(self.store("put", "PLC1.a", "1").returncode, 0)
        cases = [
            ("get of an absent key", ["get", "PLC1.b"], 1, "no record for PLC1.b"),
            ("rm of an absent key", ["rm", "PLC1.b"], 1, "cannot remove PLC1.b"),
            ("flag out of range", ["put", "--flag", 256, "PLC1.a", "1"], 2, "--flag"),
        ]
        for case, args, status, stderr in cases:
            result = self.store(*args)
            self.assertEqual(result.returncode, status, f"{case}: {result.stderr}")
            self.assertIn(stderr, result.stderr, case)


class StoreLoadTest(TempDirTest):
    def store(self, *args, stdin=None):
        return subprocess.run([TOOL, "store", *map(str, args[:1]), "--store", str(self.dir / "store"),
                               *map(str, args[1:])], capture_output=True, text=True, timeout=60,
                              input=stdin)

    def test_records_load_with_their_escapes(self):
        loaded = self.dir / "points.tsv"
        loaded.write_bytes(b"PLC1.temp\t21.5\t21.4\n"
                           b"PLC1.mode\tauto\n"
                           b"\n"
                           b"PLC1.new\\nline\ta\\tb\\\\c\tx\\x01\r\n"  # CR LF ends a line
                           b"PLC1.temp\t22\n"                            # a later line wins
                           b"PLC2.\xe6\xb0\xb4\t\t\n")                    # UTF-8 key, empty texts
        result = self.store("load", "--flag", 3, "--word", 9, loaded)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.store("list").stdout.splitlines(),
                         ["PLC1.mode", "PLC1.new\\nline", "PLC1.temp", "PLC2.水"])
        cases = [
            ("PLC1.temp", ['text0  "22"', 'text1  "22"', "flag   3", "word   9"]),
            ("PLC1.mode", ['text0  "auto"', 'text1  "auto"']),
            ("PLC1.new\\nline", ['text0  "a\\tb\\\\c"', 'text1  "x\\x01"']),
            ("PLC2.水", ['text0  ""', 'text1  ""']),
        ]
        for key, lines in cases:
            got = self.store("get", key)
            self.assertEqual(got.returncode, 0, f"{key}: {got.stderr}")
            self.assertLines(re.sub(r" \(length \d+\)$", "", got.stdout, flags=re.M), lines, key)
        result = self.store("load", "-", stdin="PLC3.a\t1\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn('text0  "1"', self.store("get", "PLC3.a").stdout, "from standard input")

    def test_a_bad_line_publishes_nothing(self):
        self.assertEqual(self.store("put", "OLD.a", "1").returncode, 0)
        good = "NEW.a\t1\n"
        cases = [
            ("no tab", "NEW.b\n", "no tab after the key"),
            ("four fields", "NEW.b\t1\t2\t3\n", "more than three tab-separated fields"),
            ("a broken escape", "NEW.b\t1\\q\n", "a backslash that starts no escape in TEXT0"),
            ("an escape cut short", "NEW.b\\x4\t1\n", "a backslash that starts no escape in the key"),
            ("an empty key", "\t1\n", "a refresh reads keys of 1 to 255 bytes"),
            ("a key too long", "K" * 256 + "\t1\n", "this one has 256"),
            ("a NUL in a key", "NEW\\x00b\t1\n", "a refresh reads keys of 1 to 255 bytes"),
            ("a NUL in a text", "NEW.b\t1\t\\x00\n", "TEXT1 holds a NUL byte"),
        ]
        for case, line, message in cases:
            path = self.dir / "bad.tsv"
            path.write_text(good + good + line + good, encoding="utf-8")
            result = self.store("load", path)
            self.assertEqual(result.returncode, 2, f"{case}: {result.stderr}")
            named = [l for l in result.stderr.splitlines() if l.startswith(f"north: {path}:3: ")]
            self.assertEqual(len(named), 1, f"{case}: the line named once in:\n{result.stderr}")
            self.assertIn(message, named[0], case)
            self.assertIn("1 bad line, nothing published", result.stderr, case)
            self.assertEqual(self.store("list").stdout.splitlines(), ["OLD.a"], case)
        many = "".join(f"NEW.{i}\n" for i in range(12))
        result = self.store("load", "-", stdin=good + many)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertEqual([l for l in result.stderr.splitlines() if ": no tab" in l][-1],
                         "north: -:11: no tab after the key: a line is KEY<TAB>TEXT0[<TAB>TEXT1]")
        self.assertIn("12 bad lines (the first shown), nothing published", result.stderr)


class WatchTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.store_dir = self.dir / "store"
        self.table = self.write_table("watch.json", [
            point("PLC1", "temp", dataType="FLOAT", northDataType="FLOAT",
                  measureUploadType="deadZone", deadZonePercent="10"),
            point("PLC1", "speed", startMapAddr="400003"),
            point("PLC1", "gone", startMapAddr="400004"),
        ])
        self.put("PLC1.temp", "20")
        self.put("PLC1.speed", "100")

    def put(self, key, text):
        result = north("store", "put", "--store", self.store_dir, key, text)
        self.assertEqual(result.returncode, 0, result.stderr)

    def watch(self, *args):
        return [TOOL, "watch", "--protocol", "modbus_slave", "--store", self.store_dir, *map(str, args),
                self.table]

    def test_count_ends_and_unchanged_rounds_print_nothing(self):
        result = subprocess.run(self.watch("--count", 3, "--interval", 5), capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [
            "round 1: PLC1.temp value[0]=20* value[1]=20*",
            "round 1: PLC1.speed value[0]=100* value[1]=100*",
            "round 1: PLC1.gone no record under this key",
        ])

    def test_changes_marked_and_dead_zone_holds_value1_then_ctrl_c(self):
        process = subprocess.Popen(self.watch("--interval", 10), stdout=subprocess.PIPE, text=True)
        guard = threading.Timer(30, process.kill)
        guard.start()
        try:
            first = [process.stdout.readline().rstrip("\n") for _ in range(3)]
            self.assertTrue(all(line.startswith("round 1: ") for line in first), first)
            # Synchronised on the output: round 1 is done, the next change shows.
            self.put("PLC1.temp", "21")   # inside the 10 % dead zone of 20
            self.put("PLC1.speed", "101")
            seen = {}
            while len(seen) < 2:
                line = process.stdout.readline()
                self.assertTrue(line, f"watch ended early after {seen}")
                name = line.split(": ", 1)[1].split(" ", 1)[0]
                seen[name] = line.split(" ", 2)[2].rstrip("\n")
            self.assertEqual(seen, {"PLC1.temp": "PLC1.temp value[0]=21* value[1]=20",
                                    "PLC1.speed": "PLC1.speed value[0]=101* value[1]=101*"})
            process.send_signal(signal.SIGINT)
            self.assertEqual(process.wait(timeout=30), 0, "Ctrl-C ends watch cleanly")
        finally:
            guard.cancel()
            process.kill()
            process.stdout.close()

    def test_table_without_a_parsable_object_fails(self):
        table = self.write_table("bad.json", [point("P", "a", readWrite=1)])
        result = subprocess.run([TOOL, "watch", "--protocol", "1", "--count", "1", "--store",
                                 self.store_dir, table], capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertIn("object 0 skipped: Bad json data type of mapping_table readWrite", result.stderr)


class StatusTest(TempDirTest):
    def test_operations_in_turn(self):
        path = self.dir / "status.json"
        steps = [
            ("create", ["create", path], 0, []),
            ("fresh file", ["show", path], 0, ["links    none"]),
            ("set-service", ["set-service", path, 3], 0, []),
            ("add-link", ["add-link", path, "10.0.0.7", 2404, "--id", 12, "--status", 1], 0, []),
            ("add-link defaults", ["add-link", path, "10.0.0.8", 2404], 0, []),
            ("set-link", ["set-link", path, "10.0.0.7", 2404, 5], 0, []),
            ("del-link by id", ["del-link", path, "--id", 0], 0, []),
            ("show", ["show", path], 0, ["links    1"]),
            ("set-link of an absent link", ["set-link", path, "10.0.0.9", 1, 1], 1,
             ["north: set-link " + str(path) + ": Set link_status failed:not found ip:10.0.0.9:1"]),
            ("set-service without a file", ["set-service", self.dir / "absent.json", 1], 1, []),
            ("del-link without address or id", ["del-link", path], 2, ["north: del-link: give IP and PORT, or --id"]),
            ("del-link with IP alone", ["del-link", path, "10.0.0.7"], 2, ["north: IP requires PORT"]),
            ("create where the directory is missing", ["create", self.dir / "missing" / "s.json"], 1,
             [f"north: create {self.dir / 'missing' / 's.json'}: Open Status file failed "
              f"(create temporary file for {self.dir / 'missing' / 's.json'}: No such file or directory)"]),
            ("del-link takes what add-link took", ["del-link", path, "10.0.0.7", 2404, "--id", 12, "--status", 1],
             0, []),
            ("all links gone", ["show", path], 0, ["links    none"]),
        ]
        for case, args, status, lines in steps:
            result = north("status", *args)
            self.assertEqual(result.returncode, status, f"{case}: {result.stdout}{result.stderr}")
            self.assertLines(result.stdout + result.stderr, lines, case)
            if case == "show":
                rows = [line.split() for line in result.stdout.splitlines()]
                self.assertEqual(rows[0][:3], ["service", "status", "3,"], case)
                self.assertEqual(rows[2][:4], ["id", "ip", "port", "status"], case)
                self.assertEqual(rows[3][:4], ["12", "10.0.0.7", "2404", "5"], case)
                self.assertRegex(result.stdout, r"\d+ s\n$", f"{case}: age from linktime")
        self.assertIn("Load status error", north("status", "set-service", self.dir / "absent.json", 1).stderr)
        notes = north("--log-level", "debug", "status", "set-service", path, 4)
        self.assertEqual((notes.returncode, notes.stderr),
                         (0, "north_basic_status_set_service: Set service_status status:4\n"),
                         "--log-level debug shows the library's notes")


class DemoTest(TempDirTest):
    def test_demo_runs_in_its_own_directory_and_cleans_up(self):
        env = dict(os.environ, TMPDIR=str(self.dir))
        result = north("demo", "--interval", 0, env=env)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertLines(result.stdout, [
            '   find_mapping_table_by_name(list, "Line1", "speed") finds Line1.speed.',
            "   Line1.temperature: value[0] changed in 6 rounds, value[1] in 2 (dead zone 1.5 %).",
            "   Line1.speed: value[0] changed in 6 rounds, value[1] in 2 (dead zone 5.0 %).",
            "   the service, which removes its status file: exit status 0, status file removed.",
            "Done; the temporary directory is removed.",
        ], "demo")
        self.assertRegex(result.stdout, r"\n     \[2\]: +0\n", "mbpoll read the stopped speed")
        self.assertIn("links    1", result.stdout, "demo shows its simulated peer")
        self.assertEqual(list(self.dir.iterdir()), [], "demo leaves nothing behind")


def plant_records(store, records):
    """Writes raw records into the LMDB store in `store`, as another writer
    might: keys and values as bytes, nothing checked."""
    import ctypes
    lmdb = ctypes.CDLL("liblmdb.so.0")

    class Val(ctypes.Structure):
        _fields_ = [("size", ctypes.c_size_t), ("data", ctypes.c_void_p)]

    env, txn, dbi = ctypes.c_void_p(), ctypes.c_void_p(), ctypes.c_uint()
    for call, args in [("mdb_env_create", [ctypes.byref(env)]),
                       ("mdb_env_open", [env, str(store).encode(), 0, 0o660]),
                       ("mdb_txn_begin", [env, None, 0, ctypes.byref(txn)]),
                       ("mdb_dbi_open", [txn, None, 0, ctypes.byref(dbi)])]:
        rc = getattr(lmdb, call)(*args)
        if rc != 0:
            raise OSError(f"{call}: {rc}")
    keep = []
    for key, value in records:
        k, v = ctypes.create_string_buffer(key, len(key)), ctypes.create_string_buffer(value, len(value))
        keep += [k, v]
        rc = lmdb.mdb_put(txn, dbi, ctypes.byref(Val(len(key), ctypes.cast(k, ctypes.c_void_p))),
                          ctypes.byref(Val(len(value), ctypes.cast(v, ctypes.c_void_p))), 0)
        if rc != 0:
            raise OSError(f"mdb_put: {rc}")
    rc = lmdb.mdb_txn_commit(txn)
    lmdb.mdb_env_close(env)
    if rc != 0:
        raise OSError(f"mdb_txn_commit: {rc}")


class HostileTest(TempDirTest):
    """Input that others wrote, shown safely: no byte of it reaches the
    terminal raw, and each line of output stays one line."""

    RAW = re.compile(r"[\x00-\x08\x0b-\x1f\x7f-\x9f]")

    def run_bytes(self, *args, stdin=None):
        return subprocess.run([TOOL, *[a if isinstance(a, bytes) else str(a) for a in args]],
                              capture_output=True, timeout=60, input=stdin)

    def check_example(self, protocol, keys, case):
        """`north check` of the protocol's first example object with `keys`
        added or replaced, which must pass: its output."""
        table = self.write_table(f"{protocol}.json", [example_object(protocol, **keys)])
        result = north("check", "--protocol", protocol, table)
        self.assertEqual(result.returncode, 0, f"{case}: {result.stdout}{result.stderr}")
        return result.stdout

    def test_control_bytes_and_bad_utf8_are_escaped_everywhere(self):
        forged = "P\nfake.json: 0 objects, 0 failed\u001b[2J\u009b2J"
        table = self.write_table("t.json", [point(forged, "a", enableBit="0")])
        watched = self.write_table("w.json", [point(forged, "a")])
        status = self.dir / "s.json"
        status.write_text(json.dumps({"service_status": {"status": 1, "runtime": 1},
                                      "link_status": [{"id": 1, "ip": "10.0.0.1\nforged row",
                                                       "port": 1, "status": 1, "linktime": 1}]}))
        near = self.dir / "ff.json"
        near.write_bytes(b"[\x0c1")
        store = self.dir / "store"
        for key in (b"PLC1.a\nb", b"PLC1.\xff", b"PLC1.\x1b[2J"):
            self.assertEqual(self.run_bytes("store", "put", "--store", store, key, "1").returncode, 0)
        cases = [
            ("check: a name with a newline and ESC", ["check", table],
             "object 0 (P\\nfake.json: 0 objects, 0 failed\\x1b[2J\\xc2\\x9b2J.a)"),
            ("status show: an ip with a newline", ["status", "show", status], "10.0.0.1\\nforged row"),
            ("JSON error near a form feed", ["check", near], "near '\\x0c'"),
            ("store list: newline, bad UTF-8, ESC", ["store", "list", "--store", store],
             "PLC1.\\x1b[2J\nPLC1.a\\nb\nPLC1.\\xff\n"),
            ("watch: the point's name", ["watch", "--count", 1, "--store", store, watched],
             "round 1: P\\nfake.json: 0 objects, 0 failed\\x1b[2J\\xc2\\x9b2J.a no record under this key"),
        ]
        for case, args, shown in cases:
            result = self.run_bytes(*args)
            out = result.stdout + result.stderr
            text = out.decode("utf-8")  # valid UTF-8 throughout
            self.assertIsNone(self.RAW.search(text), f"{case}: raw control byte in {text!r}")
            self.assertIn(shown, text, case)
            self.assertNotIn("\nfake.json", text, case)
            self.assertNotIn("\nforged row", text, case)

    def test_escaped_keys_are_taken_back(self):
        store = self.dir / "store"
        self.assertEqual(self.run_bytes("store", "put", "--store", store, b"A.b\nc", "7").returncode, 0)
        listed = self.run_bytes("store", "list", "--store", store).stdout.decode().splitlines()
        self.assertEqual(listed, ["A.b\\nc"])
        got = self.run_bytes("store", "get", "--store", store, listed[0])
        self.assertIn(b'text0  "7"', got.stdout)
        self.assertEqual(self.run_bytes("store", "rm", "--store", store, listed[0]).returncode, 0)
        self.assertEqual(self.run_bytes("store", "list", "--store", store).stdout, b"")

    def test_records_of_other_writers(self):
        """Keys with a NUL byte and records of a broken size, which only
        another writer makes."""
        store = self.dir / "store"
        self.assertEqual(north("store", "put", "--store", store, "A.b", "1").returncode, 0)
        header = (0).to_bytes(1, "little") + (0).to_bytes(4, "little")
        plant_records(store, [
            (b"A.b\x00c", header + (2).to_bytes(4, "little") * 2 + b"x\x00y\x00"),
            (b"P.broken", header + (9).to_bytes(4, "little") * 2 + b"short"),
        ])
        listed = self.run_bytes("store", "list", "--store", store, "A.").stdout.decode().splitlines()
        self.assertEqual(listed, ["A.b", "A.b\\x00c"], "the NUL shown, the key one line")
        got = self.run_bytes("store", "get", "--store", store, listed[1])
        self.assertEqual(got.returncode, 2)
        self.assertIn(b"the key holds a NUL byte, which no reader can ask for", got.stderr)
        self.assertEqual(self.run_bytes("store", "rm", "--store", store, listed[1]).returncode, 0)
        self.assertEqual(self.run_bytes("store", "list", "--store", store, "A.").stdout, b"A.b\n",
                         "rm of the escaped form removed that key only")

        table = self.write_table("w.json", [point("P", "broken"), point("P", "absent")])
        result = north("watch", "--count", 1, "--store", store, table)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [
            "round 1: P.broken malformed record: its size does not match its header",
            "round 1: P.absent no record under this key",
        ])
        got = north("store", "get", "--store", store, "P.broken")
        self.assertEqual(got.returncode, 1)
        self.assertIn("no record for P.broken: malformed record", got.stderr)

    def test_check_warns_of_what_the_parser_loses(self):
        long = "C" * 300
        table = self.dir / "t.json"
        objects = [point(long, "a"), point(long, "b", startMapAddr="400002")]
        text = json.dumps(objects)
        # A repeated key: the second "measureName" of object 1 wins, and
        # of object 0 the second, spelt with an escape.
        text = text.replace('"measureName": "b"', '"measureName": "x", "measureName": "b"')
        text = text.replace('"measureName": "a"', '"measureName": "y", "measure\\u004eame": "a"')
        table.write_text(text)
        result = north("check", table)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        ref = "object 1 (" + long + ".b)"
        self.assertLines(result.stdout, [
            f"{table}: warning: object 0 ({long}.a): ctrlName is 300 bytes; the library keeps its first 255",
            f"{table}: warning: {ref}: the store key ctrlName.measureName is 257 bytes; "
            "the refresh reads the record of its first 255",
            f"{table}: warning: {ref}: reads the same store record as object 0 ({long}.a): "
            "both names cut to one key",
            f'{table}: warning: {ref}: key "measureName" appears again on line 1; only its last value is read',
            f'{table}: warning: object 0 ({long}.a): key "measureName" appears again on line 1; '
            "only its last value is read",
        ], "cut names and a repeated key")

    def test_check_warns_of_texts_the_parser_cuts(self):
        """Texts copied into fields of a fixed size: the longest that fits
        passes, one byte more is cut."""
        oid = "1.3.6.1." + ".".join(["1"] * 600)
        cases = [
            ("hj212_client", {"encode": "w" * 11}, None),
            ("hj212_client", {"encode": "w" * 12}, "encode is 12 bytes; the library keeps its first 11"),
            ("hj212_client", {"block": "b" * 100}, "block is 100 bytes; the library keeps its first 67"),
            ("iec61850_server", {"daRef": "LD0/MMXU1.TotW." + "m" * 1100},
             "daRef is 1115 bytes; the library keeps its first 1023"),
            ("iec61850_server", {"dataSetName": "d" * 256},
             "dataSetName is 256 bytes; the library keeps its first 255"),
            ("iec61850_server", {"dataSetName": "d" * 256, "addDataSet": 0}, None),
            ("snmp_agent", {"oid": oid}, f"oid is {len(oid)} bytes; the library keeps its first 1023"),
            ("opcua_server", {"nodeId": "ns=2;s=" + "n" * 300},
             "nodeId is 307 bytes; the library keeps its first 255"),
        ]
        for protocol, keys, warning in cases:
            case = f"{protocol} {list(keys)}"
            output = self.check_example(protocol, keys, case)
            if warning is None:
                self.assertNotIn("the library keeps its first", output, case)
            else:
                self.assertIn(warning, output, case)

    def test_check_warns_of_numbers_the_protocol_cannot_carry(self):
        iec = "the information object address of IEC 60870-5-104 (three octets)"
        modbus = "the addresses of one Modbus table (Modbus Application Protocol, 16-bit addresses)"
        cases = [
            ("iec_server", {"startIOA": 4294967297},
             "startIOA 4294967297 does not fit 32 bits; the parser keeps the low 32 and reads 1"),
            ("iec_server", {"startIOA": -1}, f"startIOA -1 lies outside 1..16777215, {iec}"),
            ("iec_server", {"startIOA": 16777216}, f"startIOA 16777216 lies outside 1..16777215, {iec}"),
            ("iec_server", {"asduAddr": 65535}, "asduAddr 65535 lies outside 1..65534"),
            ("modbus_slave", {"startMapAddr": "465537", "endMapAddr": "465537"},
             f'startMapAddr "465537": address 65537 lies outside 1..65536, {modbus}'),
            ("modbus_slave", {"startMapAddr": "400000", "endMapAddr": "400001"},
             'startMapAddr "400000": address 0 lies outside 1..65536'),
            ("modbus_slave", {"startMapAddr": "4-5", "endMapAddr": "4-5"},
             'startMapAddr "4-5": the address number is not all digits; the parser reads -5 (zero-based -6)'),
            ("modbus_slave", {"dataType": "WORD", "enableBit": 1.0},
             "enableBit 1 is a real, which the parser reads as 0"),
            ("modbus_slave", {"dataType": "WORD", "enableBit": 1.5},
             "enableBit 1.5 is a real, which the parser reads as 0"),
            # A FLOAT point's enableBit is not read at all.
            ("modbus_slave", {"dataType": "FLOAT", "enableBit": 1.5}, None),
            ("iec_server", {"transformType": 3.0},
             "transformType 3 is a real, which the parser reads as 0"),
            ("dnp3", {"addrType": 4294967298},
             "addrType 4294967298 does not fit 32 bits; the parser keeps the low 32 and reads 2"),
            ("bacnet_server", {"objectInstance": 4194303},
             "objectInstance 4194303 lies outside 0..4194302, the object instance of ASHRAE 135"),
            ("dnp3", {"addr": 70000}, "addr 70000 lies outside 0..65535, the point index of IEEE 1815"),
            ("snmp_agent", {"oid": "1.3.6.1.4294967296"}, "lies outside 0..4294967295, RFC 2578"),
            ("snmp_agent", {"oid": "1.3.x.1"}, "arc 3 is not a number"),
            ("iec61850_server", {"daRef": "MMXU1.TotW"}, "is no reference LD/LN.DO[.DA] of IEC 61850-7-2"),
        ]
        for protocol, keys, warning in cases:
            case = f"{protocol} {keys}"
            output = self.check_example(protocol, keys, case)
            if warning is None:
                self.assertIn(" 0 warnings", output, case)
            else:
                self.assertIn(warning, output, case)

    def test_store_put_refuses_keys_no_refresh_forms(self):
        store = self.dir / "store"
        for case, key in [("empty", ""), ("256 bytes", "K" * 256)]:
            result = north("store", "put", "--store", store, key, "1")
            self.assertEqual(result.returncode, 2, case)
            self.assertIn("a refresh reads keys of 1 to 255 bytes", result.stderr, case)
            self.assertNotIn("MDB_", result.stderr, case)
        self.assertEqual(north("store", "put", "--store", store, "K" * 255, "1").returncode, 0)


class InputsTest(TempDirTest):
    """What each reader, writer and input form gets."""

    def test_readers_make_no_store(self):
        table = self.write_table("t.json", [point("P", "a")])
        for where in ("missing", "empty"):
            store = self.dir / where
            if where == "empty":
                store.mkdir()
            for case, args in [("get", ["store", "get", "--store", store, "P.a"]),
                               ("list", ["store", "list", "--store", store]),
                               ("watch", ["watch", "--count", 1, "--store", store, table])]:
                result = north(*args)
                self.assertEqual(result.returncode, 1, f"{where} {case}: {result.stderr}")
                self.assertIn(f"cannot open the store in {store}: no store", result.stderr, case)
                self.assertEqual(list(store.iterdir()) if store.exists() else None,
                                 [] if where == "empty" else None, f"{where} {case}: nothing made")

    def test_new_store_mode(self):
        cases = [
            ("default, umask 0", [], {}, 0o660),
            ("--mode", ["--mode", "0600"], {}, 0o600),
            ("environment", [], {"NORTH_STORE_MODE": "0664"}, 0o664),
            ("--mode over the environment", ["--mode", "640"], {"NORTH_STORE_MODE": "0664"}, 0o640),
        ]
        for case, args, env, mode in cases:
            store = self.dir / case.replace(" ", "_")
            result = subprocess.run([TOOL, "store", "put", "--store", str(store), *args, "P.a", "1"],
                                    capture_output=True, text=True, timeout=60,
                                    env=dict(os.environ, **env), preexec_fn=lambda: os.umask(0))
            self.assertEqual(result.returncode, 0, f"{case}: {result.stderr}")
            for name in ("data.mdb", "lock.mdb"):
                self.assertEqual((store / name).stat().st_mode & 0o777, mode, f"{case}: {name}")
            self.assertEqual(store.stat().st_mode & 0o777, mode | (mode & 0o444) >> 2, f"{case}: dir")
        self.assertEqual(north("store", "put", "--mode", "999", "P.a", "1").returncode, 2)

    def test_small_ones(self):
        table = self.write_table("t.json", [point("P", "a")])
        status = self.dir / "s.json"
        self.assertEqual(north("status", "create", status).returncode, 0)
        not_object = self.dir / "array.json"
        not_object.write_text("[1]")
        bom = self.dir / "bom.json"
        bom.write_bytes(b"\xef\xbb\xbf" + table.read_bytes())
        bom_status = self.dir / "bom-status.json"
        bom_status.write_bytes(b"\xef\xbb\xbf" + status.read_bytes())
        store = self.dir / "store"
        long_text = "x" * 200000
        cases = [
            ("check - reads standard input", ["check", "-"], table.read_text(), 0,
             "-: 1 object (modbus_slave, guessed from its keys), 0 failed, 0 warnings"),
            ("a byte-order mark says so", ["check", bom], None, 2, "starts with a UTF-8 byte-order mark"),
            ("watch: a byte-order mark", ["watch", "--count", 1, "--store", store, bom], None, 2,
             "starts with a UTF-8 byte-order mark"),
            ("status show: a byte-order mark", ["status", "show", bom_status], None, 2,
             "starts with a UTF-8 byte-order mark"),
            ("del-link of an absent link warns, exits 0", ["status", "del-link", status, "1.2.3.4", 5],
             None, 0, "no such link"),
            ("set-link of an absent link fails", ["status", "set-link", status, "1.2.3.4", 5, 1],
             None, 1, "not found"),
            ("status show of a top-level array", ["status", "show", not_object], None, 1,
             "its top level is not a JSON object"),
            ("store put - reads standard input", ["store", "put", "--store", store, "P.a", "-"],
             long_text, 0, ""),
            ("watch guesses the protocol", ["watch", "--count", 1, "--store", store, table], None, 0,
             "round 1: P.a value[0]=0* value[1]=0*"),
            ("a failed write says why", ["status", "create", self.dir / "missing" / "s.json"], None, 1,
             "(create temporary file for " + str(self.dir / "missing" / "s.json") +
             ": No such file or directory)"),
        ]
        for case, args, stdin, status_code, shown in cases:
            result = subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True,
                                    timeout=60, input=stdin)
            self.assertEqual(result.returncode, status_code, f"{case}: {result.stdout}{result.stderr}")
            self.assertIn(shown, result.stdout + result.stderr, case)
        got = north("store", "get", "--store", store, "P.a")
        self.assertIn(f"(length {len(long_text) + 1})", got.stdout, "the whole text from stdin")


if __name__ == "__main__":
    unittest.main(verbosity=2)
