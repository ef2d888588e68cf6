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
            first = json.loads((SOURCE / "examples" / f"{protocol}.json").read_text("utf-8"))[0]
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
        cases = [
            ("clean table", ["check", good], 0, ""),
            ("invalid JSON names line and column", ["check", broken], 2, f"{broken}:2:"),
            ("missing file", ["check", self.dir / "absent.json"], 2, "absent.json"),
            ("not an array", ["check", not_array], 2, "a mapping table is a JSON array"),
            ("unknown protocol", ["check", "--protocol", "modbus", good], 2, "unknown protocol 'modbus'"),
            ("no file", ["check"], 2, "FILE is required"),
            ("no command", [], 2, "north: "),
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


class HelpTest(unittest.TestCase):
    def test_every_command_has_help_with_an_example(self):
        commands = [["demo"], ["check"], ["schema"], ["watch"],
                    ["store", "put"], ["store", "get"], ["store", "list"], ["store", "rm"],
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
            "round 1: PLC1.gone no record: shf_get_key_value(PLC1.gone) failed",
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
             [f"north: create {self.dir / 'missing' / 's.json'}: Open Status file failed"]),
            ("del-link by address", ["del-link", path, "10.0.0.7", 2404], 0, []),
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
