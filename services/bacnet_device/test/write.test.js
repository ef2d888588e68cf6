'use strict';
// WriteProperty of presentValue: every writable family and data type
// reaches the store; each refusal answers its error class and code and
// leaves the store as it was.

const test = require('node:test');
const assert = require('node:assert/strict');

const { Client, Device, enums, point, refusal } = require('./fixture');

const OT = enums.ObjectType;
const P = enums.PropertyIdentifier;
const T = enums.ApplicationTag;
const EC = enums.ErrorClass;
const E = enums.ErrorCode;

const rw = (name, type, instance, data, more = {}) =>
    point(name, type, instance, { northDataType: data, dataType: data, readWrite: 'rw', ...more });

const TABLE = [
    rw('flow', 'AV', 1, 'FLOAT'),
    rw('setpoint', 'AO', 2, 'DOUBLE'),
    rw('level', 'AV', 3, 'INT'),
    rw('energy', 'AV', 4, 'ULONG'),
    rw('pump', 'BO', 5, 'BIT'),
    rw('valve', 'BV', 6, 'WORD'),
    rw('stage', 'MSV', 7, 'BYTE'),
    rw('command', 'MSO', 8, 'DWORD', { readWrite: 'wo' }),
    point('temp', 'AI', 9),
];

let device;
let client;

test.before(async () => {
    device = await Device.start({ table: TABLE,
        values: Object.fromEntries(TABLE.map((p) => [`PLC1.${p.measureName}`, '1'])) });
    client = await Client.open();
});

test.after(async () => {
    client.close();
    await device.close();
});

test('writes of every writable type reach the store, both texts', async () => {
    const rows = [
        // object, tag and value written, the number the store then holds
        [OT.ANALOG_VALUE, 1, 'flow', T.REAL, 12.5, 12.5],
        [OT.ANALOG_OUTPUT, 2, 'setpoint', T.REAL, 0.1, Math.fround(0.1)],
        [OT.ANALOG_VALUE, 3, 'level', T.REAL, -12, -12],
        [OT.ANALOG_VALUE, 4, 'energy', T.REAL, 4294967296, 4294967296],
        [OT.BINARY_OUTPUT, 5, 'pump', T.ENUMERATED, 1, 1],
        [OT.BINARY_OUTPUT, 5, 'pump', T.ENUMERATED, 0, 0],
        [OT.BINARY_VALUE, 6, 'valve', T.ENUMERATED, 1, 1],
        [OT.MULTI_STATE_VALUE, 7, 'stage', T.UNSIGNED_INTEGER, 200, 200],
        [OT.MULTI_STATE_OUTPUT, 8, 'command', T.UNSIGNED_INTEGER, 3, 3],
    ];
    for (const [type, instance, name, tag, value, stored] of rows) {
        const what = `${name} <- ${value}`;
        await client.write(device, type, instance, [{ type: tag, value }], { priority: 8 });
        const record = device.stored(`PLC1.${name}`);
        assert.equal(Number(record.text0), stored, what);
        assert.equal(record.text1, record.text0, what);
        if (name === 'command') continue; // wo: not read back
        const pv = await client.read(device, type, instance);
        assert.equal(pv[0].value, tag === T.REAL ? Math.fround(stored) : stored, what);
    }
    // The priority is not kept: a write without one (16) wins over one at 1.
    await client.write(device, OT.ANALOG_VALUE, 1, [{ type: T.REAL, value: 1 }], { priority: 1 });
    await client.write(device, OT.ANALOG_VALUE, 1, [{ type: T.REAL, value: 2 }]);
    assert.equal(device.stored('PLC1.flow').text0, '2');
});

