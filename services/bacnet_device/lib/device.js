'use strict';
// The BACnet/IP device: answers Who-Is, ReadProperty, ReadPropertyMultiple,
// WriteProperty and SubscribeCOV from one table of objects built from a
// kind-6 mapping table, refreshes the points from the store, and sends COV
// notifications when the library's upload rule reports a point.

const { performance } = require('node:perf_hooks');

const bacnet = require('@bacnet-js/client');
// The package's public API (its index: the client, the enums, the bit
// strings, the types) serves everything but the encoding: it has no
// encoder or decoder of an NPDU, an APDU header or a service's payload,
// and the client's own responses send at once, with the datagram's size as
// the APDU limit and no check that a reply fits the peer's (complexAck,
// iAm). So these three modules come from the package's build tree; their
// paths are not part of its API, which is why package.json pins the
// version exactly and this directory's tests cover every use of them.
const baApdu = require('@bacnet-js/client/dist/lib/apdu');
const baNpdu = require('@bacnet-js/client/dist/lib/npdu');
const baServices = require('@bacnet-js/client/dist/lib/services');

const { DeviceTransport, MAX_PAYLOAD } = require('./transport');
const { CovSubscriptions } = require('./cov');
const { PeerLinks } = require('./peers');
const objects = require('./objects');
const common = require('../../node_common');

const {
    ConfirmedServiceChoice: CS,
    PduType,
    NpduControlPriority,
    BvlcResultPurpose,
    AbortReason,
    RejectReason,
    Segmentation,
    ObjectType: OT,
    ASN1_ARRAY_ALL,
    ASN1_MAX_INSTANCE,
} = bacnet;
const { BacnetError } = objects;

// The confirmed services the device answers; others get a Reject.
const ANSWERED = new Set([CS.READ_PROPERTY, CS.READ_PROPERTY_MULTIPLE, CS.WRITE_PROPERTY, CS.SUBSCRIBE_COV]);

// Max-APDU-length-accepted codes of a confirmed request (ASHRAE 135 20.1.2.5).
const MAX_APDU_OCTETS = [50, 128, 206, 480, 1024, 1476];

// The binding's write refusals and the BACnet refusal of each.
const WRITE_REFUSALS = common.writeRefusals({
    notWritable: 'writeAccessDenied',
    type: 'invalidDataType',
    range: 'valueOutOfRange',
    store: 'storeFailed',
});

const SWEEP_MS = 1000;
const SUBSCRIPTION_LIMIT = 65536;
const PEER_LIMIT = 256;

/**
 * Builds the point objects of a table (whose rejected objects the loader
 * has logged). A point whose instance or data type the device cannot
 * serve is left out with one error line, and so is a point whose object
 * identifier an earlier point has. @return the objects in table order
 */
function buildObjects(table, types, log) {
    const served = [];
    const byKey = new Map();
    for (const point of table.points) {
        const what = `${point.ctrlName}.${point.measureName} (object ${point.object})`;
        const row = objects.POINT_TYPES.get(point.args.objectType);
        const { objectType, objectInstance } = point.args;
        if (row === undefined) {
            log.error(`${what}: objectType ${objectType} is no type of this device; left out`);
        } else if (objectInstance < 0 || objectInstance > objects.MAX_INSTANCE) {
            log.error(`${what}: objectInstance ${objectInstance} is outside 0 to ${objects.MAX_INSTANCE}; left out`);
        } else if (point.northDataType === types.STRING || !Object.values(types).includes(point.northDataType)) {
            log.error(`${what}: northDataType code ${point.northDataType} has no presentValue form; left out`);
        } else {
            const object = new objects.PointObject(point, row);
            const first = byKey.get(object.key);
            if (first !== undefined) {
                log.error(`${what}: object ${objectType},${objectInstance} is already served for ${first.name}; left out`);
            } else {
                byKey.set(object.key, object);
                served.push(object);
            }
        }
    }
    return { served, byKey };
}

