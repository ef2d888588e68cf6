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
//    answered itself) does not reach the stack.

const dgram = require('node:dgram');
const { EventEmitter } = require('node:events');

// BACnet/IP datagrams carry at most a 1476-octet APDU (ASHRAE 135 Annex J):
// BVLC 4 + NPDU up to 2 here + APDU.
const MAX_PAYLOAD = 1482;

class DeviceTransport extends EventEmitter {
    /**
     * @param {{host: string, port: number, broadcast: {host: string, port: number},
     *          onDrop?: (error: Error, sender: string) => void,
     *          intercept?: (msg: Buffer, sender: string) => boolean}} settings
     */
    constructor(settings) {
        super();
        this.settings = settings;
        this.socket = dgram.createSocket({ type: 'udp4', reuseAddr: false });
        this.socket.on('message', (msg, rinfo) => {
            const sender = `${rinfo.address}:${rinfo.port}`;
            try {
                if (settings.intercept && settings.intercept(msg, sender)) return;
                this.emit('message', msg, sender);
            } catch (error) {
                if (settings.onDrop) settings.onDrop(error, sender);
            }
        });
        this.socket.on('listening', () => this.emit('listening', this.socket.address()));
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
        this.socket.bind(this.settings.port, this.settings.host, () => {
            this.socket.setBroadcast(true);
        });
    }

    close() {
        this.socket.close();
    }
}

module.exports = { DeviceTransport, MAX_PAYLOAD };
