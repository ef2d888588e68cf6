#!/usr/bin/env node
'use strict';
// The Node services at scale, each run as its own process with
// bench/loop_probe.js preloaded (the longest gap of a 2 ms timer inside
// the service: its longest event-loop stall), over 127.0.0.1:
//  1. north-opcua-server at 100k points: start (spawn to "serving"), RSS
//     once every point was refreshed and after 10 reloads (each one
//     drops and adds back 10 % of the variables, the rest are kept), the
//     longest stall during a reload and during refreshes where every
//     value changes each second, and the read latency of a client that
//     reads 10 nodes every 20 ms meanwhile;
//  2. north-bacnet-device at 10k objects with 65 536 COV subscriptions
//     (unconfirmed, lifetime 0): the longest stall while every value
//     changes each second, and the notifications that arrive.
// The values change in a publisher process of its own, as the
// acquisition side does. Usage:
//   node bench/node_scale.js [--build DIR] [--points N] [--reloads N] [--only opcua|bacnet] [--json FILE]

const { fork, spawn } = require('node:child_process');
const dgram = require('node:dgram');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { performance } = require('node:perf_hooks');

const top = path.join(__dirname, '..');
const args = { build: 'build-bench', points: 100000, reloads: 10, only: null, json: null, objects: 10000, subscriptions: 65536 };
for (let k = 2; k < process.argv.length; k += 2) args[process.argv[k].replace(/^--/, '')] = process.argv[k + 1];
for (const n of ['points', 'reloads', 'objects', 'subscriptions']) args[n] = Number(args[n]);
process.env.NORTH_NODE_ADDON ||= path.resolve(args.build, 'bindings', 'node', 'north.node');
const need = (name) => require(path.join(top, 'services', 'opcua_server', 'node_modules', name));
const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The goals, as the rows below print them.
const GOALS = {
  opcuaStart: 2, // s, at 100k points
  opcuaRss: 300, // MB after 10 reloads
  opcuaReloadStall: 100, // ms
  opcuaRefreshStall: 100, // ms
  bacnetStall: 100, // ms
};

/* ---------------------------------------------------------------------- */
/* the publisher (child process)                                          */
/* ---------------------------------------------------------------------- */

// New values for keys(k), k < count, at the start of every second, until killed.
if (process.argv[2] === '--publish') {
  const [store, count, pattern] = process.argv.slice(3);
  const north = require(path.join(top, 'bindings', 'node'));
  north.store.open(store);
  process.on('disconnect', () => process.exit(0));
  const begin = Date.now();
  let round = 1;
  (function tick() {
    for (let k = 0; k < Number(count); ++k) north.store.put(pattern.replace('#', k % 10).replace('$', k), String(round * 7 + k));
    ++round;
    setTimeout(tick, Math.max(0, begin + (round - 1) * 1000 - Date.now()));
  })();
  return;
}

/* ---------------------------------------------------------------------- */
/* helpers                                                                */
/* ---------------------------------------------------------------------- */

function freePort(udp) {
  return new Promise((resolve) => {
    if (udp) {
      const socket = dgram.createSocket('udp4').bind(0, '127.0.0.1', () => {
        const { port } = socket.address();
        socket.close(() => resolve(port));
      });
    } else {
      const server = net.createServer().listen(0, '127.0.0.1', () => {
        const { port } = server.address();
        server.close(() => resolve(port));
      });
    }
  });
}

// A service with the probe; resolves once `ready` matches its log.
async function startService(script, argv, ready) {
  const started = performance.now();
  // --expose-gc only lets the probe collect the garbage when asked (after
  // the RSS of the goal is taken), to tell what is kept from what waits.
  const child = spawn(process.execPath, ['--expose-gc', '--require', path.join(__dirname, 'loop_probe.js'), script, ...argv],
    { stdio: ['ignore', 'ignore', 'pipe', 'ipc'], env: process.env });
  const service = { child, log: '', stop: () => { service.stopping = true; return stopChild(child); } };
  child.stderr.on('data', (chunk) => { service.log += chunk; });
  // A service that ends on its own fails the run, with its log.
  child.on('exit', (code, signal) => {
    if (service.stopping) return;
    console.error(`${path.basename(script)} exited (${code ?? signal}):\n${service.log.slice(-4000)}`);
    process.exit(1);
  });
  await until(service, ready);
  service.seconds = (performance.now() - started) / 1000;
  // probe('reset') starts a new window; probe() reads the current one.
  service.probe = (what = 'read') => new Promise((resolve) => {
    child.once('message', resolve);
    child.send(what);
  });
  return service;
}

