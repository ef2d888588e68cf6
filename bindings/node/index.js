'use strict';
// libnorth from Node.js: the JS face of the addon north.node (addon.cpp
// and the files beside it, addon.h names each one's job).
// index.d.ts documents every call.

const fs = require('node:fs');
const path = require('node:path');

// The addon: $NORTH_NODE_ADDON, else the CMake build tree of this checkout,
// else beside this file (an installed copy).
function addonPath() {
  const candidates = [
    process.env.NORTH_NODE_ADDON,
    path.join(__dirname, '..', '..', 'build', 'bindings', 'node', 'north.node'),
    path.join(__dirname, 'north.node'),
  ].filter(Boolean);
  const found = candidates.find((file) => fs.existsSync(file));
  if (found === undefined) {
    throw new Error(
      `north.node not found (tried ${candidates.join(', ')}): build it with ` +
        '`make build` in the repository, or name it in NORTH_NODE_ADDON');
  }
  return found;
}

const native = require(addonPath());

function kindCode(kind) {
  if (typeof kind === 'string') {
    if (!Object.hasOwn(native.kinds, kind)) {
      throw new RangeError(`no protocol kind '${kind}' (${Object.keys(native.kinds).join(', ')})`);
    }
    return native.kinds[kind];
  }
  return kind;
}

// The native (kind, path, text) of a table's source: { path } or { text }.
function sourceArgs(caller, kind, source) {
  const usage = `${caller}(kind, { path } or { text })`;
  if (source === null || typeof source !== 'object') throw new TypeError(usage);
  const code = kindCode(kind);
  if (typeof source.path === 'string') return [code, source.path, null];
  if (typeof source.text === 'string') return [code, null, source.text];
  throw new TypeError(usage);
}

/** A parsed mapping table: its points, their values and the write hook. */
// The points of one of the native table's description texts, appended.
function addPoints(points, text) {
  for (const point of JSON.parse(text)) {
    if (point.typeName === null) point.typeName = undefined;
    points.push(point);
  }
}

class Table {
  #native;
  #closed = false;

  /**
   * Parses every object of a mapping table (a JSON array) for `kind`.
   * @param {number|string} kind a code or name of north.kinds
   * @param {{path: string}|{text: string}} source
   */
  static open(kind, source) {
    const handle = new native.Table(...sourceArgs('Table.open', kind, source));
    const info = handle.info();
    const points = [];
    for (const text of info.points) addPoints(points, text);
    return new Table(handle, info, points);
  }

  /**
   * As open(), with the file read and parsed off the event loop (a reload
   * of 10k points would hold every answer for tens of milliseconds), and
   * the points' descriptions made a few thousand at a time between turns
   * of the loop (at 100k points, all at once held it for 200 ms).
   * @returns {Promise<Table>} rejected with the library's message
   */
  static async openAsync(kind, source) {
    const handle = await native.openAsync(...sourceArgs('Table.openAsync', kind, source));
    const info = handle.info();
    const points = [];
    for (const text of info.points) {
      addPoints(points, text);
      await new Promise(setImmediate);
    }
    return new Table(handle, info, points);
  }

  constructor(handle, info, points) {
    if (!(handle instanceof native.Table)) throw new TypeError('use Table.open()');
    this.#native = handle;
    /** The protocol kind the table was parsed for. */
    this.kind = info.kind;
    /** The points, in table order; a point's `index` is its place here. */
    this.points = points;
    /** The objects the library refused: { object, name, message }. */
    this.rejected = info.rejected;
    /** How many refreshes of its range failed in the last refreshAll(). */
    this.failed = 0;
  }

  get closed() { return this.#closed; }

  refresh(index) { return this.#native.refresh(index); }

  refreshAll({ backoff = true, begin = 0, end = this.points.length } = {}) {
    const { reported, failed } = this.#native.refreshAll(backoff, begin, end);
    this.failed = failed;
    return reported;
  }

  value(index, cell = 1) { return this.#native.value(index, cell); }
  refreshed(index) { return this.#native.refreshed(index); }
  lastRefreshOk(index) { return this.#native.lastRefreshOk(index); }
  changed(index, cell, candidate) { return this.#native.changed(index, cell, candidate); }
  find(ctrlName, measureName) { return this.#native.find(ctrlName, measureName); }
  write(items) { return this.#native.write(items); }

  /**
   * A reload's swap: the points that stay from `old` (the table served
   * until now) go on from its values, so that the next refresh reports
   * only what it would have without the reload. @returns how many points
   * were carried
   */
  carryFrom(old) {
    if (!(old instanceof Table)) throw new TypeError('carryFrom() takes a Table');
    return this.#native.carryFrom(old.#native);
  }

  close() {
    this.#native.close();
    this.#closed = true;
  }
}

// process.exit() ends the process without the cleanup where the addon
// writes what a StatusWriter has pending: the 'exit' event does it for the
// writers still alive (remove() or close() done makes it a no-op).
const liveWriters = new Set();
const forgetWriter = new FinalizationRegistry((ref) => liveWriters.delete(ref));
process.on('exit', () => {
  for (const ref of liveWriters) ref.deref()?.close();
});

/** A service's status file, kept on a thread of the addon (index.d.ts). */
class StatusWriter extends native.StatusWriter {
  constructor(file) {
    super(file);
    const ref = new WeakRef(this);
    liveWriters.add(ref);
    forgetWriter.register(this, ref);
  }
}

const status = {
  create: native.status.create,
  remove: native.status.remove,
  setService: native.status.setService,
  addLink: native.status.addLink,
  setLink: native.status.setLink,
  delLink: (file, ip, port, id = 0) => native.status.delLink(file, ip, port, id),
};

module.exports = {
  kinds: Object.freeze({ ...native.kinds }),
  types: Object.freeze({ ...native.types }),
  uploadTypes: Object.freeze({ ...native.uploadTypes }),
  access: Object.freeze({ ...native.access }),
  logLevels: Object.freeze({ ...native.logLevels }),
  exitCodes: Object.freeze({ ...native.exitCodes }),
  writeErrors: Object.freeze({ ...native.writeErrors }),
  optionRows: native.optionRows,
  Table,
  status: Object.freeze(status),
  StatusWriter,
  store: Object.freeze({ ...native.store }),
  defaultStatusPath: native.defaultStatusPath,
  log: native.log,
  logEnabled: native.logEnabled,
  setLogLevel: native.setLogLevel,
  setLogSource: native.setLogSource,
  addon: native,
};
