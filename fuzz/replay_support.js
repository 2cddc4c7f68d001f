// What the replays of a minifier's fuzz corpus against a reference parser share: running the
// program that prints how the minifier reads each input (one line per input, fields in hex),
// and the tally of the inputs that passed, failed and said nothing about the reference.
'use strict';
const {execFileSync} = require('child_process');
const fs = require('fs');
const path = require('path');

// Hex back to bytes; "-" stands for none.
const unhex = (h) => (h === '-' ? Buffer.alloc(0) : Buffer.from(h, 'hex'));

// Runs the program (argv[2]) on the corpus folder (argv[3]) and calls check(file, fields) for
// each line it prints; check returns 'passed', 'skipped' or a failure's description. Prints the
// tally and exits: 1 when anything failed or nothing passed, else 0.
function replay(check) {
  const [tool, dir] = process.argv.slice(2);
  const files = fs.readdirSync(dir).filter((f) => !f.startsWith('.')).sort()
                    .map((f) => path.join(dir, f));
  const lines = execFileSync(tool, files, {maxBuffer: 1 << 30}).toString().split('\n');
  let passed = 0, failed = 0, skipped = 0;
  for (const line of lines) {
    if (line === '') continue;
    const [file, ...fields] = line.split(' ');
    const verdict = check(file, fields);
    if (verdict === 'passed') {
      passed++;
    } else if (verdict === 'skipped') {
      skipped++;
    } else {
      failed++;
      console.log(`FAIL ${file}: ${verdict}`);
    }
  }
  console.log(`${passed} passed, ${failed} failed, ${skipped} skipped`);
  process.exit(failed > 0 || passed === 0 ? 1 : 0);
}

// Where two token lists first part, as a failure's description; null when they are the same.
function firstDifference(want, got, wantName) {
  let i = 0;
  while (i < want.length && i < got.length && want[i] === got[i]) i++;
  if (i === want.length && i === got.length) return null;
  return `token ${i}: ${wantName} ${JSON.stringify(want.slice(i, i + 3))}, ` +
         `tokenizer ${JSON.stringify(got.slice(i, i + 3))}`;
}

module.exports = {unhex, replay, firstDifference};
