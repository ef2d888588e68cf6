#!/usr/bin/env node
'use strict';
// north-bacnet-device on the wire, over 127.0.0.1:
//  1. ReadProperty of presentValue per second, beside a plain
//     @bacnet-js/client device that answers the same objects from a Map of
//     static values (the stack's own readProperty event and
//     readPropertyResponse, nothing else): the same stack without the
//     library, the store or the object model;
//  2. COV notifications per second with 1k onChange objects subscribed,
//     all changed every second;
//  3. start time (spawn to "serving") and RSS at 1k and 10k points.
// The load generator is a child process that keeps WINDOW requests in
// flight on a raw UDP socket. Usage:
//   node bench/bacnet_bench.js [--build DIR] [--seconds S] [--json FILE]

const { fork, spawn } = require('node:child_process');
const dgram = require('node:dgram');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..');
const SERVICE = path.join(ROOT, 'services', 'bacnet_device');
const args = process.argv.slice(2);
const option = (name, fallback) => {
    const i = args.indexOf(name);
    return i >= 0 ? args[i + 1] : fallback;
};
const BUILD = path.resolve(option('--build', path.join(ROOT, 'build')));
const SECONDS = Number(option('--seconds', '3'));
const WINDOW = 32;
process.env.NORTH_NODE_ADDON = process.env.NORTH_NODE_ADDON || path.join(BUILD, 'bindings', 'node', 'north.node');

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function freePort() {
    return new Promise((resolve) => {
        const socket = dgram.createSocket('udp4');
        socket.bind(0, '127.0.0.1', () => {
            const { port } = socket.address();
            socket.close(() => resolve(port));
        });
    });
}

const AV = 2;

/** A ReadProperty of AV `instance` presentValue with `invokeId`. */
function readRequest(invokeId, instance) {
    const b = Buffer.from('810a001101040005000c0c00000000' + '1955', 'hex');
    b[8] = invokeId;
    b.writeUInt32BE(((AV << 22) | instance) >>> 0, 11);
    return b;
}

/* ---------------------------------------------------------------------- */
/* the load generator (child process)                                     */
/* ---------------------------------------------------------------------- */

function loadGenerator({ port, objects, seconds }) {
    const socket = dgram.createSocket('udp4');
    let answered = 0;
    let counting = false;
    let next = 0;
    const send = (invokeId) => {
        next = (next + 1) % objects;
        socket.send(readRequest(invokeId, next + 1), port, '127.0.0.1');
    };
    socket.on('message', (msg) => {
        if (msg[6] !== 0x30) return; // not a ComplexACK
        if (counting) answered += 1;
        send(msg[7]);
    });
    socket.bind(0, '127.0.0.1', () => {
        for (let id = 0; id < WINDOW; id += 1) send(id);
        // Lost datagrams shrink the window: top it up every 100 ms.
        let last = 0;
        const top = setInterval(() => {
            if (answered === last && counting) for (let id = 0; id < WINDOW; id += 1) send(id);
            last = answered;
        }, 100);
        setTimeout(() => {
            counting = true;
            const started = process.hrtime.bigint();
            setTimeout(() => {
                const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
                clearInterval(top);
                process.send({ rate: answered / elapsed });
                socket.close();
            }, seconds * 1000);
        }, 500);
    });
}

function measureReads(port, objects) {
    return new Promise((resolve, reject) => {
        const child = fork(__filename, ['--generator', JSON.stringify({ port, objects, seconds: SECONDS })]);
        child.on('message', (m) => resolve(m.rate));
        child.on('error', reject);
    });
}

/* ---------------------------------------------------------------------- */
/* the devices                                                            */
/* ---------------------------------------------------------------------- */

function tableOf(n, upload = 'periodic') {
    return Array.from({ length: n }, (_, i) => ({
        ctrlName: 'B', measureName: `p${i + 1}`, dataType: 'FLOAT', northDataType: 'FLOAT',
        measureUploadType: upload, enableBit: 0, readWrite: 'ro', objectType: 'AV', objectInstance: i + 1,
    }));
}

/** Starts north-bacnet-device on `n` published points; resolves { proc, port, startMs }. */
async function startDevice(dir, n, upload, more = []) {
    const north = require(path.join(ROOT, 'bindings', 'node'));
    const store = path.join(dir, `store-${n}-${upload}`);
    north.store.open(store);
    for (let i = 1; i <= n; i += 1) north.store.put(`B.p${i}`, '21.5');
    const table = path.join(dir, `table-${n}-${upload}.json`);
    fs.writeFileSync(table, JSON.stringify(tableOf(n, upload)));
    const port = await freePort();
    const started = process.hrtime.bigint();
    const proc = spawn(process.execPath, [path.join(SERVICE, 'bin', 'north-bacnet-device.js'), '--table', table, '--device-id', '1',
        '--listen', `127.0.0.1:${port}`, '--status', path.join(dir, `status-${n}.json`), '--store', store,
        '--log-level', 'warn', '--broadcast', '127.0.0.1:9', ...more], { stdio: ['ignore', 'ignore', 'pipe'] });
    // At warn the "serving" line is not written: the device is up when it answers.
    await untilAnswers(port);
    const startMs = Number(process.hrtime.bigint() - started) / 1e6;
    return { proc, port, startMs, north, store };
}

async function untilAnswers(port) {
    const socket = dgram.createSocket('udp4');
    await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
    let answered = false;
    socket.on('message', () => { answered = true; });
    for (let i = 0; i < 2000 && !answered; i += 1) {
        socket.send(readRequest(1, 1), port, '127.0.0.1');
        await delay(5);
    }
    socket.close();
    if (!answered) throw new Error(`no answer on ${port}`);
}