class BacnetDevice {
    /**
     * @param {object} settings  deviceId, name, host, port, broadcast {host, port},
     *   cell, intervalMs, peerIdleMs, firmwareRevision, softwareVersion, apduTimeoutMs
     * @param {object} parts  north (the binding), table, status (addLink,
     *   delLink), log (debug, info, notice, error)
     */
    constructor(settings, parts) {
        this.settings = settings;
        this.north = parts.north;
        this.log = parts.log;
        this.deviceObject = new objects.DeviceObject(settings);
        this.subscriptions = new CovSubscriptions({ limit: SUBSCRIPTION_LIMIT });
        this.peers = new PeerLinks({
            status: parts.status,
            idleMs: settings.peerIdleMs,
            limit: PEER_LIMIT,
            onFull: () => this.log.warn(`${PEER_LIMIT} peers are links of the status file; more are served, not listed`),
        });
        this.counters = { notifications: 0, dropped: 0, kernelDrops: 0 };
        this.carried = 0; // points that kept their values at the last reload
        this.useTable(parts.table);
    }

    /** Serves `table` from now on (at start and at each reload); closes the old one. */
    useTable(table) {
        const { served, byKey } = buildObjects(table, this.north.types, this.log);
        const old = this.table;
        this.table = table;
        this.points = served;
        this.byKey = byKey;
        this.byIndex = [];
        for (const object of served) this.byIndex[object.index] = object;
        this.deviceObject.points = served;
        this.deviceObject.databaseRevision += old === undefined ? 0 : 1;
        this.subscriptions.retain((key) => byKey.has(key));
        if (old !== undefined) {
            // The points that stay go on from the values served until now,
            // so that the refresh after a reload notifies only what it
            // would have without it (a dead zone is not started again).
            this.carried = table.carryFrom(old);
            old.close();
        }
        return served.length;
    }

    /**
     * Binds the socket and starts the timers. `transport` stands in for
     * the UDP socket (a test's). @return a promise of the bound address
     */
    start(transport) {
        const s = this.settings;
        this.transport = transport || new DeviceTransport({
            host: s.host,
            port: s.port,
            broadcast: s.broadcast,
            recvBufferSize: s.recvBufferSize,
            onDrop: (error, sender) => {
                this.counters.dropped += 1;
                this.log.debug(`datagram from ${sender} dropped: ${error.message}`);
            },
            intercept: (msg, sender) => this.intercept(msg, sender),
        });
        this.client = new bacnet.default({ transport: this.transport, apduTimeout: s.apduTimeoutMs });
        const handlers = {
            whoIs: this.onWhoIs,
            readProperty: this.onReadProperty,
            readPropertyMultiple: this.onReadPropertyMultiple,
            subscribeCov: this.onSubscribeCov,
        };
        for (const [event, handler] of Object.entries(handlers)) this.client.on(event, handler.bind(this));
        this.transport.on('sendError', (error, target) => this.log.debug(`send to ${target}: ${error.message}`));
        this.refresh();
        this.refreshTimer = setInterval(() => this.refresh(), s.intervalMs);
        this.sweepTimer = setInterval(() => this.sweep(), SWEEP_MS);
        // The stack passes the socket's errors on as its own 'error' event:
        // the bind's fails the start, later ones are logged.
        return new Promise((resolve, reject) => {
            let listening = false;
            this.client.on('error', (error) => {
                if (listening) this.log.error(`socket: ${error.message}`);
                else reject(error);
            });
            this.transport.once('listening', (address) => {
                listening = true;
                this.checkRecvBuffer();
                // Subscriptions live in memory only: a device that starts
                // again (after a crash too) has none, and its I-Am is what
                // tells subscribers to subscribe again.
                this.iAm(null);
                resolve(address);
            });
        });
    }

    stop() {
        clearInterval(this.refreshTimer);
        clearInterval(this.sweepTimer);
        if (this.client) this.client.close();
        if (!this.table.closed) this.table.close();
    }

    /* ------------------------------------------------------------------ */
    /* refresh and COV                                                    */
    /* ------------------------------------------------------------------ */

