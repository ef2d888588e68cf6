'use strict';
// The Node.js services' shared module: options, help, table reload, log.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { performance } = require('node:perf_hooks');

const common = require('..');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'north-common-'));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

const rows = [
  { name: 'table', arg: 'FILE', parse: common.parse.text, required: true, help: ['the table'] },
  { name: 'listen', arg: 'HOST:PORT', parse: common.parse.hostPort(4840), default: { host: '0.0.0.0', port: 4840 }, help: ['where'] },
  { name: 'security', arg: 'MODE', parse: common.parse.choice('none', 'sign'), default: 'none', help: ['how'] },
  ...common.commonRows,
];

test('options: values, defaults and every kind of usage error', () => {
  // [argv, expected values (a subset) or the error's pattern]
  const cases = [
    [['--table', 't.json'], { table: 't.json', listen: { host: '0.0.0.0', port: 4840 }, interval: 1000, cell: 1, logLevel: 'notice' }],
    [['--table=t.json', '--listen', '127.0.0.1:4841', '--cell', '0', '--interval=10'], { listen: { host: '127.0.0.1', port: 4841 }, cell: 0, interval: 10 }],
    [['--table', 't', '--listen', '[::1]:4842'], { listen: { host: '::1', port: 4842 } }],
    [['--table', 't', '--listen', 'localhost'], { listen: { host: 'localhost', port: 4840 } }],
    [['--table', 't', '--help'], { help: true }],
    [[], /--table FILE is required/],
    [['--table'], /--table needs FILE/],
    [['--table', 't', '--bogus', '1'], /unrecognized option '--bogus'/],
    [['--table', 't', 'extra'], /unexpected argument 'extra'/],
    [['--table', 't', '--interval', '9'], /--interval: bad value '9' \(not in 10 to 3600000\)/],
    [['--table', 't', '--interval', '1e3'], /--interval: bad value/],
    [['--table', 't', '--cell', '2'], /--cell: bad value/],
    [['--table', 't', '--listen', '1.2.3.4:70000'], /--listen: bad value/],
    [['--table', 't', '--listen', '4840'], /--listen: bad value '4840' \(HOST:PORT, \[IPv6\]:PORT or HOST; a port alone needs its host, e\.g\. 0\.0\.0\.0:4840\)/],
    [['--table', 't', '--security', 'both'], /--security: bad value 'both' \(one of none, sign\)/],
    [['--table', 't', '--log-level', 'loud'], /--log-level: bad value/],
  ];
  for (const [argv, expected] of cases) {
    if (expected instanceof RegExp) {
      assert.throws(() => common.parseOptions(rows, argv), (e) => e instanceof common.UsageError && expected.test(e.message), argv.join(' '));
    } else {
      const values = common.parseOptions(rows, argv);
      for (const [k, v] of Object.entries(expected)) assert.deepEqual(values[k], v, `${argv.join(' ')}: ${k}`);
    }
  }
});

test('help: one aligned row per option, the notes after', () => {
  const text = common.formatHelp({ usage: ['Usage: x --table FILE'], rows, notes: ['Example:', '  x --table t'] });
  const lines = text.split('\n');
  for (const row of [...rows, { name: 'help' }]) {
    assert.ok(lines.some((l) => l.startsWith(`  --${row.name}`)), row.name);
  }
  const column = lines[2].indexOf('the table');
  assert.ok(lines.filter((l) => l.startsWith('  --')).every((l) => /^ {2}--\S+( \S+)? +\S/.test(l) && l[column - 1] === ' ' && l[column] !== ' '));
  assert.ok(text.endsWith('Example:\n  x --table t\n'));
});

test('help: the common rows\' help as the C++ services have it, wrapped in its column', () => {
  const lines = common.formatHelp({ usage: ['Usage: x'], rows: common.commonRowsOf('x') }).split('\n');
  const rowsOf = common.north.optionRows('x');
  assert.equal(rowsOf.find((row) => row.name === 'status').default, common.north.defaultStatusPath('x'));
  for (const row of rowsOf) {
    const at = lines.findIndex((l) => l.startsWith(`  --${row.name} `) || l === `  --${row.name}`);
    assert.notEqual(at, -1, row.name);
    const column = /^ {2}--\S+(?: \S+)? +/.exec(lines[at])[0].length;
    const rest = lines.slice(at + 1).findIndex((l) => !l.startsWith(' '.repeat(column)));
    const own = lines.slice(at, at + 1 + (rest === -1 ? lines.length : rest));
    assert.equal(own.map((l) => l.slice(column).trim()).join(' '), row.help, row.name);
    assert.ok(own.every((l) => l.length <= 80), `${row.name}: ${own.join('|')}`);
  }
});

