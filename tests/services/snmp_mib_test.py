#!/usr/bin/python3
"""`north mib` as a manager's tools read its modules: smilint (smitools) at
level 4 against the IETF base modules, and the Net-SNMP tools naming
north-snmp-agent's points through a private snmpd (tests/services/snmpd.py)
with the module loaded. Environment: NORTH_TOOL, NORTH_SNMP_AGENT and
NORTH_MIBS, the directory of SNMPv2-SMI, SNMPv2-TC and SNMPv2-CONF.

    python3 tests/services/snmp_mib_test.py LintTest     one group
"""
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from snmpd import COMMUNITY, TOOL_TIMEOUT, Snmpd  # noqa: E402
from snmp_agent_test import Agent, point  # noqa: E402

TOOL = os.environ.get("NORTH_TOOL", "north")
MIBS = os.environ.get("NORTH_MIBS", "")
SOURCE = pathlib.Path(__file__).resolve().parent.parent.parent
ROOT = "1.3.6.1.4.1.55555.9"
MODULE = "NORTH-TEST-MIB"

# Every data type as a scalar (ROOT.1.code.0) and a readable published text.
TYPES = [("BIT", "1"), ("BYTE", "200"), ("SINT", "-5"), ("WORD", "65535"), ("INT", "-300"),
         ("DWORD", "4294967295"), ("DINT", "-70000"), ("FLOAT", "21.5"), ("STRING", "Eaton"),
         ("BCD", "1234"), ("ULONG", "18446744073709551615"), ("LONG", "-9007199254740993"),
         ("DOUBLE", "0.1"), ("BCD32", "12345678")]


def every_type_table():
    table = [point(f"t_{name.lower()}", name, f"{ROOT}.1.{code}.0")
             for code, (name, _) in enumerate(TYPES, start=1)]
    # A table at ROOT.3: two columns of three rows, one a STRING.
    for row in (1, 2, 3):
        table.append(dict(point("level", "WORD", f"{ROOT}.3.1.2.{row}"), ctrlName=f"PUMP{row}"))
        table.append(dict(point("label", "STRING", f"{ROOT}.3.1.3.{row}"), ctrlName=f"PUMP{row}"))
    table += [
        point("command", "DINT", f"{ROOT}.4.1", access="wo"),
        point("set_point", "FLOAT", f"{ROOT}.4.2", access="rw"),
        point("a_b", "WORD", f"{ROOT}.4.3"),  # both read as the words "AB"
        point("aB", "WORD", f"{ROOT}.4.4"),
        dict(point("no_form", "WORD", f"{ROOT}.4.5"), northDataType="REAL"),  # left out
        point("nested", "WORD", f"{ROOT}.1.2.0.5"),                             # left out
        point("elsewhere", "WORD", "1.3.6.1.4.1.99999.1"),                      # left out
    ]
    return table


def north(*args, env=None):
    return subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True, timeout=60,
                          env=env)


class MibCase(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="north-mib-")
        self.dir = pathlib.Path(self._dir.name)

    def tearDown(self):
        self._dir.cleanup()

    def write_mib(self, table, module=MODULE, *extra, epoch="1798675200"):
        path = self.dir / "table.json"
        path.write_text(table if isinstance(table, str) else json.dumps(table))
        result = north("mib", "--table", path, "--module", module, *extra,
                       env=dict(os.environ, SOURCE_DATE_EPOCH=epoch))
        self.assertEqual(result.returncode, 0, result.stderr)
        (self.dir / module).write_text(result.stdout)
        return result


