#!/usr/bin/env python3
"""Runs commands several times each, in one process, and prints the median wall time and the peak
resident memory of each, so that programs and their floors are measured side by side.

usage: timeit.py RUNS NAME=COMMAND [NAME=COMMAND ...]
COMMAND is run by /bin/sh; its standard output and error are discarded."""
import statistics
import subprocess
import sys
import tempfile
import time


def measure(command):
    # /usr/bin/time reports the peak resident memory of what it runs. Asking the kernel through
    # wait4 here would count the pages this Python process had when it forked.
    with tempfile.NamedTemporaryFile("r") as peak:
        start = time.perf_counter()
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak.name, "/bin/sh", "-c", command],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        elapsed = time.perf_counter() - start
        return elapsed, int(peak.read().split()[-1])


def main():
    runs = int(sys.argv[1])
    results = {}
    for entry in sys.argv[2:]:
        name, command = entry.split("=", 1)
        times, peaks = [], []
        for _ in range(runs):
            t, rss = measure(command)
            times.append(t)
            peaks.append(rss)
        results[name] = (statistics.median(times), max(peaks))
    for name, (t, rss) in results.items():
        print(f"{name:24s} median {t * 1000:9.1f} ms   peak {rss / 1024:8.1f} MiB")
    return results


if __name__ == "__main__":
    main()
