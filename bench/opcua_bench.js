#!/usr/bin/env node
'use strict';
// north-opcua-server on the wire, beside a plain node-opcua server whose
// variables hold static values (the same count, node ids and types, in the
// same run): reads per second of 1 and of 100 nodes per request; then
// notifications per second at 10k monitored items whose values all change
// every second; then start time and resident size at 1k and 10k points.
//   node bench/opcua_bench.js [--build DIR] [--json FILE] [--seconds S]
// Everything on 127.0.0.1, in a temporary directory; every server started
// here is stopped here.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

const top = path.join(__dirname, '..');
const service = path.join(top, 'services', 'opcua_server');
const modules = path.join(service, 'node_modules');
const need = (name) => require(path.join(modules, name));

const args = { build: 'build-bench', json: null, seconds: 3 };
for (let k = 2; k < process.argv.length; k += 2) args[process.argv[k].replace(/^--/, '')] = process.argv[k + 1];
args.seconds = Number(args.seconds);
process.env.NORTH_NODE_ADDON ||= path.resolve(args.build, 'bindings', 'node', 'north.node');

// The baseline, run as `opcua_bench.js --static PORT COUNT PKI`.
if (process.argv[2] === '--static') {
  staticServer(Number(process.argv[3]), Number(process.argv[4]), process.argv[5]);
} else {
  main().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}

function nodeIdText(k) {
  return `ns=2;s=PLC${k % 10}.m${k}`;
}

async function staticServer(port, count, pki) {
  const { OPCUAServer } = need('node-opcua-server');
  const { OPCUACertificateManager } = need('node-opcua-certificate-manager');
  const { DataType, Variant } = need('node-opcua-variant');
  const { MessageSecurityMode, SecurityPolicy } = need('node-opcua-secure-channel');
  const certificateManager = new OPCUACertificateManager({ rootFolder: pki });
  await certificateManager.initialize();
  const server = new OPCUAServer({
    port, host: '127.0.0.1', hostname: '127.0.0.1', securityModes: [MessageSecurityMode.None],
    securityPolicies: [SecurityPolicy.None], allowAnonymous: true, serverCertificateManager: certificateManager,
    certificateFile: path.join(pki, 'own', 'certs', 'server_certificate.pem'),
    privateKeyFile: path.join(pki, 'own', 'private', 'private_key.pem'), registerServerMethod: 0,
    // As the service: every change goes out, nothing sampled.
    serverCapabilities: { minSupportedSampleRate: 0 },
  });
  await server.initialize();
  const addressSpace = server.engine.addressSpace;
  const namespace = addressSpace.registerNamespace('urn:bench:static');
  const folders = [];
  for (let f = 0; f < 10; ++f) {
    folders.push(addressSpace.getOwnNamespace().addFolder(addressSpace.rootFolder.objects, { browseName: `PLC${f}` }));
  }
  // Each value stored once, as a DataValue of the variable (no getter).
  for (let k = 0; k < count; ++k) {
    namespace.addVariable({
      nodeId: nodeIdText(k), browseName: `m${k}`, organizedBy: folders[k % 10], dataType: DataType.Int32,
      minimumSamplingInterval: 0, accessLevel: 'CurrentRead | CurrentWrite', userAccessLevel: 'CurrentRead | CurrentWrite',
    }).setValueFromSource(new Variant({ dataType: DataType.Int32, value: k }));
  }
  await server.start();
  process.stderr.write('NOTICE static serving\n');
  process.on('SIGTERM', async () => {
    await server.shutdown(0);
    process.exit(0);
  });
}

function freePort() {
  return new Promise((resolve) => {
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// A child server; resolves once its start line is logged, with the time it took.
async function startChild(argv, ready) {
  const port = await freePort();
  const started = process.hrtime.bigint();
  const child = spawn(process.execPath, argv(port), { stdio: ['ignore', 'ignore', 'pipe'], env: process.env });
  let log = '';
  await new Promise((resolve, reject) => {
    child.stderr.on('data', (chunk) => {
      log += chunk;
      if (ready.test(log)) resolve();
    });
    child.on('exit', (code) => reject(new Error(`server exited (${code}):\n${log}`)));
  });
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  return { child, port, seconds, endpoint: `opc.tcp://127.0.0.1:${port}`, stop: () => stopChild(child) };
}

function stopChild(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null) return resolve();
    child.on('exit', resolve);
    child.kill('SIGTERM');
  });
}

function rssMiB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]) / 1024;
}

function table(count, upload) {
  return JSON.stringify(Array.from({ length: count }, (_, k) => ({
    ctrlName: `PLC${k % 10}`, measureName: `m${k}`, dataType: 'DINT', measureUploadType: upload, enableBit: 0,
    northDataType: 'DINT', readWrite: 'rw', nodeId: nodeIdText(k),
  })));
}

