'use strict';
// The device as a process: malformed datagrams, the status file's links,
// SIGHUP with a good and a bad table, SIGTERM, points left out, usage.

const test = require('node:test');
const assert = require('node:assert/strict');
const dgram = require('node:dgram');
const fs = require('node:fs');
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const { Client, Device, enums, point, refusal } = require('./fixture');

const OT = enums.ObjectType;
const EC = enums.ErrorClass;
const E = enums.ErrorCode;
const MAIN = path.join(__dirname, '..', 'bin', 'north-bacnet-device.js');

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(condition, what, ms = 5000) {
    const started = Date.now();
    while (!condition() && Date.now() - started < ms) await delay(10);
    assert.ok(condition(), what);
}

// A ReadProperty of AV 1 presentValue and a WriteProperty of it (REAL 7,
// the value published, so that a cut that is still a whole request
// changes nothing), as they go on the wire (BVLC, NPDU, APDU).
const READ = '810a001101040005010c0c008000011955';
const WRITE = '810a001a01040005020f0c008000011955' + '3e4440e00000' + '3f4908';

test('malformed datagrams are dropped and the device keeps answering', async (t) => {
    const device = await Device.start({ table: [point('v', 'AV', 1, { readWrite: 'rw' })], values: { 'PLC1.v': '7' },
        args: ['--log-level', 'debug'] });
    const client = await Client.open();
    const socket = dgram.createSocket('udp4');
    t.after(async () => {
        socket.close();
        client.close();
        await device.close();
    });
    const send = (bytes) => new Promise((resolve) => socket.send(bytes, device.port, '127.0.0.1', resolve));
    let seed = 19;
    const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    const valid = [Buffer.from(READ, 'hex'), Buffer.from(WRITE, 'hex')];
    const datagrams = [];
    for (let i = 0; i < 300; i += 1) // random bytes, some with a BACnet/IP header
        datagrams.push(Buffer.from(Array.from({ length: 1 + Math.floor(random() * 200) },
            (_, k) => (k === 0 && i % 2 ? 0x81 : Math.floor(random() * 256)))));
    for (const whole of valid) {
        for (let n = 1; n < whole.length; n += 1) {
            const cut = Buffer.from(whole.subarray(0, n));
            if (n >= 4) cut.writeUInt16BE(n, 2); // truncated APDU, honest length
            datagrams.push(cut);
        }
        for (const lie of [whole.length - 1, whole.length + 1, 4, 0xffff]) { // a BVLC length that lies
            const bad = Buffer.from(whole);
            bad.writeUInt16BE(lie, 2);
            datagrams.push(bad);
        }
    }
    // A cut Error PDU: the stack's decoder reads past the end and throws.
    datagrams.push(Buffer.from('810a000a01045105051b', 'hex'));
    const answers = [];
    socket.on('message', (msg) => answers.push(msg.toString('hex')));
    for (const datagram of datagrams) await send(datagram);
    // A segmented request (invoke id 0x21): the device takes none, and
    // answers with an Abort, segmentation-not-supported.
    await send(Buffer.from('810a0011' + '0104' + '0c052100040c' + '0c00800001', 'hex'));
    await until(() => answers.some((hex) => hex.endsWith('712104')), `no Abort in ${answers.length} answers`);
    // Confirmed services the device does not offer get a Reject,
    // unrecognized-service: DeviceCommunicationControl, WritePropertyMultiple,
    // a choice no service has (invoke ids 0x31 to 0x33).
    for (const [invokeId, service] of [['31', '11'], ['32', '10'], ['33', '3f']])
        await send(Buffer.from('810a000c' + '0104' + '0005' + invokeId + service + '0901', 'hex'));
    for (const invokeId of ['31', '32', '33'])
        await until(() => answers.some((hex) => hex.endsWith(`60${invokeId}09`)), `no Reject of ${invokeId} in ${answers.join(' ')}`);
    assert.ok(!answers.some((hex) => /^810a....0100503[123]/.test(hex)), 'an Error PDU besides the Reject');
    const pv = await client.read(device, OT.ANALOG_VALUE, 1);
    assert.equal(pv[0].value, 7);
    assert.equal(device.proc.exitCode, null, device.output);
    assert.doesNotMatch(device.output, /Uncaught|TypeError|RangeError/);
    // The transport's guard dropped what made the stack throw.
    assert.match(device.output, /datagram from 127\.0\.0\.1:\d+ dropped/);
});

