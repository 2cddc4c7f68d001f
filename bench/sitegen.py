"""What the site generators (bench/site/gen_site.py, bench/links/gen_site.py) share: their
command line, OUTPUT_DIR N with a random source seeded by N so that a size always gives the same
site, the words of the pages' text, and writing a file with the folders above it."""
import os
import random
import sys

WORDS = ("the quick brown fox jumps over lazy dog lorem ipsum dolor sit amet bakery bread "
         "sourdough rye oven crumb starter flour water salt morning harbour lane caraway "
         "cardamom knots pastry butter proof shape bake cool slice").split()


def arguments():
    """(OUTPUT_DIR, N, the random source for N) from the command line."""
    out, n = sys.argv[1], int(sys.argv[2])
    return out, n, random.Random(n)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", newline="\n") as f:
        f.write(text)
