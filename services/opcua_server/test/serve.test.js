'use strict';
// north-opcua-server's address space, reads and writes, seen by
// node-opcua's client.
const test = require('node:test');
const assert = require('node:assert/strict');

const { AttributeIds, DataType, NodeClass, StatusCodes, Variant, VariantArrayType, resolveNodeId } = require('node-opcua-client');
const { Int64ToBigInt, UInt64ToBigInt } = require('node-opcua-basic-types');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { Service, connect, point, clientPki } = require('./fixture');

// [type, OPC UA DataType, published text, value read, value written]
const types = [
  ['BIT', DataType.Boolean, '1', true, false],
  ['BYTE', DataType.Byte, '200', 200, 7],
  ['SINT', DataType.SByte, '-5', -5, -128],
  ['WORD', DataType.UInt16, '65535', 65535, 1500],
  ['INT', DataType.Int16, '-32768', -32768, 32767],
  ['DWORD', DataType.UInt32, '4294967295', 4294967295, 123456],
  ['DINT', DataType.Int32, '-2147483648', -2147483648, 2147483647],
  ['FLOAT', DataType.Float, '0.1', Math.fround(0.1), 2.5],
  ['DOUBLE', DataType.Double, '-1.5e300', -1.5e300, 0.1],
  ['STRING', DataType.String, 'grüße', 'grüße', 'recipe B'],
  ['BCD', DataType.UInt16, '9999', 9999, 1234],
  ['BCD32', DataType.UInt32, '99999999', 99999999, 12345678],
  ['ULONG', DataType.UInt64, '-1', 2n ** 64n - 1n, 2n ** 63n],
  ['LONG', DataType.Int64, '-9223372036854775808', -(2n ** 63n), 2n ** 62n],
];

function plain(variant) {
  if (variant.dataType === DataType.UInt64) return UInt64ToBigInt(variant.value);
  if (variant.dataType === DataType.Int64) return Int64ToBigInt(variant.value);
  return variant.value;
}

function variant(dataType, value) {
  if (typeof value === 'bigint') {
    const bits = BigInt.asUintN(64, value);
    return new Variant({ dataType, arrayType: VariantArrayType.Scalar, value: [Number(bits >> 32n), Number(bits & 0xffffffffn)] });
  }
  return new Variant({ dataType, value });
}

const objects = [
  ...types.map(([type]) => point('PLC1', type.toLowerCase(), type)),
  point('PLC2', 'never', 'WORD'),
  point('PLC2', 'ro', 'WORD', { readWrite: 'ro' }),
  point('PLC2', 'wo', 'WORD', { readWrite: 'wo' }),
  point('PLC2', 'numeric', 'DINT', { nodeId: 'ns=3;i=850' }),
  point('PLC2', 'twin', 'DINT', { nodeId: 'ns=3;i=850' }), // the same node id: left out
  point('PLC2', 'nons', 'DINT', { nodeId: 'i=851' }), // no namespace: left out
  { ctrlName: 'PLC2', measureName: 'broken', dataType: 'WORD' }, // refused by the library
];
const nodeOf = (type) => `ns=2;s=PLC1.${type.toLowerCase()}`;

let service;
let c;
test.before(async () => {
  service = await Service.start(objects);
  types.forEach(([type, , text]) => service.put(`PLC1.${type.toLowerCase()}`, text));
  service.put('PLC2.numeric', '42');
  service.put('PLC2.ro', '3');
  c = await connect(service);
});
test.after(async () => {
  await c?.close();
  await service?.stop();
});

async function readValues(nodes) {
  return c.session.read(nodes.map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value })));
}

