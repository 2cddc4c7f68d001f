#!/usr/bin/env python3
"""Runs commands several times each, in one process, and prints the median wall time and the peak
resident memory of each, so that programs and their floors are measured side by side.

usage: timeit.py RUNS NAME=COMMAND [NAME=COMMAND ...]
COMMAND is run by /bin/sh; its standard output and error are discarded.

The benchmarks in the folders below import run_timed, peak_rss, time_rounds, print_table,
built_tools and fail from here (with bench/ first on sys.path, so that this file and not the
standard library's module of the same name is the one imported)."""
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


def fail(msg):
    print(msg, file=sys.stderr)
    sys.exit(1)


def built_tools(argv, targets, root):
    """The build folder argv[1] names (default: root's build/), with targets built in it; exits
    with a message when it is not a configured build folder."""
    build = os.path.abspath(argv[1]) if len(argv) > 1 else os.path.join(root, "build")
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        fail(f"{build} is not a configured build folder; configure a Release build with\n"
             f"  cmake -S {root} -B {build} -DCMAKE_BUILD_TYPE=Release")
    subprocess.run(["cmake", "--build", build, "--target", *targets, "-j", str(os.cpu_count())],
                   check=True, stdout=subprocess.DEVNULL)
    return build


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


def time_rounds(tools, runs, before_each):
    """Runs each of tools ({name: (argv, stdout_path)}) runs + 1 times in turn; round 0 warms the
    page cache and is not counted. before_each(name) runs, untimed, before every run. Exits when
    a tool fails; returns {name: [wall seconds of each counted run]}."""
    times = {tool: [] for tool in tools}
    for round_ in range(runs + 1):
        for tool, (argv, stdout_path) in tools.items():
            before_each(tool)
            seconds, status = run_timed(argv, stdout_path)
            if status != 0:
                sys.exit(f"{tool} failed with exit status {status}")
            if round_ > 0:
                times[tool].append(seconds)
    return times


def print_table(tools, times, peak, labels):
    """Prints a row a tool: median and fastest wall time, the median as a multiple of cat's and
    the peak RSS (peak: {name: bytes}; labels: names to print in place of some tools' own).
    Returns the medians."""
    median = {tool: statistics.median(t) for tool, t in times.items()}
    print(f"  {'tool':<28} {'median':>8} {'fastest':>8} {'x cat':>7} {'peak RSS':>10}")
    for tool in tools:
        label = labels.get(tool, tool)
        print(f"  {label:<28} {median[tool]:8.3f} {min(times[tool]):8.3f} "
              f"{median[tool] / median['cat']:7.1f} {peak[tool] / 1e6:8.1f} MB")
    return median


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
