#!/usr/bin/env python3
"""Writes a mostly-text template: about SIZE_MB megabytes of HTML-like text with one tag about
every 2 KB (sets, gets and the banner), for timing the composer against plain copying.

usage: gen_template.py OUTPUT [SIZE_MB=50]"""
import random
import sys

WORDS = ("the quick brown fox jumps over lazy dog lorem ipsum dolor sit amet bakery bread "
         "sourdough rye oven crumb starter flour water salt morning harbour lane").split()
TAGS = ["<@?s title Page number {n}@>", "<@?g title@>", "<@ ?g title @>", "<@?b@>"]


def main():
    out = sys.argv[1]
    size = int(float(sys.argv[2] if len(sys.argv) > 2 else 50) * 1024 * 1024)
    rng = random.Random(1)
    written = 0
    n = 0
    with open(out, "w") as f:
        while written < size:
            para = []
            length = 0
            while length < 2000:
                w = rng.choice(WORDS)
                para.append(w)
                length += len(w) + 1
            chunk = "<p>" + " ".join(para) + "</p>\n" + TAGS[n % len(TAGS)].format(n=n) + "\n"
            if n % 50 == 0:
                chunk += "# a comment line\n"
            f.write(chunk)
            written += len(chunk)
            n += 1


if __name__ == "__main__":
    main()
