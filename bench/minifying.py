"""What the benchmarks of pxd minify on scripts (bench/minify/) and on stylesheets (bench/css/)
share: their command line, esbuild from npm, the fetched files, the size comparison file by file,
the timing of cat, pxd minify and esbuild over one corpus, and pxd minify's memory.

With bench/ first on sys.path, as for timeit.py beside it."""
import argparse
import concurrent.futures
import os
import subprocess

from timeit import peak_rss, print_table, time_rounds

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NODE = os.path.join(ROOT, "bench", "data", "node")
ESBUILD_VERSION = "0.24.0"


def arguments(parser=None):
    """The options both take (--pxd, --runs, --jobs), added to parser; the parsed arguments with
    pxd as an absolute path."""
    parser = parser or argparse.ArgumentParser()
    parser.add_argument("--pxd", default=os.path.join(ROOT, "build", "bin", "pxd"))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    args = parser.parse_args()
    args.pxd = os.path.abspath(args.pxd)
    return args


def esbuild_path(*more_packages):
    """esbuild, installed from npm into bench/data/node/ (with more_packages) when it is not
    there yet."""
    exe = os.path.join(NODE, "node_modules", ".bin", "esbuild")
    if not os.path.exists(exe):
        os.makedirs(NODE, exist_ok=True)
        subprocess.run(["npm", "install", "--silent", "--no-audit", "--no-fund", "--prefix", NODE,
                        "esbuild@" + ESBUILD_VERSION, *more_packages], check=True)
    return exe


def sources(data, fetch, extensions):
    """The files with one of extensions below data/src/, as sorted (path relative to it, path);
    fetch runs first when that folder is not there."""
    src = os.path.join(data, "src")
    if not os.path.isdir(src):
        subprocess.run([fetch], check=True)
    found = []
    for folder, _, names in os.walk(src):
        for name in names:
            if name.endswith(extensions):
                path = os.path.join(folder, name)
                found.append((os.path.relpath(path, src), path))
    return sorted(found)


def minified_sizes(files, pxd, esbuild, jobs, data):
    """Per file: (source bytes, pxd output bytes or None, esbuild output bytes or None)."""
    out = os.path.join(data, "bench-out")

    def one(item):
        rel, path = item
        mine = os.path.join(out, "pxd", rel)
        theirs = os.path.join(out, "esbuild", rel)
        os.makedirs(os.path.dirname(mine), exist_ok=True)
        os.makedirs(os.path.dirname(theirs), exist_ok=True)
        a = subprocess.run([pxd, "minify", path, mine], capture_output=True).returncode == 0
        b = subprocess.run([esbuild, path, "--minify-whitespace", "--log-level=error",
                            "--outfile=" + theirs], capture_output=True).returncode == 0
        return (os.path.getsize(path), os.path.getsize(mine) if a else None,
                os.path.getsize(theirs) if b else None)

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        return list(pool.map(one, files))


def compare_sizes(files, pxd, esbuild, jobs, data, folders):
    """Prints the total output sizes of pxd minify and esbuild over the files both accept;
    folders names what the files' top folders are (packages, package folders)."""
    packages = {rel.split("/")[0] for rel, _ in files}
    sizes = minified_sizes(files, pxd, esbuild, jobs, data)
    both = [s for s in sizes if s[1] is not None and s[2] is not None]
    src_total = sum(s[0] for s in both)
    mine_total = sum(s[1] for s in both)
    theirs_total = sum(s[2] for s in both)
    print(f"size: {len(files)} files from {len(packages)} {folders}, "
          f"{sum(s[0] for s in sizes) / 1e6:.1f} MB")
    print(f"  pxd minify failed on {sum(1 for s in sizes if s[1] is None)}, "
          f"esbuild on {sum(1 for s in sizes if s[2] is None)}; over the {len(both)} both took "
          f"({src_total / 1e6:.1f} MB):")
    print(f"  pxd minify {mine_total / 1e6:.2f} MB, esbuild --minify-whitespace "
          f"{theirs_total / 1e6:.2f} MB: pxd is {100 * (mine_total / theirs_total - 1):+.2f}% "
          f"(goal: within 2%)")


def time_tools(corpus, pxd, esbuild, runs):
    """Times cat (to a file), pxd minify and esbuild (unless None) over corpus and prints the
    table; returns the medians and the peak RSS of each, by tool."""
    stem, ext = os.path.splitext(corpus)
    out = lambda tool: f"{stem}.{tool}{ext}"
    tools = {
        "cat": (["cat", corpus], out("cat")),
        "pxd minify": ([pxd, "minify", corpus, out("pxd")], None),
    }
    if esbuild is not None:
        tools["esbuild"] = ([esbuild, corpus, "--minify-whitespace", "--log-level=error",
                             "--outfile=" + out("esbuild")], None)

    def remove_outputs(_tool):
        for f in (out("cat"), out("pxd"), out("esbuild")):
            if os.path.exists(f):
                os.remove(f)

    times = time_rounds(tools, runs, remove_outputs)
    peak = {tool: peak_rss(argv, stdout_path) for tool, (argv, stdout_path) in tools.items()}
    print(f"  {runs} runs each, wall time in seconds, peak RSS:")
    median = print_table(tools, times, peak, {"esbuild": "esbuild --minify-whitespace"})
    return median, peak


def print_memory(pxd, small, small_label, corpus, corpus_peak, big):
    """Prints pxd minify's peak RSS on small (shown as small_label), on corpus (corpus_peak, as
    measured) and on big, the corpus four times, beside that of pxd --version; removes big."""
    ext = os.path.splitext(corpus)[1]
    folder = os.path.dirname(corpus)
    small_rss = peak_rss([pxd, "minify", small, os.path.join(folder, "small.min" + ext)])
    big_rss = peak_rss([pxd, "minify", big, os.path.join(folder, "big.min" + ext)])
    # What the program takes before it reads anything: its code and shared libraries.
    base_rss = peak_rss([pxd, "--version"])
    print(f"\nmemory: pxd minify peak RSS {small_rss / 1e6:.1f} MB on {small_label}, "
          f"{corpus_peak / 1e6:.1f} MB on the corpus ({os.path.getsize(corpus) / 1e6:.0f} MB), "
          f"{big_rss / 1e6:.1f} MB on it four times ({os.path.getsize(big) / 1e6:.0f} MB) "
          f"(goal: under 8 MB)")
    print(f"  pxd --version alone: {base_rss / 1e6:.1f} MB, so the minifying itself takes "
          f"{(big_rss - base_rss) / 1e6:.1f} MB on the largest input")
    os.remove(big)
