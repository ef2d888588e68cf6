'use strict';
// What the Node.js services share, as the C++ services share
// services/common: the option table and its --help, the log lines, the
// mapping-table loader, the status writer, the signals and the exit codes.
// Everything goes through the binding (bindings/node), never around it.

const fs = require('node:fs');
const { performance } = require('node:perf_hooks');
const util = require('node:util');
const north = require('../../bindings/node');

/** Process exit codes: the C++ services' (services/common), from the binding. */
const { exitCodes } = north;

/* ---------------------------------------------------------------------- */
/* log                                                                    */
/* ---------------------------------------------------------------------- */

// The caller's function and line, for the line shape of the C++ services
// ("LEVEL source function:line message"); read only for lines written.
function callSite(depth) {
  const saved = Error.prepareStackTrace;
  const savedLimit = Error.stackTraceLimit;
  Error.prepareStackTrace = (_, sites) => sites;
  Error.stackTraceLimit = depth + 1;
  const holder = {};
  Error.captureStackTrace(holder, callSite);
  const site = holder.stack[depth];
  Error.prepareStackTrace = saved;
  Error.stackTraceLimit = savedLimit;
  if (site === undefined) return ['main', 0];
  return [site.getFunctionName() || site.getMethodName() || 'main', site.getLineNumber() || 0];
}

/**
 * A logger of `source` (e.g. "opcua_server"): log.notice(message) and the
 * other levels write one line through the platform log, message as given.
 */
function createLog(source) {
  north.setLogSource(source);
  const log = {};
  for (const level of Object.keys(north.logLevels)) {
    log[level] = (message) => {
      if (!north.logEnabled(level)) return;
      const [func, line] = callSite(1);
      north.log(level, source, String(message), func, line);
    };
  }
  return log;
}

/* ---------------------------------------------------------------------- */
/* options                                                                */
/* ---------------------------------------------------------------------- */

class UsageError extends Error {}

/** Parsers of option values: each returns the value or throws. */
const parse = {
  text: (text) => text,
  number: (min, max) => (text) => {
    if (!/^-?\d+$/.test(text)) throw new UsageError('not a whole number');
    const n = Number(text);
    if (n < min || n > max) throw new UsageError(`not in ${min} to ${max}`);
    return n;
  },
  choice: (...values) => (text) => {
    if (!values.includes(text)) throw new UsageError(`one of ${values.join(', ')}`);
    return text;
  },
  /**
   * HOST:PORT, [IPv6]:PORT or HOST alone (the default port). A number
   * alone is refused: it reads as a port, but would be taken as an IPv4
   * address in one number (4840 as 0.0.18.232).
   */
  hostPort: (defaultPort) => (text) => {
    const forms = 'HOST:PORT, [IPv6]:PORT or HOST';
    if (/^\d+$/.test(text)) throw new UsageError(`${forms}; a port alone needs its host, e.g. 0.0.0.0:${text}`);
    const m = /^(?:\[([^\]]+)\]|([^:[\]]*))(?::(\d+))?$/.exec(text);
    if (m === null) throw new UsageError(forms);
    const port = m[3] === undefined ? defaultPort : Number(m[3]);
    if (!(port >= 1 && port <= 65535)) throw new UsageError('the port is 1 to 65535');
    return { host: m[1] ?? (m[2] || '0.0.0.0'), port };
  },
};

// A row of the C++ services' common options (the binding's optionRows())
// as a row here. A text has no default: the status file's is the
// service's (applyCommon), the store's the platform's. A choice among
// numbers (--cell 0|1) is the number, as the C++ services' int field.
function commonRow(row) {
  const out = { name: row.name, arg: row.value ?? undefined, help: row.help };
  if (row.kind === 'text') {
    out.parse = parse.text;
  } else if (row.kind === 'number') {
    out.parse = parse.number(row.min, row.max);
    out.default = Number(row.default);
  } else if (row.kind === 'choice') {
    const choice = parse.choice(...row.choices);
    const numbers = row.choices.every((name) => /^\d+$/.test(name));
    out.parse = numbers ? (text) => Number(choice(text)) : choice;
    out.default = numbers ? Number(row.default) : row.default;
  }
  return out;
}

