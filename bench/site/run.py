#!/usr/bin/env python3
"""Times sitebatch and `pxd build` on sites of 1,000 and 10,000 pages against the floor of copying
the finished pages (cp -r) and against hugo building the same pages, with all cores and with one;
then the incremental builds of `pxd build`: nothing changed, one template changed, the shared
header changed, each header rebuild followed by a cold build that it is compared with.

usage: bench/site/run.py [BUILD_DIR=the repository's build/] [RUNS=5] [DATA_DIR=bench/data/site/]

BUILD_DIR should be a Release build, e.g.
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build --target sitebatch pxd
The sites are generated afresh under DATA_DIR by gen_site.py; the file system it is on is
reported, as it decides what replacing a file costs (see README.md). Before timing, the script
checks that sitebatch, pxd build and hugo produce the same page files byte for byte, so all do
the same work. Every timed run writes into a fresh destination (removed beforehand, outside the timing)
and is checked for its N pages afterwards. The runs of the four commands are interleaved, so a
drift of the machine's speed affects all of them alike; the files are warm in the page cache.
The incremental builds are timed as pxd alone, with no shell or /usr/bin/time around it (they
take milliseconds), and their peak memory is read from one more run under /usr/bin/time. The
header rebuild is held against the cold builds timed between its runs, not against those of the
first part, which ran minutes earlier beside other programs: on some file systems what a rebuild
pays for freeing the old pages depends on what was made and removed in the last minutes."""
import filecmp
import importlib.util
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# bench/timeit.py, loaded by its path: its module name would otherwise be the standard library's.
_found = importlib.util.spec_from_file_location("bench_timeit",
                                                os.path.join(os.path.dirname(HERE), "timeit.py"))
_timeit = importlib.util.module_from_spec(_found)
_found.loader.exec_module(_timeit)
measure = _timeit.measure

SIZES = (1000, 10000)

# What sitebatch has to reach, at 10,000 pages.
FLOOR_RATIO_MAX = 2.5   # time against cp -r of the finished pages
HUGO_SPEEDUP_MIN = 3.0  # pages/s against hugo with all its cores
LINEAR_MAX = 1.2        # time per page at 10,000 pages against that at 1,000
MEMORY_MAX = 1.25       # peak memory at 10,000 pages against that at 1,000

# What pxd build has to reach with all cores, at 10,000 pages.
BUILD_FLOOR_RATIO_MAX = 1.0   # cold build against cp -r of the finished pages
BUILD_HUGO_SPEEDUP_MIN = 5.0  # against hugo with all its cores
NOOP_MAX = 0.050              # seconds, nothing changed
ONE_PAGE_MAX = 0.030          # seconds, one template changed
BUILD_MEMORY_MAX = 64 * 1024  # KiB of peak resident memory


def fail(msg):
    print(msg, file=sys.stderr)
    sys.exit(1)


def build_programs(build):
    cache = os.path.join(build, "CMakeCache.txt")
    if not os.path.exists(cache):
        fail(f"{build} is not a configured build folder; configure a Release build with\n"
             f"  cmake -S {ROOT} -B {build} -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF")
    with open(cache) as f:
        build_type = next((line.split("=", 1)[1].strip() for line in f
                           if line.startswith("CMAKE_BUILD_TYPE:")), "")
    if build_type != "Release":
        print(f"warning: {build} is a '{build_type}' build; the goals are for Release builds")
    subprocess.run(["cmake", "--build", build, "--target", "sitebatch", "pxd", "-j",
                    str(os.cpu_count())], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build, "bin", "sitebatch"), os.path.join(build, "bin", "pxd")


def hugo_single_core():
    # Pinning to one CPU keeps the garbage collector and the runtime's helper threads there too;
    # the Go runtime then also sets GOMAXPROCS to 1 by itself.
    if shutil.which("taskset"):
        return "taskset -c 0 hugo"
    return "GOMAXPROCS=1 hugo"


def page_files(folder):
    return sorted(e.name for e in os.scandir(folder) if e.name.endswith(".html"))


def generate(data, n):
    shutil.rmtree(data, ignore_errors=True)
    subprocess.run([sys.executable, os.path.join(HERE, "gen_site.py"), data, str(n)], check=True)


