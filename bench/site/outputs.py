#!/usr/bin/env python3
"""Times sitebatch writing the 10,000 pages of gen_site.py in the three cases an all-or-nothing
writer meets: into an empty folder, over the pages of an earlier identical run, and over pages
that all changed (the shared footer differs from the one the pages were made with).

usage: bench/site/outputs.py SITEBATCH [BASELINE_SITEBATCH] [RUNS=5]

SITEBATCH is a Release build's bin/sitebatch. BASELINE_SITEBATCH, when given, is an earlier
build timed beside it in the same runs (interleaved, so a drift of the machine's speed hits both
alike), for before-and-after figures. The goals:
- into an empty folder, at most 15% slower than the baseline (when one is given);
- over identical pages, no slower than into an empty folder (5% allowed for noise).
Every run is checked for its 10,000 pages; the site lives in bench/data/outputs/."""
import os
import shutil
import statistics
import subprocess
import sys
import importlib.util

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PAGES = 10000
EMPTY_SLOWDOWN_MAX = 1.15
NOISE = 1.05

_found = importlib.util.spec_from_file_location("bench_timeit",
                                                os.path.join(os.path.dirname(HERE), "timeit.py"))
_timeit = importlib.util.module_from_spec(_found)
_found.loader.exec_module(_timeit)
measure = _timeit.measure


def fail(msg):
    print(msg, file=sys.stderr)
    sys.exit(1)


def count_pages(folder):
    return sum(1 for e in os.scandir(folder) if e.name.endswith(".html"))


def set_footer(data, version):
    # Rewriting the footer changes every page; two versions alternate so each run changes them.
    path = os.path.join(data, "src", "inc", "footer.pxd")
    with open(path) as f:
        text = f.read()
    base = text.split("<!--v")[0]
    with open(path, "w") as f:
        f.write(base + f"<!--v{version}-->" if version else base)


def one_run(data, sitebatch, case, out, run_index):
    """Prepares the case outside the timing, then times one run of sitebatch."""
    if case == "into empty":
        shutil.rmtree(out, ignore_errors=True)
    elif case == "over identical":
        set_footer(data, 0)
        subprocess.run([sitebatch, "src/", "out/"], cwd=data, check=True,
                       stderr=subprocess.DEVNULL)
    else:
        set_footer(data, 0)
        subprocess.run([sitebatch, "src/", "out/"], cwd=data, check=True,
                       stderr=subprocess.DEVNULL)
        set_footer(data, run_index + 1)
    t, _ = measure(f"cd '{data}' && '{sitebatch}' src/ out/")
    if count_pages(out) != PAGES:
        fail(f"{sitebatch} {case}: {count_pages(out)} pages, {PAGES} expected")
    set_footer(data, 0)
    return t


def main():
    if len(sys.argv) < 2:
        fail(__doc__)
    programs = {"after": os.path.abspath(sys.argv[1])}
    runs = 5
    if len(sys.argv) > 2:
        if sys.argv[2].isdigit():
            runs = int(sys.argv[2])
        else:
            programs["before"] = os.path.abspath(sys.argv[2])
            runs = int(sys.argv[3]) if len(sys.argv) > 3 else runs
    data = os.path.join(ROOT, "bench", "data", "outputs")
    shutil.rmtree(data, ignore_errors=True)
    subprocess.run([sys.executable, os.path.join(HERE, "gen_site.py"), data, str(PAGES)],
                   check=True)
    out = os.path.join(data, "out")
    cases = ("into empty", "over identical", "over changed")
    times = {(p, c): [] for p in programs for c in cases}
    for i in range(runs):
        for c in cases:
            for p, path in programs.items():
                times[(p, c)].append(one_run(data, path, c, out, i))
    median = {k: statistics.median(v) for k, v in times.items()}

    print(f"sitebatch, {PAGES:,d} pages, one thread, median of {runs} runs (ms)")
    print(f"{'':16s}" + "".join(f"{p:>10s}" for p in programs))
    for c in cases:
        print(f"{c:16s}" + "".join(f"{median[(p, c)] * 1000:10.1f}" for p in programs))
    ok = True
    if "before" in programs:
        ratio = median[("after", "into empty")] / median[("before", "into empty")]
        met = ratio <= EMPTY_SLOWDOWN_MAX
        ok &= met
        print(f"into empty: {ratio:.2f}x the baseline (goal: at most {EMPTY_SLOWDOWN_MAX}x) "
              f"{'met' if met else 'NOT met'}")
    ratio = median[("after", "over identical")] / median[("after", "into empty")]
    met = ratio <= NOISE
    ok &= met
    print(f"over identical: {ratio:.2f}x into empty (goal: no slower, {NOISE}x with noise) "
          f"{'met' if met else 'NOT met'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
