#!/usr/bin/env node
'use strict';
// north-opcua-read: reads variables of an OPC UA server, or writes them,
// with node-opcua's client (a dev dependency of the service, which
// node-opcua-server brings too), one line each.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

// node-opcua writes its notes with console.log (a certificate made, a
// server certificate it does not trust: some twenty lines). They are
// dropped unless --verbose asks for them on standard error: what went
// wrong is this program's one line.
const verbose = process.argv.includes('--verbose');
console.log = verbose ? console.error : () => {};
const { OPCUAClient, MessageSecurityMode, SecurityPolicy, AttributeIds, NodeClass, DataType, StatusCodes, Variant,
  VariantArrayType } = require('node-opcua-client');
const { UInt64ToBigInt, Int64ToBigInt } = require('node-opcua-basic-types');
const { OPCUACertificateManager } = require('node-opcua-certificate-manager');

const PROGRAM = 'north-opcua-read';
const USAGE = `Usage: ${PROGRAM} [options] NODEID...
  or:  ${PROGRAM} [options] --browse
  or:  ${PROGRAM} [options] --write NODEID VALUE [NODEID VALUE]...

Reads the Value of each NODEID from an OPC UA server and prints a line per
node: the node id, the value, its StatusCode and its SourceTimestamp, tab
separated. --browse reads every variable of the folders under Objects.
--write writes each VALUE to its NODEID, in the variable's own DataType
(read from the server first: true/false for Boolean, a whole number for the
integer types, 64-bit ones included, a number for Float and Double, the text
as it is for String), and prints the node id and the StatusCode of each;
exit 1 when one is not Good (BadNotWritable for an ro point, BadOutOfRange).

Options:
  --endpoint URL        the server (default opc.tcp://127.0.0.1:4840)
  --security MODE       none, sign or sign-encrypt (Basic256Sha256; default none)
  --pki DIR             this client's certificate store (default: node-opcua's
                        in the home directory); its own certificate is made at
                        the first secure connection
  --verbose             node-opcua's own notes on standard error
  --help                this text

With sign or sign-encrypt each side must trust the other's certificate. The
first try fails with one line saying which: the server's certificate (moved
from DIR/rejected/ to DIR/trusted/certs/ here), or this client's (moved from
rejected/ to trusted/certs/ in the server's --pki).
Exit status: 0 done, 1 a failure on the way or a status not Good, 2 bad usage.

Examples:
  ${PROGRAM} --endpoint opc.tcp://127.0.0.1:4840 'ns=2;s=PLC1.pump_speed'

  ${PROGRAM} --write 'ns=2;s=PLC1.pump_speed' 1400

  ${PROGRAM} --security sign-encrypt --pki /tmp/opcua-client-pki --browse`;

const modes = {
  none: [MessageSecurityMode.None, SecurityPolicy.None],
  sign: [MessageSecurityMode.Sign, SecurityPolicy.Basic256Sha256],
  'sign-encrypt': [MessageSecurityMode.SignAndEncrypt, SecurityPolicy.Basic256Sha256],
};

// A refusal of the command line, in every program's words: exit 2.
function usageFailure(message) {
  process.stderr.write(`${PROGRAM}: ${message}\nTry '${PROGRAM} --help'.\n`);
  process.exit(2);
}

