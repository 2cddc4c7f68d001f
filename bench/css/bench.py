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

import argparse
import concurrent.futures
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from timeit import peak_rss, print_table, time_rounds  # noqa: E402  (bench/timeit.py, beside this folder)

ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
DATA = os.path.join(ROOT, "bench", "data", "css")
NODE = os.path.join(ROOT, "bench", "data", "node")
ESBUILD_VERSION = "0.24.0"


def esbuild_path():
    exe = os.path.join(NODE, "node_modules", ".bin", "esbuild")
    if not os.path.exists(exe):
        os.makedirs(NODE, exist_ok=True)
        subprocess.run(["npm", "install", "--silent", "--no-audit", "--no-fund", "--prefix", NODE,
                        "esbuild@" + ESBUILD_VERSION], check=True)
    return exe


def sources():
    src = os.path.join(DATA, "src")
    if not os.path.isdir(src):
        subprocess.run([os.path.join(HERE, "fetch.sh")], check=True)
    found = []
    for folder, _, names in os.walk(src):
        for name in names:
            if name.endswith(".css"):
                path = os.path.join(folder, name)
                found.append((os.path.relpath(path, src), path))
    return sorted(found)


def minified_sizes(files, pxd, esbuild, jobs):
    """Per file: (source bytes, pxd output bytes or None, esbuild output bytes or None)."""
    out = os.path.join(DATA, "bench-out")

    def one(item):
        rel, path = item
        mine = os.path.join(out, "pxd", rel)
        theirs = os.path.join(out, "esbuild", rel)
        os.makedirs(os.path.dirname(mine), exist_ok=True)
        os.makedirs(os.path.dirname(theirs), exist_ok=True)
        a = subprocess.run([pxd, "minify", path, mine], capture_output=True).returncode == 0
        b = subprocess.run([esbuild, path, "--minify-whitespace", "--log-level=error",
                            "--outfile=" + theirs], capture_output=True).returncode == 0
        return (os.path.getsize(path), os.path.getsize(mine) if a else None,
                os.path.getsize(theirs) if b else None)

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        return list(pool.map(one, files))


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
    parser = argparse.ArgumentParser()
    parser.add_argument("--pxd", default=os.path.join(ROOT, "build", "bin", "pxd"))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    args = parser.parse_args()
    pxd = os.path.abspath(args.pxd)
    esbuild = esbuild_path()
    files = sources()
    packages = {rel.split("/")[0] for rel, _ in files}

    sizes = minified_sizes(files, pxd, esbuild, args.jobs)
    both = [s for s in sizes if s[1] is not None and s[2] is not None]
    src_total = sum(s[0] for s in both)
    mine_total = sum(s[1] for s in both)
    theirs_total = sum(s[2] for s in both)
    print(f"size: {len(files)} files from {len(packages)} packages, "
          f"{sum(s[0] for s in sizes) / 1e6:.1f} MB")
    print(f"  pxd minify failed on {sum(1 for s in sizes if s[1] is None)}, "
          f"esbuild on {sum(1 for s in sizes if s[2] is None)}; over the {len(both)} both took "
          f"({src_total / 1e6:.1f} MB):")
    print(f"  pxd minify {mine_total / 1e6:.2f} MB, esbuild --minify-whitespace "
          f"{theirs_total / 1e6:.2f} MB: pxd is {100 * (mine_total / theirs_total - 1):+.2f}% "
          f"(goal: within 2%)")

    corpus = build_corpus(files)
    size = os.path.getsize(corpus)
    print(f"\ntime: corpus of {size / 1e6:.1f} MB, the {len(files)} files joined")
    out = lambda tool: os.path.join(DATA, f"corpus.{tool}.css")
    tools = {
        "cat": (["cat", corpus], out("cat")),
        "pxd minify": ([pxd, "minify", corpus, out("pxd")], None),
        "esbuild": ([esbuild, corpus, "--minify-whitespace", "--log-level=error",
                     "--outfile=" + out("esbuild")], None),
    }

    def remove_outputs(_tool):
        for f in (out("cat"), out("pxd"), out("esbuild")):
            if os.path.exists(f):
                os.remove(f)

    times = time_rounds(tools, args.runs, remove_outputs)
    peak = {tool: peak_rss(argv, stdout_path) for tool, (argv, stdout_path) in tools.items()}
    print(f"  {args.runs} runs each, wall time in seconds, peak RSS:")
    median = print_table(tools, times, peak, {"esbuild": "esbuild --minify-whitespace"})
    print(f"  pxd minify is {median['pxd minify'] / median['cat']:.1f}x cat (goal: at most 4x) "
          f"and {median['esbuild'] / median['pxd minify']:.0f}x faster than esbuild "
          f"(goal: at least 20x)")

    small = os.path.join(DATA, "src", "normalize.css", "normalize.css")
    big = build_corpus(files, copies=4)
    small_rss = peak_rss([pxd, "minify", small, os.path.join(DATA, "small.min.css")])
    big_rss = peak_rss([pxd, "minify", big, os.path.join(DATA, "big.min.css")])
    # What the program takes before it reads anything: its code and shared libraries.
    base_rss = peak_rss([pxd, "--version"])
    print(f"\nmemory: pxd minify peak RSS {small_rss / 1e6:.1f} MB on normalize.css "
          f"({os.path.getsize(small) / 1e6:.3f} MB), {peak['pxd minify'] / 1e6:.1f} MB on the "
          f"corpus ({size / 1e6:.0f} MB), {big_rss / 1e6:.1f} MB on it four times "
          f"({os.path.getsize(big) / 1e6:.0f} MB) (goal: under 8 MB)")
    print(f"  pxd --version alone: {base_rss / 1e6:.1f} MB, so the minifying itself takes "
          f"{(big_rss - base_rss) / 1e6:.1f} MB on the largest input")
    os.remove(big)


if __name__ == "__main__":
    main()