    /**
     * Refreshes every point and notifies the served ones that report, in
     * slices of the event loop (common.inSlices): at 10k objects with 65k
     * subscriptions one pass held every answer for 0.7 s, most of it the
     * notifications' encoding and sends. Points are refreshed a range at a
     * time (common.rangeRefresh) through refreshAll(), which backs off a
     * point whose store read fails (1 s, doubling to 60 s), as the C++
     * services do; a failed
     * refresh leaves the cells as they were, so reading the value again
     * keeps the last one. A tick that comes while a pass still runs is
     * skipped: passes never overlap, and one that outlasts the interval
     * makes the next come later. A pass whose table a reload replaced, or
     * that the stop closed, ends at its next slice.
     * @return a promise of the pass's end (the running one's when skipped)
     */
    refresh() {
        if (this.pass !== undefined && this.pass.table === this.table) return this.pass.done;
        const table = this.table;
        const cell = this.settings.cell;
        const pass = { table, objects: [], object: 0, subs: null, sub: 0 };
        const refreshing = common.rangeRefresh(table, (begin, end, reported) => {
            for (let index = begin; index < end; index += 1) {
                const object = this.byIndex[index];
                const value = object && table.value(index, cell);
                if (value !== undefined) object.update(value);
            }
            for (const index of reported) {
                const object = this.byIndex[index];
                if (object !== undefined) pass.objects.push(object);
            }
        });
        const step = (deadline) => {
            if (this.table !== table || table.closed) return true;
            return refreshing(deadline) && this.notifySome(pass, deadline);
        };
        pass.done = common.inSlices(step).finally(() => {
            if (this.pass === pass) this.pass = undefined;
        });
        this.pass = pass;
        return pass.done;
    }

    /**
     * Sends the notifications of `pass` (its reported objects, each to its
     * subscribers, in order) until `deadline`. @return true once all went
     */
    notifySome(pass, deadline) {
        let sent = 0;
        for (; pass.object < pass.objects.length; pass.object += 1, pass.subs = null) {
            const object = pass.objects[pass.object];
            // A copy: a subscription made or cancelled between slices does
            // not move the place in the list.
            if (pass.subs === null) {
                pass.subs = [...this.subscriptions.of(object.key)];
                pass.sub = 0;
            }
            while (pass.sub < pass.subs.length) {
                const sub = pass.subs[pass.sub];
                pass.sub += 1;
                if (this.subscriptions.all.get(sub.key) === sub) this.notify(sub, object);
                if ((++sent & 31) === 0 && performance.now() >= deadline) return false;
            }
        }
        return true;
    }

    sweep() {
        this.subscriptions.expire();
        this.peers.sweep(this.subscriptions.holders());
        this.countKernelDrops();
    }

    /* ------------------------------------------------------------------ */
    /* the socket's receive buffer                                        */
    /* ------------------------------------------------------------------ */

    /** Says when the kernel grants the receive buffer less than --recv-buffer asked. */
    checkRecvBuffer() {
        const asked = this.settings.recvBufferSize;
        if (asked === undefined || typeof this.transport.recvBuffer !== 'function') return;
        const { granted, max } = this.transport.recvBuffer();
        const usable = granted / 2; // see recvBuffer()
        if (usable >= asked) {
            this.log.info(`receive buffer: ${usable} bytes`);
            return;
        }
        this.log.warn(`receive buffer: ${asked} bytes asked, the kernel grants ${usable}` +
            ` (net.core.rmem_max ${max === null ? 'unknown' : max}); a burst beyond it is dropped`);
    }

    /**
     * Logs the datagrams the kernel dropped since the last sweep: for a
     * full receive buffer as a rule (it counts a bad checksum there too).
     */
    countKernelDrops() {
        if (typeof this.transport.kernelDrops !== 'function') return;
        const drops = this.transport.kernelDrops();
        if (drops === null || drops <= this.counters.kernelDrops) return;
        this.log.warn(`the kernel dropped ${drops - this.counters.kernelDrops} datagrams for the socket,` +
            ` its receive buffer full as a rule (${drops} since start; --recv-buffer)`);
        this.counters.kernelDrops = drops;
    }