test('the status file: a link per peer while it talks or holds a subscription', async (t) => {
    const device = await Device.start({ table: [point('v', 'AV', 1)], args: ['--peer-idle', '1'] });
    const reader = await Client.open();
    const subscriber = await Client.open();
    t.after(async () => {
        reader.close();
        subscriber.close();
        await device.close();
    });
    const links = () => {
        try {
            return device.status().link_status.map((l) => `${l.ip}:${l.port}`).sort();
        } catch {
            return null; // between two writes of the file
        }
    };
    assert.equal(device.status().service_status.status, 1);
    assert.deepEqual(links(), []);
    await reader.read(device, OT.ANALOG_VALUE, 1, enums.PropertyIdentifier.OBJECT_NAME);
    await subscriber.subscribe(device, OT.ANALOG_VALUE, 1, { processId: 5 });
    const both = [`127.0.0.1:${reader.port}`, `127.0.0.1:${subscriber.port}`].sort();
    await until(() => JSON.stringify(links()) === JSON.stringify(both), `links ${JSON.stringify(links())}`);
    const link = device.status().link_status[0];
    assert.equal(link.status, 1);
    // The reader lapses after a second without a request; the subscriber stays.
    await until(() => JSON.stringify(links()) === JSON.stringify([`127.0.0.1:${subscriber.port}`]),
        `after the idle time: ${JSON.stringify(links())}`);
    await subscriber.subscribe(device, OT.ANALOG_VALUE, 1, { processId: 5, cancel: true });
    await until(() => JSON.stringify(links()) === '[]', `after the cancellation: ${JSON.stringify(links())}`);
});

test('SIGHUP reloads a good table and keeps the old one for a bad one; SIGTERM cleans up', async (t) => {
    const device = await Device.start({ table: [point('a', 'AV', 1)], values: { 'PLC1.a': '1', 'PLC1.b': '2' } });
    const client = await Client.open();
    t.after(async () => {
        client.close();
        await device.close();
    });
    const objectList = async () => (await client.read(device, OT.DEVICE, 1001, enums.PropertyIdentifier.OBJECT_LIST))
        .map((v) => `${v.value.type},${v.value.instance}`);
    assert.deepEqual(await objectList(), ['8,1001', '2,1']);

    device.writeTable([point('a', 'AV', 1), point('b', 'BV', 2)]);
    device.proc.kill('SIGHUP');
    await device.waitFor(/reloaded: serving 2 objects/);
    assert.deepEqual(await objectList(), ['8,1001', '2,1', '5,2']);
    assert.equal((await client.read(device, OT.BINARY_VALUE, 2))[0].value, 1);
    const revision = await client.read(device, OT.DEVICE, 1001, enums.PropertyIdentifier.DATABASE_REVISION);
    assert.equal(revision[0].value, 1);

    device.writeTable('[{"ctrlName": "PLC1",');
    device.proc.kill('SIGHUP');
    await device.waitFor(/reload of .* failed; serving the old table/);
    assert.deepEqual(await objectList(), ['8,1001', '2,1', '5,2']);

    assert.ok(fs.existsSync(device.statusPath));
    const { code } = await device.stop('SIGTERM');
    assert.equal(code, 0);
    assert.equal(fs.existsSync(device.statusPath), false);
});

// Sends SIGHUP and returns once the device has logged `reloads` reloads in all.
async function reload(device, reloads) {
    device.proc.kill('SIGHUP');
    const count = () => device.output.split('reloaded: serving').length - 1;
    await until(() => count() >= reloads, `reload ${reloads}: ${device.output}`);
}

