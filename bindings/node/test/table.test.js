'use strict';
// The binding's tables over a private host store: parse, values of every
// type, the upload rule, the change check, lookup and writes.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const north = require('..');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'north-node-'));
north.store.open(path.join(dir, 'store'));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

// One kind-8 object (common keys only).
function point(measureName, type, extra = {}) {
  const integer = !['BIT', 'FLOAT', 'DOUBLE', 'STRING'].includes(type);
  return {
    ctrlName: 'T', measureName, dataType: type, measureUploadType: 'periodic',
    ...(integer ? { enableBit: 0 } : {}), northDataType: type, readWrite: 'rw', ...extra,
  };
}
const open = (objects, kind = 'none') => north.Table.open(kind, { text: JSON.stringify(objects) });

test('open: points, rejected objects and unreadable tables', () => {
  const t = open([point('a', 'WORD'), { ctrlName: 'T', measureName: 'b', dataType: 'WORD' }, point('c', 'FLOAT')]);
  assert.deepEqual(t.points.map((p) => [p.index, p.object, p.key, p.typeName]),
    [[0, 0, 'T.a', 'WORD'], [1, 2, 'T.c', 'FLOAT']]);
  assert.deepEqual(t.rejected, [{
    object: 1, name: 'T.b',
    message: 'Cannot find json key json_mapping_table measureUploadType in the object',
  }]);

  for (const [source, pattern] of [
    [{ text: '[{"a": 1},' }, /line 1, column \d+/],
    [{ text: '{"a": 1}' }, /not a JSON array/],
    [{ path: path.join(dir, 'missing.json') }, /cannot read mapping table .*missing\.json/],
  ]) assert.throws(() => north.Table.open('none', source), pattern, JSON.stringify(source));
  assert.throws(() => north.Table.open(11, { text: '[]' }), RangeError);
  assert.throws(() => north.Table.open('opcua', { text: '[]' }), RangeError);
});

test('openAsync: the same table as open(), parsed off the loop; the same errors', async () => {
  const objects = [point('a', 'WORD'), { ctrlName: 'T', measureName: 'b', dataType: 'WORD' },
    point('c', 'STRING', { nodeId: 'ns=2;s=c' }), point('n', 'DINT', { nodeId: 'ns=2;i=7' })];
  for (let k = 0; k < 2000; ++k) objects.push(point(`p${k}`, 'FLOAT', { nodeId: `ns=2;s=p${k}` }));
  const text = JSON.stringify(objects);
  const sync = north.Table.open('opcua_server', { text });
  // A parse on the loop would resolve before the loop turns once.
  let turned = false;
  setImmediate(() => { turned = true; });
  const async = await north.Table.openAsync('opcua_server', { text });
  assert.ok(turned, 'the loop went on during the parse');
  assert.deepEqual([async.kind, async.points, async.rejected], [sync.kind, sync.points, sync.rejected]);
  north.store.put('T.c', 'a text longer than sixteen bytes');
  const c = async.find('T', 'c');
  async.refresh(c);
  assert.equal(async.value(c, 0), 'a text longer than sixteen bytes');
  sync.close();
  async.close();

  for (const [source, pattern] of [
    [{ text: '[{"a": 1},' }, /line 1, column \d+/],
    [{ text: '{"a": 1}' }, /not a JSON array/],
    [{ path: path.join(dir, 'missing.json') }, /cannot read mapping table .*missing\.json/],
  ]) await assert.rejects(north.Table.openAsync('none', source), pattern, JSON.stringify(source));
  await assert.rejects(north.Table.openAsync(11, { text: '[]' }), RangeError);
});

test('open: each kind gives its record as a plain object', () => {
  const examples = path.join(__dirname, '..', '..', '..', 'examples');
  const cases = {
    modbus_slave: ['function', 'startMapAddrText', 'startMapAddr', 'endMapAddr'],
    iec_server: ['asduAddr', 'typeId', 'startIOA', 'transformType', 'startBit', 'endBit'],
    opcua_server: ['nodeId', 'nsIndex', 'idType', 'numericId', 'stringId'],
    sl651: ['identifi'],
    hj212_client: ['encode', 'block'],
    bacnet_server: ['objectType', 'objectInstance'],
    dnp3: ['addrType', 'addr'],
    none: [],
    iec61850_server: ['cdcType', 'daRef', 'doRef', 'addDataSet', 'dataSetName', 'transformType', 'startBit', 'endBit'],
    snmp_agent: ['oid', 'index'],
  };
  for (const [kind, keys] of Object.entries(cases)) {
    const t = north.Table.open(kind, { path: path.join(examples, `${kind}.json`) });
    assert.equal(t.kind, north.kinds[kind]);
    assert.deepEqual(t.rejected, [], kind);
    assert.ok(t.points.length > 0, kind);
    for (const p of t.points) assert.deepEqual(Object.keys(p.args), keys, kind);
  }
});

