// libnorth from Node.js (bindings/node): mapping tables, point values, the
// status file, the host store and the platform log.

/** Protocol kinds: the first argument of Table.open(). */
export declare const kinds: Readonly<{
  modbus_slave: 1; iec_server: 2; opcua_server: 3; sl651: 4; hj212_client: 5;
  bacnet_server: 6; dnp3: 7; none: 8; iec61850_server: 9; snmp_agent: 10;
}>;
export type KindName = keyof typeof kinds;

/** northDataType codes by name (BIT 1 ... BCD32 14), from the services' data-type table. */
export declare const types: Readonly<{
  BIT: 1; BYTE: 2; SINT: 3; WORD: 4; INT: 5; DWORD: 6; DINT: 7; FLOAT: 8;
  STRING: 9; BCD: 10; ULONG: 11; LONG: 12; DOUBLE: 13; BCD32: 14;
}>;

/** measureUploadType codes by name, as the platform's parser gives them (periodic 1, deadZone 2, onChange 3). */
export declare const uploadTypes: Readonly<{ periodic: 1; deadZone: 2; onChange: 3 }>;

/** readWrite codes by name (ro 1, wo 2, rw 3). */
export declare const access: Readonly<{ ro: 1; wo: 2; rw: 3 }>;

/** The protocol record of a point, as a plain object; its members are those of the kind's record in north.h. */
export interface ModbusSlaveArgs { function: number; startMapAddrText: string; startMapAddr: number; endMapAddr: number }
export interface IecServerArgs { asduAddr: number; typeId: number; startIOA: number; transformType: number; startBit: number; endBit: number }
/** Kind 3. idType (1 numeric, 0 string) is set from the text before the parse: "i=" after the first ';' is numeric. */
export interface OpcuaServerArgs { nodeId: string; nsIndex: number; idType: number; numericId: number; stringId: string }
export interface Sl651Args { identifi: number }
export interface Hj212ClientArgs { encode: string; block: string }
export interface BacnetServerArgs { objectType: number; objectInstance: number }
export interface Dnp3Args { addrType: number; addr: number }
export interface Iec61850ServerArgs {
  cdcType: number; daRef: string; doRef: string; addDataSet: number; dataSetName: string;
  transformType: number; startBit: number; endBit: number;
}
export interface SnmpAgentArgs { oid: string; index: number }
export type ProtocolArgs = ModbusSlaveArgs | IecServerArgs | OpcuaServerArgs | Sl651Args | Hj212ClientArgs
  | BacnetServerArgs | Dnp3Args | Iec61850ServerArgs | SnmpAgentArgs | Record<string, never>;

/** The protocol record of each kind, by the kind's name. */
export interface ArgsByKind {
  modbus_slave: ModbusSlaveArgs; iec_server: IecServerArgs; opcua_server: OpcuaServerArgs; sl651: Sl651Args;
  hj212_client: Hj212ClientArgs; bacnet_server: BacnetServerArgs; dnp3: Dnp3Args; none: Record<string, never>;
  iec61850_server: Iec61850ServerArgs; snmp_agent: SnmpAgentArgs;
}
/**
 * The record of a kind given by name or by a literal code (3 as 'opcua_server'); a kind known only
 * as `number` or `KindName` at compile time gets the union, which the caller narrows.
 */
export type ArgsOf<K extends number | KindName> =
  number extends K ? ProtocolArgs
  : K extends KindName ? ArgsByKind[K]
  : ArgsByKind[{ [N in KindName]: (typeof kinds)[N] extends K ? N : never }[KindName]];

/** One point of a table, parsed by the library. */
export interface Point<A = ProtocolArgs> {
  /** place in table.points */
  index: number;
  /** index of its object in the JSON array */
  object: number;
  ctrlName: string;
  measureName: string;
  /** the store key, "ctrlName.measureName" cut to 255 bytes as the refresh cuts it (north_store_key()) */
  key: string;
  dataType: number;
  northDataType: number;
  /** the name of northDataType ("FLOAT"), undefined for a code outside 1 to 14 */
  typeName: string | undefined;
  /** 1 ro, 2 wo, 3 rw */
  readWrite: number;
  readable: boolean;
  writable: boolean;
  /** 1 periodic, 2 deadZone, 3 onChange (uploadTypes) */
  measureUploadType: number;
  enableBit: number;
  deadZonePercent: number;
  args: A;
}