function commandLine(argv) {
  const args = { endpoint: 'opc.tcp://127.0.0.1:4840', security: 'none', pki: undefined, browse: false, write: false, words: [] };
  for (let k = 0; k < argv.length; ++k) {
    const word = argv[k];
    if (word === '--help') { process.stdout.write(`${USAGE}\n`); process.exit(0); }
    if (word === '--browse' || word === '--write') { args[word.slice(2)] = true; continue; }
    if (word === '--verbose') continue;
    const m = /^--(endpoint|security|pki)$/.exec(word);
    if (m) {
      if (k + 1 >= argv.length) usageFailure(`${word} needs a value`);
      args[m[1]] = argv[++k];
      continue;
    }
    if (word.startsWith('--')) usageFailure(`unrecognized option '${word}'`);
    args.words.push(word);
  }
  if (!modes[args.security]) usageFailure(`--security: bad value '${args.security}' (none, sign, sign-encrypt)`);
  if (args.browse && args.write) usageFailure('--browse and --write go apart');
  if (args.browse && args.words.length > 0) usageFailure(`unexpected argument '${args.words[0]}'`);
  if (!args.browse && args.words.length === 0) usageFailure(args.write ? 'no NODEID VALUE' : 'no node id');
  if (args.write && args.words.length % 2 !== 0) usageFailure(`--write: no VALUE for ${args.words[args.words.length - 1]}`);
  return args;
}

function text(variant) {
  if (!variant || variant.dataType === DataType.Null) return '-';
  if (variant.dataType === DataType.UInt64) return UInt64ToBigInt(variant.value).toString();
  if (variant.dataType === DataType.Int64) return Int64ToBigInt(variant.value).toString();
  return JSON.stringify(variant.value);
}

// A VALUE as the server's DataType takes it, one row per type: the value,
// or undefined when the text is none of that type's.
const whole = (min, max) => (t) => (/^-?\d+$/.test(t) && BigInt(t) >= min && BigInt(t) <= max ? Number(t) : undefined);
// node-opcua holds 64-bit integers as [high, low] 32-bit words.
const words64 = (min, max) => (t) => {
  if (!/^-?\d+$/.test(t) || BigInt(t) < min || BigInt(t) > max) return undefined;
  const bits = BigInt.asUintN(64, BigInt(t));
  return [Number(bits >> 32n), Number(bits & 0xffffffffn)];
};
const real = (t) => (/^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$|^[-+]?Infinity$|^NaN$/.test(t) ? Number(t) : undefined);
const fromText = new Map([
  [DataType.Boolean, (t) => ({ true: true, false: false, 1: true, 0: false })[t]],
  [DataType.SByte, whole(-128n, 127n)],
  [DataType.Byte, whole(0n, 255n)],
  [DataType.Int16, whole(-32768n, 32767n)],
  [DataType.UInt16, whole(0n, 65535n)],
  [DataType.Int32, whole(-(2n ** 31n), 2n ** 31n - 1n)],
  [DataType.UInt32, whole(0n, 2n ** 32n - 1n)],
  [DataType.Int64, words64(-(2n ** 63n), 2n ** 63n - 1n)],
  [DataType.UInt64, words64(0n, 2n ** 64n - 1n)],
  [DataType.Float, real],
  [DataType.Double, real],
  [DataType.String, (t) => t],
]);

async function readAll(session, nodes) {
  const values = await session.read(nodes.map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value })));
  values.forEach((dv, k) => {
    const stamp = dv.sourceTimestamp ? dv.sourceTimestamp.toISOString() : '-';
    process.stdout.write(`${nodes[k]}\t${text(dv.value)}\t${dv.statusCode.name}\t${stamp}\n`);
  });
  return 0;
}

async function browse(session) {
  const nodes = [];
  const folders = await session.browse('ObjectsFolder');
  // The table's folders; the standard Server object (namespace 0) is not one.
  for (const folder of folders.references.filter((r) => r.nodeClass === NodeClass.Object && r.nodeId.namespace !== 0)) {
    const inner = await session.browse(folder.nodeId);
    for (const r of inner.references) if (r.nodeClass === NodeClass.Variable) nodes.push(r.nodeId.toString());
  }
  return nodes;
}