    notifyAll(object) {
        for (const sub of this.subscriptions.of(object.key)) this.notify(sub, object);
    }

    notify(sub, object) {
        const remaining = this.subscriptions.timeRemaining(sub);
        const receiver = { address: sub.address };
        const values = object.covValues();
        this.counters.notifications += 1;
        if (!sub.confirmed) {
            this.client.unconfirmedCOVNotification(receiver, sub.processId, this.settings.deviceId,
                object.id, remaining, values);
            return;
        }
        this.client.confirmedCOVNotification(receiver, object.id, sub.processId, this.settings.deviceId,
            remaining, values).catch((error) => {
            this.log.debug(`COV notification to ${sub.address} for ${object.name}: ${error.message}`);
        });
    }

    /* ------------------------------------------------------------------ */
    /* answers                                                            */
    /* ------------------------------------------------------------------ */

    /** The object a request names; the Device also by the wildcard instance. */
    find(id) {
        if (id.type === OT.DEVICE && (id.instance === this.settings.deviceId || id.instance === ASN1_MAX_INSTANCE))
            return this.deviceObject;
        return this.byKey.get(objects.objectKey(id.type, id.instance));
    }

    refuse(content, error) {
        if (!(error instanceof BacnetError)) throw error;
        this.client.errorResponse(content.header.sender, content.service, content.invokeId,
            error.errorClass, error.errorCode);
    }

    /**
     * Sends a ComplexACK whose service data `encode` writes, or, when it
     * does not fit the APDU the client accepts (the device does not
     * segment), an Abort with segmentation-not-supported. `encode` returns
     * false to give up early once the buffer is past `limit`.
     */
    complexAck(content, service, encode) {
        const receiver = content.header.sender;
        const limit = Math.min(MAX_APDU_OCTETS[content.maxApdu] || 50, 1476);
        const buffer = {
            buffer: Buffer.alloc(MAX_PAYLOAD),
            offset: receiver.forwardedFrom ? 10 : 4,
        };
        baNpdu.encode(buffer, NpduControlPriority.NORMAL_MESSAGE, receiver);
        const start = buffer.offset;
        baApdu.encodeComplexAck(buffer, PduType.COMPLEX_ACK, service, content.invokeId);
        let fits;
        try {
            fits = encode(buffer, start + limit) !== false;
        } catch (error) {
            if (!(error instanceof RangeError)) throw error;
            fits = false; // written past the end of the buffer
        }
        if (fits && buffer.offset - start <= limit && buffer.offset <= buffer.buffer.length) {
            this.client.sendBvlc(receiver, buffer);
            return;
        }
        this.abort(content, AbortReason.SEGMENTATION_NOT_SUPPORTED);
    }

    /**
     * The datagrams the device answers before the stack, or keeps from it:
     * `transport` calls this with each and passes on those for which it
     * returns false. @return true when `msg` is answered or dropped here
     */
    intercept(msg, sender) {
        return this.segmented(msg, sender) || this.unrecognized(msg, sender) || this.writeRequest(msg, sender);
    }

    /**
     * Answers a segmented confirmed request with an Abort
     * (segmentation-not-supported, as the device says of itself) and
     * keeps it, and any segment acknowledgement, from the stack: the
     * stack would reassemble segments from every peer in one buffer of
     * its own. @return true when `msg` was such a datagram
     */
    segmented(msg, sender) {
        const at = this.apduOf(msg, sender);
        if (at === null) return false;
        if ((at.type & bacnet.PDU_TYPE_MASK) === PduType.SEGMENT_ACK) return true;
        if ((at.type & bacnet.PDU_TYPE_MASK) !== PduType.CONFIRMED_REQUEST
            || !(at.type & bacnet.PduConReqBit.SEGMENTED_MESSAGE) || msg[at.apdu + 2] === undefined) return false;
        this.abort({ header: { sender: at.receiver }, invokeId: msg[at.apdu + 2] }, AbortReason.SEGMENTATION_NOT_SUPPORTED);
        return true;
    }

