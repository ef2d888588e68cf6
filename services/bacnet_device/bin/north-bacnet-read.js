#!/usr/bin/env node
'use strict';
// north-bacnet-read: reads one property (or all of them) of one object of a
// BACnet/IP device, or writes its present-value, with node-bacnet (a
// dependency of the service for this reader alone, independent of the
// device's stack).

const dgram = require('node:dgram');
const Bacnet = require('node-bacnet');

const { ObjectType, PropertyIdentifier, ApplicationTag, ErrorClass, ErrorCode } = Bacnet.enum;

const PROGRAM = 'north-bacnet-read';
const USAGE = `Usage: ${PROGRAM} [--timeout MS] HOST[:PORT] OBJECT INSTANCE [PROPERTY]
  or:  ${PROGRAM} [--timeout MS] [--priority N] --write VALUE HOST[:PORT] OBJECT INSTANCE

Reads PROPERTY (default present-value) of the object OBJECT,INSTANCE of the
BACnet/IP device at HOST (PORT default 47808) with ReadProperty, or every
property with "all" (ReadPropertyMultiple). OBJECT is a type name
(analog-input, device, ...), a mapping table's name (AI, BV, MSV, ...) or a
number; PROPERTY a name (present-value, object-list, ...) or a number.
Prints one value a line; exit 1 with the device's error class and code.

--write VALUE writes the object's present-value with WriteProperty (at
--priority N, 1 to 16; none by default), in the form its type takes: a REAL
for analog objects, inactive/active (or 0/1) for binary ones, an Unsigned
for multi-state ones. Prints "written"; exit 1 with the device's error
class and code (write-access-denied for an ro point, value-out-of-range).

Examples:
  ${PROGRAM} 127.0.0.1 analog-input 1

  ${PROGRAM} 127.0.0.1:47809 device 1001 all

  ${PROGRAM} --write 22.5 127.0.0.1 analog-value 10`;

const SHORT = { AI: 0, AO: 1, AV: 2, BI: 3, BO: 4, BV: 5, LOOP: 12, MSI: 13, MSO: 14, MSV: 19 };

function code(table, text) {
    if (/^\d+$/.test(text)) return Number(text);
    const key = text.toUpperCase().replace(/-/g, '_');
    return SHORT[text] ?? table[key];
}

function nameOf(table, value) {
    const found = Object.entries(table).find(([, v]) => v === value);
    return found ? found[0].toLowerCase().replace(/_/g, '-') : String(value);
}

function show(item) {
    const v = item.value;
    switch (item.type) {
    case ApplicationTag.OBJECTIDENTIFIER: return `${nameOf(ObjectType, v.type)},${v.instance}`;
    case ApplicationTag.BIT_STRING:
        return `{${Array.from({ length: v.bitsUsed }, (_, i) => (v.value[i >> 3] >> (i & 7)) & 1).join(',')}}`;
    case ApplicationTag.NULL: return 'null';
    default: return typeof v === 'object' ? JSON.stringify(v) : String(v);
    }
}

function freePort() {
    return new Promise((resolve) => {
        const socket = dgram.createSocket('udp4');
        socket.bind(0, () => {
            const { port } = socket.address();
            socket.close(() => resolve(port));
        });
    });
}

// A refusal of the command line, in every program's words: exit 2.
function usageFailure(message) {
    process.stderr.write(`${PROGRAM}: ${message}\nTry '${PROGRAM} --help'.\n`);
    process.exit(2);
}

// What the device answered that is no value: exit 1.
function fail(message) {
    process.stderr.write(`${PROGRAM}: ${message}\n`);
    process.exit(1);
}

// The options with a value, each with its check; the rest are positional.
const OPTIONS = {
    '--timeout': (text) => (/^\d+$/.test(text) && Number(text) > 0 ? Number(text) : undefined),
    '--priority': (text) => (/^\d+$/.test(text) && text >= 1 && text <= 16 ? Number(text) : undefined),
    '--write': (text) => text,
};