/** An object of the array that the library refused (it logged its own line). */
export interface Rejected { object: number; name: string; message: string }

/** A cell's value: number; bigint for LONG and ULONG; string for STRING; boolean for BIT. */
export type Value = number | bigint | string | boolean;

/**
 * Error of Table.write(): `code` says why, and nothing was written.
 *  ENOTWRITABLE a ro point; ETYPE a JS value of the wrong type for the point;
 *  ERANGE outside the type's range; ESTORE the store failed.
 */
export interface WriteError extends Error { code: (typeof writeErrors)[keyof typeof writeErrors] }

export declare class Table<A = ProtocolArgs> {
  /**
   * Parses every object of a mapping table (a JSON array) as a service does.
   * Throws an Error when the file cannot be read, is not JSON (line, column) or not an array;
   * objects the library refuses are listed in `rejected`.
   */
  static open<K extends number | KindName>(kind: K, source: { path: string } | { text: string }): Table<ArgsOf<K>>;
  /** As open(), the file read and parsed off the event loop; rejects with the same Error. */
  static openAsync<K extends number | KindName>(kind: K, source: { path: string } | { text: string }):
    Promise<Table<ArgsOf<K>>>;
  readonly kind: number;
  readonly points: Point<A>[];
  readonly rejected: Rejected[];
  /** failed refreshes of the last refreshAll() (of its range) */
  readonly failed: number;
  readonly closed: boolean;
  /**
   * Refreshes point `index` from the store. `report` is its upload rule: the first successful
   * refresh, then periodic points at every successful refresh, deadZone points when cell 1
   * changed, onChange points when cell 0 changed. It is services/common's refresh of a point:
   * a STRING's text is served whole however it grows, up to 4096 bytes (its cells are sized
   * again through the library's rules). refresh(i) reads the store even while the point backs off.
   */
  refresh(index: number): { ok: boolean; report: boolean };
  /**
   * Refreshes every point; returns the indices that report, and sets `failed` (the points whose
   * last refresh failed). With backoff (the default), a point whose store read failed is tried
   * again after 1 s, then twice as long after each failure, up to 60 s, so that the library's
   * error line comes at most once a backoff; a success ends it. refresh(i) always refreshes.
   * `begin` and `end` (0 and the number of points by default) refresh only the points
   * begin <= index < end, so that a large table can be refreshed in slices that let the event
   * loop run; `failed` then counts within that range. A range outside the table is a RangeError.
   */
  refreshAll(options?: { backoff?: boolean; begin?: number; end?: number }): number[];
  /**
   * Cell 0 (latest) or 1 (uploaded, dead zone applied; the default); undefined before the first
   * successful refresh; null for a BCD or BCD32 whose published number is no BCD value (below 0,
   * or above 9999 or 99999999; the cell holds it wrapped), until a valid one is published.
   */
  value(index: number, cell?: 0 | 1): Value | null | undefined;
  refreshed(index: number): boolean;
  lastRefreshOk(index: number): boolean;
  /** The library's change check of `candidate` against a cell; a value the type cannot hold differs. */
  changed(index: number, cell: 0 | 1, candidate: Value): boolean;
  /** Index of the first point with these names, or -1. */
  find(ctrlName: string, measureName: string): number;
  /**
   * Writes all values or none through the services' write hook (both texts of each point's store
   * record), then refreshes the points. Returns the indices whose refresh reported (the upload
   * rule of refresh()). Throws a WriteError.
   */
  write(items: { index: number; value: Value }[]): number[];
  /**
   * A reload's swap: each point that stays from `old` (the same ctrlName and measureName, the
   * n-th of a repeated pair the n-th, with the same data types, upload rule, enableBit and
   * deadZonePercent) takes its values and what its upload rule knew, so that the next refresh
   * reports only what it would have reported without the reload; the others start afresh, and so
   * does a point that `old` never refreshed. Call
   * it just before `old` is served no more; `old` stays open (close it). Returns how many points
   * were carried.
   */
  carryFrom(old: Table<ProtocolArgs>): number;
  /** Frees the table now (text buffers included); later calls throw. */
  close(): void;
}

/** The status file calls; those with a result throw on failure (the library logged why). */
export declare const status: Readonly<{
  create(path: string): void;
  remove(path: string): void;
  setService(path: string, status: number): void;
  addLink(path: string, ip: string, port: number, id: number, status: number): void;
  setLink(path: string, ip: string, port: number, status: number): void;
  /** ip null: the link of `id` */
  delLink(path: string, ip: string | null, port: number, id?: number): void;
}>;

