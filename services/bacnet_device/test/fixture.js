'use strict';
// What the device's tests share: a device started on 127.0.0.1 with a free
// UDP port, its own store, table and status file in a temporary directory,
// and node-bacnet (an independent BACnet stack) as the client.
// NORTH_TOOL names the north tool (it publishes with `north store put`).

const { spawn, execFileSync } = require('node:child_process');
const dgram = require('node:dgram');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after } = require('node:test');

const Bacnet = require('node-bacnet');

const MAIN = path.join(__dirname, '..', 'bin', 'north-bacnet-device.js');
const TOOL = process.env.NORTH_TOOL;
const enums = Bacnet.enum;

/** A UDP port on 127.0.0.1 that nothing holds now. */
function freePort() {
    return new Promise((resolve, reject) => {
        const socket = dgram.createSocket('udp4');
        socket.once('error', reject);
        socket.bind(0, '127.0.0.1', () => {
            const { port } = socket.address();
            socket.close(() => resolve(port));
        });
    });
}

/** A mapping-table object of kind 6 with the usual common keys. */
function point(measureName, objectType, objectInstance, more = {}) {
    return {
        ctrlName: 'PLC1',
        measureName,
        dataType: more.northDataType || 'FLOAT',
        northDataType: 'FLOAT',
        measureUploadType: 'periodic',
        enableBit: 0,
        readWrite: 'ro',
        objectType,
        objectInstance,
        ...more,
    };
}

// Devices still running once the file's tests are done (one whose start
// timed out, or a test that failed before its stop) are killed by this
// after() hook, registered before any start: a running child keeps the
// loop alive, so the process's 'exit' event never came to kill them.
const running = new Set();
after(async () => {
    await Promise.all([...running].map((proc) => {
        const gone = new Promise((resolve) => proc.once('exit', resolve));
        proc.kill('SIGKILL');
        return gone;
    }));
});

class Device {
    /**
     * Starts the device. `table` is a JSON array; `args` more options;
     * `values` { key: text } published before it starts (a point missing
     * at a refresh is tried again only after a backoff of a second or
     * more). Resolves once it serves (its "serving" line).
     */
    static async start({ table, deviceId = 1001, args = [], interval = 50, values = {} }) {
        const device = new Device();
        device.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'north-bacnet-'));
        device.tablePath = path.join(device.dir, 'table.json');
        device.statusPath = path.join(device.dir, 'status.json');
        device.store = path.join(device.dir, 'store');
        device.writeTable(table);
        device.publish('PLC1.none', '0'); // makes the store
        for (const [key, text] of Object.entries(values)) device.publish(key, text);
        device.port = await freePort();
        device.deviceId = deviceId;
        device.address = `127.0.0.1:${device.port}`;
        device.output = '';
        device.proc = spawn(process.execPath, [MAIN, '--table', device.tablePath, '--device-id', String(deviceId),
            '--listen', device.address, '--status', device.statusPath, '--store', device.store,
            // Broadcasts (I-Am to a broadcast Who-Is) stay on loopback
            // whatever a test sends; a test may give its own.
            '--broadcast', '127.0.0.1:9',
            '--interval', String(interval), ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
        running.add(device.proc);
        device.exited = new Promise((resolve) => device.proc.on('exit', (code, signal) => {
            running.delete(device.proc);
            resolve({ code, signal });
        }));
        for (const stream of [device.proc.stdout, device.proc.stderr])
            stream.on('data', (chunk) => { device.output += chunk; });
        try {
            await device.waitFor(/serving \d+ objects/);
        } catch (error) {
            device.proc.kill('SIGKILL'); // not left to serve the tests after this one
            throw error;
        }
        return device;
    }

    writeTable(table) {
        fs.writeFileSync(this.tablePath, typeof table === 'string' ? table : JSON.stringify(table));
    }

    publish(key, text0, text1) {
        execFileSync(TOOL, ['store', 'put', '--store', this.store, key, text0, ...(text1 === undefined ? [] : [text1])]);
    }

    /** `north store get` of a key: { text0, text1 }. */
    stored(key) {
        const out = execFileSync(TOOL, ['store', 'get', '--store', this.store, key], { encoding: 'utf8' });
        const text = (name) => JSON.parse(new RegExp(`^${name}\\s+(".*") \\(length`, 'm').exec(out)[1]);
        return { text0: text('text0'), text1: text('text1') };
    }

    status() {
        return JSON.parse(fs.readFileSync(this.statusPath, 'utf8'));
    }

    /** Resolves when the output matches `pattern` (within `ms`), with the match. */
    waitFor(pattern, ms = 10000) {
        return new Promise((resolve, reject) => {
            const started = Date.now();
            const poll = () => {
                const match = pattern.exec(this.output);
                if (match) return resolve(match);
                if (this.proc.exitCode !== null)
                    return reject(new Error(`device exited (${this.proc.exitCode}): ${this.output}`));
                if (Date.now() - started > ms) return reject(new Error(`no ${pattern} in: ${this.output}`));
                setTimeout(poll, 10);
            };
            poll();
        });
    }

    /** Sends `signal` and resolves with the exit { code, signal }. */
    async stop(signal = 'SIGTERM') {
        if (this.proc.exitCode === null) this.proc.kill(signal);
        const result = await this.exited;
        return result;
    }

    async close() {
        await this.stop('SIGKILL');
        fs.rmSync(this.dir, { recursive: true, force: true });
    }
}

