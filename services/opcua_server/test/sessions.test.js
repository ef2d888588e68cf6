'use strict';
// north-opcua-server's limits and what it offers: a session or a
// connection beyond its limit is answered with a status, the sessions of
// clients that died end within the time-out clamp, the endpoints offer
// only the identity token that is accepted, and a write of what the store
// cannot keep is refused.
const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const path = require('node:path');
const { setTimeout: delay } = require('node:timers/promises');
const readline = require('node:readline');
const { spawn } = require('node:child_process');

const { AttributeIds, DataType, OPCUAClient, StatusCodes, UserTokenType, Variant } = require('node-opcua-client');
const { OPCUACertificateManager } = require('node-opcua-certificate-manager');
const { Service, connect, point, clientPki } = require('./fixture');

const table = [point('PLC1', 'w', 'DINT')];

// How a client that did not get in was answered: a session's ServiceFault
// or the ERR of a connection, by its status name; anything else (a socket
// closed without a word) fails the test.
async function refusal(attempt) {
  try {
    const c = await attempt();
    await c.close();
  } catch (e) {
    const m = /(?:serviceResult = |ERR received )(Bad\w+)/.exec(e.message);
    assert.ok(m, `no status in: ${e.message}`);
    return m[1];
  }
  return assert.fail('the client got in');
}

// A channel alone, no session (what a client holds between its Hello and
// its CreateSession); close() ends it.
async function channel(service) {
  const client = OPCUAClient.create({
    applicationName: 'north-opcua-test', endpointMustExist: false, connectionStrategy: { maxRetry: 0 },
    clientCertificateManager: new OPCUACertificateManager({ rootFolder: clientPki }),
  });
  await client.connect(service.endpoint);
  return { client, close: () => client.disconnect() };
}

// A client process with a session that asked for `timeout` ms; resolves
// with the time-out granted once the session is open.
async function dyingClient(service, timeout) {
  const child = spawn(process.execPath, [path.join(__dirname, 'session-client.js'), service.endpoint, String(timeout), clientPki],
    { stdio: ['pipe', 'pipe', 'ignore'] });
  const lines = readline.createInterface({ input: child.stdout });
  const [line] = await Promise.race([
    new Promise((resolve) => lines.once('line', (l) => resolve([l]))),
    new Promise((resolve) => child.once('exit', () => resolve(['exited']))),
  ]);
  const m = /^session (\d+)$/.exec(line);
  assert.ok(m, `client: ${line}`);
  return { child, granted: Number(m[1]) };
}

test('sessions: one beyond --max-sessions is answered BadTooManySessions, and gets in once one closes', async () => {
  const service = await Service.start(table, { args: ['--max-sessions', '3'] });
  const open = [];
  try {
    for (let k = 0; k < 3; ++k) open.push(await connect(service));
    assert.equal(await refusal(() => connect(service)), 'BadTooManySessions');
    await open.shift().close();
    open.push(await connect(service));
  } finally {
    for (const c of open) await c.close();
    await service.stop();
  }
});

test('connections: one beyond --max-connections gets an ERR with a status', async () => {
  // [options, what holds the connections, the status of one more]
  const cases = [
    [['--max-connections', '2', '--max-sessions', '2'], connect, 'BadTooManySessions'],
    [['--max-connections', '2', '--max-sessions', '10'], connect, 'BadTcpNotEnoughResources'],
    // Channels that have no session yet are not pushed out by a newcomer.
    [['--max-connections', '2', '--max-sessions', '10'], channel, 'BadTcpNotEnoughResources'],
  ];
  for (const [args, hold, status] of cases) {
    const service = await Service.start(table, { args });
    const held = [];
    try {
      for (let k = 0; k < 2; ++k) held.push(await hold(service));
      assert.equal(await refusal(() => channel(service)), status, args.join(' '));
      await service.waitFor(/WARN opcua_server \S+ connection from 127\.0\.0\.1:\d+ refused/);
      await held.shift().close();
      held.push(await connect(service));
    } finally {
      for (const c of held) await c.close();
      await service.stop();
    }
  }
});