class LintTest(MibCase):
    def lint(self, module):
        result = subprocess.run(["smilint", "-s", "-l", "4", str(self.dir / module)],
                                capture_output=True, text=True, timeout=60,
                                env=dict(os.environ, SMIPATH=MIBS))
        self.assertEqual(result.stdout + result.stderr, "", f"smilint of {module}")

    def test_modules_pass_smilint(self):
        cases = [
            ("the example", (SOURCE / "examples" / "snmp_agent.json").read_text(), "UPS-POINTS-MIB"),
            ("every data type", every_type_table(), MODULE),
        ]
        for case, table, module in cases:
            with self.subTest(case):
                self.write_mib(table, module, "--enterprise", ROOT if module == MODULE else "55555")
                self.lint(module)

    def test_objects_and_what_is_left_out(self):
        result = self.write_mib(every_type_table(), MODULE, "--enterprise", ROOT)
        mib = result.stdout
        for name, syntax in [("northTestPLC7TBit", "Integer32 (0..1)"),
                             ("northTestPLC7TUlong", "Counter64"),
                             ("northTestPLC7TString", "OCTET STRING (SIZE (0..255))"),
                             ("northTestPLC7TDouble", "OCTET STRING"),
                             ("northTestLevel", "Gauge32 (0..65535)"),
                             ("northTestPLC7AB", "Gauge32 (0..65535)"),
                             ("northTestPLC7ABN4x4", "Gauge32 (0..65535)")]:
            self.assertRegex(mib, rf"\n{name} OBJECT-TYPE\n    SYNTAX      {re.escape(syntax)}\n",
                             name)
        flat = re.sub(r"\s+", " ", mib)
        for fragment in [
            # a scalar: the object above its instance .0
            "northTestPLC7TBit OBJECT-TYPE SYNTAX Integer32 (0..1) MAX-ACCESS read-only "
            "STATUS current DESCRIPTION \"The point with store key PLC7.t_bit, data type BIT.\" "
            "::= { northTestNode1 1 }",
            # SMIv2 has no write-only
            "northTestPLC7Command OBJECT-TYPE SYNTAX Integer32 MAX-ACCESS read-write STATUS current "
            "DESCRIPTION \"The point with store key PLC7.command, data type DINT, written only",
            "northTestPLC7SetPoint OBJECT-TYPE SYNTAX OCTET STRING MAX-ACCESS read-write",
            "INDEX { northTestIndex3x1x1 } ::= { northTestTable3 1 }",
            "northTestLevel OBJECT-TYPE SYNTAX Gauge32 (0..65535) MAX-ACCESS read-only STATUS "
            "current DESCRIPTION \"A column of points; by row: 1, store key PUMP1.level, data type "
            "WORD; 2, store key PUMP2.level",
        ]:
            self.assertIn(fragment, flat)
        # The agent's own line, whatever its source line.
        self.assertRegex(result.stderr, r"(?m)^ERROR snmp_agent serve_table:\d+ PLC7\.no_form "
                                        r"\(object 24\): northDataType code 0 has no SNMP form; "
                                        r"left out$")
        for line in ["north: PLC7.nested (object 25): oid 1.3.6.1.4.1.55555.9.1.2.0.5 lies below "
                     "the point PLC7.t_byte (object 1), and a MIB object has nothing below it; "
                     "left out",
                     "north: PLC7.elsewhere (object 26): oid 1.3.6.1.4.1.99999.1 lies outside the "
                     "module's root 1.3.6.1.4.1.55555.9; left out"]:
            self.assertIn(line, result.stderr)
        for left_out in ("NoForm", "Nested", "Elsewhere"):
            self.assertNotIn(f"northTestPLC7{left_out}", mib)

    def test_the_same_points_give_the_same_module(self):
        table = every_type_table()
        first = self.write_mib(table, MODULE, "--enterprise", ROOT).stdout
        again = self.write_mib(list(reversed(table)), MODULE, "--enterprise", ROOT).stdout
        self.assertEqual(re.sub(r"\(object \d+\)", "", first), re.sub(r"\(object \d+\)", "", again))

    def test_usage_errors(self):
        table = every_type_table()
        cases = [
            ("a bad module name", ["--module", "north-mib"], "a module name is an upper-case"),
            ("no common enterprise", ["--module", MODULE], "the points lie below no one enterprise"),
            ("a bad root", ["--module", MODULE, "--enterprise", "1.3.x"], "not a dotted OID"),
            ("a root above internet", ["--module", MODULE, "--enterprise", "1.3.6"],
             "lies below internet"),
        ]
        path = self.dir / "table.json"
        path.write_text(json.dumps(table))
        for case, args, message in cases:
            result = north("mib", "--table", path, *args)
            self.assertEqual(result.returncode, 2, f"{case}: {result.stderr}")
            self.assertIn(message, result.stderr, case)
            self.assertEqual(result.stdout, "", case)


