// A mutation fuzzer for pxd minify, judged by syntax trees. For every source file named on
// standard input (one path a line) it makes variants that a parser reads to the same tree:
// line breaks, block comments holding a line break and line comments put between tokens,
// semicolons turned into line breaks (code written without them), braces put on lines of their
// own. A variant whose tree differs from the source's is not used. Every file and every variant
// used is minified with `PXD minify -`, and the output must parse to the source's tree
// (positions and raw texts aside). A file named *.module.js is a module, any other under a
// folder named "pass" a script (as the parser test suites name them), anything else a module
// when it parses as one and else a script.
//
// Usage: node mutate.js PXD SEED VARIANTS [FAILURES_DIR] < files
// Prints one line per failure (the variant is saved in FAILURES_DIR when given), then the
// totals; exit status 1 on any failure, 77 when acorn is missing.
'use strict';
const {spawnSync} = require('child_process');
const fs = require('fs');
const path = require('path');

const {loadAcorn, normal} = require('./acorn_support.js');

const acorn = loadAcorn();
if (!acorn) {
  console.log('acorn is not installed (Debian package node-acorn, or npm): skipped');
  process.exit(77);
}

const [pxd, seedText, variantsText, failuresDir] = process.argv.slice(2);
const VARIANTS = Number(variantsText);
// Larger files take long to compare as trees: they are minified as they are, not mutated.
const MUTATE_LIMIT = 200 * 1024;

let state = (Number(seedText) * 2654435761) >>> 0 || 1;
function random(n) {
  state ^= state << 13;
  state >>>= 0;
  state ^= state >>> 17;
  state ^= state << 5;
  state >>>= 0;
  return state % n;
}

function parse(text, sourceType, onToken) {
  return acorn.parse(text, {ecmaVersion: 'latest', sourceType, allowHashBang: true, onToken});
}

function tree(text, sourceType) {
  try {
    return JSON.stringify(parse(text, sourceType), normal);
  } catch (e) {
    return null;
  }
}

function goals(file) {
  if (file.endsWith('.module.js')) return ['module'];
  if (file.split(path.sep).includes('pass')) return ['script'];
  return ['module', 'script'];
}

// What goes between two tokens, and what stands in for a token.
const INSERTS = ['\n', '\n', '/*\n*/', '//\n', ' /* */ '];
function mutate(text, tokens) {
  const edits = [];
  const count = 1 + random(8);
  for (let k = 0; k < count; ++k) {
    const t = tokens[random(tokens.length)];
    const label = t.type.label;
    if (label === ';' && random(2) === 0) {
      edits.push([t.start, t.end, random(4) === 0 ? '' : '\n']);
    } else if ((label === '{' || label === '}') && random(2) === 0) {
      edits.push([t.start, t.end, '\n' + text.slice(t.start, t.end) + '\n']);
    } else {
      edits.push([t.end, t.end, INSERTS[random(INSERTS.length)]]);
    }
  }
  edits.sort((a, b) => b[0] - a[0] || b[1] - a[1]);
  let out = text;
  let limit = Infinity;
  for (const [from, to, insert] of edits) {
    if (to > limit) continue;  // overlaps one already made
    out = out.slice(0, from) + insert + out.slice(to);
    limit = from;
  }
  return out;
}

function minify(text) {
  const r = spawnSync(pxd, ['minify', '-'], {input: text, maxBuffer: 1 << 30});
  return r.status === 0 ? {out: r.stdout.toString('utf8')} : {error: r.stderr.toString()};
}

let files = 0, skipped = 0, variants = 0, rejected = 0, failed = 0;

function check(file, label, text, sourceType, want) {
  const m = minify(text);
  let problem = null;
  if (m.error !== undefined) {
    problem = `pxd minify refused it: ${m.error.trim()}`;
  } else if (tree(m.out, sourceType) !== want) {
    problem = 'the output parses to another tree (or not at all)';
  }
  if (problem === null) return;
  failed++;
  let saved = '';
  if (failuresDir) {
    fs.mkdirSync(failuresDir, {recursive: true});
    const name = path.basename(file) + '.' + label + '.js';
    fs.writeFileSync(path.join(failuresDir, name), text);
    saved = ` (saved as ${name})`;
  }
  console.log(`FAIL ${file} ${label}: ${problem}${saved}`);
}

const input = fs.readFileSync(0, 'utf8').split('\n').filter((l) => l !== '');
for (const file of input) {
  const bytes = fs.readFileSync(file);
  const text = bytes.toString('utf8');
  if (!Buffer.from(text, 'utf8').equals(bytes)) {
    skipped++;
    continue;
  }
  let sourceType = null, want = null;
  const tokens = [];
  for (const goal of goals(file)) {
    try {
      tokens.length = 0;
      want = JSON.stringify(parse(text, goal, tokens), normal);
      sourceType = goal;
      break;
    } catch (e) {
      // the other goal, or a source the parser refuses
    }
  }
  if (sourceType === null) {
    skipped++;
    continue;
  }
  files++;
  check(file, 'as-is', text, sourceType, want);
  if (text.length > MUTATE_LIMIT || tokens.length < 2) continue;
  for (let v = 0; v < VARIANTS; ++v) {
    const variant = mutate(text, tokens);
    if (tree(variant, sourceType) !== want) {
      rejected++;
      continue;
    }
    variants++;
    check(file, `seed${seedText}-v${v}`, variant, sourceType, want);
  }
}
console.log(`${files} files and ${variants} variants checked (${rejected} variants changed ` +
            `the tree and were not used, ${skipped} files skipped), ${failed} failed`);
process.exit(failed > 0 ? 1 : 0);
