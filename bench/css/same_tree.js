// Checks stylesheets against their minified copies with css-tree, the tests' referee
// (fuzz/cssmin_referee.js): both parse to the same tree, positions aside, and every `/*!`
// comment of the source is in the copy, in the same order. Reads lines "SOURCE<TAB>MINIFIED" on
// standard input; prints one line per file that fails, then the totals. Exit status 1 when any
// file failed.
'use strict';
const fs = require('fs');
const path = require('path');
const readline = require('readline');
const referee = require(path.join(__dirname, '..', '..', 'fuzz', 'cssmin_referee.js'));

if (!referee.csstree) {
  console.log('css-tree is not installed (Debian package node-css-tree)');
  process.exit(1);
}

const licences = (text) =>
  referee.tokens(text).filter(([k, t]) => k === 'comment-token' && t.startsWith('/*!'))
      .map(([, t]) => t);

let passed = 0, failed = 0, licenceCount = 0;
const rl = readline.createInterface({input: process.stdin});
rl.on('line', (line) => {
  const [src, min] = line.split('\t');
  const a = fs.readFileSync(src, 'utf8'), b = fs.readFileSync(min, 'utf8');
  const want = licences(a);
  licenceCount += want.length;
  if (JSON.stringify(want) !== JSON.stringify(licences(b))) {
    failed++;
    console.log(`FAIL ${src}: a /*! comment is missing`);
    return;
  }
  const ta = referee.tree(a), tb = referee.tree(b);
  if (ta !== tb) {
    let i = 0;
    while (i < ta.length && ta[i] === tb[i]) i++;
    failed++;
    console.log(`FAIL ${src}: another tree, from ${JSON.stringify(ta.slice(i, i + 120))}`);
    console.log(`     the minified copy has ${JSON.stringify(tb.slice(i, i + 120))}`);
    return;
  }
  passed++;
});
rl.on('close', () => {
  console.log(`${passed} passed, ${failed} failed; ${licenceCount} /*! comments kept`);
  process.exit(failed > 0 ? 1 : 0);
});