class WalkTest(MibCase):
    """The module loaded into the Net-SNMP tools: the agent's points by name."""

    def setUp(self):
        super().setUp()
        self.table = every_type_table()
        self.write_mib(self.table, MODULE, "--enterprise", ROOT)
        self.snmpd = Snmpd(self.dir / "snmpd").start()
        self.addCleanup(self.snmpd.stop)
        self.agent = Agent(self.snmpd, self.dir / "agent", self.table)
        for code, (name, text) in enumerate(TYPES, start=1):
            self.agent.store.put(f"PLC7.t_{name.lower()}", text)
        for key in ("PLC7.set_point", "PLC7.a_b", "PLC7.aB", "PLC7.command"):
            self.agent.store.put(key, "7")
        for row in (1, 2, 3):
            self.agent.store.put(f"PUMP{row}.level", str(10 * row))
            self.agent.store.put(f"PUMP{row}.label", f"pump {row}")
        self.agent.start()
        self.addCleanup(self.agent.stop)

    def tool(self, name, *args):
        command = [name, "-v2c", "-c", COMMUNITY, "-m", f"+{MODULE}", "-M", f"+{self.dir}:{MIBS}",
                   "-t", str(TOOL_TIMEOUT), "-r", "1", f"127.0.0.1:{self.snmpd.port}", *args]
        result = subprocess.run(command, capture_output=True, text=True, timeout=4 * TOOL_TIMEOUT,
                                env=self.snmpd.env)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # +MODULE also asks for Net-SNMP's default modules, which the test
        # machine need not have; only this module and its imports matter.
        for line in result.stderr.splitlines():
            self.assertNotRegex(line, rf"{MODULE}|SNMPv2-(SMI|TC|CONF)|Unlinked|Did not find|Bad ", line)
        return result.stdout

    def test_walk_names_every_point(self):
        lines = self.tool("snmpwalk", ROOT).splitlines()
        # Every served point but the one written only, by name.
        self.assertEqual(len(lines), len(TYPES) + 6 + 3, "\n".join(lines))
        for line in lines:
            self.assertRegex(line, rf"^{MODULE}::northTest\w+(\.\d+)? = ", "a point by name")
        for want in [f"{MODULE}::northTestPLC7TWord.0 = Gauge32: 65535",
                     f"{MODULE}::northTestPLC7TUlong.0 = Counter64: 18446744073709551615",
                     f'{MODULE}::northTestPLC7TString.0 = STRING: "Eaton"',
                     f"{MODULE}::northTestLevel.2 = Gauge32: 20",
                     f'{MODULE}::northTestPLC7SetPoint = STRING: "7"',
                     f"{MODULE}::northTestPLC7ABN4x4 = Gauge32: 7",
                     f'{MODULE}::northTestLabel.3 = STRING: "pump 3"']:
            self.assertIn(want, lines)

    def test_table_reads_as_a_table(self):
        out = self.tool("snmptable", "-Cf", ",", "-Ci", f"{MODULE}::northTestTable3")
        rows = [line for line in out.splitlines() if line.count(",") == 2]
        self.assertEqual(rows, ["index,northTestLevel,northTestLabel", '1,10,"pump 1"',
                                '2,20,"pump 2"', '3,30,"pump 3"'], out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
