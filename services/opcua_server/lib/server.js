'use strict';
// north-opcua-server: the points of a kind-3 mapping table as OPC UA
// variables, refreshed from the store, published only when the library's
// upload rule reports them, written through the services' write hook.

const fs = require('node:fs');
const path = require('node:path');
const { performance } = require('node:perf_hooks');

const { OPCUAServer } = require('node-opcua-server');
const { OPCUACertificateManager } = require('node-opcua-certificate-manager');
const { MessageSecurityMode, SecurityPolicy } = require('node-opcua-secure-channel');
const { UserTokenType } = require('node-opcua-service-endpoints');
const { StatusCodes } = require('node-opcua-status-code');
const { NodeId, NodeIdType } = require('node-opcua-nodeid');
const { Variant } = require('node-opcua-variant');
const { makeAccessLevelFlag } = require('node-opcua-data-model');

const common = require('../../node_common');
const { opcuaType, toVariant, fromVariant, sameValue, DataType } = require('./types');

const { north } = common;

/** Security modes of --security: the endpoint's mode and policy. */
const securityModes = {
  none: { mode: MessageSecurityMode.None, policy: SecurityPolicy.None },
  sign: { mode: MessageSecurityMode.Sign, policy: SecurityPolicy.Basic256Sha256 },
  'sign-encrypt': { mode: MessageSecurityMode.SignAndEncrypt, policy: SecurityPolicy.Basic256Sha256 },
};

// Namespace indexes a table may use: 1 (the server's own) to this.
const maxNamespace = 255;

// A write's refusal by the binding, as the OPC UA status it answers.
const writeRefusals = common.writeRefusals({
  notWritable: StatusCodes.BadNotWritable,
  type: StatusCodes.BadTypeMismatch,
  range: StatusCodes.BadOutOfRange,
  store: StatusCodes.BadInternalError,
});

/**
 * The node id of a point, or a reason why it has none. The library splits
 * ns=N;i=NUMBER and ns=N;s=TEXT (idType was set from the text before the
 * parse); anything it cannot split whole is refused here.
 */
function nodeIdOf(point) {
  const { nodeId, nsIndex, idType, numericId, stringId } = point.args;
  const m = /^ns=(\d+);([is])=(.*)$/s.exec(nodeId);
  if (m === null) return { why: `node id "${nodeId}" is not ns=N;i=NUMBER or ns=N;s=TEXT` };
  if (nsIndex < 1 || nsIndex > maxNamespace || String(nsIndex) !== m[1]) {
    return { why: `node id "${nodeId}": namespace ${m[1]} is not 1 to ${maxNamespace}` };
  }
  if (idType === 1) {
    if (!/^\d+$/.test(m[3]) || String(numericId) !== m[3]) {
      return { why: `node id "${nodeId}": the identifier is not a number of 0 to 2147483647` };
    }
    return { nodeId: new NodeId(NodeIdType.NUMERIC, numericId, nsIndex) };
  }
  if (m[3] === '' || stringId !== m[3]) {
    return { why: `node id "${nodeId}": the identifier is empty or longer than the library splits` };
  }
  return { nodeId: new NodeId(NodeIdType.STRING, stringId, nsIndex) };
}

function accessLevelOf(point) {
  const flags = [];
  if (point.readable) flags.push('CurrentRead');
  if (point.writable) flags.push('CurrentWrite');
  return makeAccessLevelFlag(flags.join(' | ') || 'None');
}

// A client certificate put into trusted/certs/ while it is still, or
// again, in rejected/ stays refused: the certificate manager looks in
// rejected/ first, and its index follows the folders only as far as their
// watchers see. That happens to a copy, and to a move while its client
// retries (the retry between the file leaving rejected/ and the manager
// seeing it arrive writes it to rejected/ once more). So before a
// certificate is filed as rejected, trusted/certs/ is read: one that lies
// there is trusted instead (its rejected copy goes), and the next try of
// its client gets in. When the index names a rejected file that is gone,
// the folders are read again.
function trustWhatIsInTrusted(certificateManager, log) {
  const reject = certificateManager.rejectCertificate.bind(certificateManager);
  certificateManager.rejectCertificate = async (certificate) => {
    if (!inFolder(certificateManager.trustedFolder, certificate)) return reject(certificate);
    try {
      await certificateManager.trustCertificate(certificate);
    } catch (error) {
      log.debug(`trusted certificate found in rejected/ (${error.message}): reading the folders again`);
      await certificateManager.reloadCertificates();
    }
  };
}