test('open: an OPC UA node id is split by the kind its text gives', () => {
  const t = open([
    point('n', 'WORD', { nodeId: 'ns=2;i=850' }),
    point('s', 'WORD', { nodeId: 'ns=3;s=Line1.Temp' }),
    point('x', 'WORD', { nodeId: 'i=850' }),
  ], 'opcua_server');
  assert.deepEqual(t.points.map((p) => p.args), [
    { nodeId: 'ns=2;i=850', nsIndex: 2, idType: 1, numericId: 850, stringId: '' },
    { nodeId: 'ns=3;s=Line1.Temp', nsIndex: 3, idType: 0, numericId: 0, stringId: 'Line1.Temp' },
    { nodeId: 'i=850', nsIndex: 0, idType: 0, numericId: 0, stringId: '' },
  ]);
});

// [type, published text, cell value]
const readCases = [
  ['BIT', '1', true], ['BIT', '0', false],
  ['BYTE', '300', 44], ['SINT', '200', -56], ['WORD', '65535', 65535], ['INT', '32768', -32768],
  ['DWORD', '-1', 4294967295], ['DINT', '-7', -7], ['FLOAT', '0.1', Math.fround(0.1)],
  ['STRING', 'héllo', 'héllo'], ['BCD', '1234', 1234], ['ULONG', '-1', 2n ** 64n - 1n],
  ['LONG', '-9223372036854775808', -(2n ** 63n)], ['DOUBLE', '2.5e-300', 2.5e-300], ['BCD32', '99999999', 99999999],
];

test('value: every type in its JS form, undefined until a refresh succeeds', () => {
  const t = open(readCases.map(([type], k) => point(`r${k}`, type)));
  readCases.forEach(([, text], k) => {
    assert.equal(t.value(k, 0), undefined);
    north.store.put(t.points[k].key, text);
  });
  assert.deepEqual(t.refreshAll(), readCases.map((_, k) => k));
  assert.equal(t.failed, 0);
  readCases.forEach(([type, text, expected], k) => {
    for (const cell of [0, 1]) assert.equal(t.value(k, cell), expected, `${type} ${text} cell ${cell}`);
    assert.ok(t.refreshed(k) && t.lastRefreshOk(k));
  });

  // A record that goes away: the refresh fails, the last value stays.
  north.store.remove(t.points[2].key);
  assert.deepEqual(t.refresh(2), { ok: false, report: false });
  assert.equal(t.lastRefreshOk(2), false);
  assert.equal(t.refreshed(2), true);
  assert.equal(t.value(2, 1), 44);
  assert.throws(() => t.value(0, 2), RangeError);
  assert.throws(() => t.value(99, 0), RangeError);
});

test('value: null for a BCD whose published number is no BCD value, until a valid one comes', () => {
  const t = open([point('b', 'BCD'), point('b32', 'BCD32')]);
  // [index, published, value]: 70000 and 4294967297 would read 4464 and 1 from their cells.
  const cases = [
    [0, '70000', null], [0, '10000', null], [0, '-1', null], [0, '9999', 9999],
    [1, '4294967297', null], [1, '100000000', null], [1, '99999999', 99999999],
  ];
  for (const [k, text, expected] of cases) {
    north.store.put(t.points[k].key, text);
    assert.equal(t.refresh(k).ok, true, text);
    for (const cell of [0, 1]) assert.equal(t.value(k, cell), expected, `${text} cell ${cell}`);
  }
});

