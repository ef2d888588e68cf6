'use strict';
// A client in its own process, for a test to kill: opens a session on
// argv[2] asking for a time-out of argv[3] ms (its PKI: argv[4]), says
// "session TIMEOUT" (the time-out granted) on standard output, then holds
// it until killed.
// node-opcua's notes go to standard error: standard output is the test's.
console.log = console.error;
const { OPCUAClient } = require('node-opcua-client');
const { OPCUACertificateManager } = require('node-opcua-certificate-manager');

async function main() {
  const [endpoint, timeout, pki] = process.argv.slice(2);
  const client = OPCUAClient.create({
    applicationName: 'north-opcua-test-dying', endpointMustExist: false,
    connectionStrategy: { maxRetry: 0 }, requestedSessionTimeout: Number(timeout),
    clientCertificateManager: new OPCUACertificateManager({ rootFolder: pki }),
  });
  await client.connect(endpoint);
  const session = await client.createSession();
  process.stdout.write(`session ${session.timeout}\n`);
  // Held until killed, or until the test process ends (its end of the
  // pipe closes), so none outlives a test that failed before its kill.
  process.stdin.resume();
  process.stdin.on('end', () => process.exit(0));
}

main().catch((e) => {
  process.stdout.write(`failed ${e.message}\n`);
  process.exit(1);
});
