#!/usr/bin/env node
'use strict';
// north-opcua-server: serves a kind-3 mapping table's points to OPC UA clients.

// node-opcua writes its own notes with console.log: they go to standard
// error, apart from anything a caller reads on standard output.
console.log = console.error;
const common = require('../../node_common');

const program = 'north-opcua-server';
const service = 'opcua_server';
const log = common.createLog(service);

const options = common.commandLine(program, {
  service,
  usage: [
    `Usage: ${program} --table FILE [options]`,
    'Serves the points of an OPC UA server mapping table (kind 3) as variables to OPC UA clients.',
  ],
  rows: [
    { name: 'table', arg: 'FILE', parse: common.parse.text, required: true,
      help: ['the mapping table, a JSON array of points (required)'] },
    { name: 'listen', arg: 'HOST:PORT', parse: common.parse.hostPort(4840), default: { host: '0.0.0.0', port: 4840 },
      help: ['address and port to listen on (default 0.0.0.0:4840; [::]:4840', 'for IPv6)'] },
    { name: 'security', arg: 'MODE', parse: common.parse.choice('none', 'sign', 'sign-encrypt'), default: 'none',
      help: ['none (default), sign or sign-encrypt: the endpoint\'s message', 'security, Basic256Sha256 for sign and sign-encrypt'] },
    { name: 'pki', arg: 'DIR', parse: common.parse.text, default: '/var/lib/north/opcua-server/pki',
      help: ['the certificate store: the server\'s own certificate (made at', 'the first start), trusted/ and rejected/ client certificates', '(default /var/lib/north/opcua-server/pki)'] },
    { name: 'max-sessions', arg: 'N', parse: common.parse.number(1, 10000), default: 100,
      help: ['sessions served at once (1 to 10000, default 100); one more', 'is answered BadTooManySessions'] },
    { name: 'max-connections', arg: 'N', parse: common.parse.number(1, 10000), default: 100,
      help: ['connections served at once (1 to 10000, default 100); one', 'more gets an ERR message (BadTooManySessions when the', 'sessions are all taken, else BadTcpNotEnoughResources)'] },
    { name: 'max-session-timeout', arg: 'SECONDS', parse: common.parse.number(1, 3600), default: 60,
      help: ['the longest session time-out granted (1 to 3600, default', '60): a client that dies without closing holds its session', 'that long'] },
  ],
  notes: [
    'Each point is a Variable with the node id of its nodeId (ns=N;i=NUMBER or',
    'ns=N;s=TEXT) in a folder per ctrlName under Objects. A point never refreshed',
    'reads BadWaitingForInitialData; one whose store read fails keeps its last value',
    'as UncertainLastUsableValue. Values are published only when the upload rule',
    '(periodic, deadZone, onChange) reports them. Writes to rw and wo points go into',
    'the store, both texts. A client certificate is trusted by moving it from',
    'DIR/rejected/ to DIR/trusted/certs/. Each session is a link of the status file.',
    'Sessions are anonymous (the only identity token offered). A write that carries',
    'a status code or a timestamp is answered BadWriteNotSupported.',
    'SIGHUP reloads the table (the old one stays if the new one fails); SIGTERM and',
    'SIGINT stop the service and remove its status file.',
    'Exit status: 0 clean stop, 1 runtime failure, 2 bad usage or table.',
    '',
    'Example:',
    `  ${program} --table /etc/north/opcua.json --listen 0.0.0.0:4840 \\`,
    '      --security sign-encrypt --pki /var/lib/north/opcua-server/pki --interval 500',
  ],
});

// A fault of the service itself: one line in the platform log, exit 1.
process.on('uncaughtException', (e) => {
  log.fatal(`stopping on an internal error: ${e.stack}`);
  process.exit(common.exitCodes.runtime);
});

async function main() {
  // The table first, then node-opcua (whose loading takes a while).
  let table;
  try {
    table = common.loadTable(common.north.kinds.opcua_server, options.table, log);
  } catch {
    process.stderr.write(`${program}: no point to serve from ${options.table} (see the log)\n`);
    process.exit(common.exitCodes.usage);
  }
  const { NorthOpcuaServer } = require('../lib/server');
  const server = new NorthOpcuaServer(options, log);
  try {
    await server.start(table);
  } catch (e) {
    // A system error (the port in use, an address not here) is the
    // operator's to mend and says all in its message; anything else is
    // ours, and its stack says where.
    const { host, port } = options.listen;
    if (e.syscall) log.error(`cannot listen on ${host}:${port}: ${e.message}`);
    else log.error(`cannot serve: ${e.stack}`);
    process.exit(common.exitCodes.runtime);
  }
  common.onSignals({ log, reload: () => server.reload(), stop: () => server.stop() });
}

main();