/** Whether a file of `folder` holds `certificate` (DER) first, as PEM or DER. */
function inFolder(folder, certificate) {
  let names;
  try {
    names = fs.readdirSync(folder);
  } catch {
    return false;
  }
  return names.some((name) => {
    let bytes;
    try {
      bytes = fs.readFileSync(path.join(folder, name));
    } catch {
      return false;
    }
    const pem = /-----BEGIN CERTIFICATE-----([^-]+)-----END CERTIFICATE-----/.exec(bytes.toString('latin1'));
    return (pem ? Buffer.from(pem[1], 'base64') : bytes).equals(certificate);
  });
}

// A session time-out asked of the server is at most `max` ms (one asking
// for none gets `max`): node-opcua grants up to 50 minutes, and a client
// that dies keeps its session slot that long, so ten dead clients could
// lock the others out of a server of ten sessions for most of an hour.
function clampSessionTimeout(server, max, log) {
  const create = server._on_CreateSessionRequest.bind(server);
  server._on_CreateSessionRequest = (message, channel) => {
    const { request } = message;
    const asked = request.requestedSessionTimeout;
    if (!(asked > 0 && asked <= max)) {
      log.debug(`session time-out of ${asked} ms asked: ${max} ms granted`);
      request.requestedSessionTimeout = max;
    }
    return create(message, channel);
  };
}

// A channel without a session this long is taken to be idle, and is
// closed to make room for a new connection once the limit is reached;
// a younger one is a client still opening its session (the handshake
// takes milliseconds), which a burst of newcomers must not push out.
const idleChannelMs = 5000;

/**
 * The OPC UA TCP ERR message (message type "ERR", chunk "F", its size,
 * then the error's StatusCode and a reason String), the answer to a
 * Hello that the server will not serve.
 */
function errMessage(statusCode, reason) {
  const text = Buffer.from(reason, 'utf8');
  const message = Buffer.alloc(16 + text.length);
  message.write('ERRF', 0, 'latin1');
  message.writeUInt32LE(message.length, 4);
  message.writeUInt32LE(statusCode.value >>> 0, 8);
  message.writeInt32LE(text.length, 12);
  text.copy(message, 16);
  return message;
}

/**
 * Holds `endpoint` to `max` connections, where node-opcua closes the
 * sockets beyond its limit without a word (a second later when every
 * channel has a session; at once beyond one more than the limit): a
 * connection that finds every slot taken is closed with an ERR message,
 * BadTooManySessions when the sessions are all taken too (no session
 * could be had), else BadTcpNotEnoughResources. One slot of a channel
 * idle without a session is freed for it first, as the standard has a
 * server close the oldest such channel. Beyond max(100, `max`) refusals
 * under way at once the sockets are closed without one. `sessionsFull()`
 * tells whether the server is at its session limit.
 */
function limitConnections(endpoint, max, sessionsFull, log) {
  const net = endpoint._server;
  const [accept] = net.listeners('connection');
  net.removeListener('connection', accept);
  // node-opcua's own limit is left one above ours, so it never refuses
  // what we admit; Node's (its + 1) would drop sockets before we see them.
  endpoint.maxConnections = max + 1;
  net.maxConnections = null;
  let pending = 0; // admitted sockets whose channel node-opcua has not made yet
  // channel -> when a connection first found it without a session (its
  // idle time counts from there: a lower bound)
  const seen = new WeakMap();
  const closing = new WeakSet();
  let refusing = false; // logged once per run of refusals
  let refusals = 0; // refused sockets not closed yet
  const handOver = (socket) => {
    ++pending;
    accept(socket);
    // After node-opcua's own setImmediate, which registers the channel.
    setImmediate(() => --pending);
  };
  net.prependListener('connection', (socket) => {
    const channels = endpoint.getChannels().filter((c) => !closing.has(c));
    const now = Date.now();
    for (const c of channels) if (!c.hasSession && !seen.has(c)) seen.set(c, now);
    if (channels.length + pending < max) {
      refusing = false;
      handOver(socket);
      return;
    }
    const idle = channels.find((c) => !c.hasSession && now - seen.get(c) >= idleChannelMs);
    const peer = `${(socket.remoteAddress || '').replace(/^::ffff:/, '')}:${socket.remotePort}`;
    if (idle !== undefined) {
      log.info(`connection from ${peer}: closing a channel idle without a session to make room`);
      closing.add(idle);
      ++pending;
      idle.close(() => {
        endpoint._unregisterChannel(idle);
        --pending;
        handOver(socket);
      });
      return;
    }
    // A refused socket lives until its client has read the ERR and closed
    // (a round trip; 5 s at most): more than this many at once is a flood,
    // not clients to be told, and each of those is closed at once.
    if (refusals >= Math.max(100, max)) {
      log.debug(`connection from ${peer} closed: ${refusals} refusals under way`);
      socket.destroy();
      return;
    }
    const status = sessionsFull() ? StatusCodes.BadTooManySessions : StatusCodes.BadTcpNotEnoughResources;
    const line = `connection from ${peer} refused (${status.name}): ${max} connections, the most --max-connections allows`;
    if (refusing) log.debug(line);
    else log.warn(line);
    refusing = true;
    ++refusals;
    socket.once('close', () => --refusals);
    refuse(socket, status, `${max} connections, the most this server takes`);
  });
}