    /**
     * Answers a confirmed request of a service the device does not offer
     * with a Reject PDU, unrecognized-service, and keeps it from the stack
     * (which would answer an Error PDU, services:
     * reject-unrecognized-service). @return true when `msg` was such a request
     */
    unrecognized(msg, sender) {
        const at = this.confirmedRequest(msg, sender);
        if (at === null || msg[at.apdu + 3] === undefined || ANSWERED.has(msg[at.apdu + 3])) return false;
        this.reject(at.receiver, msg[at.apdu + 2], RejectReason.UNRECOGNIZED_SERVICE);
        return true;
    }

    /**
     * Decodes a WriteProperty request itself and answers it through
     * onWriteProperty(). The stack reads an Unsigned, Enumerated or Signed
     * of at most 6 octets and drops a request with a longer one (an
     * 8-octet Unsigned, say) without an answer; over wideIntegers() its
     * decoder reads the longer ones as BigInts, which then meet the type
     * rules as any other value (writeValueOf). A request the decoder
     * cannot read gets a Reject: missing-required-parameter when it is
     * cut short, invalid-tag otherwise. @return true when `msg` was a
     * WriteProperty request
     */
    writeRequest(msg, sender) {
        const at = this.confirmedRequest(msg, sender);
        if (at === null || msg[at.apdu + 3] !== CS.WRITE_PROPERTY) return false;
        const invokeId = msg[at.apdu + 2];
        const start = at.apdu + 4;
        let payload;
        try {
            payload = baServices.WriteProperty.decode(wideIntegers(msg), start, msg.length - start);
        } catch (error) {
            this.reject(at.receiver, invokeId, error instanceof RangeError
                ? RejectReason.MISSING_REQUIRED_PARAMETER : RejectReason.INVALID_TAG);
            return true;
        }
        if (payload === undefined) {
            this.reject(at.receiver, invokeId, RejectReason.INVALID_TAG);
            return true;
        }
        this.onWriteProperty({ header: { sender: at.receiver, func: msg[1] }, service: CS.WRITE_PROPERTY,
            invokeId, maxApdu: msg[at.apdu + 1] & 0x0f, payload });
        return true;
    }

    /**
     * Where the APDU of an unsegmented confirmed request in `msg` starts,
     * and who to answer: { apdu, receiver }, or null for any other datagram.
     */
    confirmedRequest(msg, sender) {
        if (msg.length >= 4 && msg.readUInt16BE(2) !== msg.length) return null; // the stack drops it
        const at = this.apduOf(msg, sender);
        if (at === null || (at.type & bacnet.PDU_TYPE_MASK) !== PduType.CONFIRMED_REQUEST
            || (at.type & bacnet.PduConReqBit.SEGMENTED_MESSAGE)) return null;
        return { apdu: at.apdu, receiver: at.receiver };
    }

    /**
     * The APDU of a BVLC datagram that carries one (not a network layer
     * message): { apdu (its offset), type (its first octet), receiver (who
     * to answer) }, or null.
     */
    apduOf(msg, sender) {
        if (msg.length < 6 || msg[0] !== 0x81) return null;
        const func = msg[1];
        let offset;
        if (func === BvlcResultPurpose.ORIGINAL_UNICAST_NPDU || func === BvlcResultPurpose.ORIGINAL_BROADCAST_NPDU)
            offset = 4;
        else if (func === BvlcResultPurpose.FORWARDED_NPDU) offset = 10;
        else return null;
        const npdu = baNpdu.decode(msg, offset);
        if (npdu === undefined || (npdu.funct & bacnet.NpduControlBit.NETWORK_LAYER_MESSAGE)) return null;
        const apdu = offset + npdu.len;
        const type = msg[apdu];
        if (type === undefined) return null;
        const forwardedFrom = func === BvlcResultPurpose.FORWARDED_NPDU ? msg.subarray(4, 8).join('.') +
            `:${msg.readUInt16BE(8)}` : null;
        return { apdu, type, receiver: { address: sender, forwardedFrom, net: npdu.source && npdu.source.net,
            adr: npdu.source && npdu.source.adr } };
    }