test('writeRefusals: an answer for each refusal the binding has, by its code', () => {
  const answers = { notWritable: 'ro', type: 'type', range: 'range', store: 'store' };
  assert.deepEqual(common.writeRefusals(answers), { ENOTWRITABLE: 'ro', ETYPE: 'type', ERANGE: 'range', ESTORE: 'store' });
  const { store, ...short } = answers;
  for (const [given, message] of [
    [short, /missing store, unknown none/],
    [{ ...answers, busy: 'b' }, /missing none, unknown busy/],
  ]) {
    assert.throws(() => common.writeRefusals(given), message, JSON.stringify(given));
  }
});

test('reloadTable: the new table, or null with the reason logged', async () => {
  const good = { ctrlName: 'T', measureName: 'a', dataType: 'WORD', measureUploadType: 'periodic', enableBit: 0,
    northDataType: 'WORD', readWrite: 'rw', objectType: 'AV', objectInstance: 1 };
  const cases = [
    [JSON.stringify([good]), null],
    ['[{"a": 1},', /cannot read mapping table .*line 1/],
    ['{"a": 1}', /not a JSON array/],
    ['[]', /no point to serve from/],
    [JSON.stringify([{ ...good, measureUploadType: undefined }]), /no point to serve from/],
  ];
  for (const [text, error] of cases) {
    const file = path.join(dir, 'reload.json');
    fs.writeFileSync(file, text);
    const lines = [];
    const table = await common.reloadTable(common.north.kinds.bacnet_server, file, { error: (m) => lines.push(m) });
    if (error === null) {
      assert.deepEqual([table.points.map((p) => p.key), lines], [['T.a'], []]);
      table.close();
    } else {
      assert.equal(table, null, text);
      assert.match(lines.join('\n'), error, text);
    }
  }
});

test('inSlices: the event loop runs between slices, the work ends when step says, a throw rejects', async () => {
  const seen = [];
  let slices = 0;
  setImmediate(() => seen.push(`loop ran after slice ${slices}`));
  const deadlines = [];
  await common.inSlices((deadline) => {
    deadlines.push(deadline - performance.now());
    return ++slices === 3;
  });
  assert.deepEqual([slices, seen], [3, ['loop ran after slice 1']]);
  assert.ok(deadlines.every((left) => left > 0 && left <= common.sliceMs), `each slice has its budget: ${deadlines}`);
  await assert.rejects(common.inSlices(() => { throw new Error('step failed'); }), /step failed/);
});

test('a table file that cannot be opened: its path and the system\'s reason, no line or column', async () => {
  const missing = path.join(dir, 'absent.json');
  const expected = `cannot read mapping table ${missing}: No such file or directory`;
  const lines = [];
  const log = { error: (m) => lines.push(m) };
  assert.equal(await common.reloadTable(common.north.kinds.bacnet_server, missing, log), null);
  assert.throws(() => common.loadTable(common.north.kinds.bacnet_server, missing, log), { message: expected });
  assert.deepEqual(lines, [expected, expected]);
});

test('log: the caller function and line in the platform line', () => {
  const script = path.join(dir, 'log.js');
  fs.writeFileSync(script, [
    `const common = require(${JSON.stringify(path.join(__dirname, '..'))});`,
    "common.north.setLogLevel('info');",
    "const log = common.createLog('opcua_server');",
    'function start() { log.notice(\'serving 3 points\'); }',
    'start();',
    "log.debug('hidden');",
  ].join('\n'));
  const out = spawnSync(process.execPath, [script], { encoding: 'utf8' });
  assert.equal(out.stderr, 'NOTICE opcua_server start:4 serving 3 points\n');
});
