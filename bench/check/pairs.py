#!/usr/bin/env python3
"""Times `pxd check` and `pxd build` on one page of N pairs `<@?s a b@><@?g a@>`, for N from
10,000 to 80,000, beside `pagemake` composing the same page: the checker places each engine event
on its command, and that must cost the same per command however many the page holds.

usage: bench/check/pairs.py [BUILD_DIR=the repository's build/] [RUNS=5]

BUILD_DIR should be a Release build. The pages are written under bench/data/check-pairs/. For
each size the three commands run interleaved, RUNS times each, with the files warm in the page
cache; the table shows the medians and the time per pair. The script fails when a pair costs pxd
check or pxd build more than twice as much at 80,000 pairs as at 10,000 (a cost that grows with
the page's commands: 8 times as many pairs took 64 times as long before)."""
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

SIZES = [10000, 20000, 40000, 80000]
GROWTH_MAX = 2.0  # time per pair at the largest size against the smallest


def main():
    build = built_tools(sys.argv, ["pxd", "pagemake"], ROOT)
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    pxd = os.path.join(build, "bin", "pxd")
    pagemake = os.path.join(build, "bin", "pagemake")

    data = os.path.join(BENCH, "data", "check-pairs")
    shutil.rmtree(data, ignore_errors=True)
    per_pair = {"pxd check": [], "pxd build": [], "pagemake": []}
    lines = [f"one page of N pairs, {runs} runs each, medians:",
             f"  {'N':>6s}  {'command':10s} {'ms':>9s} {'us/pair':>8s} {'peak MiB':>9s}"]
    for n in SIZES:
        src = os.path.join(data, str(n), "src")
        os.makedirs(src)
        with open(os.path.join(src, "p.pxd"), "w") as f:
            f.write("<@?s a b@><@?g a@>" * n + "\n")
        folder = os.path.dirname(src)
        commands = {
            "pxd check": f"cd '{folder}' && '{pxd}' check src/p.pxd",
            "pxd build": f"cd '{folder}' && '{pxd}' build --force src out",
            "pagemake": f"cd '{folder}' && '{pagemake}' src/p.pxd p.html",
        }
        # The page must check clean and be built, or the times say nothing.
        for name, command in commands.items():
            status = subprocess.run(["/bin/sh", "-c", command], capture_output=True).returncode
            if status != (1 if name == "pagemake" else 0):
                fail(f"{name} on {n} pairs exited with status {status}")
        times = {name: [] for name in commands}
        peaks = {name: [] for name in commands}
        for _ in range(runs):
            for name, command in commands.items():
                t, rss = measure(command)
                times[name].append(t)
                peaks[name].append(rss)
        for name in commands:
            t = statistics.median(times[name])
            per_pair[name].append(t / n)
            lines.append(f"  {n:6d}  {name:10s} {t * 1000:9.1f} {t / n * 1e6:8.3f} "
                         f"{max(peaks[name]) / 1024:9.1f}")
    failed = []
    for name in ("pxd check", "pxd build"):
        growth = per_pair[name][-1] / per_pair[name][0]
        lines.append(f"{name}: time per pair at {SIZES[-1]} pairs / at {SIZES[0]}: {growth:.2f} "
                     f"(goal: at most {GROWTH_MAX:.2f})")
        if growth > GROWTH_MAX:
            failed.append(name)
    print("\n".join(lines))
    with open(os.path.join(data, "result.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    if failed:
        fail(", ".join(failed) + ": the cost of a pair grows with the page")


if __name__ == "__main__":
    main()