/** node-bacnet on 127.0.0.1 and a port of its own, its callbacks as promises. */
class Client {
    static async open({ apduTimeout = 1000, broadcastAddress } = {}) {
        const client = new Client();
        client.port = await freePort();
        client.bacnet = new Bacnet({ port: client.port, interface: '127.0.0.1', apduTimeout, broadcastAddress });
        client.notifications = [];
        const note = (confirmed) => (content) => {
            const p = content.payload;
            client.notifications.push({
                confirmed,
                processId: p.subscriberProcessId,
                object: p.monitoredObjectId,
                timeRemaining: p.timeRemaining,
                values: Object.fromEntries(p.values.map((v) => [v.property.id, v.value])),
            });
            if (confirmed)
                client.bacnet.simpleAckResponse(content.header.sender, content.service, content.invokeId);
        };
        client.bacnet.on('covNotifyUnconfirmed', note(false));
        client.bacnet.on('covNotify', note(true));
        await new Promise((resolve) => client.bacnet.on('listening', resolve));
        return client;
    }

    call(method, ...args) {
        return new Promise((resolve, reject) => {
            this.bacnet[method](...args, (error, value) => (error ? reject(error) : resolve(value)));
        });
    }

    /** presentValue's (or another property's) values of an object. */
    async read(device, type, instance, property = enums.PropertyIdentifier.PRESENT_VALUE, arrayIndex) {
        const options = arrayIndex === undefined ? {} : { arrayIndex };
        const result = await this.call('readProperty', device.address, { type, instance }, property, options);
        return result.values;
    }

    readMultiple(device, specs) {
        return this.call('readPropertyMultiple', device.address, specs, {});
    }

    /** WriteProperty of presentValue (or `property`), with a priority or array index. */
    write(device, type, instance, values, { property = enums.PropertyIdentifier.PRESENT_VALUE, ...options } = {}) {
        return this.call('writeProperty', device.address, { type, instance }, property, values, options);
    }

    subscribe(device, type, instance, { processId = 1, cancel = false, confirmed = false, lifetime = 0 } = {}) {
        return this.call('subscribeCov', device.address, { type, instance }, processId, cancel, confirmed, lifetime, {});
    }

    /**
     * The I-Am answers this client receives for what `send` (awaited) sent
     * `device`: those that come before the device's answer to a ReadProperty
     * sent after it. The device answers its datagrams in order, each
     * answer sent before the next datagram is read, and loopback keeps
     * their order, so an I-Am that was to come has come by then.
     */
    async iAms(device, send) {
        const seen = [];
        const onIAm = (content) => seen.push({ ...content.payload, func: content.header.func });
        this.bacnet.on('iAm', onIAm);
        try {
            await send();
            await this.read(device, enums.ObjectType.DEVICE, device.deviceId, enums.PropertyIdentifier.OBJECT_NAME);
        } finally {
            this.bacnet.off('iAm', onIAm);
        }
        return seen;
    }

    /** The I-Am answers to a Who-Is sent to `device` (a range, or none). */
    whoIs(device, range) {
        return this.iAms(device, () => this.bacnet.whoIs(device.address, range));
    }

    close() {
        this.bacnet.close();
    }
}

/** The error class and code of a refused request, or the abort reason. */
async function refusal(promise) {
    try {
        await promise;
    } catch (error) {
        if (error.bacnetAbortReason !== undefined) return { abort: error.bacnetAbortReason };
        if (error.bacnetErrorClass === undefined) throw error;
        return { errorClass: error.bacnetErrorClass, errorCode: error.bacnetErrorCode };
    }
    throw new Error('the request succeeded');
}

module.exports = { Bacnet, Client, Device, enums, freePort, point, refusal };
