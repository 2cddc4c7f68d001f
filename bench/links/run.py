#!/usr/bin/env python3
"""Times `pxd check --links OUT` against the cold `pxd build SRC OUT` of the same 10,000 pages, in
one run: checking the links of a built site must take no longer than building it. Then times
the two HTML tokenizers a check could use (tokenizers.cc: the kit's own and Debian's gumbo) on
the same pages, on one thread.

usage: bench/links/run.py [BUILD_DIR=the repository's build/] [RUNS=7] [PAGES=10000]

BUILD_DIR should be a Release build. The site is generated afresh under bench/data/links/ by
gen_site.py. Before timing, the script makes sure that the check finds exactly the broken links
the generator planted (and names each page's source). The runs are interleaved, every build
into an emptied OUT (emptied outside the timing), both commands on every core, the files warm
in the page cache. The tokenizer program is compiled here with g++ against libgumbo-dev."""
import os
import shutil
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BENCH = os.path.dirname(HERE)
ROOT = os.path.dirname(BENCH)

sys.path.insert(0, BENCH)
from timeit import built_tools, fail, measure  # noqa: E402  (bench/timeit.py)

RATIO_MAX = 1.0  # the check's time against the cold build's


def main():
    build = built_tools(sys.argv, ["pxd"], ROOT)
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    pxd = os.path.join(build, "bin", "pxd")

    data = os.path.join(BENCH, "data", "links")
    shutil.rmtree(data, ignore_errors=True)
    planted = int(subprocess.run([sys.executable, os.path.join(HERE, "gen_site.py"), data, str(n)],
                                 check=True, capture_output=True, text=True).stdout)
    out = os.path.join(data, "out")
    build_site = f"cd '{data}' && '{pxd}' build -q src out"
    check = f"cd '{data}' && '{pxd}' check -q --links out"

    subprocess.run(["/bin/sh", "-c", build_site], check=True)
    first = subprocess.run(["/bin/sh", "-c", check], capture_output=True, text=True)
    errors = [l for l in first.stderr.splitlines() if ": error: " in l]
    notes = [l for l in first.stderr.splitlines() if ": note: the page was made from blog/" in l]
    if first.returncode != 1 or len(errors) != planted or len(notes) != planted:
        fail(f"the check found {len(errors)} broken links ({len(notes)} with their source), "
             f"status {first.returncode}; {planted} were planted\n{first.stderr[:2000]}")

    times = {"pxd build (cold)": [], "pxd check --links": []}
    peaks = {k: [] for k in times}
    for _ in range(runs):
        shutil.rmtree(out, ignore_errors=True)
        t, rss = measure(build_site)
        times["pxd build (cold)"].append(t)
        peaks["pxd build (cold)"].append(rss)
        t, rss = measure(check)
        times["pxd check --links"].append(t)
        peaks["pxd check --links"].append(rss)

    pages = sum(1 for _, _, files in os.walk(out) for f in files if f.endswith(".html"))
    print(f"{pages} pages, {os.cpu_count()} cores, median (fastest) of {runs} interleaved runs")
    print("| command | seconds | peak RSS MB |\n| --- | ---: | ---: |")
    for name, ts in times.items():
        print(f"| {name} | {statistics.median(ts):.3f} ({min(ts):.3f}) | "
              f"{max(peaks[name]) / 1024:.1f} |")
    ratio = statistics.median(times["pxd check --links"]) / statistics.median(
        times["pxd build (cold)"])
    print(f"check / cold build: {ratio:.2f} (goal: at most {RATIO_MAX:.2f})")

    with open(os.path.join(data, "pages.txt"), "w") as f:
        for dirpath, _, files in sorted(os.walk(out)):
            for name in sorted(files):
                if name.endswith(".html"):
                    f.write(os.path.join(dirpath, name) + "\n")
    if subprocess.run(["pkg-config", "--exists", "gumbo"]).returncode != 0:
        fail("the tokenizers are compared with gumbo's: apt-get install libgumbo-dev pkgconf")
    program = os.path.join(data, "tokenizers")
    subprocess.run(["g++", "-O2", "-std=c++20", "-I", ROOT, os.path.join(HERE, "tokenizers.cc"),
                    os.path.join(ROOT, "links", "html.cc"),
                    os.path.join(ROOT, "htmlref", "htmlref.cc"), "-lgumbo", "-o", program],
                   check=True)
    tokenized = subprocess.run([program, os.path.join(data, "pages.txt"), "5"])
    if ratio > RATIO_MAX or tokenized.returncode != 0:
        sys.exit(1)


if __name__ == "__main__":
    main()
