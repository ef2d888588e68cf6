#!/usr/bin/env node
'use strict';
// Memory of the Node.js parts at 1000 and 10 000 points, a table of FLOAT
// deadZone rw points (string node ids, AV objects), nothing published:
//   node --expose-gc bench/node_memory.js open [BUILD]  RSS growth of a bare node across Table.open
//   node bench/node_memory.js opcua|bacnet [BUILD]      the service's VmRSS 3 s after its "serving" line
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const os = require('node:os');
const root = path.join(__dirname, '..');
const net = require('node:net');
const dgram = require('node:dgram');
const what = process.argv[2];
const build = process.argv[3] || path.join(root, 'build');
process.env.NORTH_NODE_ADDON ||= path.join(build, 'bindings', 'node', 'north.node');
function table(kind, n) {
  const a = [];
  for (let i = 0; i < n; ++i) {
    const o = { ctrlName: `PLC${i % 10}`, measureName: `m${i}`, dataType: 'FLOAT', measureUploadType: 'deadZone', deadZonePercent: '0.5', northDataType: 'FLOAT', readWrite: 'rw' };
    if (kind === 3) o.nodeId = `ns=2;s=PLC${i % 10}.m${i}`; else { o.objectType = 'AV'; o.objectInstance = i; }
    a.push(o);
  }
  return JSON.stringify(a, null, 1);
}
const rss = (pid) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'rss-'));
// A port free now on 127.0.0.1: TCP for the OPC UA server, UDP for the device.
function freePort(name) {
  return new Promise((resolve) => {
    if (name === 'opcua') {
      const server = net.createServer().listen(0, '127.0.0.1', () => {
        const { port } = server.address();
        server.close(() => resolve(port));
      });
    } else {
      const socket = dgram.createSocket('udp4').bind(0, '127.0.0.1', () => {
        const { port } = socket.address();
        socket.close(() => resolve(port));
      });
    }
  });
}

async function service(name, n) {
  const file = path.join(dir, `t${n}.json`);
  fs.writeFileSync(file, table(name === 'opcua' ? 3 : 6, n));
  const port = await freePort(name);
  const argv = name === 'opcua'
    ? [path.join(root, 'services/opcua_server/bin/north-opcua-server.js'), '--table', file, '--listen', `127.0.0.1:${port}`, '--status', path.join(dir, 's.json'), '--store', path.join(dir, 'store'), '--pki', path.join(dir, 'pki')]
    : [path.join(root, 'services/bacnet_device/bin/north-bacnet-device.js'), '--table', file, '--device-id', '7', '--listen', `127.0.0.1:${port}`, '--broadcast', '127.0.0.1:9', '--status', path.join(dir, 's.json'), '--store', path.join(dir, 'store')];
  fs.mkdirSync(path.join(dir, 'store'), { recursive: true });
  const child = spawn(process.execPath, argv, { stdio: ['ignore', 'ignore', 'pipe'] });
  await new Promise((res, rej) => { let t = ''; child.stderr.on('data', (d) => { t += d; if (/serving/.test(t)) res(); }); child.on('exit', () => rej(new Error(t))); });
  await new Promise((r) => setTimeout(r, 3000));
  const size = rss(child.pid);
  child.kill('SIGTERM');
  await new Promise((resolve) => child.on('exit', resolve));
  return size;
}
(async () => {
  if (what === 'open') {
    const north = require(path.join(root, 'bindings/node'));
    for (const n of [1000, 10000]) {
      const file = path.join(dir, `o${n}.json`); fs.writeFileSync(file, table(3, n));
      global.gc?.(); const before = rss(process.pid);
      const t = north.Table.open(3, { path: file });
      global.gc?.(); console.log(`Table.open ${n}: +${(rss(process.pid) - before).toFixed(1)} MiB`);
      t.close();
    }
  } else {
    for (const n of [1000, 10000]) console.log(`${what} ${n}: ${(await service(what, n)).toFixed(1)} MiB`);
  }
  fs.rmSync(dir, { recursive: true, force: true });
})();