/**
 * The options every service takes, as rows: name, the value's word, help,
 * its parser and default; the C++ services' rows (services/common), the
 * status file's default that of `service`. --help is the flag row.
 */
function commonRowsOf(service) {
  return Object.freeze(north.optionRows(service).map(commonRow));
}

/** The common rows, the status file's default shown for "<service>". */
const commonRows = commonRowsOf('<service>');

// Width of the --help lines, as the C++ services'.
const helpWidth = 80;

// `text` in lines of at most `room` characters, cut at blanks.
function wrap(text, room) {
  const lines = [];
  let line = '';
  for (const word of text.split(' ')) {
    if (line !== '' && line.length + 1 + word.length > room) {
      lines.push(line);
      line = word;
    } else {
      line = line === '' ? word : `${line} ${word}`;
    }
  }
  return [...lines, line];
}

/**
 * The --help text: `usage` (first lines), the rows, then `notes` (closing
 * lines, an example among them). A row's help is its lines, or one text
 * that is wrapped.
 */
function formatHelp({ usage, rows, notes = [] }) {
  const all = rows.some((row) => row.name === 'help') ? rows : [...rows, { name: 'help', help: ['this text'] }];
  const heads = all.map((row) => `  --${row.name}${row.arg ? ` ${row.arg}` : ''}`);
  const width = Math.max(...heads.map((h) => h.length)) + 2;
  // A wrapped help as wide as the widest given line, as a column of one look.
  const given = all.flatMap((row) => (typeof row.help === 'string' ? [] : row.help));
  const room = Math.max(helpWidth - width, ...given.map((text) => text.length));
  const lines = [...usage, ''];
  all.forEach((row, k) => {
    const help = typeof row.help === 'string' ? wrap(row.help, room) : row.help;
    help.forEach((text, j) => lines.push(`${(j === 0 ? heads[k] : '').padEnd(width)}${text}`));
  });
  return `${[...lines, ...(notes.length ? ['', ...notes] : [])].join('\n')}\n`;
}

/**
 * Reads argv against `rows`: --name VALUE or --name=VALUE. Returns
 * { help: true } for --help, else the values by camel-cased name, defaults
 * filled in. Throws a UsageError naming the option for anything else.
 */
function parseOptions(rows, argv) {
  const byName = new Map(rows.map((row) => [row.name, row]));
  const values = {};
  for (let k = 0; k < argv.length; ++k) {
    const word = argv[k];
    if (word === '--help' || word === '-h') return { help: true };
    const m = /^--([^=]+)(?:=(.*))?$/.exec(word);
    if (m === null) throw new UsageError(`unexpected argument '${word}'`);
    const row = byName.get(m[1]);
    if (row === undefined) throw new UsageError(`unrecognized option '--${m[1]}'`);
    let text = m[2];
    if (row.arg === undefined) { // a flag
      if (text !== undefined) throw new UsageError(`--${row.name} takes no value`);
      values[camel(row.name)] = true;
      continue;
    }
    if (text === undefined) {
      if (k + 1 >= argv.length) throw new UsageError(`--${row.name} needs ${row.arg}`);
      text = argv[++k];
    }
    try {
      values[camel(row.name)] = row.parse(text);
    } catch (e) {
      throw new UsageError(`--${row.name}: bad value '${text}'${e.message ? ` (${e.message})` : ''}`);
    }
  }
  for (const row of rows) {
    const key = camel(row.name);
    if (values[key] !== undefined) continue;
    if (row.required) throw new UsageError(`--${row.name} ${row.arg} is required`);
    if (row.default !== undefined) values[key] = row.default;
  }
  return values;
}

function camel(name) {
  return name.replace(/-([a-z])/g, (_, c) => c.toUpperCase());
}

/**
 * The common options applied: the log threshold, the store directory
 * (opened now), the default status path of `service`. Throws a UsageError.
 */
function applyCommon(values, service) {
  north.setLogLevel(values.logLevel);
  if (values.store !== undefined) {
    try {
      north.store.open(values.store);
    } catch (e) {
      throw new UsageError(`--store ${values.store}: ${e.message.replace(/^.*?: /, '')}`);
    }
  }
  if (values.status === undefined) values.status = north.defaultStatusPath(service);
  return values;
}

