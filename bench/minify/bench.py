#!/usr/bin/env python3
"""pxd minify against cat and esbuild --minify-whitespace, side by side in one run.

Size: every file that fetch.sh brought (bench/data/minify/src) is minified by pxd minify and by
esbuild --minify-whitespace, one file at a time; the totals are compared over the files both
tools accept.

Time and memory: the large libraries among them that are scripts (not ES modules) are joined
into one corpus file, each wrapped in a function so that their top-level declarations do not
clash for esbuild. cat (to a file), pxd minify and esbuild run in turn over it several times;
the figures are the median and the fastest wall time, and the peak resident set size of one more
run (/usr/bin/time). pxd minify's peak is also measured on a small library and on the corpus
repeated four times, to show that it does not grow with the input.

esbuild comes from npm into bench/data/node/; --no-esbuild leaves it out (no size comparison, and
only cat and pxd minify are timed). Use a Release build of pxd.
Usage: bench.py [--pxd PATH] [--runs N] [--jobs N] [--no-esbuild]
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
# bench/minifying.py, what this shares with bench/css/.
from minifying import (arguments, compare_sizes, esbuild_path, print_memory,  # noqa: E402
                       sources, time_tools)

ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
DATA = os.path.join(ROOT, "bench", "data", "minify")
EXTENSIONS = (".js", ".mjs", ".cjs")


def build_corpus(files, copies=1):
    name = "corpus.js" if copies == 1 else f"corpus.x{copies}.js"
    corpus = os.path.join(DATA, name)
    members = [(rel, path) for rel, path in files
               if rel.startswith("large_") and rel.endswith(".js")]
    with open(corpus, "wb") as f:
        for _ in range(copies):
            for _, path in members:
                f.write(b"(function () {\n")
                with open(path, "rb") as part:
                    f.write(part.read())
                f.write(b"\n})();\n")
    return corpus, members


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--no-esbuild", action="store_true")
    args = arguments(parser)
    pxd = args.pxd
    esbuild = None if args.no_esbuild else esbuild_path("acorn@8.14.0")
    files = sources(DATA, os.path.join(HERE, "fetch.sh"), EXTENSIONS)
    if esbuild is not None:
        compare_sizes(files, pxd, esbuild, args.jobs, DATA, "package folders")
    time_and_memory(files, pxd, esbuild, args.runs)


def time_and_memory(files, pxd, esbuild, runs):
    corpus, members = build_corpus(files)
    size = os.path.getsize(corpus)
    print(f"\ntime: corpus of {size / 1e6:.1f} MB from the {len(members)} large scripts")
    median, peak = time_tools(corpus, pxd, esbuild, runs)
    print(f"  pxd minify is {median['pxd minify'] / median['cat']:.1f}x cat (goal: at most 4x)")
    if esbuild is not None:
        print(f"  and {median['esbuild'] / median['pxd minify']:.0f}x faster than esbuild "
              f"(goal: at least 20x)")

    small = os.path.join(DATA, "src", "large_jquery", "jquery.js")
    big, _ = build_corpus(files, copies=4)
    print_memory(pxd, small, f"jquery.js ({os.path.getsize(small) / 1e6:.2f} MB)", corpus,
                 peak["pxd minify"], big)


if __name__ == "__main__":
    main()