test('SIGHUP: a point that stays serves what it served; a changed or new one starts afresh', async (t) => {
    const zone = { measureUploadType: 'deadZone', deadZonePercent: '5' };
    // [measureName, instance, its upload keys in the new table (null: dropped), presentValue after the reload]
    const cases = [
        ['stays', 1, zone, 100],
        ['rule', 2, { measureUploadType: 'onChange' }, 104],
        ['zone', 3, { ...zone, deadZonePercent: '2' }, 104],
        ['new', 4, zone, 104],
        ['dropped', 5, null, null],
    ];
    const device = await Device.start({
        table: cases.filter(([name]) => name !== 'new').map(([name, instance]) => point(name, 'AV', instance, zone)),
        values: Object.fromEntries(cases.map(([name]) => [`PLC1.${name}`, '100'])),
    });
    const client = await Client.open();
    t.after(async () => {
        client.close();
        await device.close();
    });
    // 104 lies inside every band around 100: the dead zone holds 100.
    for (const [name] of cases) device.publish(`PLC1.${name}`, '104');
    device.writeTable(cases.filter(([, , keys]) => keys).map(([name, instance, keys]) => point(name, 'AV', instance, keys)));
    for (let k = 1; k <= 3; k += 1) { // again and again: what stays stays
        await reload(device, k);
        for (const [name, instance, , want] of cases) {
            const read = client.read(device, OT.ANALOG_VALUE, instance);
            if (want === null) {
                assert.deepEqual(await refusal(read), { errorClass: EC.OBJECT, errorCode: E.UNKNOWN_OBJECT }, name);
            } else {
                assert.equal((await read)[0].value, want, `${name}, reload ${k}`);
            }
        }
    }
});

test('SIGHUP storm: COV subscribers get the notifications of the same run without reloads', async (t) => {
    // A reload at every step, while the values move inside and outside a 5 % band.
    const zoned = [100, 104, 103, 110, 113, 108, 120, 124, 118, 90, 93, 94, 200, 195, 205, 180];
    const changing = zoned.map((_, k) => Math.floor(k / 3)); // onChange: a value held for three reloads
    // Without reloads: the answer to the subscription, then every value
    // that leaves the band around the last one, and every change.
    const expected = { 1: [100, 110, 120, 90, 200, 180], 2: [0, 1, 2, 3, 4, 5] };
    const device = await Device.start({
        table: [
            point('zone', 'AV', 1, { measureUploadType: 'deadZone', deadZonePercent: '5' }),
            point('change', 'AV', 2, { measureUploadType: 'onChange', dataType: 'INT', northDataType: 'INT' }),
        ],
        values: { 'PLC1.zone': String(zoned[0]), 'PLC1.change': String(changing[0]) },
    });
    const client = await Client.open();
    t.after(async () => {
        client.close();
        await device.close();
    });
    const notified = (processId) => client.notifications.filter((n) => n.processId === processId)
        .map((n) => n.values[enums.PropertyIdentifier.PRESENT_VALUE][0].value);
    const due = { 1: 1, 2: 1 };
    for (const instance of [1, 2]) {
        await client.subscribe(device, OT.ANALOG_VALUE, instance, { processId: instance });
        await until(() => notified(instance).length === 1, `the answer to subscription ${instance}`);
    }
    for (let k = 1; k < zoned.length; k += 1) {
        const step = { 1: zoned[k], 2: changing[k] };
        for (const instance of [1, 2]) if (expected[instance][due[instance]] === step[instance]) due[instance] += 1;
        device.publish('PLC1.zone', String(step[1]));
        device.publish('PLC1.change', String(step[2]));
        await reload(device, k);
        // The notifications due by now, waited for; nothing else is.
        for (const instance of [1, 2]) {
            await until(() => notified(instance).length >= due[instance], `step ${k}: ${notified(instance)}`);
        }
    }
    // The last step notified both: whatever a reload sent before it has come.
    for (const instance of [1, 2]) assert.deepEqual(notified(instance), expected[instance], `AV ${instance}`);
});

test('points the device cannot serve are left out with one line each', async (t) => {
    const device = await Device.start({
        table: [
            point('a', 'AV', 1),
            point('twin', 'AV', 1),
            point('text', 'AV', 2, { northDataType: 'STRING', dataType: 'STRING' }),
            point('far', 'AV', 4194303),
            point('bad', 'XX', 5),
            point('b', 'AI', 1),
        ],
    });
    t.after(() => device.close());
    await device.waitFor(/serving 2 objects/);
    const lines = (pattern) => device.output.split('\n').filter((l) => pattern.test(l));
    assert.equal(lines(/PLC1\.twin .*already served for PLC1\.a; left out/).length, 1, device.output);
    assert.equal(lines(/PLC1\.text .*has no presentValue form; left out/).length, 1, device.output);
    assert.equal(lines(/PLC1\.far .*outside 0 to 4194302; left out/).length, 1, device.output);
    assert.equal(lines(/object 4 left out \(see above\)/).length, 1, device.output);
});

