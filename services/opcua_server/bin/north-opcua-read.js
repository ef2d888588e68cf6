#!/usr/bin/env node
'use strict';
// north-opcua-read: reads variables of an OPC UA server with node-opcua's
// client (a dev dependency of the service), one line each.
//   north-opcua-read [--endpoint URL] [--security MODE --pki DIR] NODEID...
//   north-opcua-read [--endpoint URL] --browse      the variables under Objects

// node-opcua writes its own notes with console.log: they go to standard
// error, apart from the values on standard output.
console.log = console.error;
const { OPCUAClient, MessageSecurityMode, SecurityPolicy, AttributeIds, NodeClass, DataType } = require('node-opcua-client');
const { UInt64ToBigInt, Int64ToBigInt } = require('node-opcua-basic-types');
const { OPCUACertificateManager } = require('node-opcua-certificate-manager');

const usage = 'usage: north-opcua-read [--endpoint opc.tcp://HOST:PORT] [--security none|sign|sign-encrypt --pki DIR] (--browse | NODEID...)';
const modes = {
  none: [MessageSecurityMode.None, SecurityPolicy.None],
  sign: [MessageSecurityMode.Sign, SecurityPolicy.Basic256Sha256],
  'sign-encrypt': [MessageSecurityMode.SignAndEncrypt, SecurityPolicy.Basic256Sha256],
};

function fail(message) {
  process.stderr.write(`north-opcua-read: ${message}\n${usage}\n`);
  process.exit(2);
}

const args = { endpoint: 'opc.tcp://127.0.0.1:4840', security: 'none', pki: undefined, browse: false, nodes: [] };
const argv = process.argv.slice(2);
for (let k = 0; k < argv.length; ++k) {
  const word = argv[k];
  if (word === '--help') { process.stdout.write(`${usage}\n`); process.exit(0); }
  if (word === '--browse') { args.browse = true; continue; }
  const m = /^--(endpoint|security|pki)$/.exec(word);
  if (m) {
    if (k + 1 >= argv.length) fail(`${word} needs a value`);
    args[m[1]] = argv[++k];
    continue;
  }
  if (word.startsWith('--')) fail(`unrecognized option '${word}'`);
  args.nodes.push(word);
}
if (!modes[args.security]) fail(`--security: bad value '${args.security}'`);
if (!args.browse && args.nodes.length === 0) fail('no node id');

function text(variant) {
  if (!variant || variant.dataType === DataType.Null) return '-';
  if (variant.dataType === DataType.UInt64) return UInt64ToBigInt(variant.value).toString();
  if (variant.dataType === DataType.Int64) return Int64ToBigInt(variant.value).toString();
  return JSON.stringify(variant.value);
}

async function main() {
  const [securityMode, securityPolicy] = modes[args.security];
  const client = OPCUAClient.create({
    securityMode, securityPolicy, endpointMustExist: false, connectionStrategy: { maxRetry: 0 },
    ...(args.pki ? { clientCertificateManager: new OPCUACertificateManager({ rootFolder: args.pki }) } : {}),
  });
  await client.connect(args.endpoint);
  const session = await client.createSession();
  try {
    let nodes = args.nodes;
    if (args.browse) {
      nodes = [];
      const folders = await session.browse('ObjectsFolder');
      // The table's folders; the standard Server object (namespace 0) is not one.
      for (const folder of folders.references.filter((r) => r.nodeClass === NodeClass.Object && r.nodeId.namespace !== 0)) {
        const inner = await session.browse(folder.nodeId);
        for (const r of inner.references) if (r.nodeClass === NodeClass.Variable) nodes.push(r.nodeId.toString());
      }
    }
    const values = await session.read(nodes.map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value })));
    values.forEach((dv, k) => {
      const stamp = dv.sourceTimestamp ? dv.sourceTimestamp.toISOString() : '-';
      process.stdout.write(`${nodes[k]}\t${text(dv.value)}\t${dv.statusCode.name}\t${stamp}\n`);
    });
  } finally {
    await session.close();
    await client.disconnect();
  }
}

main().catch((e) => {
  process.stderr.write(`north-opcua-read: ${e.message}\n`);
  process.exit(1);
});