// The ERR goes out at once, then the socket is half-closed; what the
// client sent (its Hello) is read and dropped, since closing a socket with
// unread data sends a reset, which can reach the client before the ERR.
function refuse(socket, status, reason) {
  const timer = setTimeout(() => socket.destroy(), 5000);
  socket.on('close', () => clearTimeout(timer));
  socket.on('error', () => {});
  socket.on('data', () => {});
  socket.resume();
  socket.end(errMessage(status, reason));
}

// node-opcua offers the UserName and X.509 identity tokens on every
// endpoint whatever the server accepts; this one has no users and takes
// no user certificate, so only Anonymous is offered: a client that picks
// from the list is not sent to a token that is then refused.
function offerAnonymousOnly(endpoint) {
  for (const description of endpoint.endpointDescriptions()) {
    description.userIdentityTokens = (description.userIdentityTokens || [])
      .filter((token) => token.tokenType === UserTokenType.Anonymous);
  }
}

class NorthOpcuaServer {
  /**
   * options: table, listen { host, port }, status, interval, cell,
   * security, pki, maxSessions, maxConnections, maxSessionTimeout (s)
   * (the values of the command line).
   */
  constructor(options, log) {
    this.options = options;
    this.log = log;
    this.table = null;
    this.points = []; // per table index: { point, variable, key, value, good, stamp }
    this.byKey = new Map(); // node id text -> served point (kept across reloads)
    this.folders = new Map(); // ctrlName -> folder node
    this.sessions = new Map(); // session id -> link
    this.nextLink = 1;
    this.timer = null;
    this.uncertain = 0; // points shown with their last value, uncertain
    this.carried = 0; // points that kept their values at the last reload
  }

  /** Starts the endpoint and the refresh with `table`. Throws on failure. */
  async start(table) {
    const { mode, policy } = securityModes[this.options.security];
    const certificateManager = new OPCUACertificateManager({
      rootFolder: this.options.pki,
      automaticallyAcceptUnknownCertificate: false,
    });
    await certificateManager.initialize();
    trustWhatIsInTrusted(certificateManager, this.log);
    // node-opcua makes a store for the users' X.509 certificates as well,
    // by default in the home directory, which the unit's user north has
    // not (the start would fail there) and a test's user should not get
    // written into: it goes below --pki too.
    const userCertificateManager = new OPCUACertificateManager({
      rootFolder: path.join(this.options.pki, 'user'),
      automaticallyAcceptUnknownCertificate: false,
    });
    const { host, port } = this.options.listen;
    this.server = new OPCUAServer({
      port,
      host: host === '0.0.0.0' || host === '::' ? undefined : host,
      hostname: host === '0.0.0.0' || host === '::' ? undefined : host,
      securityModes: [mode],
      securityPolicies: [policy],
      allowAnonymous: true,
      serverCertificateManager: certificateManager,
      userCertificateManager,
      certificateFile: path.join(this.options.pki, 'own', 'certs', 'server_certificate.pem'),
      privateKeyFile: path.join(this.options.pki, 'own', 'private', 'private_key.pem'),
      buildInfo: { productName: 'north-opcua-server', manufacturerName: 'libnorth' },
      // Every change the library reports goes out, none is folded into a
      // sampling window: the refresh interval is the rate.
      serverCapabilities: { minSupportedSampleRate: 0, maxSessions: this.options.maxSessions },
      maxConnectionsPerEndpoint: this.options.maxConnections,
      // No registration with a discovery server.
      registerServerMethod: 0,
    });
    clampSessionTimeout(this.server, this.options.maxSessionTimeout * 1000, this.log);
    await this.server.initialize();
    // The endpoints exist from here on, before they listen.
    const sessionsFull = () => this.server.currentSessionCount >= this.options.maxSessions;
    for (const endpoint of this.server.endpoints) {
      limitConnections(endpoint, this.options.maxConnections, sessionsFull, this.log);
      offerAnonymousOnly(endpoint);
    }
    this.addressSpace = this.server.engine.addressSpace;
    await this.place(table);
    this.server.on('session_activated', (session) => this.sessionOpened(session));
    await this.server.start();
    // The status file once the endpoint listens: a start that fails leaves none.
    this.status = new common.StatusWriter(this.options.status);
    this.log.notice(`serving ${this.table.points.length - this.leftOut} points of ${this.options.table} on ` +
      `${host}:${port} (security ${this.options.security})`);
    this.refresh();
    this.timer = setInterval(() => this.refresh(), this.options.interval);
  }