function rssKiB(pid) {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

async function stop(proc) {
    proc.kill('SIGTERM');
    await new Promise((resolve) => proc.on('exit', resolve));
}

/** The baseline: @bacnet-js/client answering from a Map of static values. */
function plainDeviceScript(port, n) {
    return `
const bacnet = require(${JSON.stringify(path.join(SERVICE, 'node_modules', '@bacnet-js/client'))});
const values = new Map();
for (let i = 1; i <= ${n}; i += 1) values.set(${AV} * 4194304 + i, [{ type: bacnet.ApplicationTag.REAL, value: 21.5 }]);
const client = new bacnet.default({ port: ${port}, interface: '127.0.0.1', reuseAddr: false });
client.on('readProperty', (c) => {
    const { objectId, property } = c.payload;
    const v = values.get(objectId.type * 4194304 + objectId.instance);
    if (v === undefined || property.id !== bacnet.PropertyIdentifier.PRESENT_VALUE)
        return client.errorResponse(c.header.sender, c.service, c.invokeId, 1, 31);
    client.readPropertyResponse(c.header.sender, c.invokeId, objectId, property, v);
});`;
}

// Both devices are measured ROUNDS times, in turns, against the same
// load; each figure is the median of its rounds, the ratio the median of
// the rounds' ratios (other work on a shared machine moves single runs by
// half and more; a round's two runs are seconds apart).
const ROUNDS = 5;

async function benchReads(dir) {
    const n = 1000;
    const ours = await startDevice(dir, n, 'periodic');
    const port = await freePort();
    const plain = spawn(process.execPath, ['-e', plainDeviceScript(port, n)], { stdio: 'inherit' });
    await untilAnswers(port);
    const rates = { ours: [], baseline: [] };
    for (let round = 0; round < ROUNDS; round += 1) {
        rates.ours.push(await measureReads(ours.port, n));
        rates.baseline.push(await measureReads(port, n));
    }
    await stop(ours.proc);
    await stop(plain);
    const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
    const ratios = rates.ours.map((r, i) => r / rates.baseline[i]);
    return { ours: median(rates.ours), baseline: median(rates.baseline), ratio: median(ratios),
        ratios, rounds: rates, goal: 0.9 };
}

async function benchCov(dir) {
    const n = 1000;
    // Refreshes five times a second, so that each change is seen by one refresh.
    const device = await startDevice(dir, n, 'onChange', ['--interval', '200']);
    const Bacnet = require(path.join(SERVICE, 'node_modules', 'node-bacnet'));
    const clientPort = await freePort();
    const client = new Bacnet({ port: clientPort, interface: '127.0.0.1', apduTimeout: 3000 });
    // A refresh sends the round's 1000 notifications at once: room for them
    // in the client's socket (node-bacnet has no option for it).
    await new Promise((resolve) => client.on('listening', resolve));
    client._transport._server.setRecvBufferSize(4 << 20);
    let received = 0;
    client.on('covNotifyUnconfirmed', () => { received += 1; });
    const address = `127.0.0.1:${device.port}`;
    for (let i = 1; i <= n; i += 1) {
        await new Promise((resolve, reject) => client.subscribeCov(address, { type: AV, instance: i }, i, false, false, 0, {},
            (e) => (e ? reject(e) : resolve())));
    }
    // Every point changes every second, between two refreshes.
    let round = 0;
    const publish = () => {
        round += 1;
        for (let i = 1; i <= n; i += 1) device.north.store.put(`B.p${i}`, String(21.5 + round));
    };
    publish();
    const changer = setInterval(publish, 1000);
    await delay(1500);
    received = 0;
    const started = Date.now();
    await delay(SECONDS * 1000 + 1000);
    const rate = received / ((Date.now() - started) / 1000);
    clearInterval(changer);
    client.close();
    await stop(device.proc);
    return { objects: n, notificationsPerSecond: rate, expected: n };
}

async function benchStart(dir) {
    const rows = [];
    for (const n of [1000, 10000]) {
        const device = await startDevice(dir, n, 'periodic');
        await delay(3000); // a few refresh rounds
        rows.push({ points: n, startMs: device.startMs, rssKiB: rssKiB(device.proc.pid) });
        await stop(device.proc);
    }
    return rows;
}

async function main() {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'north-bacnet-bench-'));
    try {
        const reads = await benchReads(dir);
        console.log(`ReadProperty presentValue, 1k objects, ${WINDOW} in flight: ${reads.ours.toFixed(0)}/s, ` +
            `plain @bacnet-js/client ${reads.baseline.toFixed(0)}/s, ratio ${reads.ratio.toFixed(2)} ` +
            `(rounds ${reads.ratios.map((r) => r.toFixed(2)).join(' ')}) ` +
            `(goal >= ${reads.goal}: ${reads.ratio >= reads.goal ? 'met' : 'missed'})`);
        const cov = await benchCov(dir);
        console.log(`COV: ${cov.objects} subscribed objects changing every second: ${cov.notificationsPerSecond.toFixed(0)} notifications/s`);
        const start = await benchStart(dir);
        for (const row of start)
            console.log(`${row.points} points: start ${row.startMs.toFixed(0)} ms, RSS ${(row.rssKiB / 1024).toFixed(1)} MiB`);
        const json = option('--json');
        if (json) fs.writeFileSync(json, JSON.stringify({ reads, cov, start }, null, 2));
    } finally {
        fs.rmSync(dir, { recursive: true, force: true });
    }
}

if (args[0] === '--generator') loadGenerator(JSON.parse(args[1]));
else main().catch((e) => { console.error(e); process.exit(1); });
