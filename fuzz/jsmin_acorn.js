// Replays the minifier's fuzz corpus against acorn's tokenizer: for every input whose code acorn
// parses (as a module, else as a script), the minifier's tokenizer must read the same tokens.
// Usage: node jsmin_acorn.js JSMIN_TOKENS CORPUS_DIR. Exit status 77 (skipped) without acorn.
'use strict';
const {execFileSync} = require('child_process');
const fs = require('fs');
const path = require('path');

const {loadAcorn} = require('./acorn_support.js');

const acorn = loadAcorn();
if (!acorn) {
  console.log('acorn is not installed (Debian package node-acorn, or npm): skipped');
  process.exit(77);
}

const [tool, dir] = process.argv.slice(2);
const files = fs.readdirSync(dir).filter((f) => !f.startsWith('.')).sort()
                  .map((f) => path.join(dir, f));
const lines = execFileSync(tool, files, {maxBuffer: 1 << 30}).toString().split('\n');
const unhex = (h) => (h === '-' ? Buffer.alloc(0) : Buffer.from(h, 'hex'));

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

let passed = 0, failed = 0, skipped = 0;
for (const line of lines) {
  if (line === '') continue;
  const [file, code, ...rest] = line.split(' ');
  const bytes = unhex(code);
  const text = bytes.toString('utf8');
  const want = Buffer.from(text, 'utf8').equals(bytes) ? reference(text) : null;
  if (want === null) {
    skipped++;
    continue;
  }
  if (rest[0] === 'error') {
    failed++;
    console.log(`FAIL ${file}: acorn reads it, the tokenizer stops: ${rest.slice(1).join(' ')}`);
    continue;
  }
  const got = rest.map((h) => unhex(h).toString('utf8'));
  let i = 0;
  while (i < want.length && i < got.length && want[i] === got[i]) i++;
  if (i === want.length && i === got.length) {
    passed++;
    continue;
  }
  failed++;
  console.log(`FAIL ${file}: token ${i}: acorn ${JSON.stringify(want.slice(i, i + 3))}, ` +
              `tokenizer ${JSON.stringify(got.slice(i, i + 3))}`);
}
console.log(`${passed} passed, ${failed} failed, ${skipped} skipped`);
process.exit(failed > 0 || passed === 0 ? 1 : 0);