  /** SIGHUP: the new table replaces the old one, or the old one stays. */
  async reload() {
    this.log.notice(`reloading ${this.options.table}`);
    // Parsed off the loop: the current table is served meanwhile.
    const table = await common.reloadTable(north.kinds.opcua_server, this.options.table, this.log);
    if (table === null) {
      this.log.error(`reload of ${this.options.table} failed: serving the previous table`);
      return;
    }
    if (this.stopping) {
      table.close();
      return;
    }
    const added = await this.place(table);
    if (this.stopping) return;
    await this.refresh();
    if (this.stopping || this.table !== table) return;
    // A variable made anew for a point that kept its value (its access
    // changed, say) has been shown nothing: the refresh reported no change.
    for (const entry of added) if (entry.stamp === null) this.publish(entry, true);
    this.log.notice(`reloaded ${this.options.table}: ${table.points.length - this.leftOut} points ` +
      `(${this.carried} kept their values)`);
  }

  /** Stops serving: sessions closed, the status file removed. */
  async stop() {
    this.stopping = true;
    clearInterval(this.timer);
    await this.server.shutdown(0);
    await this.status.remove();
    this.table.close();
    this.log.notice('stopped');
  }

  folderOf(ctrlName) {
    let folder = this.folders.get(ctrlName);
    if (folder === undefined) {
      folder = this.addressSpace.getOwnNamespace().addFolder(this.addressSpace.rootFolder.objects, {
        browseName: ctrlName,
        nodeId: new NodeId(NodeIdType.STRING, ctrlName, 1),
      });
      this.folders.set(ctrlName, folder);
    }
    return folder;
  }

  namespaceOf(index) {
    for (let n = this.addressSpace.getNamespaceArray().length; n <= index; ++n) {
      this.addressSpace.registerNamespace(`urn:libnorth:opcua-server:ns${n}`);
    }
    return this.addressSpace.getNamespace(index);
  }

  /**
   * Builds the address space of `table`: a variable per point under the
   * folder of its ctrlName. A variable whose node id, type, access and
   * names stay is kept with its value (its subscribers keep their items);
   * the others go before the new ones come. Points without a node id, or
   * whose node id an earlier point, a folder or a node of the server holds,
   * are left out with one error line each. In slices of the event loop
   * (at 100k points the plan, the deletes and the adds held every request
   * for over a second): the old table is served until the new one takes
   * its place at the end. A stop meanwhile ends it, the new table closed.
   * @returns a promise of the entries of the variables made
   */
  place(table) {
    const steps = this.placing(table);
    let added = [];
    return common.inSlices((deadline) => {
      if (this.stopping) {
        steps.return();
        return true;
      }
      do {
        const step = steps.next();
        if (step.done) {
          added = step.value;
          return true;
        }
      } while (performance.now() < deadline);
      return false;
    }).then(() => added);
  }

  // place() as a generator that yields every few points.
  * placing(table) {
    let placed = false;
    try {
      const added = yield* this.placeSteps(table);
      placed = true;
      return added;
    } finally {
      if (!placed) table.close();
    }
  }

