'use strict';
// Who-Is, ReadProperty and ReadPropertyMultiple against the device, with
// node-bacnet as the client; values published with `north store put`.

const dgram = require('node:dgram');
const test = require('node:test');
const assert = require('node:assert/strict');

const { Client, Device, enums, point, refusal } = require('./fixture');

const OT = enums.ObjectType;
const P = enums.PropertyIdentifier;
const T = enums.ApplicationTag;
const EC = enums.ErrorClass;
const E = enums.ErrorCode;

// One point of every object type and a spread of data types: the text
// published, and the presentValue it must read as (tag, value).
const CASES = [
    { name: 'temp', type: 'AI', code: OT.ANALOG_INPUT, data: 'FLOAT', text: '21.5', pv: [T.REAL, 21.5] },
    { name: 'setpoint', type: 'AO', code: OT.ANALOG_OUTPUT, data: 'DOUBLE', text: '0.1', pv: [T.REAL, Math.fround(0.1)] },
    { name: 'level', type: 'AV', code: OT.ANALOG_VALUE, data: 'INT', text: '-12', pv: [T.REAL, -12] },
    { name: 'energy', type: 'AV', code: OT.ANALOG_VALUE, data: 'ULONG', text: '4294967296', pv: [T.REAL, 4294967296] },
    { name: 'alarm', type: 'BI', code: OT.BINARY_INPUT, data: 'BIT', text: '1', pv: [T.ENUMERATED, 1] },
    { name: 'relay', type: 'BO', code: OT.BINARY_OUTPUT, data: 'WORD', text: '0', pv: [T.ENUMERATED, 0] },
    { name: 'flag', type: 'BV', code: OT.BINARY_VALUE, data: 'DINT', text: '7', pv: [T.ENUMERATED, 1] },
    { name: 'mode', type: 'MSI', code: OT.MULTI_STATE_INPUT, data: 'WORD', text: '3', pv: [T.UNSIGNED_INTEGER, 3] },
    { name: 'stage', type: 'MSO', code: OT.MULTI_STATE_OUTPUT, data: 'BYTE', text: '2', pv: [T.UNSIGNED_INTEGER, 2] },
    { name: 'state', type: 'MSV', code: OT.MULTI_STATE_VALUE, data: 'DWORD', text: '5', pv: [T.UNSIGNED_INTEGER, 5] },
    { name: 'pid', type: 'LOOP', code: OT.LOOP, data: 'FLOAT', text: '42.25', pv: [T.REAL, 42.25] },
];
// The property each family requires beside the common ones, and its value.
const OWN = {
    AI: [P.UNITS, enums.EngineeringUnits.NO_UNITS], AO: [P.UNITS, enums.EngineeringUnits.NO_UNITS],
    AV: [P.UNITS, enums.EngineeringUnits.NO_UNITS], LOOP: [P.OUTPUT_UNITS, enums.EngineeringUnits.NO_UNITS],
    BI: [P.POLARITY, 0], BO: [P.POLARITY, 0], BV: null,
    MSI: [P.NUMBER_OF_STATES, 4294967295], MSO: [P.NUMBER_OF_STATES, 4294967295],
    MSV: [P.NUMBER_OF_STATES, 4294967295],
};

const TABLE = [
    ...CASES.map((c, i) => point(c.name, c.type, i + 1, { northDataType: c.data, dataType: c.data })),
    point('unpublished', 'AI', 100),
    point('command', 'AV', 101, { readWrite: 'wo' }),
    point('counter', 'AV', 102, { northDataType: 'BCD', dataType: 'BCD' }),
];

const FAULT = 0b10; // statusFlags {in-alarm, fault, overridden, out-of-service}, first bit lowest here
const flags = (values) => values[0].value.value[0];

let device;
let client;

test.before(async () => {
    client = await Client.open();
    const values = Object.fromEntries([...CASES.map((c) => [`PLC1.${c.name}`, c.text]), ['PLC1.command', '5'], ['PLC1.counter', '1234']]);
    device = await Device.start({ table: TABLE, values,
        args: ['--name', 'boiler house', '--broadcast', `127.0.0.1:${client.port}`] });
    // Until every published point has had its first refresh.
    const started = Date.now();
    for (const [i, c] of CASES.entries()) {
        while (flags(await client.read(device, c.code, i + 1, P.STATUS_FLAGS)) !== 0) {
            assert.ok(Date.now() - started < 10000, `${c.name} never refreshed`);
            await new Promise((resolve) => setTimeout(resolve, 20));
        }
    }
});

test.after(async () => {
    client.close();
    await device.close();
});