async function session(endpoint, pki) {
  const { OPCUAClient } = need('node-opcua-client');
  const { OPCUACertificateManager } = need('node-opcua-certificate-manager');
  const client = OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 1 },
    clientCertificateManager: new OPCUACertificateManager({ rootFolder: pki }) });
  await client.connect(endpoint);
  const s = await client.createSession();
  return { session: s, close: async () => { await s.close(); await client.disconnect(); } };
}

// Reads per second, one request at a time, `size` nodes each, for `seconds`.
// CPU time of a process so far, in seconds (user and system, /proc).
function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100; // utime, stime in clock ticks (100 Hz)
}

// Reads per second, one request at a time, `size` nodes each, for
// `seconds`; and the server's CPU time per thousand nodes read, which the
// load of the machine moves less than the rate.
async function readRate(s, count, size, seconds, pid) {
  const { AttributeIds, StatusCodes } = need('node-opcua-client');
  const nodes = Array.from({ length: size }, (_, k) => ({ nodeId: nodeIdText((k * 97) % count), attributeId: AttributeIds.Value }));
  const check = await s.read(nodes);
  assert.ok(check.every((dv) => dv.statusCode === StatusCodes.Good), 'every node reads Good');
  const cpu = cpuSeconds(pid);
  const end = Date.now() + seconds * 1000;
  let requests = 0;
  while (Date.now() < end) {
    await s.read(nodes);
    ++requests;
  }
  return { rate: (requests * size) / seconds, cpuMsPer1000: ((cpuSeconds(pid) - cpu) * 1e6) / (requests * size) };
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'north-opcua-bench-'));
  const north = require(path.join(top, 'bindings', 'node'));
  const store = path.join(dir, 'store');
  north.store.open(store);
  const serverPki = path.join(dir, 'server-pki');
  const clientPki = path.join(dir, 'client-pki');
  const results = { reads: [], notifications: null, start: [] };
  const children = [];
  const north_server = (file, port, extra = []) => [path.join(service, 'bin', 'north-opcua-server.js'), '--table', file,
    '--listen', `127.0.0.1:${port}`, '--status', path.join(dir, `status-${port}.json`), '--store', store,
    '--pki', serverPki, '--log-level', 'notice', ...extra];
  try {
    // Reads: 1000 points, every value published.
    const count = 1000;
    for (let k = 0; k < count; ++k) north.store.put(`PLC${k % 10}.m${k}`, String(k));
    const tableFile = path.join(dir, 'reads.json');
    // onChange: values that do not change are not published again, as on the
    // static server (a periodic table publishes each point every refresh).
    fs.writeFileSync(tableFile, table(count, 'onChange'));
    const ours = await startChild((port) => north_server(tableFile, port), /serving \d+ points/);
    children.push(ours);
    const plain = await startChild((port) => [__filename, '--static', String(port), String(count), serverPki], /static serving/);
    children.push(plain);
    const sessions = { north: await session(ours.endpoint, clientPki), plain: await session(plain.endpoint, clientPki) };
    const pids = { north: ours.child.pid, plain: plain.child.pid };
    // Warm both up: what a server does in its first seconds (compiling, its
    // first collections) is no part of a read.
    for (const name of ['plain', 'north']) await readRate(sessions[name].session, count, 100, 1, pids[name]);
    for (const size of [1, 100]) {
      // Alternate the two in short rounds, so that the load of the machine
      // hits both alike; the medians of the rounds count.
      const rates = { north: [], plain: [] };
      for (let round = 0; round < 6; ++round) {
        for (const name of round % 2 ? ['north', 'plain'] : ['plain', 'north']) {
          rates[name].push(await readRate(sessions[name].session, count, size, args.seconds / 3, pids[name]));
        }
      }
      const median = (list) => [...list].sort((a, b) => a - b)[list.length >> 1];
      const north_rate = median(rates.north.map((r) => r.rate));
      const plain_rate = median(rates.plain.map((r) => r.rate));
      const north_cpu = median(rates.north.map((r) => r.cpuMsPer1000));
      const plain_cpu = median(rates.plain.map((r) => r.cpuMsPer1000));
      results.reads.push({ nodes_per_request: size, north: north_rate, plain: plain_rate, ratio: north_rate / plain_rate, goal: 0.9,
        north_cpu_ms_per_1000: north_cpu, plain_cpu_ms_per_1000: plain_cpu });
    }
    for (const s of Object.values(sessions)) await s.close();
    await ours.stop();
    await plain.stop();

    if (args.only === 'reads') return report(results);
    // Notifications: 10k onChange points, all changing every second.
    results.notifications = await notificationRate(north, dir, north_server, clientPki, children);

    // Start time and resident size.
    for (const points of [1000, 10000]) {
      const file = path.join(dir, `start-${points}.json`);
      fs.writeFileSync(file, table(points, 'periodic'));
      const started = await startChild((port) => north_server(file, port), /serving \d+ points/);
      children.push(started);
      await new Promise((r) => setTimeout(r, 1500)); // a refresh of every point
      const north_rss = rssMiB(started.child.pid);
      await started.stop();
      // node-opcua's own share: the static server of as many variables.
      const plain = await startChild((port) => [__filename, '--static', String(port), String(points), serverPki], /static serving/);
      children.push(plain);
      await new Promise((r) => setTimeout(r, 1500));
      results.start.push({ points, seconds: started.seconds, rss_mib: north_rss, plain_seconds: plain.seconds, plain_rss_mib: rssMiB(plain.child.pid) });
      await plain.stop();
    }
  } finally {
    for (const c of children) await c.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  report(results);
  if (args.json) fs.writeFileSync(args.json, `${JSON.stringify(results, null, 2)}\n`);
}

