'use strict';
// SubscribeCOV: the notifications a client receives for sequences of
// published values are exactly those the library's upload rule reports;
// lifetime and cancellation end them; a write is notified as any change.

const test = require('node:test');
const assert = require('node:assert/strict');

const { Client, Device, enums, point, refusal } = require('./fixture');

const OT = enums.ObjectType;
const P = enums.PropertyIdentifier;
const T = enums.ApplicationTag;

const TABLE = [
    point('dz', 'AV', 1, { measureUploadType: 'deadZone', deadZonePercent: '5' }),
    point('oc', 'AV', 2, { northDataType: 'INT', dataType: 'INT', measureUploadType: 'onChange' }),
    point('pd', 'AV', 3, { measureUploadType: 'periodic' }),
    point('sw', 'BV', 4, { northDataType: 'BIT', dataType: 'BIT', measureUploadType: 'onChange', readWrite: 'rw' }),
    // Refreshed last in every round: once it reads back a value, the
    // points above have been refreshed with what was published before it.
    point('clock', 'AV', 99, { northDataType: 'DINT', dataType: 'DINT' }),
];

let device;
let client;
let tick = 0;

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Returns once the device has refreshed everything published so far. */
async function settle() {
    tick += 1;
    device.publish('PLC1.clock', String(tick));
    const started = Date.now();
    while ((await client.read(device, OT.ANALOG_VALUE, 99))[0].value !== tick) {
        assert.ok(Date.now() - started < 10000, `the clock point never read ${tick}`);
        await delay(5);
    }
}

/** The presentValues notified to `processId`, in order. */
const notified = (processId) =>
    client.notifications.filter((n) => n.processId === processId).map((n) => n.values[P.PRESENT_VALUE][0].value);

async function until(condition, what) {
    for (let i = 0; i < 500 && !condition(); i += 1) await delay(5);
    assert.ok(condition(), what);
}

test.before(async () => {
    const values = { 'PLC1.dz': '100', 'PLC1.oc': '1', 'PLC1.pd': '5', 'PLC1.sw': '0', 'PLC1.clock': '0' };
    device = await Device.start({ table: TABLE, interval: 30, values });
    client = await Client.open();
});

test.after(async () => {
    client.close();
    await device.close();
});

test('notifications follow the upload rule of each point', async () => {
    const rows = [
        // a 5 % band around the last value let through (cell 1): 103 and
        // 104.9 stay within 5 of 100, 106 passes, 106 again is no change,
        // 100.5 is 5.5 from 106 (band 5.3), 111.4 is 10.9 from 100.5.
        { name: 'dz', instance: 1, first: '100', values: ['103', '104.9', '106', '106', '100.5', '111.4'],
            expect: [106, 100.5, 111.4].map(Math.fround) },
        { name: 'oc', instance: 2, first: '1', values: ['1', '2', '2', '3', '1'], expect: [2, 3, 1], confirmed: true },
    ];
    for (const row of rows) {
        device.publish(`PLC1.${row.name}`, row.first);
        await settle();
        await client.subscribe(device, OT.ANALOG_VALUE, row.instance, { processId: row.instance, confirmed: row.confirmed });
        // A subscription is answered with the current values at once.
        await until(() => notified(row.instance).length === 1, `${row.name}: initial notification`);
        assert.equal(notified(row.instance)[0], Number(row.first), row.name);
        for (const value of row.values) {
            device.publish(`PLC1.${row.name}`, value);
            await settle();
        }
        await settle();
        assert.deepEqual(notified(row.instance).slice(1), row.expect, row.name);
        const notes = client.notifications.filter((n) => n.processId === row.instance);
        assert.ok(notes.every((n) => n.confirmed === Boolean(row.confirmed)), row.name);
        assert.ok(notes.every((n) => n.timeRemaining === 0 && n.object.instance === row.instance), row.name);
        assert.equal(notes[0].values[P.STATUS_FLAGS][0].value.value[0], 0, row.name);
    }
});

test('periodic points notify at every refresh, changed or not', async () => {
    device.publish('PLC1.pd', '5');
    await settle();
    await client.subscribe(device, OT.ANALOG_VALUE, 3, { processId: 3 });
    for (let i = 0; i < 3; i += 1) await settle();
    device.publish('PLC1.pd', '6');
    for (let i = 0; i < 3; i += 1) await settle();
    const values = notified(3);
    // The initial one, then each of at least three rounds per value.
    assert.ok(values.filter((v) => v === 5).length >= 4, JSON.stringify(values));
    assert.ok(values.filter((v) => v === 6).length >= 3, JSON.stringify(values));
    assert.deepEqual([...new Set(values)], [5, 6]);
});

test('a lifetime ends a subscription; so does a cancellation', async () => {
    const started = Date.now();
    await client.subscribe(device, OT.ANALOG_VALUE, 3, { processId: 30, lifetime: 1 });
    await client.subscribe(device, OT.ANALOG_VALUE, 3, { processId: 31 });
    await settle();
    const remaining = client.notifications.filter((n) => n.processId === 30).map((n) => n.timeRemaining);
    assert.ok(remaining.length > 0 && remaining.every((s) => s === 1), JSON.stringify(remaining));
    await client.subscribe(device, OT.ANALOG_VALUE, 3, { processId: 31, cancel: true });
    const cancelled = notified(31).length;
    // The subscription lapses at the device's first sweep after its
    // second (the sweep runs every second; room for a slow machine).
    while (Date.now() - started < 3000) await settle();
    const lapsed = notified(30).length;
    for (let i = 0; i < 3; i += 1) await settle();
    assert.equal(notified(30).length, lapsed, 'notifications after the lifetime');
    assert.equal(notified(31).length, cancelled, 'notifications after the cancellation');
    // Cancelling what is not subscribed succeeds.
    await client.subscribe(device, OT.ANALOG_VALUE, 3, { processId: 77, cancel: true });
});

test('a write is notified as any change; subscriptions to what has no COV are refused', async () => {
    device.publish('PLC1.sw', '0');
    await settle();
    await client.subscribe(device, OT.BINARY_VALUE, 4, { processId: 4 });
    await until(() => notified(4).length === 1, 'initial notification');
    await client.write(device, OT.BINARY_VALUE, 4, [{ type: T.ENUMERATED, value: 1 }]);
    await until(() => notified(4).length === 2, 'the write notified');
    for (let i = 0; i < 3; i += 1) await settle();
    assert.deepEqual(notified(4), [0, 1]);

    const EC = enums.ErrorClass;
    const E = enums.ErrorCode;
    assert.deepEqual(await refusal(client.subscribe(device, OT.ANALOG_VALUE, 1234)),
        { errorClass: EC.OBJECT, errorCode: E.UNKNOWN_OBJECT });
    assert.deepEqual(await refusal(client.subscribe(device, OT.DEVICE, 1001)),
        { errorClass: EC.OBJECT, errorCode: E.OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED });
});