// Resolves once the service's log matches `pattern` `times` times.
function until(service, pattern, times = 1) {
  const count = () => (service.log.match(new RegExp(pattern.source, 'g')) || []).length;
  return new Promise((resolve, reject) => {
    if (count() >= times) return resolve();
    const onExit = (code) => reject(new Error(`service exited (${code}):\n${service.log}`));
    const onData = () => {
      if (count() < times) return;
      service.child.stderr.off('data', onData);
      service.child.off('exit', onExit);
      resolve();
    };
    service.child.stderr.on('data', onData);
    service.child.once('exit', onExit);
  });
}

function stopChild(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    child.once('exit', resolve);
    child.kill('SIGTERM');
  });
}

function publisher(store, count, pattern) {
  return fork(__filename, ['--publish', store, String(count), pattern], { stdio: 'inherit', env: process.env });
}

const MB = 1e6;
const percentile = (list, p) => {
  const sorted = [...list].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))] : NaN;
};

/* ---------------------------------------------------------------------- */
/* OPC UA                                                                 */
/* ---------------------------------------------------------------------- */

const nodeIdText = (k) => `ns=2;s=PLC${k % 10}.m${k}`;

// The table of a reload round: every tenth point's measureName differs
// in odd rounds, so its variable is dropped and made again.
function opcuaTable(count, round) {
  return JSON.stringify(Array.from({ length: count }, (_, k) => ({
    ctrlName: `PLC${k % 10}`, measureName: round % 2 && k % 10 === 0 ? `m${k}_` : `m${k}`, dataType: 'DINT',
    measureUploadType: 'onChange', enableBit: 0, northDataType: 'DINT', readWrite: 'rw', nodeId: nodeIdText(k),
  })));
}

// A client reading 10 nodes every 20 ms; the latencies of each phase.
async function reader(endpoint, pki, count) {
  const { OPCUAClient, AttributeIds } = need('node-opcua-client');
  const { OPCUACertificateManager } = need('node-opcua-certificate-manager');
  const client = OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 1 },
    clientCertificateManager: new OPCUACertificateManager({ rootFolder: pki }), requestedSessionTimeout: 600000 });
  await client.connect(endpoint);
  const session = await client.createSession();
  const nodes = Array.from({ length: 10 }, (_, k) => ({ nodeId: nodeIdText((k * 9973) % count), attributeId: AttributeIds.Value }));
  const state = { latencies: [], running: true };
  state.done = (async () => {
    while (state.running) {
      const begin = performance.now();
      await session.read(nodes);
      const took = performance.now() - begin;
      state.latencies.push(took);
      await delay(Math.max(0, 20 - took));
    }
  })();
  state.phase = () => state.latencies.splice(0);
  state.close = async () => {
    state.running = false;
    await state.done;
    await session.close();
    await client.disconnect();
  };
  return state;
}