    reject(receiver, invokeId, reason) {
        const buffer = { buffer: Buffer.alloc(MAX_PAYLOAD), offset: receiver.forwardedFrom ? 10 : 4 };
        baNpdu.encode(buffer, NpduControlPriority.NORMAL_MESSAGE, receiver);
        buffer.buffer[buffer.offset++] = PduType.REJECT;
        buffer.buffer[buffer.offset++] = invokeId;
        buffer.buffer[buffer.offset++] = reason;
        this.client.sendBvlc(receiver, buffer);
    }

    abort(content, reason) {
        const receiver = content.header.sender;
        const buffer = { buffer: Buffer.alloc(MAX_PAYLOAD), offset: receiver.forwardedFrom ? 10 : 4 };
        baNpdu.encode(buffer, NpduControlPriority.NORMAL_MESSAGE, receiver);
        baApdu.encodeAbort(buffer, PduType.ABORT | 1 /* sent by the server */, content.invokeId, reason);
        this.client.sendBvlc(receiver, buffer);
    }

    onWhoIs(content) {
        const { lowLimit, highLimit } = content.payload;
        const id = this.settings.deviceId;
        if (lowLimit !== undefined && highLimit !== undefined && (id < lowLimit || id > highLimit)) return;
        const header = content.header;
        // A directed Who-Is is answered to its sender, a broadcast one
        // with a broadcast I-Am (to --broadcast).
        const directed = header.func === BvlcResultPurpose.ORIGINAL_UNICAST_NPDU;
        if (directed) this.peers.touch(header.sender.address);
        this.iAm(directed ? header.sender : null);
    }

    /**
     * Sends an I-Am to `receiver`, or broadcasts it for null. Built here
     * rather than with the stack's iAmResponse(), which gives the
     * datagram's size (1482) as the APDU length the device accepts.
     */
    iAm(receiver) {
        const buffer = { buffer: Buffer.alloc(MAX_PAYLOAD), offset: 4 };
        baNpdu.encode(buffer, NpduControlPriority.NORMAL_MESSAGE, receiver || undefined);
        baApdu.encodeUnconfirmedServiceRequest(buffer, PduType.UNCONFIRMED_REQUEST,
            bacnet.UnconfirmedServiceChoice.I_AM);
        baServices.IAm.encode(buffer, this.settings.deviceId, objects.DEVICE.maxApdu,
            Segmentation.NO_SEGMENTATION, objects.DEVICE.vendorId);
        this.client.sendBvlc(receiver, buffer);
    }

    onReadProperty(content) {
        this.peers.touch(content.header.sender.address);
        const { objectId, property } = content.payload;
        const object = this.find(objectId);
        let values;
        try {
            if (object === undefined) throw new BacnetError('unknownObject');
            values = objects.readProperty(object, property.id, property.index);
        } catch (error) {
            this.refuse(content, error);
            return;
        }
        this.complexAck(content, CS.READ_PROPERTY, (buffer) => {
            baServices.ReadProperty.encodeAcknowledge(buffer, object.id, property.id, property.index, values);
        });
    }

    onReadPropertyMultiple(content) {
        this.peers.touch(content.header.sender.address);
        const results = [];
        for (const access of content.payload.properties) {
            const object = this.find(access.objectId);
            const values = [];
            for (const ref of access.properties) {
                if (object === undefined) {
                    values.push(failed(ref.id, ref.index, new BacnetError('unknownObject')));
                    continue;
                }
                const expanded = objects.expandProperty(object, ref.id);
                const index = expanded.length === 1 && expanded[0] === ref.id ? ref.index : ASN1_ARRAY_ALL;
                for (const id of expanded) {
                    try {
                        values.push({ property: { id, index }, value: objects.readProperty(object, id, index) });
                    } catch (error) {
                        if (!(error instanceof BacnetError)) throw error;
                        values.push(failed(id, index, error));
                    }
                }
            }
            results.push({ objectId: object === undefined ? access.objectId : object.id, values });
        }
        this.complexAck(content, CS.READ_PROPERTY_MULTIPLE, (buffer, end) => {
            for (const result of results) {
                baServices.ReadPropertyMultiple.encodeAcknowledge(buffer, [result]);
                if (buffer.offset > end) return false;
            }
            return true;
        });
    }

