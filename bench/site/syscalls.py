#!/usr/bin/env python3
"""Counts the system calls of `pxd build` on the 10,000-page site with `strace -c -f`, per page,
for a cold build (empty OUT) and for a rebuild over the existing pages (the shared header
changed, so every page is written again), one thread each so that the calls are the build's own.
Then times both kinds of build in OUT folders on each file system given, interleaved runs, median
and fastest: the place of OUT decides what replacing a page costs (ext4 writes a file out at once
when a rename replaces another, and a file system mounted with `discard` pays for every freed
block).

usage: bench/site/syscalls.py PXD[,PXD...] [FOLDER[,FOLDER...]] [RUNS=5] [JOBS=1]

Each PXD is a pxd binary (several are compared side by side); each FOLDER gets a site of its own
in FOLDER/pxd-syscalls/ (default: bench/data/). Counting needs strace; without it only the times
are shown."""
import os
import shutil
import statistics
import subprocess
import sys
import time

from run import remove_build

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PAGES = 10000


def generate(folder, name="pxd-syscalls"):
    data = os.path.join(folder, name)
    shutil.rmtree(data, ignore_errors=True)
    subprocess.run([sys.executable, os.path.join(HERE, "gen_site.py"), data, str(PAGES)],
                   check=True, stdout=subprocess.DEVNULL)
    return data


CHANGES = [0]


def change_header(data):
    # A line of the header that grows by a byte each time: every page changes, and its size too,
    # as most changes of a shared header do (a page of the same size is compared byte for byte).
    CHANGES[0] += 1
    path = os.path.join(data, "site", "_inc", "header.pxd")
    with open(path) as f:
        lines = [line for line in f.read().splitlines(keepends=True)
                 if not line.startswith("<!-- header ")]
    with open(path, "w") as f:
        f.write("".join(lines) + "<!-- header " + "=" * CHANGES[0] + " -->\n")


def build(pxd, data, out, jobs, wrap=()):
    subprocess.run([*wrap, pxd, "build", "-q", "-j", str(jobs), os.path.join(data, "site"), out],
                   check=True)


def strace_counts(path):
    """{call: count} of an strace -c summary."""
    counts = {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) < 5 or not fields[3].isdigit() or fields[-1] == "total":
                continue
            counts[fields[-1]] = int(fields[3])
    return counts


def count_calls(pxds, data):
    summary = os.path.join(data, "strace.txt")
    rows = {}
    for pxd in pxds:
        out = os.path.join(data, "out-count")
        remove_build(out)
        build(pxd, data, out, 1, ("strace", "-c", "-f", "-o", summary))
        cold = strace_counts(summary)
        change_header(data)
        build(pxd, data, out, 1, ("strace", "-c", "-f", "-o", summary))
        rows[pxd] = (cold, strace_counts(summary))
    for k, kind in enumerate(("cold build", "rebuild over the pages")):
        print(f"system calls per page, {kind} (-j 1, {PAGES} pages):")
        calls = sorted({c for r in rows.values() for c in r[k]},
                       key=lambda c: -max(r[k].get(c, 0) for r in rows.values()))
        print("  " + "call".ljust(16) + "".join(os.path.basename(p)[:14].rjust(15) for p in pxds))
        for c in calls:
            per = [rows[p][k].get(c, 0) / PAGES for p in pxds]
            if max(per) >= 0.05:
                print("  " + c.ljust(16) + "".join(f"{v:15.2f}" for v in per))
        totals = [sum(rows[p][k].values()) / PAGES for p in pxds]
        print("  " + "all".ljust(16) + "".join(f"{v:15.2f}" for v in totals))


def time_builds(pxds, datas, runs, jobs):
    times = {}
    for i in range(runs):
        for data in datas:
            for pxd in pxds:
                out = os.path.join(data, "out-" + str(abs(hash(pxd))))
                remove_build(out)
                subprocess.run(["sync"])
                t = time.perf_counter()
                build(pxd, data, out, jobs)
                times.setdefault((data, pxd, "cold"), []).append(time.perf_counter() - t)
                change_header(data)
                t = time.perf_counter()
                build(pxd, data, out, jobs)
                times.setdefault((data, pxd, "rebuild"), []).append(time.perf_counter() - t)
    print(f"wall seconds, -j {jobs}, {runs} runs: median (fastest)")
    for (data, pxd, kind), t in sorted(times.items()):
        print(f"  {os.path.dirname(data):24} {os.path.basename(pxd):14} {kind:8} "
              f"{statistics.median(t):7.3f} ({min(t):.3f})")


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    pxds = [os.path.abspath(p) for p in sys.argv[1].split(",")]
    folders = sys.argv[2].split(",") if len(sys.argv) > 2 else [os.path.join(ROOT, "bench", "data")]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    jobs = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    datas = [generate(f) for f in folders]
    if shutil.which("strace"):
        count_calls(pxds, datas[0])
    time_builds(pxds, datas, runs, jobs)
    for data in datas:
        shutil.rmtree(data)


if __name__ == "__main__":
    main()