async function opcua(north, dir) {
  const count = args.points;
  const store = path.join(dir, 'store');
  // The renamed points have records too: 10k first refreshes that fail
  // would write 10k error lines, which is no part of a reload's cost.
  for (let k = 0; k < count; ++k) {
    north.store.put(`PLC${k % 10}.m${k}`, String(k));
    if (k % 10 === 0) north.store.put(`PLC${k % 10}.m${k}_`, String(k));
  }
  const file = path.join(dir, 'opcua.json');
  fs.writeFileSync(file, opcuaTable(count, 0));
  const port = await freePort(false);
  const pki = path.join(dir, 'pki');
  const service = await startService(path.join(top, 'services', 'opcua_server', 'bin', 'north-opcua-server.js'),
    ['--table', file, '--listen', `127.0.0.1:${port}`, '--status', path.join(dir, 'opcua-status.json'), '--store', store,
      '--pki', pki, '--interval', '1000', '--log-level', 'notice'], /serving \d+ points/);
  const result = { points: count, start_s: service.seconds };
  let read;
  let feed;
  try {
    await delay(2000); // the first refresh of every point, and the next
    result.rss_start_mb = (await service.probe()).rss / MB;
    read = await reader(`opc.tcp://127.0.0.1:${port}`, path.join(dir, 'client-pki'), count);
    await delay(1000);
    read.phase();
    result.reload_stall_ms = 0;
    for (let round = 1; round <= args.reloads; ++round) {
      fs.writeFileSync(file, opcuaTable(count, round));
      await service.probe('reset');
      service.child.kill('SIGHUP');
      await until(service, /reloaded /, round);
      await delay(1500); // the refreshes after it
      result.reload_stall_ms = Math.max(result.reload_stall_ms, (await service.probe()).worst);
    }
    const reloadReads = read.phase();
    result.reload_read_p99_ms = percentile(reloadReads, 99);
    result.reload_read_max_ms = Math.max(...reloadReads);
    result.rss_reloads_mb = (await service.probe()).rss / MB;
    await service.probe('gc');
    const collected = await service.probe();
    result.rss_reloads_collected_mb = collected.rss / MB;
    result.heap_reloads_collected_mb = collected.heapUsed / MB;
    result.heap_total_reloads_collected_mb = collected.heapTotal / MB;
    result.external_reloads_collected_mb = collected.external / MB;
    // Every value changes each second.
    feed = publisher(store, count, 'PLC#.m$');
    await delay(3000);
    read.phase();
    await service.probe('reset');
    await delay(6000);
    const probe = await service.probe();
    result.refresh_stall_ms = probe.worst;
    const refreshReads = read.phase();
    result.refresh_read_p99_ms = percentile(refreshReads, 99);
    result.refresh_read_max_ms = Math.max(...refreshReads);
  } finally {
    if (feed) feed.kill('SIGTERM');
    if (read) await read.close();
    await service.stop();
  }
  return result;
}

/* ---------------------------------------------------------------------- */
/* BACnet                                                                 */
/* ---------------------------------------------------------------------- */

const AV = 2;

// A confirmed SubscribeCOV (ASHRAE 135 13.14) of AV `instance` by
// `processId`: unconfirmed notifications, lifetime 0 (no end).
function subscribeRequest(invokeId, processId, instance) {
  const b = Buffer.from('810a00150104000500050900' + '1c00000000' + '2900' + '3900', 'hex');
  b[8] = invokeId;
  b[11] = processId;
  b.writeUInt32BE(((AV << 22) | instance) >>> 0, 13);
  b.writeUInt16BE(b.length, 2);
  return b;
}

async function bacnet(north, dir) {
  const objects = args.objects;
  const store = path.join(dir, 'store');
  for (let k = 0; k < objects; ++k) north.store.put(`AV${k % 10}.v${k}`, String(k));
  const file = path.join(dir, 'bacnet.json');
  fs.writeFileSync(file, JSON.stringify(Array.from({ length: objects }, (_, k) => ({
    ctrlName: `AV${k % 10}`, measureName: `v${k}`, dataType: 'DINT', measureUploadType: 'onChange', enableBit: 0,
    northDataType: 'DINT', readWrite: 'ro', objectType: 'AV', objectInstance: k,
  }))));
  const port = await freePort(true);
  const service = await startService(path.join(top, 'services', 'bacnet_device', 'bin', 'north-bacnet-device.js'),
    ['--table', file, '--device-id', '7', '--listen', `127.0.0.1:${port}`, '--status', path.join(dir, 'bacnet-status.json'),
      '--store', store, '--interval', '1000', '--log-level', 'notice'], /serving \d+ objects/);
  const socket = dgram.createSocket('udp4');
  await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
  socket.setRecvBufferSize(8 << 20);
  let acks = 0;
  let notifications = 0;
  let wake = () => {};
  socket.on('message', (msg) => {
    const apdu = msg[4] === 1 ? 4 + 2 : NaN; // our own requests carry no NPDU addresses; nor do the answers
    if (msg[apdu] === 0x20) {
      ++acks;
      wake();
    } else if (msg[apdu] === 0x10 && msg[apdu + 1] === 0x02) ++notifications;
  });
  const result = { objects, subscriptions: 0 };
  let feed;
  try {
    // 65 536 subscriptions, 32 in flight: process ids 0..6 over the objects.
    const total = Math.min(args.subscriptions, objects * 256);
    let sent = 0;
    while (acks < total) {
      while (sent < total && sent - acks < 32) {
        socket.send(subscribeRequest(sent & 0xff, Math.floor(sent / objects), sent % objects), port, '127.0.0.1');
        ++sent;
      }
      await new Promise((resolve) => { wake = resolve; setTimeout(resolve, 200); });
      if (sent - acks >= 32 && acks < total) sent = acks; // a lost datagram: send again from there (renewals)
    }
    result.subscriptions = total;
    await delay(2000);
    feed = publisher(store, objects, 'AV#.v$');
    await delay(3000);
    await service.probe('reset');
    const before = notifications;
    const begin = performance.now();
    await delay(6000);
    const probe = await service.probe();
    result.notifications_per_s = (notifications - before) / ((performance.now() - begin) / 1000);
    result.stall_ms = probe.worst;
    result.rss_mb = probe.rss / MB;
  } finally {
    if (feed) feed.kill('SIGTERM');
    socket.close();
    await service.stop();
  }
  return result;
}