def check_same_pages(data, n, sitebatch, pxd, hugo):
    """Builds the site once with each tool and fails unless all wrote the same N files."""
    sb_out = os.path.join(data, "out", "pages")
    run = subprocess.run([sitebatch, "src/", "out/pages/"], cwd=data, capture_output=True,
                         text=True)
    lines = run.stderr.splitlines()
    ok = sum(1 for line in lines if line.startswith("[sitebatch] ") and line.endswith("SUCCESS!"))
    if run.returncode != 0 or ok != n or len(lines) != n:
        fail(f"sitebatch on {n} pages: status {run.returncode}, {ok} of {len(lines)} lines "
             f"report SUCCESS!, {n} expected")
    if len(page_files(sb_out)) != n:
        fail(f"sitebatch wrote {len(page_files(sb_out))} pages, {n} expected")
    pxd_out = os.path.join(data, "out", "pxd-check")
    run = subprocess.run([pxd, "build", "-q", "site", "out/pxd-check"], cwd=data,
                         capture_output=True, text=True)
    if run.returncode != 0 or run.stderr:
        fail(f"pxd build on {n} pages: status {run.returncode}, {run.stderr[:400]}")
    names = page_files(sb_out)
    _, mismatch, errors = filecmp.cmpfiles(sb_out, pxd_out, names, shallow=False)
    if page_files(pxd_out) != names or mismatch or errors:
        fail(f"pxd build's pages differ from sitebatch's on {n} pages")
    remove_build(pxd_out)
    if not hugo:
        return sb_out
    hugo_out = os.path.join(data, "out", "hugo-check")
    subprocess.run(["hugo", "--quiet", "-s", os.path.join(data, "hugo"), "-d", hugo_out],
                   check=True)
    names = page_files(sb_out)
    if page_files(hugo_out) != names:
        fail(f"hugo wrote other page files than sitebatch on {n} pages")
    _, mismatch, errors = filecmp.cmpfiles(sb_out, hugo_out, names, shallow=False)
    if mismatch or errors:
        fail(f"hugo's pages differ from sitebatch's on {n} pages, e.g. {(mismatch + errors)[0]}")
    shutil.rmtree(hugo_out)
    return sb_out


def time_site(data, n, runs, sitebatch, pxd, hugo):
    pages = check_same_pages(data, n, sitebatch, pxd, hugo)
    # cp and sitebatch run in the site's folder with relative paths, as a user types them.
    dest = os.path.join(data, "out", "timed")
    rel_pages = os.path.relpath(pages, data)
    commands = {
        "cp -r": f"cd '{data}' && cp -r {rel_pages} out/timed",
        "sitebatch": f"cd '{data}' && '{sitebatch}' src/ out/timed/",
        "pxd build, all cores": f"cd '{data}' && '{pxd}' build -q site out/timed",
        "pxd build, one core": f"cd '{data}' && '{pxd}' build -q -j 1 site out/timed",
    }
    if hugo:
        project = os.path.join(data, "hugo")
        commands["hugo, all cores"] = f"hugo --quiet -s '{project}' -d '{dest}'"
        commands["hugo, one core"] = f"{hugo_single_core()} --quiet -s '{project}' -d '{dest}'"
    times = {name: [] for name in commands}
    peaks = {name: [] for name in commands}
    for _ in range(runs):
        for name, command in commands.items():
            remove_build(dest)
            t, rss = measure(command)
            written = len(page_files(dest)) if os.path.isdir(dest) else 0
            if written != n:
                fail(f"{name} on {n} pages wrote {written} pages: {command}")
            times[name].append(t)
            peaks[name].append(rss)
    remove_build(dest)
    return {name: (statistics.median(times[name]), max(peaks[name])) for name in commands}


