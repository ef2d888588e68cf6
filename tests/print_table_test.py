#!/usr/bin/env python3
"""examples/print_table.c run as a user runs it: every bundled table parses
for its kind, objects print the record their kind fills, a failing object
is counted and named, and usage and file errors exit with 2.
Environment: NORTH_PRINT_TABLE (the binary), NORTH_SOURCE_DIR, NORTH_EMULATOR
(what runs the binary in a cross build; empty or unset runs it directly).
"""
import json
import os
import pathlib
import subprocess
import unittest

from cli_test import TempDirTest

PROGRAM = os.environ.get("NORTH_PRINT_TABLE", "print_table")
EMULATOR = [os.environ["NORTH_EMULATOR"]] if os.environ.get("NORTH_EMULATOR") else []
SOURCE = pathlib.Path(os.environ.get("NORTH_SOURCE_DIR", pathlib.Path(__file__).parent.parent))

KINDS = {"modbus_slave": 1, "iec_server": 2, "opcua_server": 3, "sl651": 4, "hj212_client": 5,
         "bacnet_server": 6, "dnp3": 7, "none": 8, "iec61850_server": 9, "snmp_agent": 10}

COMMON = {"ctrlName": "PLC1", "measureName": "m1", "dataType": "WORD",
          "measureUploadType": "periodic", "enableBit": 0, "northDataType": "WORD",
          "readWrite": "ro"}


def run(*args):
    return subprocess.run([*EMULATOR, PROGRAM, *map(str, args)], capture_output=True, text=True, timeout=60)


class PrintTableTest(TempDirTest):
    def table(self, objects):
        return self.write_table("table.json", objects)

    def test_every_example_parses_for_its_kind(self):
        for name, kind in KINDS.items():
            path = SOURCE / "examples" / f"{name}.json"
            count = len(json.loads(path.read_text(encoding="utf-8")))
            result = run(path, kind)
            self.assertEqual(result.returncode, 0, f"{name}: {result.stderr}")
            lines = result.stdout.splitlines()
            self.assertEqual(lines[-1], f"{count} objects, 0 failed", name)
            # An entry line per object, and a record line for kinds with one.
            per_object = 1 if kind == 8 else 2
            self.assertEqual(len(lines), per_object * count + 1, f"{name}:\n{result.stdout}")

    def test_records_as_their_kind_fills_them(self):
        cases = [
            (1, {"startMapAddr": "400010", "endMapAddr": "400011"},
             "  modbus: function 3, addresses 9..10 (400010)"),
            (2, {"asduAddr": 1, "typeId": 13, "startIOA": 16385, "transformType": 3,
                 "startBit": 2, "endBit": 5},
             "  iec 60870-5: asdu 1, type 13, ioa 16385, transform 3 bits 2..5"),
            (4, {"identifi": "化学需氧量(COD)"}, "  sl651: identifier 0xFF01"),
            (6, {"objectType": "MSV", "objectInstance": 3}, "  bacnet: object type 19, instance 3"),
            (9, {"cdcType": "MV", "daRef": "LD0/MMXU1.TotW.mag.f", "addDataSet": 0,
                 "transformType": 0},
             "  iec 61850: cdc 4, LD0/MMXU1.TotW.mag.f -> LD0/MMXU1.TotW, transform 0"),
            (10, {"oid": "1.3.6.1.4.1.55555.1.7"}, "  snmp: 1.3.6.1.4.1.55555.1.7 (index 7)"),
        ]
        for kind, keys, expected in cases:
            result = run(self.table([{**COMMON, **keys}]), kind)
            self.assertEqual(result.returncode, 0, f"kind {kind}: {result.stderr}")
            self.assertEqual(result.stdout.splitlines(), [
                "0 PLC1.m1: dataType 4, northDataType 4, upload 1, readWrite 1", expected,
                "1 objects, 0 failed"], f"kind {kind}")

    def test_a_failing_object_is_counted_and_named(self):
        good = {**COMMON, "addrType": 1, "addr": 0}
        bad = {**COMMON, "addrType": 1}
        result = run(self.table([good, bad, good]), 7)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("object 1 does not parse", result.stderr)
        self.assertIn("Cannot find json key mapping_table addr in the object", result.stderr)
        self.assertEqual(result.stdout.splitlines()[-1], "3 objects, 1 failed")

    def test_usage_and_file_errors_exit_with_2(self):
        not_json = self.dir / "broken.json"
        not_json.write_text('[{"ctrlName": ]', encoding="utf-8")
        not_array = self.dir / "object.json"
        not_array.write_text("{}", encoding="utf-8")
        cases = [
            ("no kind", [not_array], "usage:"),
            ("kind not a number", [not_array, "modbus"], "KIND must be a number"),
            ("kind past 32 bits", [not_array, "4294967297"], "KIND must be a number"),
            ("not JSON", [not_json, 1], f"{not_json}:1:"),
            ("not an array", [not_array, 1], "not a JSON array"),
            ("no such file", [self.dir / "missing.json", 1], "missing.json"),
        ]
        for case, args, message in cases:
            result = run(*args)
            self.assertEqual(result.returncode, 2, case)
            self.assertIn(message, result.stderr, case)
            self.assertEqual(result.stdout, "", case)


if __name__ == "__main__":
    unittest.main()