test('connections: at the limit, a channel idle for 5 s without a session makes room', async () => {
  const service = await Service.start(table, { args: ['--max-connections', '2'] });
  // Two sockets that never say Hello hold both slots.
  const idle = await Promise.all([1, 2].map(() => new Promise((resolve) => {
    const socket = net.connect(service.port, '127.0.0.1', () => resolve(socket));
  })));
  const closed = new Promise((resolve) => idle[0].on('close', resolve));
  let c;
  try {
    assert.equal(await refusal(() => channel(service)), 'BadTcpNotEnoughResources');
    // The time the server waits before it takes a channel for idle.
    await delay(5500);
    c = await connect(service);
    await closed; // the oldest went
    await service.waitFor(/INFO opcua_server \S+ connection from 127\.0\.0\.1:\d+: closing a channel idle/);
  } finally {
    await c?.close();
    for (const socket of idle) socket.destroy();
    await service.stop();
  }
});

test('connections: of a burst of 20 clients on 5 slots, 5 get sessions and every other one a status', async () => {
  const service = await Service.start(table, { args: ['--max-connections', '5', '--max-sessions', '5'] });
  const results = await Promise.allSettled(Array.from({ length: 20 }, () => connect(service)));
  try {
    const inside = results.filter((r) => r.status === 'fulfilled');
    assert.equal(inside.length, 5);
    for (const r of results.filter((x) => x.status === 'rejected')) {
      assert.match(r.reason.message, /(serviceResult = |ERR received )(BadTooManySessions|BadTcpNotEnoughResources)/);
    }
  } finally {
    for (const r of results) if (r.status === 'fulfilled') await r.value.close();
    await service.stop();
  }
});

test('sessions of clients killed after asking for an hour end within --max-session-timeout', async () => {
  const service = await Service.start(table, { args: ['--max-sessions', '3', '--max-session-timeout', '2'] });
  const dying = [];
  try {
    dying.push(...await Promise.all([1, 2, 3].map(() => dyingClient(service, 3600000))));
    assert.deepEqual(dying.map((d) => d.granted), [2000, 2000, 2000]);
    const from = service.log.length;
    for (const d of dying) d.child.kill('SIGKILL');
    const killed = Date.now();
    // Their sessions hold every slot until they time out.
    assert.equal(await refusal(() => connect(service)), 'BadTooManySessions');
    await service.waitFor(/(session from \S+ timed out[^]*){3}/, from);
    const c = await connect(service);
    await c.close();
    // Well within the minute a session held before the clamp, under load.
    assert.ok(Date.now() - killed < 10000, `${Date.now() - killed} ms`);
  } finally {
    for (const d of dying) d.child.kill('SIGKILL');
    await service.stop();
  }
});

test('endpoints offer the anonymous identity token only, the one accepted', async () => {
  for (const security of ['none', 'sign-encrypt']) {
    const service = await Service.start(table, { args: ['--security', security] });
    const c = await channel(service);
    try {
      const endpoints = await c.client.getEndpoints();
      assert.ok(endpoints.some((e) => e.securityPolicyUri.endsWith(security === 'none' ? '#None' : '#Basic256Sha256')), security);
      for (const e of endpoints) {
        assert.deepEqual(e.userIdentityTokens.map((t) => t.tokenType), [UserTokenType.Anonymous], `${security} ${e.securityPolicyUri}`);
      }
    } finally {
      await c.close();
      await service.stop();
    }
  }
});

test('write: a status code or a timestamp is not kept, so BadWriteNotSupported and nothing written', async () => {
  const service = await Service.start(table);
  service.put('PLC1.w', '5');
  const c = await connect(service);
  try {
    const value = new Variant({ dataType: DataType.Int32, value: 7 });
    // [case, the DataValue's other fields]
    const cases = [
      ['status code', { statusCode: StatusCodes.UncertainLastUsableValue }],
      ['bad status code', { statusCode: StatusCodes.BadOutOfService }],
      ['source timestamp', { sourceTimestamp: new Date() }],
      ['server timestamp', { serverTimestamp: new Date() }],
    ];
    const results = await c.session.write(cases.map(([, fields]) => ({
      nodeId: 'ns=2;s=PLC1.w', attributeId: AttributeIds.Value, value: { value, ...fields },
    })));
    cases.forEach(([name], k) => assert.equal(results[k].name, 'BadWriteNotSupported', name));
    assert.deepEqual(service.texts('PLC1.w'), ['5', '5']);
    // The value alone is written.
    const good = await c.session.write({ nodeId: 'ns=2;s=PLC1.w', attributeId: AttributeIds.Value, value: { value } });
    assert.equal(good, StatusCodes.Good);
    assert.deepEqual(service.texts('PLC1.w'), ['7', '7']);
  } finally {
    await c.close();
    await service.stop();
  }
});