test('Who-Is: directed and broadcast, in and out of range, answered by I-Am', async () => {
    const rows = [
        // receiver (null: broadcast), range, I-Am expected, sent as (BVLC function)
        { to: 'directed', range: undefined, answers: true, func: enums.BvlcResultPurpose.ORIGINAL_UNICAST_NPDU },
        { to: 'directed', range: { lowLimit: 1000, highLimit: 1001 }, answers: true },
        { to: 'directed', range: { lowLimit: 1001, highLimit: 1001 }, answers: true },
        { to: 'directed', range: { lowLimit: 1002, highLimit: 5000 }, answers: false },
        { to: 'directed', range: { lowLimit: 0, highLimit: 1000 }, answers: false },
        // A broadcast cannot reach a socket bound to 127.0.0.1: an
        // Original-Broadcast-NPDU goes to the device's address, and the
        // device's --broadcast is the client's, so both sides take the
        // broadcast path. The datagrams are written out here (BVLC, NPDU,
        // APDU: ASHRAE 135 J.2, 6.2, 16.10).
        { to: 'broadcast', bytes: '810b000801001008', answers: true,
            func: enums.BvlcResultPurpose.ORIGINAL_BROADCAST_NPDU },
        { to: 'broadcast', bytes: '810b000e010010080a07d01a0bb8' /* 2000..3000 */, answers: false },
        { to: 'broadcast', bytes: '810b000d0100100809001a03e9' /* 0..1001 */, answers: true },
    ];
    const broadcaster = dgram.createSocket('udp4');
    try {
        for (const row of rows) {
            const seen = row.to === 'directed'
                ? await client.whoIs(device, row.range)
                : await client.iAms(device, () => new Promise((resolve) =>
                    broadcaster.send(Buffer.from(row.bytes, 'hex'), device.port, '127.0.0.1', resolve)));
            const what = `${row.to} ${JSON.stringify(row.range || row.bytes)}`;
            assert.equal(seen.length, row.answers ? 1 : 0, what);
            if (!row.answers) continue;
            assert.equal(seen[0].deviceId, 1001, what);
            assert.equal(seen[0].maxApdu, 1476, what);
            assert.equal(seen[0].segmentation, enums.Segmentation.NO_SEGMENTATION, what);
            if (row.func !== undefined) assert.equal(seen[0].func, row.func, what);
        }
    } finally {
        broadcaster.close();
    }
});

test('ReadProperty of every point property equals what was published', async () => {
    for (const [i, c] of CASES.entries()) {
        const instance = i + 1;
        const read = (property) => client.read(device, c.code, instance, property);
        const what = `${c.type} ${c.name} (${c.data} "${c.text}")`;
        const pv = await read(P.PRESENT_VALUE);
        assert.deepEqual([pv[0].type, pv[0].value], c.pv, what);
        assert.deepEqual((await read(P.OBJECT_IDENTIFIER))[0].value, { type: c.code, instance }, what);
        assert.equal((await read(P.OBJECT_NAME))[0].value, `PLC1.${c.name}`, what);
        assert.equal((await read(P.OBJECT_TYPE))[0].value, c.code, what);
        assert.equal(flags(await read(P.STATUS_FLAGS)), 0, what);
        assert.equal((await read(P.EVENT_STATE))[0].value, enums.EventState.NORMAL, what);
        assert.equal((await read(P.OUT_OF_SERVICE))[0].value, false, what);
        assert.equal((await read(P.RELIABILITY))[0].value, enums.Reliability.NO_FAULT_DETECTED, what);
        const own = OWN[c.type];
        if (own !== null) assert.equal((await read(own[0]))[0].value, own[1], what);
        const listed = (await read(P.PROPERTY_LIST)).map((v) => v.value);
        const expected = [P.PRESENT_VALUE, P.STATUS_FLAGS, P.EVENT_STATE, P.OUT_OF_SERVICE,
            ...(own === null ? [] : [own[0]]), P.RELIABILITY];
        assert.deepEqual(listed, expected, what);
    }
});

test('a never published point shows fault and no-sensor; a wo point is not read', async () => {
    const flagsOf = await client.read(device, OT.ANALOG_INPUT, 100, P.STATUS_FLAGS);
    assert.equal(flags(flagsOf), FAULT);
    const reliability = await client.read(device, OT.ANALOG_INPUT, 100, P.RELIABILITY);
    assert.equal(reliability[0].value, enums.Reliability.NO_SENSOR);
    assert.deepEqual(await refusal(client.read(device, OT.ANALOG_VALUE, 101)),
        { errorClass: EC.PROPERTY, errorCode: E.READ_ACCESS_DENIED });
    assert.equal(flags(await client.read(device, OT.ANALOG_VALUE, 101, P.STATUS_FLAGS)), 0);
});

