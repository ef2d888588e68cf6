'use strict';
// node cmake/node_tree.js SOURCE DEST
//
// Copies into DEST/node_modules the packages that `npm ci --omit=dev`
// installs from SOURCE/package-lock.json, taken from SOURCE/node_modules,
// which `npm ci` (scripts/install-deps) filled from the same lock file: the
// install needs no network and no npm. Every entry of the lock file that
// is not dev-only must lie there at its locked version, or the copy fails
// (a node_modules older than its lock file would otherwise be shipped).
// Left out: the dev-only packages, node_modules/.bin, and what Node.js
// never loads: the TypeScript sources, declarations, build info and source
// maps (about
// half of node-opcua's tree), HTML pages (documentation, browser builds)
// and dot files (.npmignore, .eslintrc, .travis.yml, ...). A file is made
// executable when it starts with #! and not otherwise.

const fs = require('node:fs');
const path = require('node:path');

function fail(message) {
  process.stderr.write(`node_tree: ${message}\n`);
  process.exit(1);
}

const [source, dest] = process.argv.slice(2);
if (!source || !dest) fail('usage: node node_tree.js SOURCE DEST');

const lock = JSON.parse(fs.readFileSync(path.join(source, 'package-lock.json'), 'utf8'));
if (!lock.packages) fail(`${source}/package-lock.json: no "packages" (lockfileVersion 2 or later)`);

function normalizeModes(dir) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const file = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      fs.chmodSync(file, 0o755);
      normalizeModes(file);
    } else if (entry.isFile()) {
      const head = Buffer.alloc(2);
      const fd = fs.openSync(file, 'r');
      const n = fs.readSync(fd, head, 0, 2, 0);
      fs.closeSync(fd);
      fs.chmodSync(file, n === 2 && head.toString() === '#!' ? 0o755 : 0o644);
    }
  }
}

const skipped = /(?:^|\/)\.[^/]*$|\.(?:map|ts|mts|cts|tsbuildinfo|html)$/;
const target = path.join(dest, 'node_modules');
fs.rmSync(target, { recursive: true, force: true });
let count = 0;
for (const [where, entry] of Object.entries(lock.packages)) {
  // '' is the project itself; dev-only packages stay out, as --omit=dev
  // leaves them (devOptional ones are kept, as npm keeps them).
  if (where === '' || entry.dev) continue;
  if (entry.link) fail(`${where}: a linked package, which this copy does not follow`);
  const from = path.join(source, where);
  let found;
  try {
    found = JSON.parse(fs.readFileSync(path.join(from, 'package.json'), 'utf8')).version;
  } catch {
    fail(`${from} is missing: run scripts/install-deps (npm ci in ${source})`);
  }
  if (found !== entry.version) {
    fail(`${from} is ${found}, the lock file says ${entry.version}: run scripts/install-deps`);
  }
  // A package's own nested node_modules are entries of their own.
  const nested = path.join(from, 'node_modules');
  fs.cpSync(from, path.join(dest, where), {
    recursive: true,
    verbatimSymlinks: true,
    filter: (file) => file !== nested && !skipped.test(path.relative(from, file)),
  });
  ++count;
}
normalizeModes(target);
fs.mkdirSync(target, { recursive: true });
process.stdout.write(`node_tree: ${count} packages of ${source}/package-lock.json in ${target}\n`);