  * placeSteps(table) {
    const kept = new Map();
    const plan = []; // per point: an entry to keep, { add } to make, or null
    let leftOut = 0;
    let work = 0;
    const refuse = (point, why) => {
      this.log.error(`mapping table ${this.options.table}: object ${point.object} (${point.key}) left out: ${why}`);
      plan.push(null);
      ++leftOut;
    };
    const ctrlNames = new Set(table.points.map((p) => p.ctrlName));
    const folderIds = new Set([...ctrlNames].map((name) => new NodeId(NodeIdType.STRING, name, 1).toString()));
    const taken = new Map(); // node id text -> the point that holds it
    for (const point of table.points) {
      if ((++work & 255) === 0) yield;
      const id = nodeIdOf(point);
      if (id.why) { refuse(point, id.why); continue; }
      const dataType = opcuaType(point.northDataType);
      if (dataType === undefined) { refuse(point, `northDataType ${point.northDataType} has no OPC UA type`); continue; }
      const key = id.nodeId.toString();
      if (taken.has(key)) { refuse(point, `node id ${key} is object ${taken.get(key).object}'s`); continue; }
      if (folderIds.has(key)) { refuse(point, `node id ${key} is the folder of a ctrlName`); continue; }
      taken.set(key, point);
      const old = this.byKey.get(key);
      if (old && old.dataType === dataType && old.point.readWrite === point.readWrite &&
          old.point.ctrlName === point.ctrlName && old.point.measureName === point.measureName) {
        const entry = { ...old, point, carried: true };
        kept.set(key, entry);
        plan.push(entry);
      } else {
        plan.push({ add: { point, key, nodeId: id.nodeId, dataType } });
      }
    }
    // What goes, first: the variables not kept, then the folders left empty.
    for (const [key, old] of this.byKey) {
      if (kept.has(key)) continue;
      if ((++work & 63) === 0) yield;
      this.addressSpace.deleteNode(old.variable);
    }
    for (const [name, folder] of this.folders) {
      if (!ctrlNames.has(name)) {
        this.addressSpace.deleteNode(folder);
        this.folders.delete(name);
      }
    }
    const added = [];
    const served = [];
    for (const step of plan) {
      if (step === null || step.add === undefined) {
        served.push(step);
        continue;
      }
      if ((++work & 63) === 0) yield;
      const { point, key, nodeId, dataType } = step.add;
      let variable;
      try {
        variable = this.addVariable(point, nodeId, dataType);
      } catch (e) {
        this.log.error(`mapping table ${this.options.table}: object ${point.object} (${point.key}) left out: ` +
          `node id ${key}: ${e.message}`);
        ++leftOut;
        served.push(null);
        continue;
      }
      const entry = { point, key, dataType, variable, value: undefined, good: false, stamp: null };
      kept.set(key, entry);
      added.push(entry);
      served.push(entry);
    }
    for (const entry of served) if (entry) this.attachWrite(entry);
    if (this.table) {
      // The points that stay go on from the values served until now, so
      // that the refresh after a reload reports only what it would have
      // reported without it (a dead zone is not started again).
      this.carried = table.carryFrom(this.table);
      this.table.close();
    }
    this.table = table;
    this.points = served;
    this.byKey = kept;
    this.leftOut = leftOut;
    return added;
  }

  addVariable(point, nodeId, dataType) {
    const access = accessLevelOf(point);
    const variable = this.namespaceOf(nodeId.namespace).addVariable({
      nodeId,
      browseName: point.measureName,
      displayName: point.measureName,
      organizedBy: this.folderOf(point.ctrlName),
      dataType,
      accessLevel: access,
      userAccessLevel: access,
      minimumSamplingInterval: 0, // exception-based: a change goes out when published
    });
    variable.setValueFromSource(new Variant({ dataType: DataType.Null }), StatusCodes.BadWaitingForInitialData);
    return variable;
  }

  // A client's write of the Value: checked and written by the binding (all
  // of it or nothing), then published as the refresh would.
  attachWrite(entry) {
    entry.variable.writeValue = (context, dataValue, ...args) => {
      const callback = args.at(-1);
      const indexRange = args.length === 2 ? args[0] : null;
      if (indexRange && !(typeof indexRange.isEmpty === 'function' ? indexRange.isEmpty() : indexRange === '')) {
        return callback(null, StatusCodes.BadWriteNotSupported);
      }
      const current = this.byKey.get(entry.key);
      if (current === undefined || !current.point.writable) return callback(null, StatusCodes.BadNotWritable);
      // The store keeps a value, not its status or time: a write that
      // carries either is refused whole rather than half done.
      if ((dataValue.statusCode && dataValue.statusCode.value !== 0) || dataValue.sourceTimestamp ||
          dataValue.serverTimestamp) {
        return callback(null, StatusCodes.BadWriteNotSupported);
      }
      const variant = dataValue.value;
      if (!variant || variant.dataType !== current.dataType || variant.arrayType !== 0) {
        return callback(null, StatusCodes.BadTypeMismatch);
      }
      try {
        this.table.write([{ index: current.point.index, value: fromVariant(variant) }]);
      } catch (e) {
        const status = writeRefusals[e.code];
        if (status === undefined) throw e;
        this.log.info(`write of ${current.point.key} refused: ${e.message}`);
        return callback(null, status);
      }
      this.publish(current, false);
      return callback(null, StatusCodes.Good);
    };
  }

