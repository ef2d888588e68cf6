#!/usr/bin/python3
"""Every program of the tree refuses a command line in the same words:
"PROGRAM: why" and "Try 'PROGRAM --help'." with exit 2, the program named
by its base name however it was started; its --help opens with "Usage:";
and a service whose table file cannot be opened names the path and the
system's reason, not a line and column that do not exist.

Environment: NORTH_TOOL, NORTH_MODBUS_SLAVE, NORTH_SNMP_AGENT, NORTH_IEC104_SERVER (the C++
programs, each optional), NORTH_NODE (node, for the Node.js programs,
optional) and NORTH_SOURCE_DIR (the tree, for the Node.js scripts).

    /usr/bin/python3 tests/services/usage_test.py UsageTest
"""
import os
import re
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("NORTH_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
NODE = os.environ.get("NORTH_NODE")


def node_script(path):
    return [NODE, os.path.join(SOURCE, path)] if NODE else None


def built(variable):
    return [os.environ[variable]] if os.environ.get(variable) else None


# name, command (None: not built here), a bad value it refuses, the
# arguments a start needs besides --table (None: it takes no table)
PROGRAMS = [
    ("north", built("NORTH_TOOL"), ["check"], None),
    ("north-modbus-slave", built("NORTH_MODBUS_SLAVE"), ["--interval", "5"], ["--listen", "127.0.0.1:1"]),
    ("north-snmp-agent", built("NORTH_SNMP_AGENT"), ["--interval", "5"], ["--agentx", "/nonexistent/agentx"]),
    ("north-iec104-server", built("NORTH_IEC104_SERVER"), ["--k", "0"], ["--listen", "127.0.0.1:1"]),
    ("north-opcua-server", node_script("services/opcua_server/bin/north-opcua-server.js"), ["--interval", "5"],
     ["--listen", "127.0.0.1:1", "--pki", "/nonexistent/pki"]),
    ("north-bacnet-device", node_script("services/bacnet_device/bin/north-bacnet-device.js"), ["--device-id", "x"],
     ["--device-id", "1", "--listen", "127.0.0.1:1"]),
    ("north-opcua-read", node_script("services/opcua_server/bin/north-opcua-read.js"), ["--security", "x"], None),
    ("north-bacnet-read", node_script("services/bacnet_device/bin/north-bacnet-read.js"), ["--timeout", "0"], None),
]


class UsageTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.env = dict(os.environ, NORTH_STORE_DIR=os.path.join(self.dir, "store"), HOME=self.dir)

    def tearDown(self):
        self.tmp.cleanup()

    def run_program(self, command, *args):
        return subprocess.run(command + list(args), capture_output=True, text=True, timeout=60,
                              env=self.env, cwd=self.dir)

    def programs(self):
        present = [row for row in PROGRAMS if row[1] is not None]
        self.assertTrue(present, "no program to try: NORTH_TOOL and the others unset")
        return present

    def test_refusals_name_the_program_and_its_help(self):
        for name, command, bad, _ in self.programs():
            for args in (["--no-such-option"], bad):
                result = self.run_program(command, *args)
                case = f"{name} {' '.join(args)}"
                self.assertEqual(result.returncode, 2, f"{case}: {result.stderr}")
                lines = result.stderr.splitlines()
                self.assertTrue(lines and lines[0].startswith(f"{name}: "), f"{case}: first line {lines[:1]}")
                # north names the subcommand whose --help to read.
                self.assertRegex(lines[-1], rf"^Try '{re.escape(name)}( [a-z-]+)* --help'\.$", case)
                self.assertNotIn("/", lines[0].split(":")[0], f"{case}: the base name")

    def test_help_opens_with_usage(self):
        for name, command, _, _ in self.programs():
            result = self.run_program(command, "--help")
            self.assertEqual(result.returncode, 0, f"{name}: {result.stderr}")
            self.assertRegex(result.stdout, rf"(?m)^Usage: {re.escape(name)}\b", name)

    def test_missing_table_names_the_path_and_reason(self):
        missing = os.path.join(self.dir, "absent.json")
        for name, command, _, start in self.programs():
            if start is None:
                continue
            result = self.run_program(command, "--table", missing, "--status",
                                      os.path.join(self.dir, "status.json"), *start)
            self.assertEqual(result.returncode, 2, f"{name}: {result.stderr}")
            self.assertIn(f"cannot read mapping table {missing}: No such file or directory\n",
                          result.stderr, name)
            self.assertNotIn("line -1", result.stderr, name)


if __name__ == "__main__":
    unittest.main()
