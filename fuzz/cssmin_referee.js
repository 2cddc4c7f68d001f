// The stylesheet minifier checked against css-tree, used as a referee. As a module: tokens(text)
// and tree(text), the referee's readings with what may differ between a stylesheet and its
// minified form taken out. As a program: replays the minifier's fuzz corpus, checking for every
// input that the minifier's tokenizer reads the tokens the referee reads, and that the input and
// its minified form give the same tokens (whitespace and comments aside) and the same tree.
// Usage: node cssmin_referee.js CSSMIN_TOKENS CORPUS_DIR. Exit status 77 (skipped) without
// css-tree.
'use strict';
const path = require('path');

// Where Debian's node-css-tree puts it, with its own dependencies beside it, for a node that
// does not look there by itself.
let csstree;
for (const where of [process.env.CSS_TREE, 'css-tree', '/usr/share/nodejs/css-tree']) {
  try {
    if (where && where.startsWith('/')) {
      const Module = require('module');
      process.env.NODE_PATH = [process.env.NODE_PATH, path.dirname(where)].filter(Boolean)
                                  .join(path.delimiter);
      Module._initPaths();
    }
    if (where) csstree = require(where);
    if (csstree) break;
  } catch (e) {
    // the next place
  }
}

// The referee's tokens as [kind, text]. It ends a bad string after the line break that the
// syntax leaves to the whitespace after it: that break is moved back to a whitespace token.
function tokens(text) {
  const out = [];
  csstree.tokenize(text, (type, start, end) => {
    const kind = csstree.tokenNames[type] || 'comment-token';
    let t = text.slice(start, end);
    if (kind === 'bad-string-token' && /[\n\r\f]$/.test(t)) {
      const cut = t.endsWith('\r\n') ? 2 : 1;
      out.push([kind, t.slice(0, -cut)]);
      t = t.slice(-cut);
      if (start + t.length <= end) out.push(['whitespace-token', t]);
      return;
    }
    if (kind === 'whitespace-token' && out.length && out[out.length - 1][0] === kind) {
      out[out.length - 1][1] += t;
      return;
    }
    out.push([kind, t]);
  });
  return out;
}

function solid(list) {
  return list.filter(([k]) => k !== 'whitespace-token' && k !== 'comment-token')
      .map(([k, t]) => k + ' ' + t);
}

// Raw text (custom property values, what the parser could not read) as its tokens, comments
// gone; in a custom property's value each whitespace run stays as one space, trimmed, elsewhere
// the parser gave up and the whitespace goes too.
function rawForm(text, spaced) {
  const parts = [];
  for (const [k, t] of tokens(text)) {
    if (k === 'comment-token') continue;
    if (k === 'whitespace-token') {
      if (!spaced) continue;
      if (parts.length && parts[parts.length - 1] !== ' ') parts.push(' ');
      continue;
    }
    parts.push(t);
  }
  while (parts.length && parts[parts.length - 1] === ' ') parts.pop();
  return JSON.stringify(parts);
}

// The parsed tree as JSON, positions aside, raw texts in their token form, comments (the
// licence ones that stay) aside.
function tree(text) {
  const ast = csstree.toPlainObject(csstree.parse(text, {positions: false, onParseError() {}}));
  const strip = (node, custom) => {
    if (Array.isArray(node)) {
      return node.filter((n) => !(n && n.type === 'Comment')).map((n) => strip(n, false));
    }
    if (!node || typeof node !== 'object') return node;
    const out = {};
    for (const [k, v] of Object.entries(node)) {
      if (k === 'loc') continue;
      if (node.type === 'Raw' && k === 'value') {
        out[k] = rawForm(v, custom);
        continue;
      }
      if (node.type === 'Declaration' && k === 'value') {
        out[k] = strip(v, node.property.startsWith('--'));
        continue;
      }
      if (node.type === 'Operator' && k === 'value') {
        out[k] = v.trim();  // " + " read in calc() with its spaces
        continue;
      }
      out[k] = strip(v, false);
    }
    return out;
  };
  return JSON.stringify(strip(ast, false));
}

module.exports = {csstree, tokens, solid, tree};

if (require.main === module) {
  if (!csstree) {
    console.log('css-tree is not installed (Debian package node-css-tree, or npm): skipped');
    process.exit(77);
  }
  const {unhex, replay, firstDifference} = require('./replay_support.js');
  replay((file, [inHex, outHex, ...mine]) => {
    const bytes = unhex(inHex);
    const input = bytes.toString('utf8');
    // The referee reads text: inputs that are not UTF-8 (or hold a NUL, which it keeps where
    // the syntax reads U+FFFD) say nothing about it.
    if (!Buffer.from(input, 'utf8').equals(bytes) || input.includes('\0')) return 'skipped';
    const output = unhex(outHex).toString('utf8');
    const want = tokens(input.replace(/^\uFEFF/, '')).map(([k, t]) => k + ' ' + t);
    const got = mine.map((m) => {
      const colon = m.lastIndexOf(':');
      return m.slice(0, colon) + ' ' + unhex(m.slice(colon + 1)).toString('utf8');
    });
    const differs = firstDifference(want, got, 'referee');
    if (differs) return differs;
    if (JSON.stringify(solid(tokens(input))) !== JSON.stringify(solid(tokens(output)))) {
      return `the minified form reads as other tokens: ${JSON.stringify(output)}`;
    }
    if (tree(input) !== tree(output)) {
      return `the minified form parses to another tree: ${JSON.stringify(output)}`;
    }
    return 'passed';
  });
}
