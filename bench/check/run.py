#!/usr/bin/env python3
"""Times `pxd check` on the 10,000-page site of bench/site/ against `sitebatch` building the same
pages, in one run: checking a site must take no longer than building it.

usage: bench/check/run.py [BUILD_DIR=the repository's build/] [RUNS=5] [PAGES=10000]

BUILD_DIR should be a Release build. The site is generated afresh under bench/data/check/ by
bench/site/gen_site.py. Before timing, the script makes sure that the site checks clean (status 0,
nothing printed) and that sitebatch builds every page. The runs of the two commands are
interleaved, each sitebatch run into an empty destination (emptied outside the timing), with the
files warm in the page cache. Both run in the site's folder with relative paths, as a user types
them; the checker is given the pages (its includes live in src/inc/, which sitebatch skips as a
folder, and which a page-by-page check of the folder would take for pages)."""
import glob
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

RATIO_MAX = 1.0  # pxd check's time against sitebatch's on the same pages


def main():
    build = built_tools(sys.argv, ["pxd", "sitebatch"], ROOT)
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    pxd = os.path.join(build, "bin", "pxd")
    sitebatch = os.path.join(build, "bin", "sitebatch")

    data = os.path.join(BENCH, "data", "check")
    shutil.rmtree(data, ignore_errors=True)
    subprocess.run([sys.executable, os.path.join(BENCH, "site", "gen_site.py"), data, str(n)],
                   check=True)
    pages = sorted(os.path.relpath(p, data) for p in glob.glob(os.path.join(data, "src", "*.pxd")))
    if len(pages) != n:
        fail(f"gen_site.py wrote {len(pages)} pages, {n} expected")

    # The arguments go through a file: 10,000 paths are more than a command line should carry.
    with open(os.path.join(data, "pages.txt"), "w") as f:
        f.write("\n".join(pages) + "\n")
    check = f"cd '{data}' && xargs -a pages.txt '{pxd}' check"
    build_pages = f"cd '{data}' && '{sitebatch}' src/ out/"

    first = subprocess.run(["/bin/sh", "-c", check], capture_output=True, text=True)
    if first.returncode != 0 or first.stdout or first.stderr:
        fail(f"the site does not check clean: status {first.returncode}\n{first.stderr[:2000]}")
    out = os.path.join(data, "out")
    times = {"pxd check": [], "sitebatch": []}
    peaks = {"pxd check": [], "sitebatch": []}
    for _ in range(runs):
        shutil.rmtree(out, ignore_errors=True)
        t, rss = measure(build_pages)
        if len([e for e in os.scandir(out) if e.name.endswith(".html")]) != n:
            fail("sitebatch did not write every page")
        times["sitebatch"].append(t)
        peaks["sitebatch"].append(rss)
        t, rss = measure(check)
        times["pxd check"].append(t)
        peaks["pxd check"].append(rss)

    lines = [f"{n} pages, {runs} runs each, medians:"]
    for name in times:
        lines.append(f"  {name:10s} {statistics.median(times[name]) * 1000:8.1f} ms   "
                     f"peak {max(peaks[name]) / 1024:6.1f} MiB")
    ratio = statistics.median(times["pxd check"]) / statistics.median(times["sitebatch"])
    lines.append(f"pxd check / sitebatch: {ratio:.2f} (goal: at most {RATIO_MAX:.2f})")
    print("\n".join(lines))
    with open(os.path.join(data, "result.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    if ratio > RATIO_MAX:
        fail("pxd check is slower than sitebatch building the same pages")


if __name__ == "__main__":
    main()
