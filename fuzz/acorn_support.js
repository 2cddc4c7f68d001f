// What the checks that hold pxd minify to acorn share: finding acorn, and the form of a syntax
// tree they compare.
'use strict';

// acorn from ACORN, from node's own search, or where Debian's node-acorn puts it (for a node
// that does not look there by itself); null when none is there.
function loadAcorn() {
  for (const where of [process.env.ACORN, 'acorn', '/usr/share/nodejs/acorn']) {
    try {
      if (where) return require(where);
    } catch (e) {
      // the next place
    }
  }
  return null;
}

// A JSON.stringify replacer that leaves out positions and raw texts, so that a source and its
// minified copy give equal strings exactly when their trees are the same.
const DROPPED = new Set(['start', 'end', 'loc', 'range', 'raw']);
function normal(key, value) {
  if (DROPPED.has(key)) return undefined;
  if (typeof value === 'bigint') return value.toString() + 'n';
  if (value instanceof RegExp) return value.toString();
  return value;
}

module.exports = {loadAcorn, normal};
