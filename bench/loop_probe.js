'use strict';
// Preloaded into a service by bench/node_scale.js (node --require): the
// longest stall of the service's event loop, seen as the longest gap
// between the runs of a 2 ms timer, and the process's memory, both asked
// for over the IPC channel the bench opened. The service itself is not
// touched; without that channel the probe does nothing.
if (process.send) {
  const { performance } = require('node:perf_hooks');
  let last = performance.now();
  let worst = 0;
  setInterval(() => {
    const now = performance.now();
    worst = Math.max(worst, now - last);
    last = now;
  }, 2).unref();
  process.on('message', (m) => {
    // 'gc' (with node --expose-gc): the heap without its garbage.
    if (m === 'gc' && global.gc) global.gc();
    if (m === 'reset') {
      worst = 0;
      last = performance.now();
    }
    const { rss, heapUsed, heapTotal, external } = process.memoryUsage();
    process.send({ worst, rss, heapUsed, heapTotal, external });
  });
  // The bench gone (it failed or was stopped): the service stops as on SIGTERM.
  process.on('disconnect', () => process.kill(process.pid, 'SIGTERM'));
  process.channel.unref();
}