/**
 * A service's status file, kept by the C++ services' writer on a thread of its own: the calls
 * change the state the file is to show (the service status, the links in the order they were
 * added) and return at once; the thread edits what differs, so changes that come faster than
 * edits are coalesced, and a file that went away is made again with the whole state. Failures
 * are logged through the platform log with the path and the reason. The file is created
 * (status 1) by the constructor; a process that ends without remove(), by process.exit() too,
 * has its pending changes written.
 */
export declare class StatusWriter {
  constructor(path: string);
  readonly path: string;
  addLink(ip: string, port: number, id: number, status: number): void;
  /** The first link of `ip` and `port`. */
  setLink(ip: string, port: number, status: number): void;
  /** The first link of `ip` and `port`, as the library's edit deletes it. */
  delLink(ip: string, port: number, id?: number): void;
  setService(status: number): void;
  /** Resolves once the file shows every change made before the call; the event loop runs meanwhile. */
  flush(): Promise<void>;
  /** Writes what is pending, then deletes the file; changes after the call are dropped. */
  remove(): Promise<void>;
  /**
   * Writes what is pending and ends the writer's thread, waiting on the event loop (an 'exit'
   * listener's way; the binding does it on 'exit' for the writers alive); the file stays and
   * changes after the call are dropped.
   */
  close(): void;
}

/** The host platform's store. */
export declare const store: Readonly<{
  /** Opens (making when missing) the store in `dir`, as a service's --store DIR. */
  open(dir: string): void;
  /** Publishes a point as the acquisition side does; text1 defaults to text0. */
  put(key: string, text0: string, text1?: string, flag?: number, word?: number): void;
  /** Removes a point's record; false when there was none. */
  remove(key: string): boolean;
  /**
   * The look of a service's start at the store it reads (`dir`, or the platform's location; on
   * the gateway always readable): null when it can be read, else where it is and why not, with
   * `absent` for a store not made yet. A store that fails is then told once by the refresh.
   */
  check(dir?: string): { where: string; reason: string; absent: boolean } | null;
}>;

/** The status file's default path for a service: the build's status directory and "<service>.json". */
export declare function defaultStatusPath(service: string): string;

/** The log levels by name, least first, with their platform levels: the C++ services' --log-level. */
export declare const logLevels: Readonly<{ debug: 20; info: 40; notice: 60; warn: 80; error: 100; fatal: 120 }>;
export type LogLevel = keyof typeof logLevels | number;

/** The services' exit codes: 0 clean stop, 1 runtime failure, 2 bad usage or configuration. */
export declare const exitCodes: Readonly<{ clean: 0; runtime: 1; usage: 2 }>;

/** The codes of Table.write()'s refusals (WriteError's `code`), by what they mean. */
export declare const writeErrors: Readonly<{
  notWritable: 'ENOTWRITABLE'; type: 'ETYPE'; range: 'ERANGE'; store: 'ESTORE';
}>;

/** An option every service takes, as the C++ services' command line has it. */
export interface OptionRow {
  name: string;
  /** the value's word in the help ("MS"); null for a flag */
  value: string | null;
  kind: 'text' | 'number' | 'choice' | 'flag';
  /** a number's bounds (0 otherwise) */
  min: number;
  max: number;
  /** a choice's names, in order */
  choices: string[];
  /** the default as the help shows it; empty: none shown */
  default: string;
  /** the help with its range and default, unwrapped */
  help: string;
}
/** The options every service takes (--status with the default file of `service`). */
export declare function optionRows(service: string): OptionRow[];

/** Sets the threshold of the platform log (host platform). */
export declare function setLogLevel(level: LogLevel): void;
/** The source name of the lines the library's service layer writes (a table's "left out" lines). */
export declare function setLogSource(source: string): void;
/** One line of the platform log: "LEVEL source func:line message" on the host. */
export declare function log(level: LogLevel, source: string, message: string, func?: string, line?: number): void;
/** Whether a line of `level` would be written. */
export declare function logEnabled(level: LogLevel): boolean;

/**
 * The addon itself (north.node), under the calls above; for this tree's services, which are
 * built with it. Its members may change with the addon: use the calls above.
 */
export declare const addon: unknown;