/**
 * The store the service reads (--store, or the platform's location), as
 * the C++ services' check_store() looks at it at start: one that cannot be
 * read is one error line and exit 1; one not made yet is a warning, and
 * its points wait. While serving, the refresh tells a failing store once.
 */
function checkStore(values, service) {
  const look = north.store.check(values.store);
  if (look === null) return;
  const log = createLog(service);
  if (look.absent) {
    log.warn(`no store at ${look.where} yet (${look.reason}): its points wait until it is made`);
    return;
  }
  log.error(`cannot read the store at ${look.where}: ${look.reason}`);
  process.exit(exitCodes.runtime);
}

/**
 * A refusal of the command line, as every program of the tree writes it:
 * "PROGRAM: why" and "Try 'PROGRAM --help'.", then exit 2.
 */
function usageFailure(program, message) {
  process.stderr.write(`${program}: ${message}\nTry '${program} --help'.\n`);
  process.exit(exitCodes.usage);
}

/**
 * Parses the command line of `program` and applies the common options:
 * prints the help (exit 0) or the usage error (exit 2) itself, and stops
 * on a store that cannot be read (exit 1, checkStore()).
 */
function commandLine(program, { usage, rows, notes, service, argv = process.argv.slice(2) }) {
  const all = [...rows, ...commonRowsOf(service)];
  let values;
  try {
    values = parseOptions(all, argv);
    if (values.help) {
      process.stdout.write(formatHelp({ usage, rows: all, notes }));
      process.exit(exitCodes.clean);
    }
    applyCommon(values, service);
  } catch (e) {
    if (!(e instanceof UsageError)) throw e;
    usageFailure(program, e.message);
  }
  checkStore(values, service);
  return values;
}

/* ---------------------------------------------------------------------- */
/* write refusals                                                         */
/* ---------------------------------------------------------------------- */

/**
 * A service's answer to each of write()'s refusals, by the refusal's code:
 * `answers` names one for every key of north.writeErrors (notWritable,
 * type, range, store), so that a refusal the binding adds cannot go
 * unanswered. Throws when one is missing or unknown.
 */
function writeRefusals(answers) {
  const keys = Object.keys(north.writeErrors);
  const missing = keys.filter((key) => !Object.hasOwn(answers, key));
  const unknown = Object.keys(answers).filter((key) => !keys.includes(key));
  if (missing.length > 0 || unknown.length > 0) {
    throw new Error(`write refusals: missing ${missing.join(', ') || 'none'}, unknown ${unknown.join(', ') || 'none'}`);
  }
  return Object.freeze(Object.fromEntries(keys.map((key) => [north.writeErrors[key], answers[key]])));
}

/* ---------------------------------------------------------------------- */
/* mapping table                                                          */
/* ---------------------------------------------------------------------- */

/**
 * Opens the mapping table at `file` for `kind`; each object the library
 * refused has its line and one more naming it, as in the C++ services.
 * Throws (logged) when the file cannot be read, is not an array or has no
 * point at all.
 */
function loadTable(kind, file, log) {
  const unreadable = cannotOpen(file);
  if (unreadable !== null) {
    log.error(unreadable);
    throw new Error(unreadable);
  }
  let table;
  try {
    table = north.Table.open(kind, { path: file });
  } catch (e) {
    log.error(e.message);
    throw e;
  }
  return checkTable(table, file, log);
}

// A table file that cannot be opened, told as the C++ services tell it:
// its path and the system's reason, where the parser has no line and
// column to give. null when it opens.
function cannotOpen(file) {
  try {
    fs.closeSync(fs.openSync(file, 'r'));
    return null;
  } catch (e) {
    const text = util.getSystemErrorMap().get(e.errno)?.[1] ?? e.code;
    return `cannot read mapping table ${file}: ${text.charAt(0).toUpperCase()}${text.slice(1)}`;
  }
}

function checkTable(table, file, log) {
  if (table.points.length === 0) {
    table.close();
    const e = new Error(`no point to serve from ${file}`);
    log.error(e.message);
    throw e;
  }
  return table;
}

/**
 * The table of a reload (SIGHUP): `file` read and parsed off the event
 * loop while the current table is served on. Resolves the new table, to
 * be swapped in by the caller (table.carryFrom(current) at the swap, so
 * that the points that stay keep their values), or null (the reason
 * logged) when it cannot be served: the caller keeps the current one.
 */
