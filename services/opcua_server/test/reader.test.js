'use strict';
// north-opcua-read as a user runs it: the write form into the store, and
// the one line that says which certificate to trust where, followed to
// the letter, under sign-encrypt.
const test = require('node:test');
const assert = require('node:assert/strict');
const { X509Certificate } = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { Service, point, serverPki } = require('./fixture');

const reader = path.join(__dirname, '..', 'bin', 'north-opcua-read.js');
function run(service, ...args) {
  // node-opcua's client would make its certificate store in the home
  // directory without --pki: one of the service's.
  return spawnSync(process.execPath, [reader, '--endpoint', service.endpoint, ...args],
    { encoding: 'utf8', timeout: 30000, env: { ...process.env, HOME: service.dir, XDG_CONFIG_HOME: '' } });
}

test('--write: each value in its variable\'s DataType, a line per node, the refusals', async (t) => {
  const service = await Service.start([
    point('PLC1', 'speed', 'WORD'),
    point('PLC1', 'on', 'BIT'),
    point('PLC1', 'total', 'LONG'),
    point('PLC1', 'ratio', 'FLOAT'),
    point('PLC1', 'recipe', 'STRING'),
    point('PLC1', 'ro', 'WORD', { readWrite: 'ro' }),
    point('PLC1', 'code', 'BCD'),
  ]);
  t.after(() => service.stop());
  const rows = [
    // arguments after --write, exit status, what it prints, [key, text stored] after
    [['ns=2;s=PLC1.speed', '1500'], 0, /^ns=2;s=PLC1\.speed\tGood\n$/, ['PLC1.speed', '1500']],
    [['ns=2;s=PLC1.on', 'true', 'ns=2;s=PLC1.total', '-9223372036854775808'], 0,
      /^ns=2;s=PLC1\.on\tGood\nns=2;s=PLC1\.total\tGood\n$/, ['PLC1.total', '-9223372036854775808']],
    [['ns=2;s=PLC1.ratio', '2.5'], 0, /\tGood\n$/, ['PLC1.ratio', '2.5']],
    [['ns=2;s=PLC1.recipe', 'recipe B'], 0, /\tGood\n$/, ['PLC1.recipe', 'recipe B']],
    [['ns=2;s=PLC1.ro', '1'], 1, /^ns=2;s=PLC1\.ro\tBadNotWritable\n$/, null],
    [['ns=2;s=PLC1.code', '10000'], 1, /\tBadOutOfRange\n$/, null],
    [['ns=2;s=PLC1.speed', '70000'], 2, /bad value '70000' for ns=2;s=PLC1\.speed \(UInt16\)\nTry 'north-opcua-read --help'\.\n$/, ['PLC1.speed', '1500']],
    [['ns=2;s=PLC1.on', 'yes'], 2, /bad value 'yes'/, null],
    [['ns=2;s=PLC1.speed'], 2, /--write: no VALUE for ns=2;s=PLC1\.speed/, null],
  ];
  for (const [words, status, pattern, stored] of rows) {
    const what = words.join(' ');
    const result = run(service, '--write', ...words);
    assert.equal(result.status, status, `${what}: ${result.stderr}`);
    assert.match(result.stdout + result.stderr, pattern, what);
    if (stored !== null) assert.equal(service.texts(stored[0])[0], stored[1], what);
  }
  // Read back by the read form.
  assert.match(run(service, 'ns=2;s=PLC1.speed').stdout, /^ns=2;s=PLC1\.speed\t1500\tGood\t/);
});

test('sign-encrypt: each refusal is one line naming the file to move, and moving it lets the read in', async (t) => {
  const service = await Service.start([point('PLC1', 'x', 'WORD')], { args: ['--security', 'sign-encrypt'] });
  t.after(() => service.stop());
  service.put('PLC1.x', '7');
  const pki = path.join(service.dir, 'reader-pki');
  const read = () => run(service, '--security', 'sign-encrypt', '--pki', pki, 'ns=2;s=PLC1.x');

  // This client's side first: it does not know the server's certificate.
  const first = read();
  assert.equal(first.status, 1, first.stderr);
  const serverSide = /^north-opcua-read: this client does not trust the server's certificate: move (\S+) to (\S+)\/\n$/.exec(first.stderr);
  assert.ok(serverSide, `one line: ${first.stderr}`);
  assert.equal(serverSide[2], path.join(pki, 'trusted', 'certs'));
  const fingerprint = (file) => new X509Certificate(fs.readFileSync(file)).fingerprint;
  assert.equal(fingerprint(serverSide[1]), fingerprint(path.join(serverPki, 'own', 'certs', 'server_certificate.pem')),
    'the file named is the server\'s certificate');
  fs.renameSync(serverSide[1], path.join(serverSide[2], path.basename(serverSide[1])));

  // Then the server's: it does not know this client's.
  const second = read();
  assert.equal(second.status, 1, second.stderr);
  const clientSide = /^north-opcua-read: the server does not trust this client's certificate \(BadSecurityChecksFailed\): in the server's --pki, move rejected\/\*(\[[0-9a-f]{40}\])\.pem to trusted\/certs\/\n$/.exec(second.stderr);
  assert.ok(clientSide, `one line: ${second.stderr}`);
  const rejected = path.join(serverPki, 'rejected');
  const file = fs.readdirSync(rejected).find((name) => name.endsWith(`${clientSide[1]}.pem`));
  assert.ok(file, `${clientSide[1]} among ${fs.readdirSync(rejected)}`);
  fs.renameSync(path.join(rejected, file), path.join(serverPki, 'trusted', 'certs', file));

  // The server's certificate manager sees the moved file within moments.
  let last;
  for (let k = 0; k < 20; ++k) {
    last = read();
    if (last.status === 0) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.equal(last.status, 0, last.stderr);
  assert.match(last.stdout, /^ns=2;s=PLC1\.x\t7\tGood\t/);
});