// The acquisition side for the notification run: a process of its own that
// publishes new values of all `count` points at the start of every second.
const publisherCode = (store, count, seconds) => `
  const north = require(${JSON.stringify(path.join(top, 'bindings', 'node'))});
  north.store.open(${JSON.stringify(store)});
  const begin = Date.now();
  let round = 1;
  (function tick() {
    for (let k = 0; k < ${count}; ++k) north.store.put('PLC' + (k % 10) + '.m' + k, String(round * ${count} + k));
    if (++round > ${seconds}) return;
    setTimeout(tick, begin + (round - 1) * 1000 - Date.now());
  })();`;

async function notificationRate(north, dir, north_server, clientPki, children) {
  const { AttributeIds, ClientSubscription, ClientMonitoredItemGroup, TimestampsToReturn } = need('node-opcua-client');
  const count = 10000;
  const file = path.join(dir, 'notify.json');
  fs.writeFileSync(file, table(count, 'onChange'));
  for (let k = 0; k < count; ++k) north.store.put(`PLC${k % 10}.m${k}`, String(k));
  const ours = await startChild((port) => north_server(file, port, ['--interval', '1000']), /serving \d+ points/);
  children.push(ours);
  const s = await session(ours.endpoint, clientPki);
  const subscription = ClientSubscription.create(s.session, {
    requestedPublishingInterval: 100, requestedLifetimeCount: 1000, requestedMaxKeepAliveCount: 20,
    maxNotificationsPerPublish: 0, publishingEnabled: true,
  });
  const group = ClientMonitoredItemGroup.create(subscription,
    Array.from({ length: count }, (_, k) => ({ nodeId: nodeIdText(k), attributeId: AttributeIds.Value })),
    { samplingInterval: 0, queueSize: 10, discardOldest: true }, TimestampsToReturn.Both);
  let received = 0;
  group.on('changed', () => { ++received; });
  await new Promise((resolve) => group.once('initialized', resolve));
  // Steady state: counted over whole seconds once the publisher has run 2 s.
  const window = Math.max(4, args.seconds * 2);
  const publisher = spawn(process.execPath, ['-e', publisherCode(path.join(dir, 'store'), count, window + 4)],
    { stdio: 'inherit', env: process.env });
  const publisherDone = new Promise((resolve) => publisher.on('exit', resolve));
  await new Promise((r) => setTimeout(r, 2000));
  const start = received;
  const begin = Date.now();
  await new Promise((r) => setTimeout(r, window * 1000));
  const rate = (received - start) / ((Date.now() - begin) / 1000);
  await publisherDone;
  await subscription.terminate();
  await s.close();
  await ours.stop();
  return { monitored_items: count, changes_per_second: count, notifications_per_second: rate, ratio: rate / count };
}

function report({ reads, notifications, start }) {
  if (notifications === null) {
    for (const r of reads) {
      console.log(`  ${r.nodes_per_request} ${r.north.toFixed(0)} ${r.plain.toFixed(0)} ${r.ratio.toFixed(2)} ` +
        `cpu ms/1000 nodes ${r.north_cpu_ms_per_1000.toFixed(1)} ${r.plain_cpu_ms_per_1000.toFixed(1)}`);
    }
    return;
  }
  console.log('north-opcua-server beside a plain node-opcua server (static values), 1000 Int32 variables, 127.0.0.1');
  console.log('  reads/s              north       plain   ratio  goal');
  for (const r of reads) {
    console.log(`  ${String(r.nodes_per_request).padStart(3)} node(s)/request ${r.north.toFixed(0).padStart(9)} ${r.plain.toFixed(0).padStart(11)}  ${r.ratio.toFixed(2)}  >= ${r.goal} ${r.ratio >= r.goal ? 'met' : 'MISSED'}` +
      `   server CPU per 1000 nodes: ${r.north_cpu_ms_per_1000.toFixed(1)} ms, plain ${r.plain_cpu_ms_per_1000.toFixed(1)} ms`);
  }
  console.log(`  notifications/s at ${notifications.monitored_items} monitored items, all changing each second: ` +
    `${notifications.notifications_per_second.toFixed(0)} (${(notifications.ratio * 100).toFixed(0)} % of the changes)`);
  for (const s of start) {
    console.log(`  start at ${s.points} points: ${s.seconds.toFixed(2)} s, RSS ${s.rss_mib.toFixed(0)} MiB ` +
      `(the static server: ${s.plain_seconds.toFixed(2)} s, ${s.plain_rss_mib.toFixed(0)} MiB)`);
  }
}
