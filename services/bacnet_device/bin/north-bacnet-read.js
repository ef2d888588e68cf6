#!/usr/bin/env node
'use strict';
// north-bacnet-read: reads one property (or all of them) of one object of a
// BACnet/IP device, with node-bacnet (the service's dev dependency).

const dgram = require('node:dgram');
const Bacnet = require('node-bacnet');

const { ObjectType, PropertyIdentifier, ApplicationTag, ErrorClass, ErrorCode } = Bacnet.enum;

const USAGE = `Usage: north-bacnet-read [--timeout MS] HOST[:PORT] OBJECT INSTANCE [PROPERTY]

Reads PROPERTY (default present-value) of the object OBJECT,INSTANCE of the
BACnet/IP device at HOST (PORT default 47808) with ReadProperty, or every
property with "all" (ReadPropertyMultiple). OBJECT is a type name
(analog-input, device, ...), a mapping table's name (AI, BV, MSV, ...) or a
number; PROPERTY a name (present-value, object-list, ...) or a number.
Prints one value a line; exit 1 with the device's error class and code.

Example:
  north-bacnet-read 127.0.0.1 analog-input 1
  north-bacnet-read 127.0.0.1:47809 device 1001 all`;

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

function fail(message, status = 2) {
    process.stderr.write(`north-bacnet-read: ${message}\n`);
    process.exit(status);
}

async function main() {
    const args = process.argv.slice(2);
    if (args.includes('--help') || args.length === 0) {
        process.stdout.write(`${USAGE}\n`);
        process.exit(args.length === 0 ? 2 : 0);
    }
    let timeout = 3000;
    const t = args.indexOf('--timeout');
    if (t >= 0) {
        timeout = Number(args[t + 1]);
        args.splice(t, 2);
    }
    if (args.length < 3 || args.length > 4 || !(timeout > 0)) fail(`bad arguments (see --help)`);
    const [address, objectText, instanceText, propertyText = 'present-value'] = args;
    const type = code(ObjectType, objectText);
    const instance = Number(instanceText);
    const all = propertyText === 'all';
    const property = all ? PropertyIdentifier.ALL : code(PropertyIdentifier, propertyText);
    if (type === undefined) fail(`no object type "${objectText}"`);
    if (!Number.isInteger(instance)) fail(`no instance "${instanceText}"`);
    if (property === undefined) fail(`no property "${propertyText}"`);

    const client = new Bacnet({ port: await freePort(), apduTimeout: timeout });
    const objectId = { type, instance };
    const done = (error, lines) => {
        client.close();
        if (error) {
            const what = error.bacnetErrorClass === undefined ? error.message
                : `${nameOf(ErrorClass, error.bacnetErrorClass)}: ${nameOf(ErrorCode, error.bacnetErrorCode)}`;
            fail(what, 1);
        }
        process.stdout.write(lines.map((line) => `${line}\n`).join(''));
    };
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
