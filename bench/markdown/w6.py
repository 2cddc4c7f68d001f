#!/usr/bin/env python3
"""W6: a site of 10,000 Markdown posts (about 3 KB each: headings, lists, links, emphasis, a code
block, a table; front matter with title, date, tags and description) through one layout with a
header and a footer partial, built by pxd build and, from the same content, by hugo. Times a cold
build of each with all cores, then pxd's no-op build and its build after one post is edited, and
the peak memory of pxd's cold build.

usage: bench/markdown/w6.py [--build FOLDER] [--pages N] [--runs N] [--folder DIR]
hugo comes from Debian (apt-get install hugo); without it the hugo row is left out. The sites are
written under bench/data/w6/ unless --folder names another place."""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)
import content  # noqa: E402
from timeit import peak_rss, run_timed  # noqa: E402

HEADER = ('<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
          '<title>{title} | Harbour Lane Bakery</title>\n</head>\n<body>\n<header>\n'
          '<nav><a href="{root}index.html">Home</a></nav>\n</header>\n<main>\n')
FOOTER = '</main>\n<footer>\n<p>&copy; 2026 Harbour Lane Bakery</p>\n</footer>\n</body>\n</html>\n'


def front_matter(n, rng):
    tags = ", ".join(rng.sample(content.WORDS, 3))
    return (f"---\ntitle: \"Post {n}: {rng.choice(content.WORDS)}?\"\n"
            f"date: 2026-{1 + n % 12:02d}-{1 + n % 28:02d}\n"
            f"tags: [{tags}]\n"
            f"description: \"{content.sentence(rng)} {content.sentence(rng)}\"\n---\n")


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


LAYOUT = ("<@?i _inc/header@><article>\n<h1><@?g title@></h1>\n<p><@?g date@>, <@?g tags@></p>\n"
          "<@?i pxd:body@></article>\n<@?i _inc/footer@>")
HUGO_SINGLE = ('{{ partial "header.html" . }}<article>\n<h1>{{ .Title }}</h1>\n'
               '<p>{{ .Params.date }}, {{ delimit .Params.tags ", " }}</p>\n{{ .Content }}</article>\n'
               '{{ partial "footer.html" . }}')


def write_theme(root):
    """The header and footer partials and the posts' layout, of the pxd site and of hugo's."""
    write(f"{root}/pxd/_inc/header.pxd",
          HEADER.format(title="<@?g title@>", root="<@?g pxd_root@>"))
    write(f"{root}/pxd/_inc/footer.pxd", FOOTER)
    write(f"{root}/pxd/_layouts/default.pxd", LAYOUT)
    write(f"{root}/hugo/layouts/partials/header.html",
          HEADER.format(title="{{ .Title }}", root="{{ \"\" | relURL }}"))
    write(f"{root}/hugo/layouts/partials/footer.html", FOOTER)
    write(f"{root}/hugo/layouts/_default/single.html", HUGO_SINGLE)


def write_posts(root, pages, section, front=front_matter):
    """pages posts under SECTION/ of both sites, each front(n, rng) and a body of about 2.8 KB."""
    rng = random.Random(6)
    for n in range(pages):
        text = front(n, rng) + content.document(rng, 2800)
        write(f"{root}/pxd/{section}/post-{n:05d}.md", text)
        write(f"{root}/hugo/content/{section}/post-{n:05d}.md", text)


def generate(root, pages):
    write_theme(root)
    write(f"{root}/hugo/hugo.toml", 'baseURL = "/"\ntitle = "W6"\nuglyURLs = true\n'
          'disableKinds = ["taxonomy", "term", "RSS", "sitemap", "404", "home", "section"]\n'
          # Code blocks as pxd writes them, not coloured by a highlighter.
          '[markup.highlight]\ncodeFences = false\n')
    write_posts(root, pages, "posts")


def timed(argv, runs, before=None):
    times = []
    for _ in range(runs):
        if before:
            before()
        seconds, status = run_timed(argv)
        if status != 0:
            sys.exit(f"{' '.join(argv)} failed with exit status {status}")
        times.append(seconds)
    return times


def prepared(name, version, generate):
    """The command line's arguments, its build's pxd and the folder of the sites, written there
    by generate(root, pages) unless they are there already in this version."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--pages", type=int, default=10_000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--folder", default=os.path.join(os.path.dirname(HERE), "data", name))
    args = ap.parse_args()
    pxd = os.path.abspath(os.path.join(args.build, "bin", "pxd"))
    root = os.path.abspath(args.folder)
    marker = f"{root}/pages-{args.pages}-{version}"
    if not os.path.exists(marker):
        shutil.rmtree(root, ignore_errors=True)
        generate(root, args.pages)
        write(marker, "")
    return args, pxd, root


def clear_pxd(root):
    """Takes away what pxd built into root/out, and its record: the next build is a cold one."""
    shutil.rmtree(f"{root}/out", ignore_errors=True)
    if os.path.exists(f"{root}/.out.pxd-record"):
        os.remove(f"{root}/.out.pxd-record")


def main():
    args, pxd, root = prepared("w6", "v3", generate)
    out = f"{root}/out"
    build = [pxd, "build", "-q", f"{root}/pxd", out]
    rows = {"pxd build, cold": timed(build, args.runs, lambda: clear_pxd(root))}
    hugo = shutil.which("hugo")
    if hugo:
        public = f"{root}/public"
        rows["hugo, cold"] = timed([hugo, "--quiet", "-s", f"{root}/hugo", "-d", public],
                                   args.runs, lambda: shutil.rmtree(public, ignore_errors=True))
    clear_pxd(root)
    run_timed(build)
    rows["pxd build, no-op"] = timed(build, args.runs)
    post = f"{root}/pxd/posts/post-00042.md"
    original = open(post).read()
    edits = iter(range(10 ** 6))

    def edit_post():
        with open(post, "w") as f:
            f.write(original + f"\nEdited {next(edits)}.\n")

    rows["pxd build, one post edited"] = timed(build, args.runs, edit_post)
    with open(post, "w") as f:
        f.write(original)
    clear_pxd(root)
    peak = peak_rss(build)
    sizes = [os.path.getsize(os.path.join(f"{root}/pxd/posts", n))
             for n in os.listdir(f"{root}/pxd/posts")]
    print(f"{len(sizes)} posts, {statistics.mean(sizes) / 1000:.1f} KB each on average, "
          f"{os.cpu_count()} cores, {args.runs} runs each")
    print(f"  {'build':<28} {'median s':>9} {'fastest s':>10}")
    for name, t in rows.items():
        print(f"  {name:<28} {statistics.median(t):9.3f} {min(t):10.3f}")
    if hugo:
        ratio = statistics.median(rows["hugo, cold"]) / statistics.median(rows["pxd build, cold"])
        print(f"  cold: pxd {ratio:.1f} times as fast as hugo")
    print(f"  pxd build, cold: peak RSS {peak / 1e6:.1f} MB")


if __name__ == "__main__":
    main()