def time_incremental(data, n, runs, pxd):
    """Times pxd build over a finished build: with nothing changed, with one template changed and
    with the shared header changed (each change made before its run, outside the timing), and
    checks after each timed run that the changed pages are what a cold build gives."""
    out = os.path.join(data, "out", "incremental")
    remove_build(out)
    command = f"cd '{data}' && '{pxd}' build -q site out/incremental"
    argv = [pxd, "build", "-q", "site", "out/incremental"]
    subprocess.run(command, shell=True, check=True)
    # The record lies beside the output folder, named after it.
    record = os.path.getsize(os.path.join(data, "out", ".incremental.pxd-record"))
    page = os.path.join(data, "site", f"page-{n // 2:05d}.pxd")
    header = os.path.join(data, "site", "_inc", "header.pxd")
    original_page = open(page).read()
    original_header = open(header).read()
    results = {}

    cold_out = os.path.join(data, "out", "cold")
    cold_command = f"cd '{data}' && '{pxd}' build -q site out/cold"
    cold_argv = [pxd, "build", "-q", "site", "out/cold"]

    def pxd_alone(args):
        # Timed as pxd alone, from its start to its exit: the shell and /usr/bin/time that
        # measure() runs it under cost some 4 ms more here, as much as a third of the goal of a
        # one-page change. The peak memory comes from one more run under them.
        start = time.perf_counter()
        subprocess.run(args, cwd=data, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True)
        return time.perf_counter() - start

    def timed(name, change, check, cold_beside=False):
        times = []
        colds = []
        for i in range(runs):
            change(i)
            times.append(pxd_alone(argv))
            check(i)
            if cold_beside:
                # A cold build right after each rebuild, so that both meet the machine and its
                # file system in the same state: what freeing files costs depends on what was
                # freed and written in the last minutes.
                remove_build(cold_out)
                colds.append(pxd_alone(cold_argv))
        change(runs)
        _, rss = measure(command)
        check(runs)
        results[name] = (statistics.median(times), rss)
        if cold_beside:
            remove_build(cold_out)
            _, rss = measure(cold_command)
            remove_build(cold_out)
            results[COLD_BESIDE] = (statistics.median(colds), rss)

    def same(path, want):
        with open(path) as f:
            if want not in f.read():
                fail(f"pxd build left {path} without {want!r}")

    def change_page(i):
        with open(page, "w") as f:
            f.write(original_page.replace("</h1>", f"</h1><p>edit {i}</p>"))

    def change_header(i):
        with open(header, "w") as f:
            f.write(original_header.replace("<title>", f"<meta name=\"rev\" content=\"{i}\">\n<title>"))

    timed("no change", lambda i: None, lambda i: None)
    timed("one template changed", change_page,
          lambda i: same(os.path.join(out, f"page-{n // 2:05d}.html"), f"<p>edit {i}</p>"))
    timed("shared header changed", change_header,
          lambda i: same(os.path.join(out, "page-00000.html"), f'content="{i}"'), cold_beside=True)
    with open(page, "w") as f:
        f.write(original_page)
    with open(header, "w") as f:
        f.write(original_header)
    remove_build(out)
    return results, record


COLD_BESIDE = "cold, beside the header"
REPORT = []


def remove_build(out):
    """Removes an output folder of pxd build and the record beside it, so that the next build
    into it is a cold one."""
    shutil.rmtree(out, ignore_errors=True)
    parent, name = os.path.split(os.path.normpath(out))
    try:
        os.remove(os.path.join(parent, "." + name + ".pxd-record"))
    except FileNotFoundError:
        pass


def file_system_of(folder):
    """The type and mount options of the file system that holds folder."""
    best = ("", "unknown", "")
    try:
        with open("/proc/self/mounts") as mounts:
            lines = mounts.read().splitlines()
    except OSError:
        lines = []
    for line in lines:
        fields = line.split()
        if len(fields) < 4:
            continue
        point = fields[1].replace("\\040", " ")
        inside = folder == point or folder.startswith(point.rstrip("/") + "/")
        if inside and len(point) >= len(best[0]):
            best = (point, fields[2], fields[3])
    return f"{best[1]} ({best[2]})"


def say(line=""):
    """Prints a line of the report and keeps it for bench/data/site/result.txt."""
    print(line, flush=True)
    REPORT.append(line)


