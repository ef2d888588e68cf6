'use strict';
// COV subscriptions (SubscribeCOV, ASHRAE 135 clause 13.14): one per
// subscriber address, process identifier and monitored object. A
// subscription with the same three replaces the one before (a renewal);
// lifetime 0 never lapses; a cancellation of a subscription that does
// not exist succeeds, as the standard asks.

class CovSubscriptions {
    /** @param {{limit: number, now?: () => number}} settings */
    constructor(settings) {
        this.limit = settings.limit;
        this.now = settings.now || Date.now;
        this.all = new Map(); // "address|process|objectKey" -> subscription
        this.byObject = new Map(); // objectKey -> Set of subscriptions
    }

    static key(address, processId, objectKey) {
        return `${address}|${processId}|${objectKey}`;
    }

    get size() {
        return this.all.size;
    }

    /**
     * Adds or renews a subscription. @return it, or null when the list is
     * full (the caller refuses with no-space-to-add-list-element)
     */
    subscribe({ address, processId, objectKey, confirmed, lifetime }) {
        const key = CovSubscriptions.key(address, processId, objectKey);
        let sub = this.all.get(key);
        if (sub === undefined) {
            if (this.all.size >= this.limit) return null;
            sub = { key, address, processId, objectKey };
            this.all.set(key, sub);
            let set = this.byObject.get(objectKey);
            if (set === undefined) this.byObject.set(objectKey, (set = new Set()));
            set.add(sub);
        }
        sub.confirmed = confirmed;
        sub.lifetime = lifetime;
        sub.expires = lifetime > 0 ? this.now() + lifetime * 1000 : 0;
        return sub;
    }

    cancel(address, processId, objectKey) {
        const sub = this.all.get(CovSubscriptions.key(address, processId, objectKey));
        if (sub !== undefined) this.remove(sub);
    }

    remove(sub) {
        this.all.delete(sub.key);
        const set = this.byObject.get(sub.objectKey);
        set.delete(sub);
        if (set.size === 0) this.byObject.delete(sub.objectKey);
    }

    /** The subscriptions of an object (an empty list when none). */
    of(objectKey) {
        return this.byObject.get(objectKey) || EMPTY;
    }

    /** Seconds left, rounded up, as a notification carries them; 0: no end. */
    timeRemaining(sub) {
        if (sub.expires === 0) return 0;
        return Math.max(1, Math.ceil((sub.expires - this.now()) / 1000));
    }

    /** Removes the subscriptions whose lifetime has ended; returns how many. */
    expire() {
        const now = this.now();
        let count = 0;
        for (const sub of this.all.values()) {
            if (sub.expires !== 0 && sub.expires <= now) {
                this.remove(sub);
                count += 1;
            }
        }
        return count;
    }

    /** Keeps only the subscriptions of objects for which `keep` is true. */
    retain(keep) {
        for (const sub of this.all.values()) if (!keep(sub.objectKey)) this.remove(sub);
    }

    /** The addresses that hold at least one subscription. */
    holders() {
        const addresses = new Set();
        for (const sub of this.all.values()) addresses.add(sub.address);
        return addresses;
    }
}

const EMPTY = new Set();

module.exports = { CovSubscriptions };
