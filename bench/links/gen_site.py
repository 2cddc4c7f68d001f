#!/usr/bin/env python3
"""Writes a site of N pages for `pxd build SRC OUT` whose pages link as a blog's do: a header
with the site's navigation, a stylesheet and a logo with a srcset, sections with ids, links to
other posts and to their sections, links to other hosts and a mail link, and a footer. One page
in every thousand holds a link to a page that is not there and one to a section that is not
there, so a check has something to find; run.py makes sure it finds exactly those.

usage: gen_site.py OUTPUT_DIR N

OUTPUT_DIR/src/   index.pxd, about.pxd, blog/post-NNNNN.pxd (N of them), _inc/head.pxd and
                  _inc/foot.pxd, style.css, img/logo.png and img/logo-2x.png.
Prints the number of broken links it planted."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from sitegen import WORDS, arguments, write  # noqa: E402  (bench/sitegen.py)

# Kept free of lines that begin with '#' and of '@' inside arguments, as template text must be.
HEAD = ('<@ ?s site Harbour Lane Bakery@><!DOCTYPE html>\n<html lang="en">\n<head>\n'
        '<meta charset="utf-8">\n<title><@?g title@> | <@?g site@></title>\n'
        '<link rel="stylesheet" href="/style.css">\n'
        '<link rel="preconnect" href="https://fonts.example.org">\n</head>\n<body>\n'
        '<header>\n<a href="/"><img src="/img/logo.png" '
        'srcset="/img/logo.png 1x, /img/logo-2x.png 2x" alt="Harbour Lane"></a>\n'
        '<nav>\n  <a href="/">Home</a>\n  <a href="/about.html">About</a>\n'
        '  <a href="/blog/">Blog</a>\n  <a href="/about.html#visit">Visit</a>\n</nav>\n'
        '</header>\n<main>\n')
FOOT = ('</main>\n<footer>\n<p>&copy; 2026 <@?g site@> &middot; '
        '<a href="mailto:hello@example.org">Write to us</a> &middot; '
        '<a href="https://example.org/harbour-lane?from=site&amp;lang=en">Elsewhere</a> '
        '&middot; <a href="#top">Top</a></p>\n</footer>\n</body>\n</html>\n')


def words(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def post(rng, i, n, broken):
    parts = ["<@ ?s pxd_include_path _inc/@ ?s title Loaf ", str(i + 1), "@ ?i head @>",
             f'<article id="post-{i}">\n<h1><@?g title@></h1>\n']
    for s in range(1, rng.randint(3, 5) + 1):
        parts.append(f'<h2 id="s{s}">{words(rng, 4).capitalize()}</h2>\n')
        parts.append("<p>" + words(rng, rng.randint(40, 80)).capitalize())
        other = rng.randrange(n)
        parts.append(f' <a href="post-{other:05d}.html">{words(rng, 3)}</a>')
        parts.append(f' <a href="../blog/post-{rng.randrange(n):05d}.html#s1">{words(rng, 2)}</a>')
        parts.append(f' <a href="#s{s}">here</a>')
        parts.append(f' <a href="https://example.org/bread/{other}">{words(rng, 2)}</a>.</p>\n')
    if broken:
        parts.append(f'<p><a href="post-{n + i:05d}.html">gone</a> '
                     f'<a href="post-{(i + 1) % n:05d}.html#nowhere">nowhere</a></p>\n')
    parts.append("</article>\n<@?i foot@>")
    return "".join(parts)


def main():
    out, n, rng = arguments()
    src = os.path.join(out, "src")
    write(os.path.join(src, "_inc/head.pxd"), HEAD)
    write(os.path.join(src, "_inc/foot.pxd"), FOOT)
    write(os.path.join(src, "style.css"), "body { margin: 0 auto; max-width: 40em }\n")
    write(os.path.join(src, "img/logo.png"), "png")
    write(os.path.join(src, "img/logo-2x.png"), "png")
    write(os.path.join(src, "index.pxd"),
          "<@ ?s pxd_include_path _inc/@ ?s title Home@ ?i head @><p>Fresh bread daily: "
          '<a href="blog/post-00000.html#s1">the first loaf</a>.</p>\n<@?i foot@>')
    write(os.path.join(src, "about.pxd"),
          "<@ ?s pxd_include_path _inc/@ ?s title About@ ?i head @>"
          '<h2 id="visit">Visit</h2><p>Harbour Lane 7.</p>\n<@?i foot@>')
    listing = "".join(f'<li><a href="post-{i:05d}.html">Loaf {i + 1}</a></li>\n' for i in range(n))
    write(os.path.join(src, "blog/index.pxd"),
          "<@ ?s pxd_include_path _inc/@ ?s title Blog@ ?i head @><ul>\n" + listing +
          "</ul>\n<@?i foot@>")
    planted = 0
    for i in range(n):
        broken = i % 1000 == 999
        planted += 2 if broken else 0
        write(os.path.join(src, f"blog/post-{i:05d}.pxd"), post(rng, i, n, broken))
    print(planted)


if __name__ == "__main__":
    main()
