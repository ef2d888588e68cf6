'use strict';
// The status file's links: BACnet/IP has no connections, so a peer is a
// link while it has sent the device a request addressed to it within the
// last `idleMs` milliseconds, or while it holds a COV subscription. A
// broadcast Who-Is is no request to this device and makes no link. The
// link is added at the peer's first request (status 1) and deleted at the
// sweep that finds it lapsed. At most `limit` peers are links: every new
// source port of a datagram would be one more, and each edit rewrites the
// whole file; the peers beyond are served all the same.

class PeerLinks {
    /**
     * @param {{status: {addLink: Function, delLink: Function}, idleMs: number,
     *          limit: number, onFull?: () => void, now?: () => number}} settings
     */
    constructor(settings) {
        this.status = settings.status;
        this.idleMs = settings.idleMs;
        this.limit = settings.limit;
        this.onFull = settings.onFull || (() => {});
        this.now = settings.now || Date.now;
        this.peers = new Map(); // "ip:port" -> { ip, port, id, seen }
        this.nextId = 1;
        this.full = false;
    }

    get size() {
        return this.peers.size;
    }

    /** Notes a request from `address` ("ip:port"). */
    touch(address) {
        const peer = this.peers.get(address);
        if (peer !== undefined) {
            peer.seen = this.now();
            return;
        }
        if (this.peers.size >= this.limit) {
            if (!this.full) this.onFull();
            this.full = true;
            return;
        }
        const colon = address.lastIndexOf(':');
        const added = {
            ip: address.slice(0, colon),
            port: Number(address.slice(colon + 1)),
            id: this.nextId++,
            seen: this.now(),
        };
        this.peers.set(address, added);
        this.status.addLink(added.ip, added.port, added.id, 1);
    }

    /** Deletes the links that lapsed; `holders` is the set of subscribed addresses. */
    sweep(holders) {
        const oldest = this.now() - this.idleMs;
        for (const [address, peer] of this.peers) {
            if (peer.seen > oldest || holders.has(address)) continue;
            this.peers.delete(address);
            this.status.delLink(peer.ip, peer.port, peer.id);
            this.full = false;
        }
    }
}

module.exports = { PeerLinks };