function commandLine(argv) {
    const options = { '--timeout': 3000 };
    const positional = [];
    for (let k = 0; k < argv.length; ++k) {
        const word = argv[k];
        if (word === '--help') {
            process.stdout.write(`${USAGE}\n`);
            process.exit(0);
        }
        if (Object.hasOwn(OPTIONS, word)) {
            if (k + 1 >= argv.length) usageFailure(`${word} needs a value`);
            const value = OPTIONS[word](argv[++k]);
            if (value === undefined) usageFailure(`${word}: bad value '${argv[k]}'`);
            options[word] = value;
        } else if (word.startsWith('--')) {
            usageFailure(`unrecognized option '${word}'`);
        } else {
            positional.push(word);
        }
    }
    const writing = options['--write'] !== undefined;
    if (positional.length < 3) usageFailure('HOST, OBJECT and INSTANCE are required');
    if (positional.length > (writing ? 3 : 4)) usageFailure(`unexpected argument '${positional[writing ? 3 : 4]}'`);
    if (!writing && options['--priority'] !== undefined) usageFailure('--priority goes with --write');
    return { options, positional };
}

// The tag and value of a present-value written to an object of `type`, by
// its family (as the device takes them), or undefined when the text is
// none of that family's values.
const FAMILIES = [
    [[ObjectType.ANALOG_INPUT, ObjectType.ANALOG_OUTPUT, ObjectType.ANALOG_VALUE], ApplicationTag.REAL,
        (text) => (text.trim() !== '' && !Number.isNaN(Number(text)) ? Number(text) : undefined)],
    [[ObjectType.BINARY_INPUT, ObjectType.BINARY_OUTPUT, ObjectType.BINARY_VALUE], ApplicationTag.ENUMERATED,
        (text) => ({ inactive: 0, active: 1, 0: 0, 1: 1 })[text]],
    [[ObjectType.MULTI_STATE_INPUT, ObjectType.MULTI_STATE_OUTPUT, ObjectType.MULTI_STATE_VALUE],
        ApplicationTag.UNSIGNED_INTEGER, (text) => (/^\d+$/.test(text) ? Number(text) : undefined)],
];

function writtenValue(type, objectText, text) {
    const family = FAMILIES.find(([types]) => types.includes(type));
    if (family === undefined) usageFailure(`--write: ${objectText} has no present-value to write`);
    const value = family[2](text);
    if (value === undefined) usageFailure(`--write: bad value '${text}' for ${objectText}`);
    return { type: family[1], value };
}

async function main() {
    const { options, positional } = commandLine(process.argv.slice(2));
    const timeout = options['--timeout'];
    const [address, objectText, instanceText, propertyText = 'present-value'] = positional;
    const type = code(ObjectType, objectText);
    const instance = Number(instanceText);
    const all = propertyText === 'all';
    const property = all ? PropertyIdentifier.ALL : code(PropertyIdentifier, propertyText);
    if (type === undefined) usageFailure(`no object type "${objectText}"`);
    if (!Number.isInteger(instance)) usageFailure(`no instance "${instanceText}"`);
    if (property === undefined) usageFailure(`no property "${propertyText}"`);
    const written = options['--write'] === undefined ? undefined
        : writtenValue(type, objectText, options['--write']);

    const client = new Bacnet({ port: await freePort(), apduTimeout: timeout });
    const objectId = { type, instance };
    const done = (error, lines) => {
        client.close();
        if (error) {
            const what = error.bacnetErrorClass === undefined ? error.message
                : `${nameOf(ErrorClass, error.bacnetErrorClass)}: ${nameOf(ErrorCode, error.bacnetErrorCode)}`;
            fail(what);
        }
        process.stdout.write(lines.map((line) => `${line}\n`).join(''));
    };
    if (written !== undefined) {
        client.writeProperty(address, objectId, PropertyIdentifier.PRESENT_VALUE, [written],
            { priority: options['--priority'] }, (error) => done(error, error ? [] : ['written']));
        return;
    }
    if (!all) {
        client.readProperty(address, objectId, property, {}, (error, result) =>
            done(error, error ? [] : result.values.map(show)));
        return;
    }
    client.readPropertyMultiple(address, [{ objectId, properties: [{ id: property }] }], {}, (error, result) => {
        if (error) return done(error);
        const lines = [];
        for (const p of result.values[0].values) {
            const values = p.value.map((v) => (v.value && v.value.errorClass !== undefined
                ? `${nameOf(ErrorClass, v.value.errorClass)}: ${nameOf(ErrorCode, v.value.errorCode)}` : show(v)));
            lines.push(`${nameOf(PropertyIdentifier, p.id)}: ${values.join(' ')}`);
        }
        return done(null, lines);
    });
}

main();
