#!/usr/bin/env python3
"""pxd minify on stylesheets against cat and esbuild --minify-whitespace, side by side in one run.

Size: every stylesheet that fetch.sh brought (bench/data/css/src) is minified by pxd minify and
by esbuild --minify-whitespace, one file at a time; the totals are compared over the files both
tools accept.

Time and memory: all of them joined into one corpus file; cat (to a file), pxd minify and
esbuild run in turn over it several times; the figures are the median and the fastest wall
time, and the peak resident set size of one more run (/usr/bin/time). pxd minify's peak is also
measured on a small stylesheet and on the corpus repeated four times, to show that it does not
grow with the input.

esbuild comes from npm into bench/data/node/. Use a Release build of pxd.
Usage: bench.py [--pxd PATH] [--runs N] [--jobs N]
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
# bench/minifying.py, what this shares with bench/minify/.
from minifying import (arguments, compare_sizes, esbuild_path, print_memory,  # noqa: E402
                       sources, time_tools)

ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
DATA = os.path.join(ROOT, "bench", "data", "css")


def build_corpus(files, copies=1):
    corpus = os.path.join(DATA, "corpus.css" if copies == 1 else f"corpus.x{copies}.css")
    with open(corpus, "wb") as f:
        for _ in range(copies):
            for _, path in files:
                with open(path, "rb") as part:
                    f.write(part.read())
                f.write(b"\n")
    return corpus


def main():
    args = arguments()
    pxd = args.pxd
    esbuild = esbuild_path()
    files = sources(DATA, os.path.join(HERE, "fetch.sh"), ".css")
    compare_sizes(files, pxd, esbuild, args.jobs, DATA, "packages")

    corpus = build_corpus(files)
    size = os.path.getsize(corpus)
    print(f"\ntime: corpus of {size / 1e6:.1f} MB, the {len(files)} files joined")
    median, peak = time_tools(corpus, pxd, esbuild, args.runs)
    print(f"  pxd minify is {median['pxd minify'] / median['cat']:.1f}x cat (goal: at most 4x) "
          f"and {median['esbuild'] / median['pxd minify']:.0f}x faster than esbuild "
          f"(goal: at least 20x)")

    small = os.path.join(DATA, "src", "normalize.css", "normalize.css")
    print_memory(pxd, small, f"normalize.css ({os.path.getsize(small) / 1e6:.3f} MB)", corpus,
                 peak["pxd minify"], build_corpus(files, copies=4))


if __name__ == "__main__":
    main()
