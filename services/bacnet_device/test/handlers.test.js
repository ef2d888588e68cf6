'use strict';
// The device's request handlers in process, behind a transport of the
// test's: every service's request, then a bounded run of mutations of
// them (bytes changed, cut, repeated). The stack may throw on what it
// cannot decode (the device's socket drops those); nothing may be thrown
// from the device's own code.

const test = require('node:test');
const assert = require('node:assert/strict');
const { EventEmitter } = require('node:events');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const north = require('../../../bindings/node');
const { BacnetDevice } = require('../lib/device');
const { point } = require('./fixture');

class TestTransport extends EventEmitter {
    constructor() {
        super();
        this.sent = 0;
    }
    open() { setImmediate(() => this.emit('listening', { address: '127.0.0.1', port: 47808 })); }
    close() {}
    send() { this.sent += 1; }
    getBroadcastAddress() { return '127.0.0.1:47809'; }
    getMaxPayload() { return 1482; }
}

// One request of each service as it goes on the wire (BVLC, NPDU, APDU).
const SEEDS = {
    readProperty: '810a001101040005010c0c008000011955',
    readObjectList: '810a0013010400050 20c0c020003e9194c2900',
    readMultipleAll: '810a0013010400050 30e0c008000011e09081f',
    writeReal: '810a001a01040005040f0c008000011955' + '3e4440e00000' + '3f4908',
    writeNull: '810a001601040005050f0c008000011955' + '3e003f4908',
    writeEnumerated: '810a001501040005060f0c014000021955' + '3e91013f',
    writeWideUnsigned: '810a001d01040005090f0c04c000031955' + '3e25080000000000000005' + '3f',
    subscribeConfirmed: '810a00150104000507050907' + '1c00800001' + '2901393c',
    subscribeCancel: '810a00110104000508050907' + '1c00800001',
    whoIsRange: '810a000d0100100809001a03e9',
};

test('every request is answered; mutated ones throw nothing from the device', async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'north-bacnet-handlers-'));
    north.store.open(dir);
    const table = north.Table.open('bacnet_server', {
        text: JSON.stringify([
            point('a', 'AV', 1, { readWrite: 'rw' }),
            point('b', 'BV', 2, { northDataType: 'BIT', dataType: 'BIT', readWrite: 'rw' }),
            point('c', 'MSV', 3, { northDataType: 'WORD', dataType: 'WORD', measureUploadType: 'onChange' }),
        ]),
    });
    for (const name of ['a', 'b', 'c']) north.store.put(`PLC1.${name}`, '1');
    const quiet = { debug() {}, info() {}, notice() {}, warn() {}, error() {} };
    const device = new BacnetDevice(
        { deviceId: 1001, name: 'north', cell: 1, intervalMs: 3600000, peerIdleMs: 1000, apduTimeoutMs: 50,
            broadcast: { host: '127.0.0.1', port: 47809 } },
        { north, table, status: { addLink() {}, delLink() {} }, log: quiet });
    const transport = new TestTransport();
    await device.start(transport);
    t.after(() => {
        device.stop();
        fs.rmSync(dir, { recursive: true, force: true });
    });

    const ours = [];
    // As the device's own transport does: what the device answers itself
    // does not reach the stack.
    const deliver = (bytes, sender) => {
        try {
            if (!device.intercept(bytes, sender)) transport.emit('message', bytes, sender);
        } catch (error) {
            if (/bacnet_device[/\\]lib[/\\]/.test(error.stack)) ours.push(`${bytes.toString('hex')}: ${error.stack}`);
        }
    };
    for (const [name, hex] of Object.entries(SEEDS)) {
        const before = transport.sent;
        deliver(Buffer.from(hex.replace(/ /g, ''), 'hex'), '127.0.0.1:40000');
        assert.ok(transport.sent > before, `${name} answered`);
    }

    const seeds = Object.values(SEEDS).map((hex) => Buffer.from(hex.replace(/ /g, ''), 'hex'));
    let seed = 5;
    const random = (n) => {
        seed = (seed * 1103515245 + 12345) % 2147483648;
        return Math.floor((seed / 2147483648) * n);
    };
    for (let i = 0; i < 30000; i += 1) {
        let bytes = Buffer.from(seeds[i % seeds.length]);
        for (let k = 1 + random(3); k > 0; k -= 1) {
            const at = 4 + random(bytes.length - 4);
            switch (random(3)) {
            case 0: bytes[at] = random(256); break;
            case 1: bytes = bytes.subarray(0, at); break;
            default: bytes = Buffer.concat([bytes, bytes.subarray(at)]); break;
            }
        }
        if (bytes.length >= 4 && random(8) !== 0) bytes.writeUInt16BE(bytes.length, 2); // mostly an honest length
        deliver(bytes, `127.0.0.1:${40000 + random(64)}`);
    }
    assert.deepEqual(ours.slice(0, 3), []);
});
