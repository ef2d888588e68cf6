'use strict';
// The service in a child process on 127.0.0.1 with a free port, its own
// store, status file and PKI; node-opcua's client in the test's process;
// values published with `north store put`.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { after } = require('node:test');

const { OPCUAClient, MessageSecurityMode, SecurityPolicy } = require('node-opcua-client');
const { OPCUACertificateManager } = require('node-opcua-certificate-manager');

const serverScript = path.join(__dirname, '..', 'bin', 'north-opcua-server.js');
const tool = process.env.NORTH_TOOL || path.join(__dirname, '..', '..', '..', 'build', 'tools', 'north');

// One temporary directory per test file: the PKIs are made once there.
const top = fs.mkdtempSync(path.join(os.tmpdir(), 'north-opcua-'));
const serverPki = path.join(top, 'server-pki');
const clientPki = path.join(top, 'client-pki');
// Services still running once the file's tests are done (one whose start
// timed out, or a test that failed before its stop) are killed by this
// after() hook, registered before any start: a running child keeps the
// loop alive, so the process's 'exit' event never came to kill them.
const running = new Set();
after(async () => {
  await Promise.all([...running].map((child) => {
    const gone = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGKILL');
    return gone;
  }));
  fs.rmSync(top, { recursive: true, force: true });
});

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// A kind-3 object: common keys and the node id.
function point(ctrlName, measureName, type, extra = {}) {
  const integer = !['BIT', 'FLOAT', 'DOUBLE', 'STRING'].includes(type);
  return {
    ctrlName, measureName, dataType: type, measureUploadType: 'periodic',
    ...(integer ? { enableBit: 0 } : {}), northDataType: type, readWrite: 'rw',
    nodeId: `ns=2;s=${ctrlName}.${measureName}`, ...extra,
  };
}

let serial = 0;

/** A running service: its files, its log lines, and a way to stop it. */
class Service {
  static async start(objects, { args = [], expectExit = false, port } = {}) {
    const dir = path.join(top, `service${++serial}`);
    fs.mkdirSync(dir);
    const s = new Service(dir, port ?? await freePort());
    s.writeTable(objects);
    s.child = spawn(process.execPath, [serverScript, '--table', s.table, '--listen', `127.0.0.1:${s.port}`,
      '--status', s.status, '--store', s.store, '--pki', serverPki, '--interval', '50', '--log-level', 'info', ...args],
    // A home that cannot be made, as the unit's user north has none: the
    // service keeps every file it makes below --pki.
    { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, HOME: path.join(s.table, 'home'), XDG_CONFIG_HOME: '' } });
    running.add(s.child);
    s.exited = new Promise((resolve) => s.child.on('exit', (code, signal) => {
      running.delete(s.child);
      resolve({ code, signal });
    }));
    s.child.stderr.setEncoding('utf8');
    s.child.stderr.on('data', (chunk) => { s.log += chunk; s.check(); });
    s.child.stdout.resume();
    if (!expectExit) {
      try {
        await s.waitFor(/NOTICE opcua_server \S+ serving \d+ points/);
      } catch (e) {
        s.child.kill('SIGKILL'); // not left to serve the tests after this one
        throw e;
      }
    }
    return s;
  }

  constructor(dir, port) {
    Object.assign(this, {
      dir, port, table: path.join(dir, 'table.json'), status: path.join(dir, 'status.json'),
      store: path.join(dir, 'store'), endpoint: `opc.tcp://127.0.0.1:${port}`, log: '', waiters: [],
    });
  }

  writeTable(objects) {
    fs.writeFileSync(this.table, typeof objects === 'string' ? objects : JSON.stringify(objects));
  }

  /** Resolves once the log has a line matching `pattern` (from `from` on). */
  waitFor(pattern, from = 0) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no log line ${pattern} in:\n${this.log}`)), 15000);
      this.waiters.push({ pattern, from, resolve: (m) => { clearTimeout(timer); resolve(m); } });
      this.check();
    });
  }

  check() {
    this.waiters = this.waiters.filter((w) => {
      const m = w.pattern.exec(this.log.slice(w.from));
      if (m) w.resolve(m);
      return !m;
    });
  }

  put(key, text) {
    const out = spawnSync(tool, ['store', 'put', '--store', this.store, key, text], { encoding: 'utf8' });
    assert.equal(out.status, 0, out.stderr);
  }

  remove(key) {
    const out = spawnSync(tool, ['store', 'rm', '--store', this.store, key], { encoding: 'utf8' });
    assert.equal(out.status, 0, out.stderr);
  }

  /** The record's two texts, as `north store get` shows them. */
  texts(key) {
    const out = spawnSync(tool, ['store', 'get', '--store', this.store, key], { encoding: 'utf8' });
    assert.equal(out.status, 0, out.stderr);
    return ['text0', 'text1'].map((t) => JSON.parse(new RegExp(`^${t}\\s+(".*") \\(length`, 'm').exec(out.stdout)[1]));
  }

  statusFile() {
    return JSON.parse(fs.readFileSync(this.status, 'utf8'));
  }

  async stop(signal = 'SIGTERM') {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill(signal);
    return this.exited;
  }
}

const securityModes = {
  none: [MessageSecurityMode.None, SecurityPolicy.None],
  sign: [MessageSecurityMode.Sign, SecurityPolicy.Basic256Sha256],
  'sign-encrypt': [MessageSecurityMode.SignAndEncrypt, SecurityPolicy.Basic256Sha256],
};

/** A connected client and session; close() ends both. */
async function connect(service, security = 'none') {
  const [securityMode, securityPolicy] = securityModes[security];
  const client = OPCUAClient.create({
    applicationName: 'north-opcua-test', securityMode, securityPolicy, endpointMustExist: false,
    connectionStrategy: { maxRetry: 2, initialDelay: 100, maxDelay: 500 },
    clientCertificateManager: new OPCUACertificateManager({ rootFolder: clientPki }),
    requestedSessionTimeout: 20000,
  });
  let session;
  try {
    await client.connect(service.endpoint);
    session = await client.createSession();
  } catch (e) {
    await client.disconnect();
    throw e;
  }
  return { client, session, close: async () => { await session.close(); await client.disconnect(); } };
}

/** The server's certificate (made at its first start) trusted by the client's PKI. */
function trustServer() {
  const trusted = path.join(clientPki, 'trusted', 'certs');
  fs.mkdirSync(trusted, { recursive: true });
  fs.copyFileSync(path.join(serverPki, 'own', 'certs', 'server_certificate.pem'), path.join(trusted, 'north-opcua-server.pem'));
}

module.exports = { Service, connect, point, trustServer, tool, serverPki, clientPki };