test('answers larger than the APDU the client takes are aborted; the object list reads by element', async (t) => {
    const n = 400; // 401 object identifiers, 5 octets each: past 1476
    const device = await Device.start({ table: Array.from({ length: n }, (_, i) => point(`p${i}`, 'AV', i + 1)) });
    const client = await Client.open();
    t.after(async () => {
        client.close();
        await device.close();
    });
    const P = enums.PropertyIdentifier;
    const SEGMENTATION_NOT_SUPPORTED = enums.AbortReason.SEGMENTATION_NOT_SUPPORTED;
    assert.deepEqual(await refusal(client.read(device, OT.DEVICE, 1001, P.OBJECT_LIST)),
        { abort: SEGMENTATION_NOT_SUPPORTED });
    assert.equal((await client.read(device, OT.DEVICE, 1001, P.OBJECT_LIST, 0))[0].value, n + 1);
    assert.deepEqual((await client.read(device, OT.DEVICE, 1001, P.OBJECT_LIST, n + 1))[0].value,
        { type: OT.ANALOG_VALUE, instance: n });
    const all = (count) => Array.from({ length: count }, (_, i) => ({
        objectId: { type: OT.ANALOG_VALUE, instance: i + 1 }, properties: [{ id: P.ALL }] }));
    assert.deepEqual(await refusal(client.readMultiple(device, all(40))), { abort: SEGMENTATION_NOT_SUPPORTED });
    assert.equal((await client.readMultiple(device, all(3))).values.length, 3);
    // A client that takes 128 octets: three objects' ALL do not fit.
    const octets128 = enums.MaxApduLengthAccepted.OCTETS_128;
    assert.deepEqual(await refusal(client.call('readPropertyMultiple', device.address, all(3), { maxApdu: octets128 })),
        { abort: SEGMENTATION_NOT_SUPPORTED });
});

test('usage and start failures exit 2 and 1', async (t) => {
    const running = await Device.start({ table: [point('a', 'AV', 1)] });
    t.after(() => running.close());
    const run = (...args) => spawnSync(process.execPath, [MAIN, ...args], { encoding: 'utf8', timeout: 10000 });
    const table = running.tablePath;
    const status = path.join(running.dir, 'other.json');
    const rows = [
        [[], 2, /--table FILE is required/],
        [['--table', table], 2, /--device-id N is required/],
        [['--table', table, '--device-id', '4194303'], 2, /--device-id: bad value/],
        [['--table', table, '--device-id', '1', '--listen', '127.0.0.1:x'], 2, /--listen: bad value/],
        [['--table', path.join(running.dir, 'missing.json'), '--device-id', '1', '--status', status], 2, /missing\.json/],
        [['--table', table, '--device-id', '1', '--listen', running.address, '--status', status,
            '--store', running.store], 1, /cannot listen on/],
        // A broadcast address without a port is good: it gets as far as the bind.
        [['--table', table, '--device-id', '1', '--listen', running.address, '--broadcast', '127.0.0.1',
            '--status', status, '--store', running.store], 1, /cannot listen on/],
    ];
    for (const [args, code, pattern] of rows) {
        const result = run(...args);
        assert.equal(result.status, code, `${args.join(' ')}: ${result.stderr}`);
        assert.match(result.stderr + result.stdout, pattern, args.join(' '));
    }
    assert.equal(fs.existsSync(status), false, 'the failed start left its status file');
    // A store at the platform's location (no --store) that cannot be read,
    // made so that root cannot read it either (the tests may run as root):
    // a data file that is no LMDB file. It stops the device before it
    // serves, with the path and the reason.
    const garbage = path.join(running.dir, 'garbage');
    fs.mkdirSync(garbage);
    fs.writeFileSync(path.join(garbage, 'data.mdb'), 'x'.repeat(8192));
    const result = spawnSync(process.execPath, [MAIN, '--table', table, '--device-id', '1',
        '--listen', running.address, '--status', status],
        { encoding: 'utf8', timeout: 10000, env: { ...process.env, NORTH_STORE_DIR: garbage } });
    assert.equal(result.status, 1, result.stderr);
    const lines = result.stderr.split('\n').filter((l) => l.includes('cannot read the store at'));
    assert.equal(lines.length, 1, result.stderr);
    assert.ok(lines[0].includes(`${garbage}: MDB_INVALID`), result.stderr);
    assert.ok(!result.stderr.includes('cannot listen'), result.stderr);
    assert.match(run('--help').stdout, /Example:/);
});
