'use strict';
// StatusWriter: the C++ services' status writer from Node.js. What the
// file shows after flush(), a file someone deleted, a flush() that waits
// for the writers' lock without holding the event loop, and the ways a
// process ends.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');

const north = require('..');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'north-status-'));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

let serial = 0;
const newFile = () => path.join(dir, `status${++serial}.json`);
const read = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));
const links = (file) => read(file).link_status.map((l) => [l.ip, l.port, l.id, l.status]);

test('StatusWriter: a storm of peers ends in its last state, a deleted file is made again, nothing after remove()', async () => {
  const file = newFile();
  const s = new north.StatusWriter(file);
  assert.equal(s.path, file);
  assert.deepEqual([read(file).service_status.status, links(file)], [1, []], 'created by the constructor');

  // 500 peers come, all but three go again, one changes its status twice.
  for (let k = 0; k < 500; ++k) s.addLink('127.0.0.1', 40000 + k, k, 1);
  for (let k = 0; k < 500; ++k) if (![7, 250, 499].includes(k)) s.delLink('127.0.0.1', 40000 + k, k);
  s.setLink('127.0.0.1', 40250, 0);
  s.setService(2);
  s.setLink('127.0.0.1', 40250, 1);
  s.addLink('::1', 40007, 900, 0); // a second peer of one port, another address
  await s.flush();
  assert.deepEqual([read(file).service_status.status, links(file)], [2,
    [['127.0.0.1', 40007, 7, 1], ['127.0.0.1', 40250, 250, 1], ['127.0.0.1', 40499, 499, 1], ['::1', 40007, 900, 0]]]);

  fs.unlinkSync(file); // someone removed it: the next change makes it again, whole
  s.addLink('127.0.0.1', 50003, 3, 1);
  await s.flush();
  assert.deepEqual([read(file).service_status.status, links(file).map((l) => l[2])], [2, [7, 250, 499, 900, 3]]);

  await s.remove();
  assert.equal(fs.existsSync(file), false);
  s.addLink('::1', 50004, 4, 1);
  await s.flush();
  await s.remove();
  assert.equal(fs.existsSync(file), false, 'a change after remove() makes no file');

  assert.throws(() => s.addLink('::1', '1', 1, 1), TypeError);
  assert.throws(() => new north.StatusWriter(7), TypeError);
});

// A change that came a few microtasks after the writer finished a pass was
// once left out of the file, and flush() resolved without it.
test('StatusWriter: a change made microtasks after a pass is in the file once flush() resolves', async () => {
  const file = newFile();
  const s = new north.StatusWriter(file);
  for (let hops = 0; hops <= 6; ++hops) {
    s.addLink('127.0.0.1', 1000 + hops, hops, 1);
    await s.flush();
    for (let k = 0; k < hops; ++k) await null;
    s.setLink('127.0.0.1', 1000 + hops, 0);
    await s.flush();
    assert.deepEqual(links(file).at(-1), ['127.0.0.1', 1000 + hops, hops, 0], `${hops} microtasks after`);
  }
  await s.remove();
});

// Resolves with the child's first line on stdout.
function firstLine(child) {
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.includes('\n')) resolve(out.split('\n')[0]);
    });
    child.on('exit', (code) => reject(new Error(`exited (${code}) before a line: ${out}`)));
  });
}

test('StatusWriter: flush() waits for the writers\' lock off the event loop', async (t) => {
  const file = newFile();
  const s = new north.StatusWriter(file);
  // Another writer of the directory (an operator's `north status`, say)
  // holds the lock until its stdin ends.
  const holder = spawn('flock', [dir, 'sh', '-c', 'echo locked; read line'], { stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => holder.kill('SIGKILL'));
  assert.equal(await firstLine(holder), 'locked');

  s.addLink('127.0.0.1', 4840, 1, 1);
  let flushed = false;
  const flush = s.flush().then(() => { flushed = true; });
  // The loop goes on turning while the writer waits for the lock.
  for (let k = 0; k < 20; ++k) await new Promise(setImmediate);
  assert.deepEqual([flushed, links(file)], [false, []]);

  holder.stdin.end();
  await flush;
  assert.deepEqual(links(file), [['127.0.0.1', 4840, 1, 1]]);
  await s.remove();
});

test('StatusWriter: the ways a process ends, and a failure in the service\'s log', () => {
  const binding = JSON.stringify(path.join(__dirname, '..'));
  // [how the script ends, the file after it: its link ids, or null for none]
  const cases = [
    ['process.exit(0);', [1, 2]],
    ['', [1, 2]], // the end of the loop
    // A service's stop: the interval keeps the loop alive until the signal comes.
    ["setInterval(() => {}, 60000); process.on('SIGTERM', () => s.remove().then(() => process.exit(0))); process.kill(process.pid, 'SIGTERM');", null],
  ];
  for (const [end, expected] of cases) {
    const file = newFile();
    const out = spawnSync(process.execPath, ['-e', [
      `const north = require(${binding});`,
      `const s = new north.StatusWriter(${JSON.stringify(file)});`,
      "s.addLink('127.0.0.1', 1, 1, 1); s.addLink('127.0.0.1', 2, 2, 1); s.setService(2);",
      end,
    ].join('\n')], { encoding: 'utf8', timeout: 30000 });
    assert.equal(out.status, 0, `${end}: ${out.stderr}`);
    if (expected === null) {
      assert.equal(fs.existsSync(file), false, end);
    } else {
      assert.deepEqual([read(file).service_status.status, links(file).map((l) => l[2])], [2, expected], end || 'loop end');
    }
  }

  // The writer's thread logs as the service: the source of setLogSource,
  // the path and the reason.
  const missing = path.join(dir, 'none', 'status.json');
  const out = spawnSync(process.execPath, ['-e', [
    `const north = require(${binding});`,
    "north.setLogSource('opcua_server');",
    `const s = new north.StatusWriter(${JSON.stringify(missing)});`,
    "s.addLink('127.0.0.1', 1, 1, 1);",
    's.flush().then(() => s.remove());',
  ].join('\n')], { encoding: 'utf8', timeout: 30000 });
  assert.equal(out.status, 0, out.stderr);
  assert.match(out.stderr, new RegExp(`^ERROR opcua_server \\S+ cannot create status file ${missing}: ${path.dirname(missing)}: No such file or directory$`, 'm'));
});