async function reloadTable(kind, file, log) {
  const unreadable = cannotOpen(file);
  if (unreadable !== null) {
    log.error(unreadable);
    return null;
  }
  let table;
  try {
    table = await north.Table.openAsync(kind, { path: file });
  } catch (e) {
    log.error(e.message);
    return null;
  }
  try {
    return checkTable(table, file, log);
  } catch {
    return null;
  }
}

/* ---------------------------------------------------------------------- */
/* signals                                                                */
/* ---------------------------------------------------------------------- */

const signalNames = { SIGTERM: 'Terminated', SIGINT: 'Interrupt' };

/**
 * SIGHUP calls reload() (one at a time; a SIGHUP during a reload runs one
 * more after it), SIGTERM and SIGINT call stop(name) once and exit with
 * its result (an exit code, clean by default). SIGPIPE is ignored.
 */
function onSignals({ reload, stop, log }) {
  let reloading = null;
  let again = false;
  const runReload = () => {
    if (reloading) {
      again = true;
      return;
    }
    reloading = Promise.resolve().then(reload).catch((e) => log.error(`reload: ${e.message}`)).finally(() => {
      reloading = null;
      if (again) {
        again = false;
        runReload();
      }
    });
  };
  let stopping = false;
  const runStop = (signal) => {
    if (stopping) return;
    stopping = true;
    log.notice(`stopping on ${signalNames[signal]}`);
    Promise.resolve().then(() => stop(signal)).then(
      (code) => process.exit(code ?? exitCodes.clean),
      (e) => {
        log.error(`stop: ${e.message}`);
        process.exit(exitCodes.runtime);
      });
  };
  process.on('SIGHUP', runReload);
  process.on('SIGTERM', () => runStop('SIGTERM'));
  process.on('SIGINT', () => runStop('SIGINT'));
  process.on('SIGPIPE', () => {});
}

/* ---------------------------------------------------------------------- */
/* work in slices                                                         */
/* ---------------------------------------------------------------------- */

/** The time a slice of sliced work may hold the event loop, in ms. */
const sliceMs = 10;

/**
 * Does work that would hold the event loop too long (a refresh of 100k
 * points, 65k COV notifications) in slices, so that requests and timers
 * wait at most a slice: `step(deadline)` does a part of the work, up to
 * about `deadline` (a performance.now() time), and returns true once all
 * is done. The first slice runs at once; each next one after the loop has
 * run (setImmediate). @returns a promise of the end, rejected with what
 * `step` throws
 */
function inSlices(step, budgetMs = sliceMs) {
  return new Promise((resolve, reject) => {
    const slice = () => {
      try {
        if (step(performance.now() + budgetMs)) resolve();
        else setImmediate(slice);
      } catch (e) {
        reject(e);
      }
    };
    slice();
  });
}

// Points of one refreshAll() range of a sliced refresh: some 3 ms of
// refreshes, well inside a slice on a loaded machine.
const refreshRange = 4096;

/**
 * A refresh of every point of `table`, a range at a time, as a step for
 * inSlices(): each call refreshes ranges until `deadline` and hands each
 * one to `onRange(begin, end, reported)` (`reported`: the indices that
 * report; table.failed: the range's failures). @returns (deadline) => true
 * once the last range is done
 */
function rangeRefresh(table, onRange, range = refreshRange) {
  let next = 0;
  return (deadline) => {
    while (next < table.points.length) {
      const begin = next;
      next = Math.min(begin + range, table.points.length);
      onRange(begin, next, table.refreshAll({ begin, end: next }));
      if (performance.now() >= deadline) return false;
    }
    return true;
  };
}

module.exports = {
  exitCodes,
  createLog,
  parse,
  commonRows,
  commonRowsOf,
  formatHelp,
  parseOptions,
  applyCommon,
  commandLine,
  UsageError,
  loadTable,
  reloadTable,
  writeRefusals,
  // The status file of a service: the C++ services' writer, from the
  // binding (new StatusWriter(path), then addLink, delLink, ..., flush(),
  // remove()); its failures go to the platform log as theirs do.
  StatusWriter: north.StatusWriter,
  onSignals,
  inSlices,
  sliceMs,
  rangeRefresh,
  north,
};