  /**
   * One refresh of every point; only what the upload rule reports is
   * published. In slices of the event loop (common.inSlices): at 100k
   * points one pass where every value changed held every request for
   * 0.4 s, most of it the variables' setValueFromSource. A tick that comes
   * while a pass runs is skipped, so passes never overlap; a pass whose
   * table a reload replaced, or the stop closed, ends at its next slice.
   * @returns a promise of the pass's end (the running one's when skipped)
   */
  refresh() {
    if (this.pass !== undefined && this.pass.table === this.table) return this.pass.done;
    const table = this.table;
    const pass = { table, reported: [], published: 0, failed: 0, checked: 0, uncertain: 0 };
    const refreshing = common.rangeRefresh(table, (begin, end, reported) => {
      for (const index of reported) pass.reported.push(index);
      pass.failed += table.failed;
    });
    const step = (deadline) => {
      if (this.table !== table || table.closed) return true;
      if (!refreshing(deadline)) return false;
      while (pass.published < pass.reported.length) {
        const entry = this.points[pass.reported[pass.published++]];
        if (entry) this.publish(entry, !entry.carried);
        if ((pass.published & 63) === 0 && performance.now() >= deadline) return false;
      }
      // A point that had a value and whose refresh fails keeps it, uncertain.
      if (pass.failed === 0 && this.uncertain === 0) return true;
      while (pass.checked < this.points.length) {
        const entry = this.points[pass.checked++];
        if (entry !== null && table.refreshed(entry.point.index)) {
          const ok = table.lastRefreshOk(entry.point.index);
          if (!ok) ++pass.uncertain;
          if (ok !== entry.good) this.publish(entry, false);
        }
        if ((pass.checked & 1023) === 0 && performance.now() >= deadline) return false;
      }
      this.uncertain = pass.uncertain;
      return true;
    };
    pass.done = common.inSlices(step).finally(() => {
      if (this.pass === pass) this.pass = undefined;
    });
    this.pass = pass;
    return pass.done;
  }

  // Puts the point's value into its variable. `changed`: the library
  // reported a new upload, so the source timestamp moves; otherwise only
  // the status (or a value carried over a reload) is brought up to date.
  publish(entry, changed) {
    const { index } = entry.point;
    const good = this.table.lastRefreshOk(index);
    const value = this.table.value(index, this.options.cell);
    if (value === undefined) return;
    if (!changed && good === entry.good && sameValue(value, entry.value)) {
      entry.carried = false;
      return;
    }
    if (changed || !sameValue(value, entry.value) || entry.stamp === null) entry.stamp = new Date();
    entry.value = value;
    entry.good = good;
    entry.carried = false;
    // null: a BCD whose published number is no BCD value; no number is shown for it.
    if (value === null) entry.variable.setValueFromSource(new Variant({ dataType: DataType.Null }), StatusCodes.BadOutOfRange, entry.stamp);
    else entry.variable.setValueFromSource(toVariant(entry.dataType, value),
      good ? StatusCodes.Good : StatusCodes.UncertainLastUsableValue, entry.stamp);
  }

  sessionOpened(session) {
    if (this.sessions.has(session)) return;
    const channel = session.channel;
    const ip = (channel && channel.remoteAddress) || 'unknown';
    const port = (channel && channel.remotePort) || 0;
    const link = { ip: ip.replace(/^::ffff:/, ''), port, id: this.nextLink++ };
    this.sessions.set(session, link);
    this.status.addLink(link.ip, link.port, link.id, 1);
    // The session's own event tells a close from a time-out.
    session.once('session_closed', (_session, _deleteSubscriptions, reason) => this.sessionClosed(session, reason));
    this.log.info(`session from ${link.ip}:${link.port} opened (link ${link.id})`);
  }

  sessionClosed(session, reason) {
    const link = this.sessions.get(session);
    if (link === undefined) return;
    this.sessions.delete(session);
    this.status.delLink(link.ip, link.port, link.id);
    this.log.info(`session from ${link.ip}:${link.port} ${reason === 'Timeout' ? 'timed out' : 'closed'} (link ${link.id})`);
  }
}

module.exports = { NorthOpcuaServer, securityModes, nodeIdOf };
