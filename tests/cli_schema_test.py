#!/usr/bin/env python3
"""`north schema` against the parsers: every example table validates against
its protocol's generated schema, and for objects with one key removed or
mistyped the schema and the parser (run through `north check`) agree on
accept or reject. Environment: NORTH_TOOL, NORTH_SOURCE_DIR.
"""
import json
import os
import pathlib
import subprocess
import tempfile
import unittest

from jsonschema import Draft202012Validator

TOOL = os.environ.get("NORTH_TOOL", "north")
SOURCE = pathlib.Path(os.environ.get("NORTH_SOURCE_DIR", pathlib.Path(__file__).parent.parent))
EXAMPLES = sorted((SOURCE / "examples").glob("*.json"))


def schema_of(protocol):
    result = subprocess.run([TOOL, "schema", "--protocol", protocol], capture_output=True,
                            text=True, timeout=60, check=True)
    schema = json.loads(result.stdout)
    Draft202012Validator.check_schema(schema)
    return Draft202012Validator(schema)


def parser_accepts(protocol, objects):
    """Per object, whether north_parse_mapping_table() accepts it."""
    with tempfile.NamedTemporaryFile("w", suffix=".json", encoding="utf-8") as table:
        json.dump(objects, table, ensure_ascii=False)
        table.flush()
        result = subprocess.run([TOOL, "check", "--format", "json", "--protocol", protocol, table.name],
                                capture_output=True, text=True, timeout=60)
    assert result.returncode in (0, 1), result.stderr
    failed = {d["index"] for d in json.loads(result.stdout)["diagnostics"] if d["severity"] == "error"}
    return [i not in failed for i in range(len(objects))]


def common(data_type, upload, **keys):
    obj = {"ctrlName": "c", "measureName": "m", "dataType": data_type, "measureUploadType": upload,
           "northDataType": data_type, "readWrite": "ro"}
    obj.update(keys)
    return obj


# Objects that reach the conditional keys, beside the examples: dead zone
# of an integer and a real type, an exempt integer, bit ranges, a data set.
EXTRA_BASES = {
    "modbus_slave": [
        common("WORD", "deadZone", enableBit=0, deadZonePercent="5", startMapAddr="400001", endMapAddr="400001"),
        common("WORD", "deadZone", enableBit=1, startMapAddr="400002", endMapAddr="400002"),
        common("DOUBLE", "deadZone", deadZonePercent="1", startMapAddr="300001", endMapAddr="300004"),
        common("STRING", "deadZone", startMapAddr="400010", endMapAddr="400020"),
    ],
    "iec_server": [common("INT", "periodic", enableBit=0, asduAddr=1, typeId=1, startIOA=9,
                          transformType=3, startBit=0, endBit=3)],
    "iec61850_server": [common("BIT", "onChange", cdcType="SPS", daRef="LD0/GGIO1.Ind1.stVal",
                               addDataSet=1, dataSetName="ds", transformType=3, startBit=1, endBit=1)],
}

# Values that a name check refuses though their JSON type is right.
NAME_VARIANTS = {
    "modbus_slave": [("startMapAddr", "900001")],
    "sl651": [("identifi", "水温 "), ("identifi", "化学需氧量（COD）")],
    "bacnet_server": [("objectType", "ai")],
}


def variants(base):
    """(description, object): the base, each key removed, each key mistyped."""
    yield "as given", base
    for key, value in base.items():
        removed = {k: v for k, v in base.items() if k != key}
        yield f"without {key}", removed
        wrong = [7, None] if isinstance(value, str) else ["7", None, True]
        for bad in wrong:
            yield f"{key}={json.dumps(bad)}", dict(base, **{key: bad})


class SchemaTest(unittest.TestCase):
    def test_examples_validate_against_their_schema(self):
        self.assertGreaterEqual(len(EXAMPLES), 10)
        for table in EXAMPLES:
            validator = schema_of(table.stem)
            for index, obj in enumerate(json.loads(table.read_text("utf-8"))):
                errors = [e.message for e in validator.iter_errors(obj)]
                self.assertEqual(errors, [], f"{table.name} object {index}")

    def test_schema_and_parser_agree_on_missing_and_mistyped_keys(self):
        for table in EXAMPLES:
            protocol = table.stem
            validator = schema_of(protocol)
            bases = json.loads(table.read_text("utf-8")) + EXTRA_BASES.get(protocol, [])
            cases = [(f"{protocol} base {b}: {what}", obj)
                     for b, base in enumerate(bases) for what, obj in variants(base)]
            cases += [(f"{protocol}: {key}={value!r}", dict(bases[0], **{key: value}))
                      for key, value in NAME_VARIANTS.get(protocol, [])]
            accepted = parser_accepts(protocol, [obj for _, obj in cases])
            rejected_by_parser = 0
            for (case, obj), parser_ok in zip(cases, accepted):
                self.assertEqual(validator.is_valid(obj), parser_ok,
                                 f"{case}: parser {'accepts' if parser_ok else 'rejects'} {obj}")
                rejected_by_parser += not parser_ok
            self.assertGreater(rejected_by_parser, 0, f"{protocol}: the variants include faults")


if __name__ == "__main__":
    unittest.main(verbosity=2)