async function writeAll(session, words) {
  const pairs = [];
  for (let k = 0; k < words.length; k += 2) pairs.push([words[k], words[k + 1]]);
  const types = await session.read(pairs.map(([nodeId]) => ({ nodeId, attributeId: AttributeIds.DataType })));
  const requests = pairs.map(([nodeId, value], k) => {
    const dv = types[k];
    if (dv.statusCode !== StatusCodes.Good) throw new Error(`${nodeId}: ${dv.statusCode.name}`);
    const dataType = dv.value.value.value; // the DataType's NodeId, ns=0: the built-in type's number
    const parse = fromText.get(dataType);
    if (parse === undefined) throw new Error(`${nodeId}: no write form for its DataType ${DataType[dataType] ?? dataType}`);
    const parsed = parse(value);
    if (parsed === undefined) usageFailure(`--write: bad value '${value}' for ${nodeId} (${DataType[dataType]})`);
    // Scalar said outright: node-opcua cannot tell it from [high, low] words.
    const variant = new Variant({ dataType, arrayType: VariantArrayType.Scalar, value: parsed });
    return { nodeId, attributeId: AttributeIds.Value, value: { value: variant } };
  });
  const results = await session.write(requests);
  results.forEach((status, k) => process.stdout.write(`${pairs[k][0]}\t${status.name}\n`));
  return results.every((status) => status === StatusCodes.Good) ? 0 : 1;
}

const thumbprint = (der) => crypto.createHash('sha1').update(der).digest('hex');

// The file of the server's certificate among this client's rejected ones,
// found by its thumbprint: the server's endpoints give the certificate on
// an unsecured channel, which a server with security offers for discovery.
async function rejectedServerCertificate(endpoint, pki) {
  const probe = OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 0 } });
  try {
    await probe.connect(endpoint);
    const endpoints = await probe.getEndpoints();
    const found = endpoints.find((e) => e.serverCertificate && e.serverCertificate.length > 0);
    if (found === undefined) return null;
    const print = thumbprint(found.serverCertificate);
    const rejected = path.join(pki, 'rejected');
    const file = fs.readdirSync(rejected).find((name) => name.includes(`[${print}]`));
    return file === undefined ? null : path.join(rejected, file);
  } catch {
    return null;
  } finally {
    await probe.disconnect().catch(() => {});
  }
}

// The one line for a connection that security refused, saying which
// certificate to trust where; null for any other failure.
async function trustHint(e, client, args) {
  const message = String(e && e.message);
  const pki = client.clientCertificateManager.rootDir;
  if (/BadCertificateUntrusted|certificate verification has failed|Certificate verification failed/i.test(message)) {
    const file = await rejectedServerCertificate(args.endpoint, pki);
    const what = file ?? `${path.join(pki, 'rejected')}/ (the server's own/certs/server_certificate.pem)`;
    return `this client does not trust the server's certificate: move ${what} to ${path.join(pki, 'trusted', 'certs')}/`;
  }
  if (/BadSecurityChecksFailed/.test(message)) {
    const own = client.getCertificate();
    const name = own ? `rejected/*[${thumbprint(own)}].pem` : `rejected/ (this client's ${path.join(pki, 'own', 'certs')}/)`;
    return `the server does not trust this client's certificate (BadSecurityChecksFailed): in the server's --pki, move ${name} to trusted/certs/`;
  }
  return null;
}

async function main() {
  const args = commandLine(process.argv.slice(2));
  const [securityMode, securityPolicy] = modes[args.security];
  const client = OPCUAClient.create({
    securityMode, securityPolicy, endpointMustExist: false, connectionStrategy: { maxRetry: 0 },
    ...(args.pki ? { clientCertificateManager: new OPCUACertificateManager({ rootFolder: args.pki }) } : {}),
  });
  let session;
  try {
    await client.connect(args.endpoint);
    session = await client.createSession();
  } catch (e) {
    const hint = args.security === 'none' ? null : await trustHint(e, client, args);
    await client.disconnect().catch(() => {});
    throw hint === null ? e : new Error(hint);
  }
  try {
    if (args.write) return await writeAll(session, args.words);
    return await readAll(session, args.browse ? await browse(session) : args.words);
  } finally {
    await session.close();
    await client.disconnect();
  }
}

main().then((code) => process.exit(code), (e) => {
  process.stderr.write(`${PROGRAM}: ${e.message}\n`);
  process.exit(1);
});
