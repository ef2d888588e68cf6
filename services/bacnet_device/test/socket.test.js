'use strict';
// The device's socket from a raw peer: WriteProperty requests the stack
// cannot decode still get an answer, a burst of requests fits the receive
// buffer, what the kernel drops is counted, and the device announces
// itself with an I-Am as soon as it serves.

const test = require('node:test');
const assert = require('node:assert/strict');
const dgram = require('node:dgram');
const fs = require('node:fs');

const { Device, enums, freePort, point } = require('./fixture');

const E = enums.ErrorCode;
const EC = enums.ErrorClass;
const R = enums.RejectReason;

const RMEM_MAX = Number(fs.readFileSync('/proc/sys/net/core/rmem_max', 'latin1'));
const BIG_BUFFER = 4 << 20;

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(condition, what, ms = 10000) {
    const started = Date.now();
    while (!condition() && Date.now() - started < ms) await delay(10);
    assert.ok(condition(), typeof what === 'function' ? what() : what);
}

/** A BACnet/IP datagram (Original-Unicast-NPDU, no addresses) of an APDU in hex. */
function datagram(apdu) {
    const bytes = Buffer.from(`810a0000${'0100'}${apdu}`, 'hex');
    bytes.writeUInt16BE(bytes.length, 2);
    return bytes;
}

/** A raw UDP peer on 127.0.0.1 that keeps every datagram it gets, as hex APDUs. */
class Peer {
    static async open(port = 0) {
        const peer = new Peer();
        // Room for the answers of a whole burst: the test counts them.
        peer.socket = dgram.createSocket({ type: 'udp4', recvBufferSize: Math.min(BIG_BUFFER, RMEM_MAX) });
        peer.apdus = [];
        peer.socket.on('message', (msg) => peer.apdus.push(msg.subarray(6).toString('hex')));
        await new Promise((resolve) => peer.socket.bind(port, '127.0.0.1', resolve));
        return peer;
    }

    send(device, bytes) {
        return new Promise((resolve) => this.socket.send(bytes, device.port, '127.0.0.1', resolve));
    }

    /** The answer to a confirmed request with `invokeId` (two hex digits). */
    async answer(invokeId, what) {
        const of = (hex) => hex.slice(2, 4) === invokeId && /^[2356]/.test(hex);
        await until(() => this.apdus.some(of), `${what}: no answer in ${this.apdus.join(' ')}`, 3000);
        const hex = this.apdus.find(of);
        const octet = (k) => parseInt(hex.slice(2 * k, 2 * k + 2), 16);
        switch (hex[0]) {
        case '2': return { ack: true };
        case '5': return { errorClass: octet(4), errorCode: octet(6) }; // 91 class 91 code
        case '6': return { reject: octet(2) };
        default: return { abort: octet(2) };
        }
    }

    close() {
        this.socket.close();
    }
}

const BIG = {
    table: [
        point('flow', 'AV', 1, { readWrite: 'rw' }),
        point('count', 'MSV', 2, { northDataType: 'ULONG', dataType: 'ULONG', readWrite: 'rw' }),
        point('stage', 'MSV', 3, { northDataType: 'BYTE', dataType: 'BYTE', readWrite: 'rw' }),
        point('pump', 'BV', 4, { northDataType: 'BIT', dataType: 'BIT', readWrite: 'rw' }),
    ],
    values: { 'PLC1.flow': '1', 'PLC1.count': '1', 'PLC1.stage': '1', 'PLC1.pump': '0' },
};

test('WriteProperty with integers wider than the stack decodes is answered', async (t) => {
    const device = await Device.start(BIG);
    const peer = await Peer.open();
    t.after(async () => {
        peer.close();
        await device.close();
    });
    const ids = { AV1: '00800001', MSV2: '04c00002', MSV3: '04c00003', BV4: '01400004' };
    // WriteProperty (service 15) of presentValue (85): object, then the
    // values between opening and closing tag 3; 25 08 is an application
    // Unsigned of 8 octets, 95 08 an Enumerated, 35 07 a Signed of 7.
    const write = (object, values, index = '') => `0c${ids[object]}1955${index}3e${values}3f`;
    const rows = [
        // what, service data, the answer, the store's text after it (key, text)
        ['8-octet Unsigned to an analog', write('AV1', '2508ffffffffffffffff'),
            { errorClass: EC.PROPERTY, errorCode: E.INVALID_DATA_TYPE }, ['flow', '1']],
        ['7-octet Signed to an analog', write('AV1', '3507ffffffffffffff'),
            { errorClass: EC.PROPERTY, errorCode: E.INVALID_DATA_TYPE }, ['flow', '1']],
        ['8-octet Unsigned past a BYTE', write('MSV3', '25088000000000000000'),
            { errorClass: EC.PROPERTY, errorCode: E.VALUE_OUT_OF_RANGE }, ['stage', '1']],
        ['8-octet Enumerated to a binary', write('BV4', '95080000000100000000'),
            { errorClass: EC.PROPERTY, errorCode: E.VALUE_OUT_OF_RANGE }, ['pump', '0']],
        ['8-octet array index', write('AV1', '4440e00000', '2d080000000000000001'),
            { errorClass: EC.PROPERTY, errorCode: E.PROPERTY_IS_NOT_AN_ARRAY }, ['flow', '1']],
        // 2^53 + 1: a Number would store 2^53
        ['8-octet Unsigned into a ULONG, every digit', write('MSV2', '25080020000000000001'),
            { ack: true }, ['count', '9007199254740993']],
        ['8-octet Unsigned 5 with leading zeros', write('MSV3', '25080000000000000005'),
            { ack: true }, ['stage', '5']],
        ['cut inside the REAL', write('AV1', '4440').slice(0, -2),
            { reject: R.MISSING_REQUIRED_PARAMETER }, ['flow', '1']],
        ['no opening tag 3', `0c${ids.AV1}19554440e00000`,
            { reject: R.INVALID_TAG }, ['flow', '1']],
    ];
    let invoke = 0x40;
    for (const [what, service, answer, [key, text]] of rows) {
        const id = (invoke++).toString(16);
        await peer.send(device, datagram(`0005${id}0f${service}`));
        assert.deepEqual(await peer.answer(id, what), answer, what);
        assert.equal(device.stored(`PLC1.${key}`).text0, text, what);
    }
});

