// Replays the minifier's fuzz corpus against acorn's tokenizer: for every input whose code acorn
// parses (as a module, else as a script), the minifier's tokenizer must read the same tokens.
// Usage: node jsmin_acorn.js JSMIN_TOKENS CORPUS_DIR. Exit status 77 (skipped) without acorn.
'use strict';
const {loadAcorn} = require('./acorn_support.js');
const {unhex, replay, firstDifference} = require('./replay_support.js');

const acorn = loadAcorn();
if (!acorn) {
  console.log('acorn is not installed (Debian package node-acorn, or npm): skipped');
  process.exit(77);
}

function reference(text) {
  for (const sourceType of ['module', 'script']) {
    const tokens = [];
    try {
      acorn.parse(text, {ecmaVersion: 'latest', sourceType, allowHashBang: true, onToken: tokens});
      return tokens.filter((t) => t.type.label !== 'eof').map((t) => text.slice(t.start, t.end));
    } catch (e) {
      // the other source type, or not code acorn accepts
    }
  }
  return null;
}

replay((file, [code, ...rest]) => {
  const bytes = unhex(code);
  const text = bytes.toString('utf8');
  const want = Buffer.from(text, 'utf8').equals(bytes) ? reference(text) : null;
  if (want === null) return 'skipped';
  if (rest[0] === 'error') {
    return `acorn reads it, the tokenizer stops: ${rest.slice(1).join(' ')}`;
  }
  const got = rest.map((h) => unhex(h).toString('utf8'));
  return firstDifference(want, got, 'acorn') || 'passed';
});
