'use strict';
// The device's UDP socket, in the shape @bacnet-js/client takes as its
// `transport`. What it adds to the stack's own:
//  - every datagram goes to the stack inside a try/catch: the stack's
//    decoders throw on some malformed APDUs (a RangeError from a read past
//    the end), and nothing a peer sends may end the process; such a
//    datagram is dropped (and told to onDrop), as the stack drops those it
//    rejects;
//  - the sender is always "ip:port" (the stack's own leaves the port out
//    for 47808 and then ignores every request from 127.0.0.1:47808);
//  - the socket is bound without SO_REUSEADDR, so a second device on the
//    same port fails at start instead of sharing the datagrams;
//  - broadcasts go to the address --broadcast gives, with its port;
//  - a datagram for which `settings.intercept` returns true (one it has
//    answered itself) does not reach the stack;
//  - the receive buffer is `settings.recvBufferSize` (as far as the kernel
//    grants it), and kernelDrops() tells how many datagrams the kernel
//    dropped for want of room in it.

const dgram = require('node:dgram');
const { EventEmitter } = require('node:events');
const fs = require('node:fs');
const os = require('node:os');

// BACnet/IP datagrams carry at most a 1476-octet APDU (ASHRAE 135 Annex J):
// BVLC 4 + NPDU up to 2 here + APDU.
const MAX_PAYLOAD = 1482;

class DeviceTransport extends EventEmitter {
    /**
     * @param {{host: string, port: number, broadcast: {host: string, port: number},
     *          recvBufferSize?: number,
     *          onDrop?: (error: Error, sender: string) => void,
     *          intercept?: (msg: Buffer, sender: string) => boolean}} settings
     */
    constructor(settings) {
        super();
        this.settings = settings;
        this.socket = dgram.createSocket({ type: 'udp4', reuseAddr: false,
            recvBufferSize: settings.recvBufferSize });
        this.socket.on('message', (msg, rinfo) => {
            const sender = `${rinfo.address}:${rinfo.port}`;
            try {
                if (settings.intercept && settings.intercept(msg, sender)) return;
                this.emit('message', msg, sender);
            } catch (error) {
                if (settings.onDrop) settings.onDrop(error, sender);
            }
        });
        this.socket.on('error', (error) => this.emit('error', error));
        this.socket.on('close', () => this.emit('close'));
    }

    getBroadcastAddress() {
        return `${this.settings.broadcast.host}:${this.settings.broadcast.port}`;
    }

    getMaxPayload() {
        return MAX_PAYLOAD;
    }

    send(buffer, length, receiver) {
        const target = receiver || this.getBroadcastAddress();
        const colon = target.lastIndexOf(':');
        const host = colon < 0 ? target : target.slice(0, colon);
        const port = colon < 0 ? this.settings.broadcast.port : Number(target.slice(colon + 1));
        // Every caller hands over a buffer of its own that it never reuses,
        // so dgram may send it after this call returns.
        this.socket.send(buffer, 0, length, port, host, (error) => {
            if (error) this.emit('sendError', error, target);
        });
    }

    open() {
        // 'listening' only once broadcasts may go: the device announces
        // itself with one as soon as it listens.
        this.socket.bind(this.settings.port, this.settings.host, () => {
            this.socket.setBroadcast(true);
            this.emit('listening', this.socket.address());
        });
    }

    /**
     * The receive buffer's size as the kernel keeps it: Linux doubles what
     * it grants (the half above is for its own bookkeeping) and grants at
     * most net.core.rmem_max. { granted, max } in bytes; max is null where
     * /proc does not say.
     */
    recvBuffer() {
        return { granted: this.socket.getRecvBufferSize(), max: readNumber('/proc/sys/net/core/rmem_max') };
    }

    /**
     * The datagrams the kernel dropped for this socket since it was made,
     * for a full receive buffer as a rule (a bad checksum counts there
     * too): the drops column of the socket's line in /proc/net/udp (Linux;
     * SO_RXQ_OVFL would count them per datagram, and Node has no way to
     * ask for it). null where there is no such line.
     */
    kernelDrops() {
        const { address, port } = this.socket.address();
        const local = `${procAddress(address)}:${port.toString(16).toUpperCase().padStart(4, '0')}`;
        let text;
        try {
            text = fs.readFileSync('/proc/net/udp', 'latin1');
        } catch {
            return null;
        }
        // "sl local_address rem_address st ... inode ref pointer drops"
        for (const line of text.split('\n')) {
            const fields = line.trim().split(/\s+/);
            if (fields[1] === local) return Number(fields[fields.length - 1]);
        }
        return null;
    }

    close() {
        this.socket.close();
    }
}

/** An IPv4 address as /proc/net/udp prints it: the network-order word in hex, as the host reads it. */
function procAddress(address) {
    const octets = Buffer.from(address.split('.').map(Number));
    const word = os.endianness() === 'LE' ? octets.readUInt32LE(0) : octets.readUInt32BE(0);
    return word.toString(16).toUpperCase().padStart(8, '0');
}

function readNumber(file) {
    try {
        return Number(fs.readFileSync(file, 'latin1').trim());
    } catch {
        return null;
    }
}

module.exports = { DeviceTransport, MAX_PAYLOAD };