test('a BCD whose number is no BCD value keeps its last presentValue, in fault, over-range', async () => {
    const read = async (property) => (await client.read(device, OT.ANALOG_VALUE, 102, property))[0].value;
    const until = async (want) => {
        const started = Date.now();
        while (flags(await client.read(device, OT.ANALOG_VALUE, 102, P.STATUS_FLAGS)) !== want) {
            assert.ok(Date.now() - started < 10000, `status flags never ${want}`);
            await new Promise((resolve) => setTimeout(resolve, 20));
        }
    };
    await until(0);
    assert.equal(await read(P.PRESENT_VALUE), 1234);
    device.publish('PLC1.counter', '70000'); // its cell holds 4464
    await until(FAULT);
    assert.equal(await read(P.RELIABILITY), enums.Reliability.OVER_RANGE);
    assert.equal(await read(P.PRESENT_VALUE), 1234);
    device.publish('PLC1.counter', '9999');
    await until(0);
    assert.equal(await read(P.RELIABILITY), enums.Reliability.NO_FAULT_DETECTED);
    assert.equal(await read(P.PRESENT_VALUE), 9999);
});

test('the Device object', async () => {
    const read = async (property, index) => client.read(device, OT.DEVICE, 1001, property, index);
    assert.equal((await read(P.OBJECT_NAME))[0].value, 'boiler house');
    assert.equal((await read(P.SYSTEM_STATUS))[0].value, enums.DeviceStatus.OPERATIONAL);
    assert.equal((await read(P.VENDOR_NAME))[0].value, 'libnorth');
    assert.equal((await read(P.MODEL_NAME))[0].value, 'north-bacnet-device');
    assert.equal((await read(P.MAX_APDU_LENGTH_ACCEPTED))[0].value, 1476);
    assert.equal((await read(P.SEGMENTATION_SUPPORTED))[0].value, enums.Segmentation.NO_SEGMENTATION);
    const list = (await read(P.OBJECT_LIST)).map((v) => v.value);
    const codes = [...CASES.map((c) => c.code), OT.ANALOG_INPUT, OT.ANALOG_VALUE, OT.ANALOG_VALUE];
    assert.deepEqual(list, [{ type: OT.DEVICE, instance: 1001 },
        ...TABLE.map((p, i) => ({ type: codes[i], instance: p.objectInstance }))]);
    assert.equal((await read(P.OBJECT_LIST, 0))[0].value, TABLE.length + 1);
    assert.deepEqual((await read(P.OBJECT_LIST, 3))[0].value, { type: OT.ANALOG_OUTPUT, instance: 2 });
    // The wildcard instance 4194303 names this device.
    const wildcard = await client.read(device, OT.DEVICE, 4194303, P.OBJECT_IDENTIFIER);
    assert.deepEqual(wildcard[0].value, { type: OT.DEVICE, instance: 1001 });
    // The services it executes, by bit of BACnetServicesSupported.
    const services = (await read(P.PROTOCOL_SERVICES_SUPPORTED))[0].value;
    const has = (bit) => (services.value[bit >> 3] >> (bit & 7)) & 1;
    const S = enums.ServicesSupported;
    for (const bit of [S.READ_PROPERTY, S.READ_PROPERTY_MULTIPLE, S.WRITE_PROPERTY, S.SUBSCRIBE_COV, S.WHO_IS])
        assert.equal(has(bit), 1, `service bit ${bit}`);
    assert.equal(has(S.WRITE_PROPERTY_MULTIPLE), 0);
});

test('refused reads answer the standard errors', async () => {
    const rows = [
        { what: 'unknown object', read: () => client.read(device, OT.ANALOG_INPUT, 999),
            expect: [EC.OBJECT, E.UNKNOWN_OBJECT] },
        { what: 'another device', read: () => client.read(device, OT.DEVICE, 1002, P.OBJECT_NAME),
            expect: [EC.OBJECT, E.UNKNOWN_OBJECT] },
        { what: 'unknown property', read: () => client.read(device, OT.ANALOG_INPUT, 1, P.PRIORITY_ARRAY),
            expect: [EC.PROPERTY, E.UNKNOWN_PROPERTY] },
        { what: 'index of a non-array', read: () => client.read(device, OT.ANALOG_INPUT, 1, P.PRESENT_VALUE, 1),
            expect: [EC.PROPERTY, E.PROPERTY_IS_NOT_AN_ARRAY] },
        { what: 'index past the end', read: () => client.read(device, OT.DEVICE, 1001, P.OBJECT_LIST, TABLE.length + 2),
            expect: [EC.PROPERTY, E.INVALID_ARRAY_INDEX] },
    ];
    for (const row of rows) {
        assert.deepEqual(await refusal(row.read()), { errorClass: row.expect[0], errorCode: row.expect[1] }, row.what);
    }
});

