#!/usr/bin/env node
'use strict';
// north-bacnet-device: serves a kind-6 mapping table's points as the
// objects of a BACnet/IP device.

const common = require('../../node_common');
const { BacnetDevice } = require('../lib/device');
const objects = require('../lib/objects');
const { version } = require('../package.json');

const { north, parse, exitCodes } = common;
const SERVICE = 'bacnet_device';
const log = common.createLog(SERVICE);

/** ADDR or ADDR:PORT; without a port, the listen port is taken later. */
function broadcastAddress(text) {
    if (!text.includes(':')) return { host: parse.text(text), port: 0 };
    return parse.hostPort(47808)(text);
}

const rows = [
    { name: 'table', arg: 'FILE', parse: parse.text, required: true,
        help: ['the mapping table (a JSON array); SIGHUP reads it again,',
            'keeping the old table when the new one cannot be read'] },
    { name: 'device-id', arg: 'N', parse: parse.number(0, objects.MAX_INSTANCE), required: true,
        help: [`the Device object's instance, 0 to ${objects.MAX_INSTANCE}`] },
    { name: 'listen', arg: 'ADDR:PORT', parse: parse.hostPort(47808), default: { host: '0.0.0.0', port: 47808 },
        help: ["the UDP address (default 0.0.0.0:47808, BACnet/IP's port)"] },
    { name: 'broadcast', arg: 'ADDR', parse: broadcastAddress,
        help: ['where I-Am answers to a broadcast Who-Is go: ADDR or', 'ADDR:PORT (default 255.255.255.255 at the listen port);',
            'a directed Who-Is is answered to its sender'] },
    { name: 'name', arg: 'TEXT', parse: parse.text, default: 'north',
        help: ["the Device object's objectName (default \"north\")"] },
    { name: 'recv-buffer', arg: 'BYTES', parse: parse.number(4096, 1 << 30), default: 4 << 20,
        help: ["the socket's receive buffer (4096 to 2^30, default 4194304),",
            'room for a burst of requests: the kernel grants at most',
            'net.core.rmem_max, says the log, and drops what does not fit'] },
    { name: 'peer-idle', arg: 'S', parse: parse.number(1, 86400), default: 300,
        help: ['seconds after its last request that a peer without a COV',
            'subscription stops being a link of the status file', '(default 300)'] },
];

const notes = [
    'presentValue: analog objects (AI, AO, AV, LOOP) REAL; binary objects (BI, BO,',
    'BV) ENUMERATED inactive 0 / active 1 (any value but 0 is active); multi-state',
    'objects (MSI, MSO, MSV) Unsigned. STRING points have no presentValue and are',
    'left out. Units are no-units. A point never refreshed shows statusFlags fault',
    'and reliability no-sensor.',
    'WriteProperty of presentValue writes `rw` and `wo` points into the store; the',
    'priority is accepted and not kept (the objects are not commandable). `ro`',
    'points answer write-access-denied, another datatype invalid-data-type, a value',
    "the point's type cannot hold value-out-of-range; reading a `wo` point's",
    'presentValue answers read-access-denied.',
    "COV notifications follow the point's upload rule: periodic at every refresh,",
    'deadZone when the dead zone lets a new value through, onChange at a change.',
    'Subscriptions are kept in memory only: after a restart there are none, and the',
    'device broadcasts an I-Am once it serves so that subscribers subscribe again.',
    'Datagrams the kernel dropped for a full receive buffer are logged (warning).',
    '',
    'The status file has one link per peer that sent the device a request in the',
    'last --peer-idle seconds or holds a COV subscription.',
    'SIGTERM and SIGINT remove the status file and exit 0. Exit codes: 0 clean stop,',
    '1 runtime failure, 2 bad usage or a table that cannot be read.',
    '',
    'Example:',
    '  north-bacnet-device --table /etc/north/bacnet_server.json --device-id 1001',
    '  north-bacnet-read 127.0.0.1 analog-input 1',
    `The status file is then ${north.defaultStatusPath(SERVICE)}.`,
];

function openTable(file) {
    try {
        return common.loadTable(north.kinds.bacnet_server, file, log);
    } catch {
        return null; // logged
    }
}

async function main() {
    const options = common.commandLine('north-bacnet-device', {
        usage: [
            'Usage: north-bacnet-device --table FILE --device-id N [--listen ADDR:PORT]',
            '                           [--broadcast ADDR] [--name TEXT] [--recv-buffer BYTES]',
            '                           [--peer-idle S] [--status FILE] [--store DIR]',
            '                           [--interval MS] [--cell 0|1] [--log-level LEVEL]',
            '',
            'Serves each point of a BACnet mapping table ("objectType" and "objectInstance"',
            'keys) as an object of one BACnet/IP device: Who-Is, ReadProperty,',
            'ReadPropertyMultiple, WriteProperty of presentValue and SubscribeCOV.',
        ],
        rows,
        notes,
        service: SERVICE,
    });
    const broadcast = options.broadcast || { host: '255.255.255.255', port: 0 };
    const settings = {
        deviceId: options.deviceId,
        name: options.name,
        host: options.listen.host,
        port: options.listen.port,
        broadcast: { host: broadcast.host, port: broadcast.port || options.listen.port },
        cell: options.cell,
        intervalMs: options.interval,
        peerIdleMs: options.peerIdle * 1000,
        recvBufferSize: options.recvBuffer,
        apduTimeoutMs: objects.DEVICE.apduTimeoutMs,
        firmwareRevision: version,
        softwareVersion: version,
    };

    const table = openTable(options.table);
    if (table === null) process.exit(exitCodes.usage);
    const status = new common.StatusWriter(options.status);
    await status.flush(); // the file is there once the device says it serves
    const device = new BacnetDevice(settings, { north, table, status, log });
    try {
        const address = await device.start();
        log.notice(`serving ${device.points.length} objects as device ${settings.deviceId} on ${address.address}:${address.port}`);
    } catch (error) {
        log.error(`cannot listen on ${settings.host}:${settings.port}: ${error.message}`);
        device.stop();
        await status.remove();
        process.exit(exitCodes.runtime);
    }

    let stopping = false;
    common.onSignals({
        log,
        async reload() {
            // Parsed off the loop: the current table is served meanwhile.
            const next = await common.reloadTable(north.kinds.bacnet_server, options.table, log);
            if (next === null) {
                log.error(`reload of ${options.table} failed; serving the old table`);
                return;
            }
            if (stopping) {
                next.close();
                return;
            }
            const count = device.useTable(next);
            device.refresh();
            log.notice(`reloaded: serving ${count} objects (${device.carried} kept their values)`);
        },
        async stop() {
            stopping = true;
            device.stop();
            await status.remove();
            return exitCodes.clean;
        },
    });
}

main();
