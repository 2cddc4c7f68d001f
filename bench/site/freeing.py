#!/usr/bin/env python3
"""Times what freeing the old pages costs a rebuild that replaces them all (the shared header
changed), against a cold build that frees nothing: with the old pages still only in memory (as
right after a build) and once they are on disk (after `sync`, as a site built yesterday is), and
`rm -rf` of the pages in both states. On a file system that frees blocks with a discard at once
(ext4 without a journal, mounted with `discard`) the pages on disk cost the most: a discard per
freed page, whatever the program that frees them.

usage: bench/site/freeing.py PXD [FOLDER=bench/data/] [RUNS=5] [JOBS=all cores]

The site of 10,000 pages is made in FOLDER/pxd-freeing/. The runs are interleaved; each prints
the median and the fastest in seconds."""
import os
import shutil
import statistics
import subprocess
import sys
import time

from run import file_system_of, remove_build
from syscalls import change_header, generate

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def timed(action):
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    pxd = os.path.abspath(sys.argv[1])
    folder = os.path.abspath(sys.argv[2] if len(sys.argv) > 2
                             else os.path.join(ROOT, "bench", "data"))
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    jobs = int(sys.argv[4]) if len(sys.argv) > 4 else os.cpu_count()
    data = generate(folder, "pxd-freeing")
    out = os.path.join(data, "out")
    argv = [pxd, "build", "-q", "-j", str(jobs), os.path.join(data, "site"), out]

    def build():
        subprocess.run(argv, check=True)

    def remove():
        remove_build(out)

    print(f"on {file_system_of(folder)}, -j {jobs}, {runs} runs")
    names = ("cold build", "rebuild, old pages in memory", "rebuild, old pages on disk",
             "rm -rf, pages in memory", "rm -rf, pages on disk")
    times = {name: [] for name in names}
    for _ in range(runs):
        remove_build(out)
        times["cold build"].append(timed(build))
        change_header(data)
        times["rebuild, old pages in memory"].append(timed(build))
        os.sync()
        change_header(data)
        times["rebuild, old pages on disk"].append(timed(build))
        times["rm -rf, pages in memory"].append(timed(remove))
        build()
        os.sync()
        times["rm -rf, pages on disk"].append(timed(remove))
    for name in names:
        print(f"{name:30s} {statistics.median(times[name]):7.3f} ({min(times[name]):.3f})")
    shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    main()