/* ---------------------------------------------------------------------- */

function row(name, measured, goal, unit, digits = 0) {
  const met = measured <= goal ? 'met' : 'MISSED';
  console.log(`  ${name.padEnd(58)} ${measured.toFixed(digits).padStart(8)} ${unit.padEnd(3)} <= ${String(goal).padStart(4)}  ${met}`);
}

(async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'north-node-scale-'));
  const north = require(path.join(top, 'bindings', 'node'));
  north.store.open(path.join(dir, 'store'));
  const results = {};
  try {
    if (args.only !== 'bacnet') results.opcua = await opcua(north, dir);
    if (args.only !== 'opcua') results.bacnet = await bacnet(north, dir);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  const o = results.opcua;
  if (o) {
    console.log(`north-opcua-server at ${o.points} points, 127.0.0.1, one client reading 10 nodes every 20 ms`);
    row('start, spawn to serving', o.start_s, GOALS.opcuaStart, 's', 2);
    console.log(`  RSS once refreshed: ${o.rss_start_mb.toFixed(0)} MB`);
    row(`RSS after ${args.reloads} reloads`, o.rss_reloads_mb, GOALS.opcuaRss, 'MB');
    console.log(`  the same after a full garbage collection: RSS ${o.rss_reloads_collected_mb.toFixed(0)} MB, ` +
      `JS heap ${o.heap_reloads_collected_mb.toFixed(0)} MB used of ${o.heap_total_reloads_collected_mb.toFixed(0)} MB, ` +
      `${o.external_reloads_collected_mb.toFixed(0)} MB outside V8 that it knows of`);
    row('longest event-loop stall, reloads', o.reload_stall_ms, GOALS.opcuaReloadStall, 'ms');
    row('longest event-loop stall, every value changing each second', o.refresh_stall_ms, GOALS.opcuaRefreshStall, 'ms');
    console.log(`  read latency p99 / max: reloads ${o.reload_read_p99_ms.toFixed(0)} / ${o.reload_read_max_ms.toFixed(0)} ms, ` +
      `every value changing ${o.refresh_read_p99_ms.toFixed(0)} / ${o.refresh_read_max_ms.toFixed(0)} ms`);
  }
  const b = results.bacnet;
  if (b) {
    console.log(`north-bacnet-device at ${b.objects} objects, ${b.subscriptions} COV subscriptions, every value changing each second`);
    row('longest event-loop stall', b.stall_ms, GOALS.bacnetStall, 'ms');
    console.log(`  notifications received: ${b.notifications_per_s.toFixed(0)}/s of the ${b.subscriptions}/s the changes ask for ` +
      `(a pass that outlasts the second makes the next later); RSS ${b.rss_mb.toFixed(0)} MB`);
  }
  if (args.json) fs.writeFileSync(args.json, `${JSON.stringify({ goals: GOALS, ...results }, null, 2)}\n`);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
