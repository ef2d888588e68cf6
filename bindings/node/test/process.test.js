'use strict';
// The status-file calls, the log line and freeing: what the binding does
// with files, standard error and memory.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const north = require('..');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'north-node-'));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
const read = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));

test('status: the six calls', () => {
  const s = north.status;
  const file = path.join(dir, 'calls.json');
  s.create(file);
  s.addLink(file, '127.0.0.1', 4840, 1, 1);
  s.addLink(file, '::1', 4841, 2, 1);
  s.setLink(file, '::1', 4841, 0);
  s.setService(file, 2);
  s.delLink(file, '127.0.0.1', 4840);
  const doc = read(file);
  assert.equal(doc.service_status.status, 2);
  assert.deepEqual(doc.link_status.map((l) => [l.id, l.ip, l.port, l.status]), [[2, '::1', 4841, 0]]);
  s.delLink(file, null, 0, 2); // by id
  assert.deepEqual(read(file).link_status, []);
  s.remove(file);
  assert.equal(fs.existsSync(file), false);
  // A failed edit throws: no such link, no such file.
  const failing = path.join(dir, 'fail.json');
  s.create(failing);
  assert.throws(() => s.setLink(failing, '10.0.0.9', 1, 1), /north_basic_status_set_link/);
  assert.throws(() => s.setService(path.join(dir, 'none', 'x.json'), 1), /north_basic_status_set_service/);
  assert.throws(() => s.addLink(failing, '1.2.3.4', 'x', 1, 1), TypeError);
});

// Runs `code` in a fresh node with the binding as `north`.
function node(code, args = [], env = {}) {
  const out = spawnSync(process.execPath, [...args, '-e', `const north = require(${JSON.stringify(path.join(__dirname, '..'))});\n${code}`],
    { encoding: 'utf8', env: { ...process.env, ...env }, timeout: 30000 });
  assert.equal(out.status, 0, out.stderr);
  return out;
}

test('log: the platform line shape, the threshold', () => {
  const { stderr } = node(`
    north.log('error', 'opcua_server', 'hidden?', 'main', 3);
    north.log('notice', 'opcua_server', 'below the threshold');
    north.setLogLevel('notice');
    north.log('notice', 'opcua_server', 'two\\nlines', 'start', 12);
    north.log('warn', 'bacnet', 'x');
    console.error(north.logEnabled('info'), north.logEnabled('notice'));
  `);
  assert.deepEqual(stderr.split('\n'), [
    'ERROR opcua_server main:3 hidden?',
    'NOTICE opcua_server start:12 two\\nlines',
    'WARN bacnet js:0 x',
    'false true',
    '',
  ]);
  assert.throws(() => north.setLogLevel('loud'), RangeError);
});

// The codes the C++ side defines, as index.d.ts types them by literal: a
// code changed on one side only fails here, not in a user's build.
function declared(name) {
  const text = fs.readFileSync(path.join(__dirname, '..', 'index.d.ts'), 'utf8');
  const m = new RegExp(`export declare const ${name}: Readonly<\\{([^}]*)\\}>`).exec(text);
  assert.ok(m, `index.d.ts declares ${name}`);
  return Object.fromEntries([...m[1].matchAll(/(\w+): (?:'(\w+)'|(\d+))/g)]
    .map(([, key, code, number]) => [key, code ?? Number(number)]));
}

test('the shared codes: the addon\'s, as index.d.ts declares them', () => {
  for (const name of ['kinds', 'types', 'uploadTypes', 'access', 'logLevels', 'exitCodes', 'writeErrors']) {
    assert.deepEqual(north[name], declared(name), name);
  }
  // The log calls take every level by name, and a refusal lists them all.
  for (const [name, level] of Object.entries(north.logLevels)) {
    assert.equal(north.logEnabled(name), north.logEnabled(level), name);
  }
  assert.throws(() => north.logEnabled('loud'), { message: `unknown log level 'loud' (${Object.keys(north.logLevels).join(', ')})` });
});

// Text tables opened, refreshed and dropped, by close() and by the
// collector: a leak of their buffers (200 KiB a table) would show as
// hundreds of MiB. Each buffer is a mapping of its own here (a fixed mmap
// threshold), so that a freed one leaves the resident set at once.
test('tables give back their text buffers when closed or collected', () => {
  const { stdout } = node(`
    north.store.open(${JSON.stringify(path.join(dir, 'store'))});
    north.store.put('T.s', 'x'.repeat(100000));
    const text = JSON.stringify([{ ctrlName: 'T', measureName: 's', dataType: 'STRING', measureUploadType: 'periodic', northDataType: 'STRING', readWrite: 'ro' }]);
    const start = process.memoryUsage().rss;
    let round = 0;
    (function next() {
      for (let k = 0; k < 500; ++k) {
        const t = north.Table.open('none', { text });
        t.refresh(0);
        if (round % 2 === 0) t.close();
      }
      global.gc();
      // Finalizers run after the collection that found the tables.
      if (++round < 8) return setImmediate(next);
      setTimeout(() => { global.gc(); setImmediate(() => console.log((process.memoryUsage().rss - start) >> 20)); }, 50);
    })();
  `, ['--expose-gc'], { MALLOC_MMAP_THRESHOLD_: '65536' });
  const grown = Number(stdout.trim());
  assert.ok(grown < 100, `RSS grew by ${grown} MiB over 4000 tables`);
});