test('ReadPropertyMultiple: ALL, REQUIRED, OPTIONAL, lists and embedded errors', async () => {
    const ids = (values) => values.map((v) => v.id);
    const result = await client.readMultiple(device, [
        { objectId: { type: OT.ANALOG_INPUT, instance: 1 }, properties: [{ id: P.ALL }] },
        { objectId: { type: OT.BINARY_VALUE, instance: 7 }, properties: [{ id: P.REQUIRED }] },
        { objectId: { type: OT.MULTI_STATE_INPUT, instance: 8 }, properties: [{ id: P.OPTIONAL }] },
        { objectId: { type: OT.ANALOG_OUTPUT, instance: 2 }, properties: [{ id: P.PRESENT_VALUE }, { id: P.PRIORITY_ARRAY }] },
        { objectId: { type: OT.ANALOG_INPUT, instance: 999 }, properties: [{ id: P.PRESENT_VALUE }] },
        { objectId: { type: OT.DEVICE, instance: 1001 }, properties: [{ id: P.OBJECT_LIST, index: 1 }] },
    ]);
    const [all, required, optional, listed, unknown, device1] = result.values;
    assert.deepEqual(ids(all.values), [P.OBJECT_IDENTIFIER, P.OBJECT_NAME, P.OBJECT_TYPE, P.PRESENT_VALUE,
        P.STATUS_FLAGS, P.EVENT_STATE, P.OUT_OF_SERVICE, P.UNITS, P.RELIABILITY, P.PROPERTY_LIST]);
    assert.equal(all.values[3].value[0].value, 21.5);
    assert.equal(all.values[1].value[0].value, 'PLC1.temp');
    assert.deepEqual(ids(required.values), [P.OBJECT_IDENTIFIER, P.OBJECT_NAME, P.OBJECT_TYPE, P.PRESENT_VALUE,
        P.STATUS_FLAGS, P.EVENT_STATE, P.OUT_OF_SERVICE, P.PROPERTY_LIST]);
    assert.equal(required.values[3].value[0].value, 1);
    assert.deepEqual(ids(optional.values), [P.RELIABILITY]);
    assert.equal(listed.values[0].value[0].value, Math.fround(0.1));
    const embedded = (values) => [values[0].value.errorClass, values[0].value.errorCode];
    assert.deepEqual(embedded(listed.values[1].value), [EC.PROPERTY, E.UNKNOWN_PROPERTY]);
    assert.deepEqual(embedded(unknown.values[0].value), [EC.OBJECT, E.UNKNOWN_OBJECT]);
    assert.deepEqual(device1.values[0].value[0].value, { type: OT.DEVICE, instance: 1001 });

    // ALL of every object at once: the same values as one by one.
    const every = await client.readMultiple(device, CASES.map((c, i) => ({
        objectId: { type: c.code, instance: i + 1 }, properties: [{ id: P.ALL }] })));
    for (const [i, c] of CASES.entries()) {
        const what = `${c.type} ${c.name}`;
        const byId = Object.fromEntries(every.values[i].values.map((v) => [v.id, v.value]));
        assert.deepEqual([byId[P.PRESENT_VALUE][0].type, byId[P.PRESENT_VALUE][0].value], c.pv, what);
        assert.equal(byId[P.OBJECT_NAME][0].value, `PLC1.${c.name}`, what);
        assert.equal(byId[P.STATUS_FLAGS][0].value.value[0], 0, what);
        assert.equal(byId[P.RELIABILITY][0].value, enums.Reliability.NO_FAULT_DETECTED, what);
    }
});

test('north-bacnet-read prints a value, every property, or the refusal', () => {
    const { spawnSync } = require('node:child_process');
    const read = (...args) => spawnSync(process.execPath,
        [require('node:path').join(__dirname, '..', 'bin', 'north-bacnet-read.js'), device.address, ...args],
        { encoding: 'utf8', timeout: 10000 });
    const rows = [
        [['analog-input', '1'], 0, /^21\.5\n$/],
        [['MSV', '10', 'status-flags'], 0, /^\{0,0,0,0\}\n$/],
        [['device', '1001', 'all'], 0, /^object-name: boiler house$/m],
        [['AI', '999'], 1, /object: unknown-object/],
        [['AI', '1', 'no-such-property'], 2, /no property "no-such-property"\nTry 'north-bacnet-read --help'\.\n$/],
        [['AI'], 2, /HOST, OBJECT and INSTANCE are required/],
    ];
    for (const [args, status, pattern] of rows) {
        const result = read(...args);
        assert.equal(result.status, status, `${args.join(' ')}: ${result.stderr}`);
        assert.match(result.stdout + result.stderr, pattern, args.join(' '));
    }
});
