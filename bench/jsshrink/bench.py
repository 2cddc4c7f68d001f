#!/usr/bin/env python3
"""Times jsshrink against cat of the same file and against esbuild --minify-whitespace.

The corpus is made of the real libraries that fetch.sh brings (pinned versions from the npm
registry): every fetched script file whose jsshrink output node accepts, each wrapped in a
function so that the top-level declarations of different libraries do not clash for esbuild.
ES module files are left out, since an import or export cannot sit inside a function.

Each tool runs several times in turn over the same corpus, writing a file under bench/data/;
the figures are the median and the fastest wall time, and the peak resident set size of one
more run (/usr/bin/time). jsshrink's memory is also measured on one small library, to show that
it does not grow with the input.

Usage: bench.py [--jsshrink PATH] [--runs N]   (build a Release jsshrink first)
"""

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from timeit import peak_rss, print_table, time_rounds  # noqa: E402  (bench/timeit.py, beside this folder)

ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
DATA = os.path.join(ROOT, "bench", "data", "jsshrink")
ESBUILD_VERSION = "0.20.2"
MIN_CORPUS_BYTES = 20 * 1000 * 1000


def esbuild_path():
    exe = os.path.join(DATA, "tools", "node_modules", ".bin", "esbuild")
    if not os.path.exists(exe):
        os.makedirs(os.path.join(DATA, "tools"), exist_ok=True)
        subprocess.run(["npm", "install", "--no-save", "--prefix", os.path.join(DATA, "tools"),
                        "esbuild@" + ESBUILD_VERSION], check=True)
    return exe


def build_corpus(jsshrink):
    src = os.path.join(DATA, "src")
    if not os.path.isdir(src):
        subprocess.run([os.path.join(HERE, "fetch.sh")], check=True)
    check_dir = os.path.join(DATA, "corpus-check")
    os.makedirs(check_dir, exist_ok=True)
    members, skipped = [], []
    for lib in sorted(os.listdir(src)):
        for name in sorted(os.listdir(os.path.join(src, lib))):
            path = os.path.join(src, lib, name)
            rel = lib + "/" + name
            if name.endswith(".mjs"):
                skipped.append((rel, "ES module"))
                continue
            out = os.path.join(check_dir, name)
            shrunk = subprocess.run([jsshrink, path, out], capture_output=True)
            if shrunk.returncode != 0:
                skipped.append((rel, shrunk.stderr.decode().strip()))
                continue
            if subprocess.run(["node", "--check", out], capture_output=True).returncode != 0:
                skipped.append((rel, "node --check rejects the jsshrink output"))
                continue
            members.append((rel, path))
    corpus = os.path.join(DATA, "corpus.js")
    with open(corpus, "wb") as f:
        for _, path in members:
            f.write(b"(function () {\n")
            with open(path, "rb") as part:
                f.write(part.read())
            f.write(b"\n})();\n")
    return corpus, members, skipped


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jsshrink", default=os.path.join(ROOT, "build", "bin", "jsshrink"))
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    jsshrink = os.path.abspath(args.jsshrink)
    esbuild = esbuild_path()

    corpus, members, skipped = build_corpus(jsshrink)
    size = os.path.getsize(corpus)
    print(f"corpus: {size / 1e6:.1f} MB from {len(members)} files:")
    print("  " + ", ".join(rel for rel, _ in members))
    for rel, why in skipped:
        print(f"  left out {rel}: {why}")
    if size < MIN_CORPUS_BYTES:
        sys.exit(f"corpus is smaller than {MIN_CORPUS_BYTES / 1e6:.0f} MB")

    out = lambda tool: os.path.join(DATA, f"corpus.{tool}.js")
    tools = {
        "cat": (["cat", corpus], out("cat")),
        "jsshrink": ([jsshrink, corpus, out("jsshrink")], None),
        "esbuild": ([esbuild, corpus, "--minify-whitespace", "--log-level=error",
                     "--outfile=" + out("esbuild")], None),
    }

    def remove_output(tool):
        # Untimed, so that no tool pays for truncating the previous run's file.
        if os.path.exists(out(tool)):
            os.remove(out(tool))

    times = time_rounds(tools, args.runs, remove_output)
    peak = {tool: peak_rss(argv, stdout_path) for tool, (argv, stdout_path) in tools.items()}

    valid = subprocess.run(["node", "--check", out("jsshrink")], capture_output=True)
    small = os.path.join(DATA, "src", "jquery", "jquery.js")
    small_rss = peak_rss([jsshrink, small, os.path.join(DATA, "small.min.js")])

    print(f"\n{args.runs} runs each, wall time in seconds, peak RSS:")
    median = print_table(tools, times, peak, {"esbuild": "esbuild --minify-whitespace"})
    print(f"\n  output: jsshrink {os.path.getsize(out('jsshrink')) / 1e6:.1f} MB, "
          f"esbuild {os.path.getsize(out('esbuild')) / 1e6:.1f} MB; node --check on the jsshrink "
          f"output: {'accepted' if valid.returncode == 0 else 'REJECTED'}")
    print(f"  jsshrink peak RSS on jquery.js ({os.path.getsize(small) / 1e3:.0f} kB): "
          f"{small_rss / 1e6:.1f} MB, on the corpus: {peak['jsshrink'] / 1e6:.1f} MB")
    ratio_cat = median["jsshrink"] / median["cat"]
    ratio_esbuild = median["esbuild"] / median["jsshrink"]
    print(f"  jsshrink is {ratio_cat:.1f}x cat (goal: at most 5x) and "
          f"{ratio_esbuild:.0f}x faster than esbuild (goal: at least 10x)")


if __name__ == "__main__":
    main()