test('refresh: the upload rule decides which refreshes report', () => {
  // [upload mode, extra keys, published sequence, expected reports]
  const cases = [
    ['deadZone', { deadZonePercent: '10' }, [100, 105, 111, 111, 121, 90, 90], [1, 0, 1, 0, 0, 1, 0]],
    ['onChange', {}, [5, 5, 6, 6, 5], [1, 0, 1, 0, 1]],
    ['periodic', {}, [5, 5, 6], [1, 1, 1]],
  ];
  const t = open(cases.map(([mode, extra], k) => point(`u${k}`, 'DINT', { measureUploadType: mode, ...extra })));
  cases.forEach(([mode, , sequence, expected], k) => {
    const got = sequence.map((v) => {
      north.store.put(t.points[k].key, String(v));
      return t.refresh(k).report ? 1 : 0;
    });
    assert.deepEqual(got, expected, mode);
  });
  // A failed refresh in between neither reports nor counts as the first one.
  north.store.remove(t.points[1].key);
  assert.deepEqual(t.refresh(1), { ok: false, report: false });
  north.store.put(t.points[1].key, '5');
  assert.deepEqual(t.refresh(1), { ok: true, report: false });

  // Texts: onChange compares the text; a text longer than the first is
  // served whole (its cells sized again), published or written.
  const s = open([point('s', 'STRING', { measureUploadType: 'onChange' })]);
  const texts = ['hello', 'hello', '0123456789', '0123456789', 'short', 'a much longer recipe name'];
  const seen = texts.map((v) => {
    north.store.put(s.points[0].key, v);
    return [s.refresh(0).report, s.value(s.points[0].index, 0), s.value(0, 1)];
  });
  assert.deepEqual(seen, texts.map((v, k) => [k === 0 || v !== texts[k - 1], v, v]));
  s.write([{ index: 0, value: 'written, and longer than any before' }]);
  assert.equal(s.value(0, 1), 'written, and longer than any before');
});

test('carryFrom: the points that stay report after a reload what they would have without it', () => {
  const zone = { measureUploadType: 'deadZone', deadZonePercent: '5' };
  // [measure, in the old table, in the new one, reports at the refresh after the swap, value]
  const cases = [
    ['stays', point('stays', 'FLOAT', zone), point('stays', 'FLOAT', zone), false, 100],
    ['int', point('int', 'DINT', zone), point('int', 'DINT', zone), false, 100],
    ['text', point('text', 'STRING', { measureUploadType: 'onChange' }),
      point('text', 'STRING', { measureUploadType: 'onChange' }), false, '104'],
    ['rule', point('rule', 'FLOAT', zone), point('rule', 'FLOAT', { measureUploadType: 'onChange' }), true, 104],
    ['zone', point('zone', 'FLOAT', zone), point('zone', 'FLOAT', { ...zone, deadZonePercent: '2' }), true, 104],
    ['type', point('type', 'FLOAT', zone), point('type', 'DOUBLE', { ...zone, dataType: 'FLOAT' }), true, 104],
    ['new', null, point('new', 'FLOAT', zone), true, 104],
  ];
  const old = open(cases.filter((c) => c[1]).map((c) => c[1]));
  for (const [measure] of cases) north.store.put(`T.${measure}`, '100');
  old.refreshAll();
  for (const [measure] of cases) north.store.put(`T.${measure}`, '104');
  assert.deepEqual(old.refreshAll(), [2], 'inside the band only the text reports');
  const fresh = open(cases.map((c) => c[2]));
  assert.equal(fresh.carryFrom(old), 3);
  const reported = fresh.refreshAll();
  cases.forEach(([measure, , , reports, value], k) => {
    assert.equal(reported.includes(k), reports, measure);
    assert.equal(fresh.value(k, 1), value, measure);
  });
  // Then the dead zone goes on from 100, not from 104.
  north.store.put('T.stays', '105.5');
  assert.deepEqual(fresh.refresh(0), { ok: true, report: true });
  old.close(); // it holds what the fresh table's points held; freed as any table

  assert.throws(() => fresh.carryFrom({}), TypeError);
  assert.throws(() => fresh.carryFrom(fresh), TypeError);
  assert.throws(() => fresh.carryFrom(old), /closed/);
  fresh.close();
});

