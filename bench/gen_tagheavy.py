#!/usr/bin/env python3
"""Writes a tag-heavy template of about SIZE_MB megabytes: a ?g or ?s tag about every 30 bytes,
and a few includes of a small part in the same folder.

usage: gen_tagheavy.py OUTPUT_DIR [SIZE_MB=10]   (writes OUTPUT_DIR/tags.pxd and part.pxd)"""
import os
import sys


def main():
    out_dir = sys.argv[1]
    size = int(float(sys.argv[2] if len(sys.argv) > 2 else 10) * 1024 * 1024)
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "part.pxd"), "w") as f:
        f.write("<div class=part><@?g title@></div>\n")
    # About 30 bytes a tag, alternating gets and sets over about 100 variables.
    pieces = [
        "<li><@?g title@> item</li>\n",
        "<@?s item{n} value {n}@> text\n",
        "<b><@?g item{m}@></b> more\n",
    ]
    written = 0
    n = 0
    with open(os.path.join(out_dir, "tags.pxd"), "w") as f:
        f.write("<@?s title Benchmark page@>\n")
        while written < size:
            chunk = pieces[n % len(pieces)].format(n=n % 100, m=(n + 7) % 100)
            if n % 50000 == 0:
                chunk += "<@?i " + os.path.join(out_dir, "part.pxd") + "@>\n"
            f.write(chunk)
            written += len(chunk)
            n += 1


if __name__ == "__main__":
    main()