    onWriteProperty(content) {
        this.peers.touch(content.header.sender.address);
        const { objectId, value: request } = content.payload;
        const object = this.find(objectId);
        let report = false;
        try {
            if (object === undefined) throw new BacnetError('unknownObject');
            const { id, index } = request.property;
            if (id !== bacnet.PropertyIdentifier.PRESENT_VALUE || object === this.deviceObject) {
                object.read(id); // an unknown property is refused as unknown
                throw new BacnetError('writeAccessDenied');
            }
            if (index !== ASN1_ARRAY_ALL) throw new BacnetError('notAnArray');
            if (!object.writable) throw new BacnetError('writeAccessDenied');
            const value = objects.writeValueOf(object, request.value, this.north.types);
            report = this.write(object, value);
        } catch (error) {
            this.refuse(content, error);
            return;
        }
        this.client.simpleAckResponse(content.header.sender, content.service, content.invokeId);
        if (report) this.notifyAll(object);
    }

    /**
     * Writes a point through the binding's write hook; the binding then
     * refreshes it, and that refresh reports (notifies) as any other.
     */
    write(object, value) {
        let reported;
        try {
            reported = this.table.write([{ index: object.index, value }]);
        } catch (error) {
            const kind = WRITE_REFUSALS[error.code];
            if (kind === undefined) throw error;
            if (kind === 'storeFailed') this.log.error(`write of ${object.name} failed: ${error.message}`);
            throw new BacnetError(kind);
        }
        if (this.table.lastRefreshOk(object.index))
            object.update(this.table.value(object.index, this.settings.cell));
        return reported.includes(object.index);
    }

    onSubscribeCov(content) {
        const sender = content.header.sender;
        this.peers.touch(sender.address);
        const p = content.payload;
        const object = this.find(p.monitoredObjectId);
        let sub;
        try {
            if (object === undefined) throw new BacnetError('unknownObject');
            if (object === this.deviceObject || !object.readable) throw new BacnetError('noCov');
            if (p.cancellationRequest) {
                this.subscriptions.cancel(sender.address, p.subscriberProcessId, object.key);
            } else {
                sub = this.subscriptions.subscribe({
                    address: sender.address,
                    processId: p.subscriberProcessId,
                    objectKey: object.key,
                    confirmed: p.issueConfirmedNotifications,
                    lifetime: p.lifetime,
                });
                if (sub === null) throw new BacnetError('noSpace');
            }
        } catch (error) {
            this.refuse(content, error);
            return;
        }
        this.client.simpleAckResponse(sender, content.service, content.invokeId);
        // A new or renewed subscription gets the object's values at once.
        if (sub !== undefined) this.notify(sub, object);
    }
}

/**
 * `msg` for the stack's decoders, with integers of any length: they read
 * Unsigned, Enumerated and Signed with Buffer's readUIntBE and readIntBE,
 * which take at most 6 octets and throw a RangeError past that. A longer
 * one reads as a BigInt here.
 */
function wideIntegers(msg) {
    const view = Buffer.from(msg.buffer, msg.byteOffset, msg.length);
    const wide = (offset, length) => {
        if (!(offset + length <= msg.length)) throw new RangeError(`${length} octets at ${offset}: past the end`);
        return BigInt(`0x${msg.toString('hex', offset, offset + length)}`);
    };
    view.readUIntBE = (offset, length) => (length <= 6 ? msg.readUIntBE(offset, length) : wide(offset, length));
    view.readIntBE = (offset, length) =>
        (length <= 6 ? msg.readIntBE(offset, length) : BigInt.asIntN(8 * length, wide(offset, length)));
    return view;
}

function failed(id, index, error) {
    return {
        property: { id, index },
        value: [{ value: { type: 'BacnetError', errorClass: error.errorClass, errorCode: error.errorCode } }],
    };
}

module.exports = { BacnetDevice, buildObjects };