test('refreshAll: a point without a record waits out its backoff; refresh() does not', () => {
  const t = open([point('b1', 'WORD'), point('b2', 'WORD')]);
  north.store.put('T.b2', '1');
  assert.deepEqual(t.refreshAll(), [1]);
  assert.equal(t.failed, 1);
  north.store.put('T.b1', '5');
  assert.deepEqual(t.refreshAll(), [1], 'b1 waits, its record is not read before a second');
  assert.equal(t.failed, 1);
  assert.equal(t.value(0, 0), undefined);
  assert.deepEqual(t.refreshAll({ backoff: false }), [0, 1]);
  assert.equal(t.failed, 0);
  assert.equal(t.value(0, 0), 5);
});

test('open and openAsync: the points of a large table come whole and in order', async () => {
  // Over two of the binding's description texts (2048 points each) and into a third.
  const objects = Array.from({ length: 4097 }, (_, k) => point(`p${k}`, k % 2 ? 'WORD' : 'STRING'));
  const text = JSON.stringify(objects);
  for (const [how, t] of [['open', north.Table.open('none', { text })],
    ['openAsync', await north.Table.openAsync('none', { text })]]) {
    assert.equal(t.points.length, objects.length, how);
    const wrong = t.points.findIndex((p, k) => p.index !== k || p.key !== `T.p${k}` ||
      p.typeName !== (k % 2 ? 'WORD' : 'STRING'));
    assert.equal(wrong, -1, `${how}: point ${wrong}`);
    t.close();
  }
});

test('refreshAll over a range refreshes only its points, and counts only its failures', () => {
  const t = open([point('range0', 'WORD'), point('range1', 'WORD'), point('range2', 'WORD'), point('range3', 'WORD')]);
  for (const k of [0, 2, 3]) north.store.put(`T.range${k}`, String(10 + k)); // range1 has no record
  assert.deepEqual(t.refreshAll({ begin: 1, end: 3 }), [2]);
  assert.equal(t.failed, 1, 'range1 failed');
  assert.deepEqual([0, 1, 2, 3].map((k) => t.refreshed(k)), [false, false, true, false], 'only range1 and range2 were read');
  assert.deepEqual(t.refreshAll({ begin: 3, end: 4 }), [3]);
  assert.equal(t.failed, 0, 'range1 is outside the range');
  assert.deepEqual(t.refreshAll({ begin: 2, end: 2 }), []);
  for (const [begin, end] of [[-1, 2], [3, 2], [0, 5]]) {
    assert.throws(() => t.refreshAll({ begin, end }), RangeError, `${begin} to ${end}`);
  }
});

test('changed and find', () => {
  const t = open([point('b', 'BYTE'), point('f', 'FLOAT'), point('u', 'ULONG'), point('s', 'STRING'), point('b', 'WORD')]);
  for (const [k, text] of [[0, '255'], [1, '0.1'], [2, '-1'], [3, 'abc']]) north.store.put(t.points[k].key, text);
  assert.equal(t.changed(3, 1, 'abc'), false); // no text buffer yet: nothing to compare
  t.refreshAll();
  // [index, candidate, changed]
  for (const [k, candidate, expected] of [
    [0, 255, false], [0, -1, true], [0, 511, true], [0, 255n, false], [0, 2.5, true],
    [1, 0.1, false], [1, NaN, true], [2, 2n ** 64n - 1n, false], [2, -1, true],
    [3, 'abc', false], [3, 'abd', true],
  ]) assert.equal(t.changed(k, 1, candidate), expected, `${t.points[k].typeName} ${candidate}`);
  assert.throws(() => t.changed(3, 1, 5), TypeError);
  assert.equal(t.find('T', 'b'), 0);
  assert.equal(t.find('T', 'nope'), -1);
});

