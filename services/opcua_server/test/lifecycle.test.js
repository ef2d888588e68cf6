'use strict';
// north-opcua-server over time: what subscribers receive, sessions in the
// status file (with sign-encrypt too), reloads and the stop.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const {
  AttributeIds, ClientMonitoredItem, ClientSubscription, DataChangeFilter, DataChangeTrigger, DeadbandType,
  StatusCodes, TimestampsToReturn,
} = require('node-opcua-client');
const { Service, connect, point, trustServer, clientPki, serverPki } = require('./fixture');

// Every notification of `nodeId`, values and status codes, in order.
async function monitor(subscription, nodeId) {
  const item = ClientMonitoredItem.create(subscription, { nodeId, attributeId: AttributeIds.Value }, {
    samplingInterval: 0, queueSize: 1000, discardOldest: false,
    filter: new DataChangeFilter({ trigger: DataChangeTrigger.StatusValueTimestamp, deadbandType: DeadbandType.None }),
  }, TimestampsToReturn.Both);
  const seen = [];
  const waiters = [];
  item.on('changed', (dv) => {
    seen.push(dv);
    for (const w of waiters.splice(0)) if (!w(dv)) waiters.push(w);
  });
  await new Promise((resolve, reject) => { item.once('initialized', resolve); item.once('err', reject); });
  return {
    seen,
    // Resolves at the first notification (from now) that `predicate` takes.
    next: (predicate) => new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${nodeId}: no such notification`)), 10000);
      waiters.push((dv) => (predicate(dv) ? (clearTimeout(timer), resolve(dv), true) : false));
    }),
  };
}

async function subscribe(session) {
  return ClientSubscription.create(session, {
    requestedPublishingInterval: 20, requestedLifetimeCount: 1000, requestedMaxKeepAliveCount: 50,
    maxNotificationsPerPublish: 0, publishingEnabled: true, priority: 1,
  });
}

test('subscriptions: notifications are exactly the uploads the library reports', async () => {
  const sequence = [100, 103, 106, 106, 100, 94, 94, 200];
  // [measureName, upload keys, values notified for the sequence (null: one per refresh)]
  const cases = [
    ['dead_zone', { measureUploadType: 'deadZone', deadZonePercent: '5' }, [100, 106, 100, 94, 200]],
    ['on_change', { measureUploadType: 'onChange' }, [100, 103, 106, 100, 94, 200]],
    ['periodic', { measureUploadType: 'periodic' }, null],
  ];
  const service = await Service.start([
    ...cases.map(([name, keys]) => point('PLC1', name, 'DINT', keys)),
    point('PLC1', 'step', 'DINT'), // periodic, refreshed after the others: the test's clock
  ]);
  const c = await connect(service);
  try {
    const subscription = await subscribe(c.session);
    const items = await Promise.all(cases.map(([name]) => monitor(subscription, `ns=2;s=PLC1.${name}`)));
    const step = await monitor(subscription, 'ns=2;s=PLC1.step');
    for (const [k, value] of sequence.entries()) {
      for (const [name] of cases) service.put(`PLC1.${name}`, String(value));
      service.put('PLC1.step', String(k));
      await step.next((dv) => dv.value.value === k);
    }
    // The refresh after the last step: a periodic point has reported it too.
    await step.next(() => true);
    const refreshes = step.seen.length - 1; // less its initial notification
    cases.forEach(([name, , expected], k) => {
      const [first, ...rest] = items[k].seen;
      assert.equal(first.statusCode, StatusCodes.BadWaitingForInitialData, name);
      assert.ok(rest.every((dv) => dv.statusCode === StatusCodes.Good), name);
      const values = rest.map((dv) => dv.value.value);
      if (expected !== null) {
        assert.deepEqual(values, expected, name);
      } else {
        // One notification per refresh, as the step point's; the values follow the sequence.
        assert.ok(Math.abs(values.length - refreshes) <= 1 && values.length >= sequence.length, `${name}: ${values.length} for ${refreshes} refreshes`);
        assert.deepEqual(values.filter((v, j) => j === 0 || v !== values[j - 1]), [100, 103, 106, 100, 94, 200], name);
        const stamps = rest.map((dv) => dv.sourceTimestamp.getTime());
        assert.ok(stamps.every((t, j) => j === 0 || t > stamps[j - 1]), `${name}: a source timestamp per upload`);
      }
    });
  } finally {
    await c.close();
    await service.stop();
  }
});

test('sessions are links of the status file, sign-encrypt among them; none after', async () => {
  const service = await Service.start([point('PLC1', 'x', 'WORD')], { args: ['--security', 'sign-encrypt'] });
  trustServer();
  try {
    // An unknown client is refused, its certificate kept in rejected/;
    // put into trusted/certs/, it gets in. Copied, the certificate stays in
    // rejected/ too, as a move does when a retry of its client comes
    // between the file leaving rejected/ and the manager seeing it in
    // trusted/: the server takes it out of rejected/.
    await assert.rejects(connect(service, 'sign-encrypt'), /BadSecurityChecksFailed/);
    const rejected = path.join(serverPki, 'rejected');
    const files = fs.readdirSync(rejected);
    assert.equal(files.length, 1);
    fs.copyFileSync(path.join(rejected, files[0]), path.join(serverPki, 'trusted', 'certs', files[0]));

    service.put('PLC1.x', '7');
    // The certificate manager sees the moved file within moments.
    let first;
    for (let k = 0; k < 50 && first === undefined; ++k) {
      first = await connect(service, 'sign-encrypt').catch(() => new Promise((r) => setTimeout(r, 100)));
    }
    assert.ok(first, 'a trusted client gets in');
    assert.deepEqual(fs.readdirSync(rejected), []);
    const sessions = [first, await connect(service, 'sign-encrypt')];
    const [dv] = await sessions[0].session.read([{ nodeId: 'ns=2;s=PLC1.x', attributeId: AttributeIds.Value }]);
    assert.ok(dv.statusCode === StatusCodes.Good || dv.statusCode === StatusCodes.BadWaitingForInitialData);
    await service.waitFor(/opened \(link 2\)/);
    // The status writer runs its edits in order: wait for its second one.
    const links = () => service.statusFile().link_status;
    for (let k = 0; k < 100 && links().length < 2; ++k) await new Promise((r) => setTimeout(r, 20));
    assert.deepEqual(links().map((l) => [l.ip, l.status]), [['127.0.0.1', 1], ['127.0.0.1', 1]]);
    assert.equal(new Set(links().map((l) => l.port)).size, 2, 'a link per client port');
    assert.match(service.log, new RegExp(`session from 127\\.0\\.0\\.1:${links()[0].port} opened`));
    for (const s of sessions) await s.close();
    await service.waitFor(/closed \(link 2\)/);
    for (let k = 0; k < 100 && links().length > 0; ++k) await new Promise((r) => setTimeout(r, 20));
    assert.deepEqual(links(), []);
    // A client that dies: its session times out and its link goes.
    const client = spawnSync(process.execPath, ['-e', `
      const { OPCUAClient, MessageSecurityMode, SecurityPolicy } = require('node-opcua-client');
      const { OPCUACertificateManager } = require('node-opcua-certificate-manager');
      (async () => {
        const client = OPCUAClient.create({ applicationName: 'north-opcua-test', endpointMustExist: false,
          securityMode: MessageSecurityMode.SignAndEncrypt, securityPolicy: SecurityPolicy.Basic256Sha256,
          clientCertificateManager: new OPCUACertificateManager({ rootFolder: ${JSON.stringify(clientPki)} }),
          requestedSessionTimeout: 1000, connectionStrategy: { maxRetry: 0 } });
        await client.connect(${JSON.stringify(service.endpoint)});
        await client.createSession();
        process.kill(process.pid, 'SIGKILL');
      })();`], { cwd: path.join(__dirname, '..'), encoding: 'utf8', timeout: 20000 });
    assert.equal(client.signal, 'SIGKILL', client.stderr);
    await service.waitFor(/session from 127\.0\.0\.1:\d+ timed out \(link 3\)/);
    for (let k = 0; k < 100 && links().length > 0; ++k) await new Promise((r) => setTimeout(r, 20));
    assert.deepEqual(links(), []);
    // A client without security finds no endpoint it may use.
    await assert.rejects(connect(service, 'none'));
  } finally {
    await service.stop();
  }
});

test('sign: a trusted client signs its session; a client without security gets none', async () => {
  const service = await Service.start([point('PLC1', 'x', 'WORD')], { args: ['--security', 'sign'] });
  try {
    service.put('PLC1.x', '7');
    const c = await connect(service, 'sign'); // trusted by the test above
    let value;
    for (let k = 0; k < 100 && value !== 7; ++k) {
      [{ value: { value } }] = await c.session.read([{ nodeId: 'ns=2;s=PLC1.x', attributeId: AttributeIds.Value }]);
      if (value !== 7) await new Promise((r) => setTimeout(r, 20));
    }
    assert.equal(value, 7);
    await c.close();
    await assert.rejects(connect(service, 'none'));
  } finally {
    await service.stop();
  }
});

test('SIGHUP: a good table replaces the old one, a bad one leaves it; SIGTERM removes the status file', async () => {
  const service = await Service.start([point('PLC1', 'kept', 'WORD'), point('PLC1', 'gone', 'WORD')]);
  const c = await connect(service);
  try {
    service.put('PLC1.kept', '1');
    const subscription = await subscribe(c.session);
    const kept = await monitor(subscription, 'ns=2;s=PLC1.kept');
    await kept.next((dv) => dv.value.value === 1);

    service.writeTable([point('PLC1', 'kept', 'WORD'), point('PLC2', 'added', 'STRING')]);
    let from = service.log.length;
    service.child.kill('SIGHUP');
    await service.waitFor(/NOTICE opcua_server \S+ reloaded \S+: 2 points/, from);
    const browse = async (folder) => (await c.session.browse(folder)).references.map((r) => r.nodeId.toString());
    assert.deepEqual(await browse('ns=1;s=PLC1'), ['ns=2;s=PLC1.kept']);
    assert.deepEqual(await browse('ns=1;s=PLC2'), ['ns=2;s=PLC2.added']);
    service.put('PLC1.kept', '2'); // the item of a kept variable goes on
    await kept.next((dv) => dv.value.value === 2);

    service.writeTable('[{"ctrlName": "PLC1",');
    from = service.log.length;
    service.child.kill('SIGHUP');
    await service.waitFor(/ERROR opcua_server \S+ reload of \S+ failed: serving the previous table/, from);
    assert.match(service.log.slice(from), /cannot read mapping table .* \(line 1, column \d+\)/);
    service.put('PLC2.added', 'still here');
    let value;
    for (let k = 0; k < 100 && value !== 'still here'; ++k) {
      await new Promise((r) => setTimeout(r, 20));
      [{ value: { value } }] = await c.session.read([{ nodeId: 'ns=2;s=PLC2.added', attributeId: AttributeIds.Value }]);
    }
    assert.equal(value, 'still here', 'the table of the last good load is served');
  } finally {
    await c.close();
  }
  assert.ok(fs.existsSync(service.status));
  const { code } = await service.stop('SIGTERM');
  assert.equal(code, 0);
  assert.equal(fs.existsSync(service.status), false);
  assert.match(service.log, /NOTICE opcua_server \S+ stopping on Terminated\n(.*\n)*NOTICE opcua_server \S+ stopped\n/);
});

// Sends SIGHUP and resolves once the reload it asked for is done.
async function reload(service) {
  const from = service.log.length;
  service.child.kill('SIGHUP');
  await service.waitFor(/NOTICE opcua_server \S+ reloaded /, from);
}

test('SIGHUP: a point that stays serves what it served; a changed or new one starts afresh', async () => {
  const zone = { measureUploadType: 'deadZone', deadZonePercent: '5' };
  // [measureName, its upload keys in the new table (null: dropped), value read after the reload]
  const cases = [
    ['stays', zone, 100],
    ['access', { ...zone, readWrite: 'ro' }, 100], // a new variable, showing the value kept
    ['rule', { measureUploadType: 'onChange' }, 104],
    ['zone', { ...zone, deadZonePercent: '2' }, 104],
    ['new', zone, 104],
    ['dropped', null, null],
  ];
  const service = await Service.start(cases.filter(([name]) => name !== 'new').map(([name]) => point('PLC1', name, 'FLOAT', zone)));
  const c = await connect(service);
  try {
    for (const [name] of cases) service.put(`PLC1.${name}`, '100');
    await reload(service); // reads 100 for each
    // 104 lies inside every band around 100: the dead zone holds 100.
    for (const [name] of cases) service.put(`PLC1.${name}`, '104');
    service.writeTable(cases.filter(([, keys]) => keys).map(([name, keys]) => point('PLC1', name, 'FLOAT', keys)));
    for (let k = 1; k <= 3; ++k) { // again and again: what stays stays
      await reload(service);
      const read = await c.session.read(cases.map(([name]) => ({ nodeId: `ns=2;s=PLC1.${name}`, attributeId: AttributeIds.Value })));
      cases.forEach(([name, , want], j) => {
        if (want === null) assert.equal(read[j].statusCode, StatusCodes.BadNodeIdUnknown, `${name}, reload ${k}`);
        else assert.equal(read[j].value.value, want, `${name}, reload ${k}`);
      });
    }
  } finally {
    await c.close();
    await service.stop();
  }
});

test('SIGHUP storm: subscribers get the notifications of the same run without reloads', async () => {
  // A reload at every step, while the values move inside and outside a 5 % band.
  const zoned = [100, 104, 103, 110, 113, 108, 120, 124, 118, 90, 93, 94, 200, 195, 205, 180];
  const changing = zoned.map((_, k) => Math.floor(k / 3)); // onChange: a value held for three reloads
  // Without reloads: every value that leaves the band around the last one, and every change.
  const expected = { zone: [100, 110, 120, 90, 200, 180], change: [0, 1, 2, 3, 4, 5] };
  const service = await Service.start([
    point('PLC1', 'zone', 'DINT', { measureUploadType: 'deadZone', deadZonePercent: '5' }),
    point('PLC1', 'change', 'DINT', { measureUploadType: 'onChange' }),
  ]);
  const c = await connect(service);
  try {
    const subscription = await subscribe(c.session);
    const items = {
      zone: await monitor(subscription, 'ns=2;s=PLC1.zone'),
      change: await monitor(subscription, 'ns=2;s=PLC1.change'),
    };
    const left = { zone: [...expected.zone], change: [...expected.change] };
    for (const [k, value] of zoned.entries()) {
      const step = { zone: value, change: changing[k] };
      // The notifications due at this step, waited for; nothing else is.
      const due = Object.keys(step).filter((name) => left[name][0] === step[name])
        .map((name) => {
          const want = left[name].shift();
          return items[name].next((dv) => dv.value.value === want);
        });
      for (const name of Object.keys(step)) service.put(`PLC1.${name}`, String(step[name]));
      await reload(service);
      await Promise.all(due);
    }
    // The last step notified both: whatever a reload sent before it has come.
    for (const name of Object.keys(items)) {
      const values = items[name].seen.filter((dv) => dv.statusCode === StatusCodes.Good).map((dv) => dv.value.value);
      assert.deepEqual(values, expected[name], name);
    }
  } finally {
    await c.close();
    await service.stop();
  }
});

test('the command line: usage errors and tables without points exit 2', () => {
  const script = path.join(__dirname, '..', 'bin', 'north-opcua-server.js');
  const empty = path.join(fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'north-opcua-')), 'empty.json');
  fs.writeFileSync(empty, '[]');
  // [arguments, exit status, stderr]
  for (const [args, status, pattern] of [
    [['--help'], 0, null],
    [[], 2, /--table FILE is required/],
    [['--table', empty, '--security', 'encrypt'], 2, /--security: bad value 'encrypt'/],
    [['--table', empty, '--max-sessions', '0'], 2, /--max-sessions: bad value '0' \(not in 1 to 10000\)/],
    [['--table', empty, '--max-session-timeout', '3601'], 2, /--max-session-timeout: bad value '3601' \(not in 1 to 3600\)/],
    [['--table', empty], 2, /no point to serve from/],
  ]) {
    const out = spawnSync(process.execPath, [script, ...args], { encoding: 'utf8', timeout: 20000 });
    assert.equal(out.status, status, `${args.join(' ')}: ${out.stderr}`);
    if (pattern) assert.match(out.stderr, pattern, args.join(' '));
    else assert.match(out.stdout, /--security MODE[\s\S]*--pki DIR[\s\S]*--max-session-timeout SECONDS[\s\S]*--cell 0\|1[\s\S]*Example:/);
  }
  fs.rmSync(path.dirname(empty), { recursive: true, force: true });
});

test('a port in use: exit 1 with the reason in the log', async () => {
  const net = require('node:net');
  const busy = net.createServer();
  await new Promise((resolve) => busy.listen(0, '127.0.0.1', resolve));
  try {
    const service = await Service.start([point('PLC1', 'x', 'WORD')], {
      expectExit: true, port: busy.address().port,
    });
    const { code } = await service.exited;
    assert.equal(code, 1, service.log);
    const port = busy.address().port;
    // One line: the address and the system's reason, no stack.
    const errors = service.log.split('\n').filter((l) => l.startsWith('ERROR'));
    assert.equal(errors.length, 1, service.log);
    assert.equal(errors[0].replace(/^ERROR opcua_server \S+ /, ''),
      `cannot listen on 127.0.0.1:${port}: listen EADDRINUSE: address already in use 127.0.0.1:${port}`);
    assert.equal(fs.existsSync(service.status), false);
  } finally {
    busy.close();
  }
});
