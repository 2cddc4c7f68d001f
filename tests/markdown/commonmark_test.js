// CommonMark's examples through `pxd markdown --commonmark --no-front-matter`, heading ids taken
// out: each must give exactly the bytes of md4c's own HTML renderer, and as many must match the
// examples' expected HTML as md4c's renderer matches. Exit 77 (skipped) when the package of
// examples is not installed.
//
//   node commonmark_test.js PXD MD4C_HTML PACKAGE_FOLDER
'use strict';

const childProcess = require('child_process');
const path = require('path');

const [pxd, reference, packageFolder] = process.argv.slice(2);
let examples;
try {
  examples = require(path.resolve(packageFolder, 'commonmark-spec'));
} catch (e) {
  console.log(`commonmark-spec not found under ${packageFolder}: skipped (.ci/run installs it)`);
  process.exit(77);
}

// Runs program with input on its standard input; its standard output. A failed run fails the test.
function run(program, args, input) {
  return new Promise((resolve, reject) => {
    const child = childProcess.execFile(program, args, {encoding: 'utf8', maxBuffer: 1 << 24},
                                        (error, stdout, stderr) => {
      if (error) reject(new Error(`${program} ${args.join(' ')}: ${error.message}: ${stderr}`));
      else resolve(stdout);
    });
    child.stdin.on('error', () => {});  // a program that exits early is reported above
    child.stdin.end(input);
  });
}

// Runs job on every item, a few at a time: the examples are many short runs.
async function eachAtOnce(items, job, width = 8) {
  let next = 0;
  const worker = async () => {
    while (next < items.length) await job(items[next++]);
  };
  await Promise.all(Array.from({length: width}, worker));
}

const BLOCK_TAGS = new Set(['blockquote', 'div', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'li',
  'ol', 'p', 'pre', 'table', 'tbody', 'td', 'th', 'thead', 'tr', 'ul']);

// The expected HTML and a renderer's agree when they read the same in a browser: whitespace beside
// block tags and runs of it outside <pre> count as one, "<br />" is "<br>", and text that names a
// character (&quot; or ") names it either way.
function normalize(html) {
  const parts = html.replace(/\s*\/>/g, '>').split(/(<[^>]*>)/);
  let out = '';
  let inPre = 0;
  for (const part of parts) {
    if (part.startsWith('<')) {
      const name = (/^<\/?([A-Za-z0-9]+)/.exec(part) || [])[1];
      const lower = name ? name.toLowerCase() : '';
      if (lower === 'pre') inPre += part.startsWith('</') ? -1 : 1;
      if (BLOCK_TAGS.has(lower) && inPre === 0) out = out.replace(/\s+$/, '');
      out += part;
      continue;
    }
    let text = part.replace(/&quot;/g, '"').replace(/&#39;|&#x27;/g, "'");
    if (inPre === 0) text = text.replace(/\s+/g, ' ');
    const lastTag = /<\/?([A-Za-z0-9]+)[^>]*>$/.exec(out);
    if (inPre === 0 && lastTag && BLOCK_TAGS.has(lastTag[1].toLowerCase()))
      text = text.replace(/^\s+/, '');
    out += text;
  }
  return out.trim();
}

const stripIds = (html) => html.replace(/<(h[1-6]) id="[^"]*">/g, '<$1>');

async function main() {
  let same = 0;
  let oursPass = 0;
  let referencePass = 0;
  const failures = [];
  await eachAtOnce(examples.tests, async (example) => {
    const markdown = example.markdown.replace(/→/g, '\t');
    const want = example.html.replace(/→/g, '\t');
    const ours = stripIds(await run(pxd, ['markdown', '--commonmark', '--no-front-matter', '-'],
                                    markdown));
    const theirs = await run(reference, ['--commonmark'], markdown);
    if (ours === theirs) same++;
    else failures.push(`example ${example.number} (${example.section}): differs from md4c's ` +
                       `renderer\n  input: ${JSON.stringify(markdown)}\n` +
                       `  pxd:   ${JSON.stringify(ours)}\n  md4c:  ${JSON.stringify(theirs)}`);
    if (normalize(ours) === normalize(want)) oursPass++;
    if (normalize(theirs) === normalize(want)) referencePass++;
  });

  // The extensions, on by default, against the same referee.
  const EXTENSIONS = [
    '| a | b | c |\n|:--|:-:|--:|\n| 1 | *2* | `3` |\n| x |\n',
    '~~gone~~ and ~one~, not ~~~three~~~\n',
    'see https://example.com/a?b=c&d, www.example.org. and me@example.com\n',
    '- [ ] a\n- [X] b\n\n  more\n- c\n',
  ];
  for (const markdown of EXTENSIONS) {
    const ours = stripIds(await run(pxd, ['markdown', '-'], markdown));
    const theirs = await run(reference, [], markdown);
    if (ours !== theirs)
      failures.push(`extension input ${JSON.stringify(markdown)} differs from md4c's renderer\n` +
                    `  pxd:  ${JSON.stringify(ours)}\n  md4c: ${JSON.stringify(theirs)}`);
  }

  console.log(`${examples.tests.length} examples: ${same} byte for byte as md4c's renderer; ` +
              `the expected HTML matched by pxd ${oursPass}, by md4c's renderer ${referencePass}`);
  for (const f of failures) console.log(f);
  if (failures.length > 0 || same !== examples.tests.length || oursPass < referencePass)
    process.exit(1);
}

main().catch((e) => {
  console.log(e.message);
  process.exit(1);
});