test('write: every writable type reaches the store and reads back', () => {
  // [type, written, read back]
  const cases = [
    ['BIT', true, true], ['BIT', 0, false], ['BYTE', 255, 255], ['SINT', -128, -128], ['WORD', 65535, 65535],
    ['INT', -32768, -32768], ['DWORD', 4294967295, 4294967295], ['DINT', -2147483648, -2147483648],
    ['FLOAT', 0.1, Math.fround(0.1)], ['STRING', 'ünï', 'ünï'], ['BCD', 9999, 9999],
    ['ULONG', 2n ** 64n - 1n, 2n ** 64n - 1n], ['ULONG', 7, 7n], ['LONG', -(2n ** 63n), -(2n ** 63n)],
    ['DOUBLE', -1e300, -1e300], ['BCD32', 99999999, 99999999],
    ['FLOAT', -Infinity, -Infinity], ['DOUBLE', Infinity, Infinity], // they read back as themselves
  ];
  const t = open(cases.map(([type], k) => point(`w${k}`, type, k === 0 ? { readWrite: 'wo' } : {})));
  t.write(cases.map(([, value], index) => ({ index, value })));
  cases.forEach(([type, value, expected], k) => {
    assert.equal(t.value(k, 0), expected, `${type} ${value}`);
    assert.equal(t.value(k, 1), expected, `${type} ${value}`);
  });
  // Both texts of the record, as `north store get` shows them.
  if (process.env.NORTH_TOOL) {
    const out = spawnSync(process.env.NORTH_TOOL, ['store', 'get', '--store', path.join(dir, 'store'), t.points[11].key], { encoding: 'utf8' });
    assert.match(out.stdout, /text0\s+"-1"[\s\S]*text1\s+"-1"/, out.stdout + out.stderr);
  }
});

test('write: refusals carry their code and write nothing', () => {
  const t = open([point('ro', 'WORD', { readWrite: 'ro' }), point('w', 'WORD'), point('u', 'ULONG'),
    point('s', 'STRING'), point('f', 'FLOAT'), point('bit', 'BIT'), point('bcd', 'BCD')]);
  north.store.put(t.points[1].key, '1');
  t.refresh(1);
  // [items, code]
  for (const [items, code] of [
    [[{ index: 0, value: 5 }], 'ENOTWRITABLE'],
    [[{ index: 1, value: '5' }], 'ETYPE'],
    [[{ index: 3, value: 5 }], 'ETYPE'],
    [[{ index: 4, value: 5n }], 'ETYPE'],
    [[{ index: 1, value: 65536 }], 'ERANGE'],
    [[{ index: 1, value: 1.5 }], 'ERANGE'],
    [[{ index: 2, value: -1 }], 'ERANGE'],
    [[{ index: 2, value: 2n ** 64n }], 'ERANGE'],
    [[{ index: 4, value: 1e39 }], 'ERANGE'],
    [[{ index: 4, value: NaN }], 'ERANGE'],
    [[{ index: 5, value: 2 }], 'ERANGE'],
    [[{ index: 6, value: 10000 }], 'ERANGE'],
    [[{ index: 3, value: 'a\0b' }], 'ERANGE'],
    [[{ index: 1, value: 7 }, { index: 0, value: 7 }], 'ENOTWRITABLE'], // all or nothing
  ]) {
    assert.throws(() => t.write(items), (e) => e.code === code, JSON.stringify(items, (k, v) => (typeof v === 'bigint' ? `${v}n` : v)));
  }
  t.refresh(1);
  assert.equal(t.value(1, 0), 1, 'the good item of a refused write was not written');
  assert.throws(() => t.write([{ index: 9, value: 1 }]), RangeError);
});

test('store.check: null for a store it can read, else where it is and why not', () => {
  const garbage = path.join(dir, 'garbage');
  fs.mkdirSync(garbage);
  fs.writeFileSync(path.join(garbage, 'data.mdb'), 'x'.repeat(8192)); // no LMDB file, for root too
  try {
    for (const [where, expected] of [
      [path.join(dir, 'store'), null],
      [path.join(dir, 'none'), { absent: true, reason: /no store at this location/ }],
      [garbage, { absent: false, reason: /MDB_INVALID/ }],
    ]) {
      const look = north.store.check(where);
      if (expected === null) {
        assert.equal(look, null, where);
        continue;
      }
      assert.equal(look.where, where);
      assert.equal(look.absent, expected.absent, where);
      assert.match(look.reason, expected.reason, where);
    }
  } finally {
    north.store.open(path.join(dir, 'store')); // the other tests' store again
  }
});

test('close: later calls throw', () => {
  const t = open([point('s', 'STRING')]);
  north.store.put(t.points[0].key, 'x');
  t.refresh(0);
  t.close();
  assert.equal(t.closed, true);
  for (const call of [() => t.refresh(0), () => t.value(0, 0), () => t.refreshAll(), () => t.close()]) {
    assert.throws(call, /closed/);
  }
});
