// A small typed use of the binding, compiled with tsc --noEmit --strict
// (tsconfig.json): what a service in TypeScript writes must type-check,
// and each `@ts-expect-error` line must stay an error, or tsc fails.
import * as north from '../../bindings/node';

// Opened by name or by code, a table's points carry that kind's record.
const opcua = north.Table.open('opcua_server', { path: 'examples/opcua_server.json' });
const nodeId: string = opcua.points[0].args.nodeId;
const bacnet = north.Table.open(6, { text: '[]' });
const instance: number = bacnet.points[0].args.objectInstance;
// @ts-expect-error: a Modbus slave's record has no nodeId
north.Table.open('modbus_slave', { text: '[]' }).points[0].args.nodeId;

// A kind known only at run time gives the union, narrowed by its members.
function firstNodeId(kind: north.KindName): string | undefined {
  const args = north.Table.open(kind, { text: '[]' }).points[0].args;
  // @ts-expect-error: not every kind's record has a nodeId
  args.nodeId;
  return 'nodeId' in args ? args.nodeId : undefined;
}

async function reload(old: north.Table<north.OpcuaServerArgs>): Promise<number> {
  const next = await north.Table.openAsync('opcua_server', { path: 'examples/opcua_server.json' });
  const kept = next.carryFrom(old);
  old.close();
  return kept + next.points.filter((p) => p.args.nsIndex === 2).length;
}

// The codes are literal types, as kinds and types are.
const periodic: 1 = north.uploadTypes.periodic;
const rw: 3 = north.access.rw;
// @ts-expect-error: deadZone is 2
const wrong: 1 = north.uploadTypes.deadZone;
// @ts-expect-error: the codes are read-only
north.access.ro = 2;

// failed is the binding's count, not the caller's.
const failedNow: number = opcua.failed;
// @ts-expect-error: failed is read-only
opcua.failed = 0;

// The addon is declared, and opaque.
const addon: unknown = north.addon;
// @ts-expect-error: nothing of it is typed
north.addon.Table;

export { nodeId, instance, firstNodeId, reload, periodic, rw, wrong, failedNow, addon };