// Until the next refresh has brought `nodeId` to `predicate`.
async function until(nodeId, predicate) {
  for (let k = 0; k < 100; ++k) {
    const [dv] = await readValues([nodeId]);
    if (predicate(dv)) return dv;
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.fail(`${nodeId} never reached the expected value`);
}

test('browse: a folder per ctrlName, each point with its node id and DataType; refused points logged', async () => {
  const objectsFolder = await c.session.browse('ObjectsFolder');
  const folders = objectsFolder.references.filter((r) => r.nodeId.namespace !== 0).map((r) => r.browseName.name).sort();
  assert.deepEqual(folders, ['PLC1', 'PLC2']);
  const plc1 = await c.session.browse('ns=1;s=PLC1');
  assert.deepEqual(plc1.references.map((r) => [r.nodeId.toString(), r.nodeClass]).sort(),
    types.map(([type]) => [nodeOf(type), NodeClass.Variable]).sort());
  const plc2 = await c.session.browse('ns=1;s=PLC2');
  assert.deepEqual(plc2.references.map((r) => r.nodeId.toString()).sort(),
    ['ns=2;s=PLC2.never', 'ns=2;s=PLC2.ro', 'ns=2;s=PLC2.wo', 'ns=3;i=850']);

  const dataTypes = await c.session.read(types.map(([type]) => ({ nodeId: nodeOf(type), attributeId: AttributeIds.DataType })));
  types.forEach(([type, dataType], k) => assert.equal(dataTypes[k].value.value.toString(), resolveNodeId(DataType[dataType]).toString(), type));

  assert.match(service.log, /ERROR opcua_server \S+ mapping table \S+: object 18 \(PLC2\.twin\) left out: node id ns=3;i=850 is object 17's/);
  assert.match(service.log, /object 19 \(PLC2\.nons\) left out: node id "i=851" is not ns=N;i=NUMBER/);
  assert.match(service.log, /ERROR config \S+ Cannot find json key json_mapping_table measureUploadType in the object\n.*object 20 left out \(see above\)/);
  assert.match(service.log, /serving 18 points/);
});

test('read: every type as published, an unpublished point waits, timestamps', async () => {
  const nodes = types.map(([type]) => nodeOf(type));
  await until(nodes.at(-1), (dv) => dv.statusCode === StatusCodes.Good);
  const values = await readValues(nodes);
  types.forEach(([type, dataType, , expected], k) => {
    assert.equal(values[k].statusCode, StatusCodes.Good, type);
    assert.equal(values[k].value.dataType, dataType, type);
    assert.equal(plain(values[k].value), expected, type);
    assert.ok(values[k].serverTimestamp >= values[k].sourceTimestamp, type);
  });
  const [never, numeric, wo] = await readValues(['ns=2;s=PLC2.never', 'ns=3;i=850', 'ns=2;s=PLC2.wo']);
  assert.equal(never.statusCode, StatusCodes.BadWaitingForInitialData);
  assert.equal(numeric.value.value, 42);
  assert.equal(wo.statusCode, StatusCodes.BadNotReadable);

  // A record that goes: the last value, uncertain; back: good again.
  service.remove('PLC1.word');
  const lost = await until(nodeOf('WORD'), (dv) => dv.statusCode !== StatusCodes.Good);
  assert.equal(lost.statusCode, StatusCodes.UncertainLastUsableValue);
  assert.equal(lost.value.value, 65535);
  service.put('PLC1.word', '65535');
  const back = await until(nodeOf('WORD'), (dv) => dv.statusCode === StatusCodes.Good);
  assert.equal(back.value.value, 65535);

  // A BCD whose number is no BCD value (its cell holds 70000 as 4464): no number, bad.
  service.put('PLC1.bcd', '70000');
  const beyond = await until(nodeOf('BCD'), (dv) => dv.statusCode !== StatusCodes.Good);
  assert.equal(beyond.statusCode, StatusCodes.BadOutOfRange);
  assert.equal(beyond.value.dataType, DataType.Null);
  service.put('PLC1.bcd', '9999');
  assert.equal((await until(nodeOf('BCD'), (dv) => dv.statusCode === StatusCodes.Good)).value.value, 9999);
});

test('write: every writable type reaches the store, both texts', async () => {
  const results = await c.session.write(types.map(([type, dataType, , , value]) => ({
    nodeId: nodeOf(type), attributeId: AttributeIds.Value, value: { value: variant(dataType, value) },
  })));
  types.forEach(([type, , , , value], k) => {
    assert.equal(results[k], StatusCodes.Good, type);
    const text = type === 'BIT' ? String(Number(value)) : type === 'ULONG' ? BigInt.asIntN(64, value).toString() : null;
    const [t0, t1] = service.texts(`PLC1.${type.toLowerCase()}`);
    assert.equal(t0, t1, type);
    if (text !== null) assert.equal(t0, text, type);
    else if (type === 'STRING') assert.equal(t0, value, type);
    else assert.equal(Number(t0), type === 'FLOAT' ? Math.fround(value) : Number(value), type);
  });
  const values = await readValues(types.map(([type]) => nodeOf(type)));
  types.forEach(([type, , , , value], k) => assert.equal(plain(values[k].value), type === 'FLOAT' ? Math.fround(value) : value, type));
  assert.equal((await c.session.write({ nodeId: 'ns=2;s=PLC2.wo', attributeId: AttributeIds.Value, value: { value: variant(DataType.UInt16, 9) } })), StatusCodes.Good);
  assert.deepEqual(service.texts('PLC2.wo'), ['9', '9']);
});

test('write: each refusal has its status code and writes nothing', async () => {
  // [node, variant, status]
  const cases = [
    ['ns=2;s=PLC2.ro', variant(DataType.UInt16, 1), StatusCodes.BadNotWritable],
    [nodeOf('WORD'), variant(DataType.Int32, 1), StatusCodes.BadTypeMismatch],
    [nodeOf('STRING'), variant(DataType.Double, 1), StatusCodes.BadTypeMismatch],
    [nodeOf('BCD'), variant(DataType.UInt16, 10000), StatusCodes.BadOutOfRange],
    [nodeOf('BCD32'), variant(DataType.UInt32, 100000000), StatusCodes.BadOutOfRange],
    [nodeOf('FLOAT'), variant(DataType.Float, NaN), StatusCodes.BadOutOfRange],
    [nodeOf('DOUBLE'), variant(DataType.Double, NaN), StatusCodes.BadOutOfRange],
  ];
  const before = cases.map(([node]) => service.texts(node.replace(/^ns=\d+;s=/, '')));
  const results = await c.session.write(cases.map(([nodeId, value]) => ({ nodeId, attributeId: AttributeIds.Value, value: { value } })));
  cases.forEach(([node, , status], k) => {
    assert.equal(results[k].name, status.name, node);
    assert.deepEqual(service.texts(node.replace(/^ns=\d+;s=/, '')), before[k], node);
  });
});

test('north-opcua-read reads and browses', () => {
  const script = path.join(__dirname, '..', 'bin', 'north-opcua-read.js');
  const run = (...args) => spawnSync(process.execPath, [script, '--endpoint', service.endpoint, '--pki', clientPki, ...args],
    { encoding: 'utf8', timeout: 30000 });
  const read = run('ns=3;i=850', 'ns=2;s=PLC2.never');
  assert.equal(read.status, 0, read.stderr);
  assert.match(read.stdout, /^ns=3;i=850\t42\tGood\t\d{4}-\d\d-\d\dT[\d:.]+Z\nns=2;s=PLC2\.never\t-\tBadWaitingForInitialData\t/);
  const browse = run('--browse');
  assert.equal(browse.status, 0, browse.stderr);
  assert.equal(browse.stdout.trim().split('\n').length, 18);
  assert.equal(run().status, 2);
});
