#!/usr/bin/env python3
"""pxd markdown against md4c's own HTML renderer called directly (the md4c_html program built
beside pxd) on the same 40 MB Markdown file, with cat as the floor: wall times and peak memory.

usage: bench/markdown/bench.py [--build FOLDER] [--runs N] [--megabytes N]
The build folder (default build/) must be a Release build; the file goes to bench/data/markdown/."""
import argparse
import os
import random
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)
import content  # noqa: E402
from timeit import peak_rss, print_table, time_rounds  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--megabytes", type=int, default=40)
    args = ap.parse_args()
    pxd = os.path.join(args.build, "bin", "pxd")
    reference = os.path.join(args.build, "markdown", "md4c_html")
    data = os.path.join(os.path.dirname(HERE), "data", "markdown")
    os.makedirs(data, exist_ok=True)
    source = os.path.join(data, f"big-{args.megabytes}.md")
    if not os.path.exists(source):
        with open(source, "w") as f:
            f.write(content.document(random.Random(25), args.megabytes * 1_000_000))
    size = os.path.getsize(source)

    outputs = {tool: os.path.join(data, f"out-{tool}.html") for tool in ("cat", "pxd", "md4c")}
    tools = {
        "cat": (["cat", source], outputs["cat"]),
        "md4c": ([reference, source], outputs["md4c"]),
        "pxd": ([pxd, "markdown", source], outputs["pxd"]),
    }
    times = time_rounds(tools, args.runs, lambda tool: None)
    # The same HTML but for the ids of the headings, or the comparison means nothing.
    with open(outputs["pxd"]) as a, open(outputs["md4c"]) as b:
        if re.sub(r'<(h[1-6]) id="[^"]*">', r"<\1>", a.read()) != b.read():
            sys.exit("pxd markdown and md4c's renderer wrote different HTML")
    peak = {tool: peak_rss(argv, path) for tool, (argv, path) in tools.items()}
    print(f"{size / 1e6:.1f} MB of Markdown, {args.runs} runs each")
    median = print_table(tools, times, peak,
                         {"md4c": "md4c_html (md_html direct)", "pxd": "pxd markdown"})
    for tool in ("md4c", "pxd"):
        print(f"  {tool}: {size / median[tool] / 1e6:.0f} MB/s")
    print(f"  pxd's throughput as a share of md4c's: {median['md4c'] / median['pxd']:.2f}")


if __name__ == "__main__":
    main()
