// Compares the syntax trees of source files and their minified copies with acorn, positions and
// raw texts aside. Reads lines "SOURCE<TAB>MINIFIED" on standard input; prints one line per file
// that fails, then the totals. A source acorn rejects (as a module and as a script) is skipped.
// Exit status 1 when any file failed.
'use strict';
const fs = require('fs');
const readline = require('readline');
const {loadAcorn, normal} = require('../../fuzz/acorn_support.js');

const acorn = loadAcorn();

function parse(text, sourceType) {
  return acorn.parse(text, {ecmaVersion: 'latest', sourceType, allowHashBang: true});
}

// The tree of text as acorn reads it: a module when it can, else a script.
function tree(text) {
  for (const sourceType of ['module', 'script']) {
    try {
      return {sourceType, json: JSON.stringify(parse(text, sourceType), normal)};
    } catch (e) {
      if (sourceType === 'script') throw e;
    }
  }
}

let passed = 0, failed = 0, skipped = 0;
const rl = readline.createInterface({input: process.stdin});
rl.on('line', (line) => {
  const [src, min] = line.split('\t');
  let want;
  try {
    want = tree(fs.readFileSync(src, 'utf8'));
  } catch (e) {
    skipped++;
    if (process.env.VERBOSE) console.log(`SKIP ${src}: ${e.message}`);
    return;
  }
  let got;
  try {
    got = JSON.stringify(parse(fs.readFileSync(min, 'utf8'), want.sourceType), normal);
  } catch (e) {
    failed++;
    console.log(`FAIL ${src}: the output does not parse: ${e.message}`);
    return;
  }
  if (got !== want.json) {
    let i = 0;
    while (i < got.length && got[i] === want.json[i]) i++;
    failed++;
    console.log(`FAIL ${src}: another tree: ...${want.json.slice(Math.max(0, i - 80), i + 80)}`);
    console.log(`     output tree:         ...${got.slice(Math.max(0, i - 80), i + 80)}`);
    return;
  }
  passed++;
});
rl.on('close', () => {
  console.log(`${passed} passed, ${failed} failed, ${skipped} skipped`);
  process.exitCode = failed > 0 ? 1 : 0;
});