test('refused writes answer their error and leave the store alone', async () => {
    device.publish('PLC1.level', '5');
    device.publish('PLC1.stage', '5');
    device.publish('PLC1.flow', '5');
    device.publish('PLC1.setpoint', '5');
    const rows = [
        // what, object, values, options, error class and code
        ['ro point', [OT.ANALOG_INPUT, 9], [{ type: T.REAL, value: 1 }], {}, [EC.PROPERTY, E.WRITE_ACCESS_DENIED]],
        ['unknown object', [OT.ANALOG_VALUE, 99], [{ type: T.REAL, value: 1 }], {}, [EC.OBJECT, E.UNKNOWN_OBJECT]],
        ['Unsigned to an analog', [OT.ANALOG_VALUE, 3], [{ type: T.UNSIGNED_INTEGER, value: 1 }], {}, [EC.PROPERTY, E.INVALID_DATA_TYPE]],
        ['REAL to a binary', [OT.BINARY_VALUE, 6], [{ type: T.REAL, value: 1 }], {}, [EC.PROPERTY, E.INVALID_DATA_TYPE]],
        ['NULL (relinquish)', [OT.ANALOG_VALUE, 3], [{ type: T.NULL, value: null }], { priority: 8 }, [EC.PROPERTY, E.INVALID_DATA_TYPE]],
        ['INT out of range', [OT.ANALOG_VALUE, 3], [{ type: T.REAL, value: 40000 }], {}, [EC.PROPERTY, E.VALUE_OUT_OF_RANGE]],
        ['FLOAT NaN', [OT.ANALOG_VALUE, 1], [{ type: T.REAL, value: NaN }], {}, [EC.PROPERTY, E.VALUE_OUT_OF_RANGE]],
        ['DOUBLE NaN', [OT.ANALOG_OUTPUT, 2], [{ type: T.REAL, value: NaN }], {}, [EC.PROPERTY, E.VALUE_OUT_OF_RANGE]],
        ['INT not whole', [OT.ANALOG_VALUE, 3], [{ type: T.REAL, value: 1.5 }], {}, [EC.PROPERTY, E.VALUE_OUT_OF_RANGE]],
        ['binary 2', [OT.BINARY_VALUE, 6], [{ type: T.ENUMERATED, value: 2 }], {}, [EC.PROPERTY, E.VALUE_OUT_OF_RANGE]],
        ['BYTE state 300', [OT.MULTI_STATE_VALUE, 7], [{ type: T.UNSIGNED_INTEGER, value: 300 }], {}, [EC.PROPERTY, E.VALUE_OUT_OF_RANGE]],
        ['state 0', [OT.MULTI_STATE_VALUE, 7], [{ type: T.UNSIGNED_INTEGER, value: 0 }], {}, [EC.PROPERTY, E.VALUE_OUT_OF_RANGE]],
        ['objectName', [OT.ANALOG_VALUE, 3], [{ type: T.CHARACTER_STRING, value: 'x' }], { property: P.OBJECT_NAME }, [EC.PROPERTY, E.WRITE_ACCESS_DENIED]],
        ['unknown property', [OT.ANALOG_VALUE, 3], [{ type: T.REAL, value: 1 }], { property: P.PRIORITY_ARRAY }, [EC.PROPERTY, E.UNKNOWN_PROPERTY]],
        ['array index', [OT.ANALOG_VALUE, 3], [{ type: T.REAL, value: 1 }], { arrayIndex: 1 }, [EC.PROPERTY, E.PROPERTY_IS_NOT_AN_ARRAY]],
        ['the Device', [OT.DEVICE, 1001], [{ type: T.REAL, value: 1 }], {}, [EC.PROPERTY, E.UNKNOWN_PROPERTY]],
    ];
    for (const [what, [type, instance], values, options, [errorClass, errorCode]] of rows) {
        assert.deepEqual(await refusal(client.write(device, type, instance, values, options)),
            { errorClass, errorCode }, what);
    }
    assert.equal(device.stored('PLC1.level').text0, '5');
    assert.equal(device.stored('PLC1.stage').text0, '5');
    assert.equal(device.stored('PLC1.flow').text0, '5');
    assert.equal(device.stored('PLC1.setpoint').text0, '5');
    assert.equal(device.stored('PLC1.temp').text0, '1');
});

test('north-bacnet-read --write: each family in its form, the refusals as reads give them', () => {
    const { spawnSync } = require('node:child_process');
    const reader = require('node:path').join(__dirname, '..', 'bin', 'north-bacnet-read.js');
    const run = (...args) => spawnSync(process.execPath, [reader, ...args], { encoding: 'utf8', timeout: 10000 });
    const rows = [
        // arguments, exit status, what it prints; the point, and its text after (null: as before)
        [['--write', '7.25', device.address, 'AV', '1'], 0, /^written\n$/, 'flow', '7.25'],
        [['--priority', '8', '--write', 'active', device.address, 'binary-output', '5'], 0, /^written\n$/, 'pump', '1'],
        [['--write', '0', device.address, 'BV', '6'], 0, /^written\n$/, 'valve', '0'],
        [['--write', '5', device.address, 'MSO', '8'], 0, /^written\n$/, 'command', '5'],
        [['--write', '1', device.address, 'AI', '9'], 1, /^north-bacnet-read: property: write-access-denied\n$/, 'temp', null],
        [['--write', '40000', device.address, 'AV', '3'], 1, /property: value-out-of-range/, 'level', null],
        [['--write', 'on', device.address, 'BO', '5'], 2, /bad value 'on' for BO\nTry 'north-bacnet-read --help'\.\n$/, 'pump', null],
        [['--write', '1.5', device.address, 'MSV', '7'], 2, /bad value '1\.5'/, 'stage', null],
        [['--write', '1', device.address, 'device', '1001'], 2, /device has no present-value to write/, 'flow', null],
        [['--priority', '17', '--write', '1', device.address, 'AV', '1'], 2, /--priority: bad value '17'/, 'flow', null],
        [['--priority', '8', device.address, 'AV', '1'], 2, /--priority goes with --write/, 'flow', null],
        [['--write', '1', device.address, 'AV', '1', 'object-name'], 2, /unexpected argument 'object-name'/, 'flow', null],
    ];
    for (const [args, status, pattern, name, after] of rows) {
        const what = args.join(' ');
        const before = device.stored(`PLC1.${name}`).text0;
        const result = run(...args);
        assert.equal(result.status, status, `${what}: ${result.stderr}`);
        assert.match(result.stdout + result.stderr, pattern, what);
        assert.equal(device.stored(`PLC1.${name}`).text0, after ?? before, what);
    }
    // What was written reads back through the reader.
    assert.equal(run(device.address, 'AV', '1').stdout, '7.25\n');
});
