'use strict';
// The subscription list and the peer links on their own, on a clock of
// the test's: renewal, lapse at the boundary, seconds left, limits.

const test = require('node:test');
const assert = require('node:assert/strict');

const { CovSubscriptions } = require('../lib/cov');
const { PeerLinks } = require('../lib/peers');

function clock() {
    const c = { t: 1000000, now: () => c.t };
    return c;
}

test('subscriptions: renewal, cancellation, lifetime, seconds left and the limit', () => {
    const c = clock();
    const subs = new CovSubscriptions({ limit: 3, now: c.now });
    const a = subs.subscribe({ address: 'h:1', processId: 1, objectKey: 10, confirmed: false, lifetime: 2 });
    // The same subscriber, process and object: one subscription, renewed.
    c.t += 1500;
    assert.equal(subs.subscribe({ address: 'h:1', processId: 1, objectKey: 10, confirmed: true, lifetime: 2 }), a);
    assert.equal(subs.size, 1);
    assert.equal(a.confirmed, true);
    subs.subscribe({ address: 'h:1', processId: 2, objectKey: 10, confirmed: false, lifetime: 0 });
    subs.subscribe({ address: 'h:2', processId: 1, objectKey: 11, confirmed: false, lifetime: 0 });
    assert.equal(subs.subscribe({ address: 'h:3', processId: 1, objectKey: 11, lifetime: 0 }), null, 'full');
    assert.equal(subs.of(10).size, 2);
    // Seconds left, rounded up, never 0 before the end (0 means "none").
    const rows = [[0, 2], [1, 2], [999, 2], [1000, 1], [1999, 1]];
    const renewed = c.t;
    for (const [after, left] of rows) {
        c.t = renewed + after;
        assert.equal(subs.timeRemaining(a), left, `${after} ms after the renewal`);
    }
    c.t = renewed + 1999;
    assert.equal(subs.expire(), 0);
    c.t = renewed + 2000;
    assert.equal(subs.expire(), 1, 'lapses at its end');
    assert.deepEqual([...subs.holders()].sort(), ['h:1', 'h:2']);
    subs.cancel('h:2', 1, 11);
    subs.cancel('h:9', 1, 11); // none: nothing happens
    assert.equal(subs.of(11).size, 0);
    subs.retain((key) => key !== 10);
    assert.equal(subs.size, 0);
});

test('peer links: added once, lapse when idle unless subscribed, at most the limit', () => {
    const c = clock();
    const calls = [];
    let full = 0;
    const peers = new PeerLinks({
        status: { addLink: (...a) => calls.push(['add', ...a]), delLink: (...a) => calls.push(['del', ...a]) },
        idleMs: 1000, limit: 2, onFull: () => { full += 1; }, now: c.now,
    });
    peers.touch('127.0.0.1:40000');
    peers.touch('127.0.0.1:40000');
    peers.touch('10.0.0.2:47808');
    peers.touch('10.0.0.3:47808'); // beyond the limit: served, not listed
    peers.touch('10.0.0.4:47808');
    assert.equal(full, 1);
    assert.deepEqual(calls, [['add', '127.0.0.1', 40000, 1, 1], ['add', '10.0.0.2', 47808, 2, 1]]);
    c.t += 600;
    peers.touch('127.0.0.1:40000');
    c.t += 600; // 10.0.0.2 idle 1200 ms, 127.0.0.1 600 ms
    peers.sweep(new Set());
    assert.deepEqual(calls.slice(2), [['del', '10.0.0.2', 47808, 2]]);
    c.t += 1000;
    peers.sweep(new Set(['127.0.0.1:40000'])); // a subscriber stays
    assert.equal(peers.size, 1);
    peers.touch('10.0.0.3:47808'); // room again
    assert.deepEqual(calls.slice(3), [['add', '10.0.0.3', 47808, 3, 1]]);
    peers.sweep(new Set());
    assert.deepEqual(calls.slice(4), [['del', '127.0.0.1', 40000, 1]]);
});