test('a burst of 1,000 SubscribeCOV from one socket is answered whole', async (t) => {
    // The kernel's default receive buffer (212992 bytes on Debian) holds a
    // few hundred of these; a kernel that grants no more cannot pass.
    if (RMEM_MAX < 1 << 20) {
        t.skip(`net.core.rmem_max is ${RMEM_MAX}: too small a receive buffer for the burst`);
        return;
    }
    const device = await Device.start({ table: [point('v', 'AV', 1, { measureUploadType: 'onChange' })],
        values: { 'PLC1.v': '1' }, interval: 1000 });
    const peer = await Peer.open();
    t.after(async () => {
        peer.close();
        await device.close();
    });
    // Process identifiers 1 to 1000 on AV 1, unconfirmed, lifetime 60 s;
    // sent in one go (a dozen milliseconds here), each awaited only after.
    const sends = [];
    for (let k = 1; k <= 1000; k += 1) {
        const invokeId = (k % 256).toString(16).padStart(2, '0');
        const processId = k.toString(16).padStart(4, '0');
        sends.push(peer.send(device, datagram(`0005${invokeId}050a${processId}1c008000012900393c`)));
    }
    await Promise.all(sends);
    const acks = () => peer.apdus.filter((hex) => /^20..05$/.test(hex)).length;
    await until(() => acks() === 1000, () => `${acks()} of 1000 SubscribeCOV acknowledged`);
});

test('what the kernel drops is counted: answered and dropped add up to what was sent', async (t) => {
    // A receive buffer of 4096 bytes holds a few datagrams; 5,000 directed
    // Who-Is in one go overflow it.
    const device = await Device.start({ table: [point('v', 'AV', 1)], args: ['--recv-buffer', '4096'] });
    const peer = await Peer.open();
    t.after(async () => {
        peer.close();
        await device.close();
    });
    const sent = 5000;
    const sends = [];
    for (let k = 0; k < sent; k += 1) sends.push(peer.send(device, datagram('1008')));
    await Promise.all(sends);
    const iAms = () => peer.apdus.filter((hex) => hex.startsWith('1000')).length;
    const dropped = () => {
        const counts = [...device.output.matchAll(/\((\d+) since start/g)];
        return counts.length === 0 ? 0 : Number(counts[counts.length - 1][1]);
    };
    await until(() => iAms() + dropped() === sent, () => `${iAms()} I-Ams, ${dropped()} dropped of ${sent}: ${device.output}`);
    assert.ok(dropped() > 0, 'nothing dropped: the test did not overflow the buffer');
});

test('a receive buffer beyond net.core.rmem_max is logged with what the kernel grants', async (t) => {
    const asked = 1 << 30;
    if (RMEM_MAX >= asked) {
        t.skip(`net.core.rmem_max is ${RMEM_MAX}, at least ${asked}`);
        return;
    }
    const device = await Device.start({ table: [point('v', 'AV', 1)], args: ['--recv-buffer', String(asked)] });
    t.after(() => device.close());
    assert.match(device.output,
        new RegExp(`WARN .*receive buffer: ${asked} bytes asked, the kernel grants ${RMEM_MAX} \\(net.core.rmem_max ${RMEM_MAX}\\)`));
});

test('the device broadcasts an I-Am once it serves', async (t) => {
    // The subscriber is listening before the device starts, as one that
    // waits for a restarted device to subscribe again.
    const port = await freePort();
    const peer = await Peer.open(port);
    const device = await Device.start({ table: [point('v', 'AV', 1)], deviceId: 4321,
        args: ['--broadcast', `127.0.0.1:${port}`] });
    t.after(async () => {
        peer.close();
        await device.close();
    });
    // I-Am: unconfirmed service 0, the Device object 4321 (8 << 22 | 4321).
    await until(() => peer.apdus.some((hex) => hex.startsWith('1000c4020010e1')), () => `no I-Am in ${peer.apdus}`);
});
