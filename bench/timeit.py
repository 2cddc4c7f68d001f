#!/usr/bin/env python3
"""Runs commands several times each, in one process, and prints the median wall time and the peak
resident memory of each, so that programs and their floors are measured side by side.

usage: timeit.py RUNS NAME=COMMAND [NAME=COMMAND ...]
COMMAND is run by /bin/sh; its standard output and error are discarded.

The benchmarks in the folders below import run_timed and peak_rss from here."""
import os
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


TIME = "/usr/bin/time"


def run_timed(argv, stdout_path=None):
    """Runs argv once, its standard output to stdout_path (opened inside the timing, as a shell
    redirection would be) or discarded; returns (wall seconds, exit status)."""
    start = time.perf_counter()
    out = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
    try:
        status = subprocess.run(argv, stdout=out, stderr=subprocess.DEVNULL).returncode
    finally:
        if stdout_path:
            out.close()
    return time.perf_counter() - start, status


def peak_rss(argv, stdout_path=None):
    """Peak resident set size of one run of argv, in bytes.

    /usr/bin/time reports it for the program alone. Without it the figure comes from wait4,
    which also counts the image of this Python process that the child started as (about the
    same for every tool, so only the differences mean anything).
    """
    out = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
    try:
        if os.path.exists(TIME):
            r = subprocess.run([TIME, "-f", "%M"] + argv, stdout=out, stderr=subprocess.PIPE)
            return int(r.stderr.decode().strip().splitlines()[-1]) * 1024
        child = subprocess.Popen(argv, stdout=out, stderr=subprocess.DEVNULL)
        _, _, usage = os.wait4(child.pid, 0)
        return usage.ru_maxrss * 1024
    finally:
        if stdout_path:
            out.close()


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