def verdict(ok):
    return "met" if ok else "NOT met"


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    data_root = os.path.abspath(sys.argv[3] if len(sys.argv) > 3
                                else os.path.join(ROOT, "bench", "data", "site"))
    sitebatch, pxd = build_programs(build)
    hugo = shutil.which("hugo") is not None
    if hugo:
        version = subprocess.run(["hugo", "version"], capture_output=True, text=True).stdout
        say(version.strip())
    else:
        say("hugo not found: install it with 'apt-get install hugo' to compare against it; "
            "timing without hugo")
    say(f"{os.cpu_count()} cores, {runs} runs of each command, medians and peak resident memory")
    os.makedirs(data_root, exist_ok=True)
    say(f"data on {file_system_of(data_root)}")

    results = {}
    incremental = {}
    for n in SIZES:
        data = os.path.join(data_root, str(n))
        generate(data, n)
        results[n] = time_site(data, n, runs, sitebatch, pxd, hugo)
        incremental[n] = time_incremental(data, n, runs, pxd)

    say(f"\n{'':22s}" + "".join(f"{n:>10,d} pages: ms   pages/s   MiB" for n in SIZES))
    for name in results[SIZES[0]]:
        row = f"{name:22s}"
        for n in SIZES:
            t, rss = results[n][name]
            row += f"{t * 1000:19.1f} {n / t:9,.0f} {rss / 1024:5.1f}"
        say(row)

    small, large = SIZES
    sb = {n: results[n]["sitebatch"] for n in SIZES}
    say()
    for n in SIZES:
        ratio = sb[n][0] / results[n]["cp -r"][0]
        say(f"{n:6,d} pages: sitebatch takes {ratio:.2f}x the time of cp -r "
            f"(goal: at most {FLOOR_RATIO_MAX}x) {verdict(ratio <= FLOOR_RATIO_MAX)}")
    if hugo:
        for n in SIZES:
            for name in ("hugo, all cores", "hugo, one core"):
                speedup = results[n][name][0] / sb[n][0]
                goal = ""
                if name == "hugo, all cores":
                    goal = (f" (goal: at least {HUGO_SPEEDUP_MIN}x) "
                            f"{verdict(speedup >= HUGO_SPEEDUP_MIN)}")
                say(f"{n:6,d} pages: sitebatch makes {speedup:.2f}x the pages/s of {name}{goal}")
    per_page = (sb[large][0] / large) / (sb[small][0] / small)
    say(f"time per page at {large:,d} pages / at {small:,d}: {per_page:.2f} "
        f"(linear: at most {LINEAR_MAX}) {verdict(per_page <= LINEAR_MAX)}")
    memory = sb[large][1] / sb[small][1]
    per_page_bytes = (sb[large][1] - sb[small][1]) * 1024 / (large - small)
    say(f"peak memory at {large:,d} pages / at {small:,d}: {memory:.2f}, "
        f"{per_page_bytes:.0f} bytes more per page "
        f"(flat: at most {MEMORY_MAX}) {verdict(memory <= MEMORY_MAX)}")

    say("\npxd build over a finished build (-q, all cores)")
    say(f"{'':22s}" + "".join(f"{n:>10,d} pages: ms           MiB" for n in SIZES))
    for name in incremental[small][0]:
        row = f"{name:22s}"
        for n in SIZES:
            t, rss = incremental[n][0][name]
            row += f"{t * 1000:19.1f}           {rss / 1024:5.1f}"
        say(row)
    say()
    cold = {n: results[n]["pxd build, all cores"] for n in SIZES}
    ratio = cold[large][0] / results[large]["cp -r"][0]
    say(f"{large:6,d} pages: cold pxd build takes {ratio:.2f}x the time of cp -r "
        f"(goal: at most {BUILD_FLOOR_RATIO_MAX}x) {verdict(ratio <= BUILD_FLOOR_RATIO_MAX)}")
    if hugo:
        speedup = results[large]["hugo, all cores"][0] / cold[large][0]
        say(f"{large:6,d} pages: cold pxd build is {speedup:.2f}x as fast as hugo, all cores "
            f"(goal: at least {BUILD_HUGO_SPEEDUP_MIN}x) {verdict(speedup >= BUILD_HUGO_SPEEDUP_MIN)}")
    inc = incremental[large][0]
    say(f"{large:6,d} pages: no-op build {inc['no change'][0] * 1000:.1f} ms "
        f"(goal: under {NOOP_MAX * 1000:.0f} ms) {verdict(inc['no change'][0] < NOOP_MAX)}")
    one = inc["one template changed"][0]
    say(f"{large:6,d} pages: one template changed {one * 1000:.1f} ms "
        f"(goal: under {ONE_PAGE_MAX * 1000:.0f} ms) {verdict(one < ONE_PAGE_MAX)}")
    head = inc["shared header changed"][0]
    beside = inc[COLD_BESIDE][0]
    say(f"{large:6,d} pages: shared header changed {head * 1000:.1f} ms against the "
        f"{beside * 1000:.1f} ms of cold builds timed beside it, after each "
        f"(goal: no slower) {verdict(head <= beside)}; the cold builds above took "
        f"{cold[large][0] * 1000:.1f} ms")
    peak = max(cold[large][1], *(v[1] for v in inc.values()))
    say(f"{large:6,d} pages: peak memory {peak / 1024:.1f} MiB "
        f"(goal: under {BUILD_MEMORY_MAX / 1024:.0f} MiB) {verdict(peak < BUILD_MEMORY_MAX)}")
    grown = (cold[large][1] - cold[small][1]) * 1024
    record_grown = incremental[large][1] - incremental[small][1]
    say(f"peak memory of a cold build grows by {grown / 1024:.0f} KiB from {small:,d} to "
        f"{large:,d} pages; the record by {record_grown / 1024:.0f} KiB "
        f"(goal: no more than the record) {verdict(grown <= record_grown)}")
    with open(os.path.join(data_root, "result.txt"), "w") as f:
        f.write("\n".join(REPORT) + "\n")


if __name__ == "__main__":
    main()
