#!/usr/bin/env python3
"""Writes a site of N pages twice: as sitebatch templates and as a hugo project that renders the
same bytes, so that both tools are timed on the same work.

usage: gen_site.py OUTPUT_DIR N

OUTPUT_DIR/src/      N templates page-NNNNN.pxd; each sets the include path and its title, and
                     includes src/inc/header.pxd and src/inc/footer.pxd found along that path.
                     sitebatch must run with OUTPUT_DIR as its working directory, since the
                     include path is relative (as every path in a template is).
OUTPUT_DIR/site/     the same N templates laid out for `pxd build site OUT`: the includes in
                     site/_inc/ (a '_' folder: partials, not pages), the include path "_inc/"
                     relative to the site folder, as pxd build resolves it.
OUTPUT_DIR/hugo/     the hugo project: a baseof/single layout with header and footer partials and
                     N content files page-NNNNN.html holding the title and the same body.

Both write OUTPUT_DIR-relative page-NNNNN.html files that are meant to be byte for byte equal;
run.py checks that before it times anything. The bodies are plain HTML (no markdown), so hugo,
like sitebatch, copies them; what differs is only the template machinery around them."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from sitegen import WORDS, arguments, write  # noqa: E402  (bench/sitegen.py)

SITE = "Harbour Lane Bakery"
YEAR = "2026"

# The shared markup, written once for each tool. Kept free of lines that begin with '#' (a
# comment line to the template engine) and of '@' (it would end a template argument).
HEADER_HEAD = ('<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
               '<meta name="viewport" content="width=device-width, initial-scale=1">\n')
HEADER_LINKS = ('<link rel="stylesheet" href="style.css">\n</head>\n<body>\n<header>\n'
                '<nav>\n  <a href="index.html">Home</a>\n  <a href="menu.html">Menu</a>\n'
                '  <a href="visit.html">Visit</a>\n</nav>\n</header>\n')


def pxd_header():
    return ("<@ ?s site " + SITE + "@ ?s year " + YEAR + "@>" + HEADER_HEAD +
            "<title><@?g title@> | <@?g site@></title>\n" + HEADER_LINKS)


def pxd_footer():
    return "<footer>\n<p>&copy; <@?g year@> <@?g site@></p>\n</footer>\n"


def pxd_page(title, body, include_path="src/inc/"):
    return ("<@ ?s pxd_include_path " + include_path + "@ ?s title " + title +
            "@ ?i header @><main>\n"
            "<h1><@?g title@></h1>\n" + body + "</main>\n<@?i footer@></body>\n</html>\n")


def hugo_files():
    return {
        "hugo.toml": (
            'baseURL = "/"\n'
            f'title = "{SITE}"\n'
            "uglyURLs = true\n"
            # Only the N pages: no home, sections, taxonomies, feeds, sitemap, robots or 404.
            'disableKinds = ["home", "section", "taxonomy", "term", "RSS", "sitemap", '
            '"robotsTXT", "404"]\n'
            "[params]\n"
            f'year = "{YEAR}"\n'),
        "layouts/_default/baseof.html": (
            '{{- partial "header.html" . -}}\n<main>\n<h1>{{ .Title }}</h1>\n'
            '{{ block "main" . }}{{ end }}</main>\n'
            '{{ partial "footer.html" . }}</body>\n</html>\n'),
        "layouts/_default/single.html": "{{ define \"main\" }}{{ .Content }}{{ end }}\n",
        "layouts/partials/header.html": (
            HEADER_HEAD + "<title>{{ .Title }} | {{ site.Title }}</title>\n" + HEADER_LINKS),
        "layouts/partials/footer.html": (
            "<footer>\n<p>&copy; {{ site.Params.year }} {{ site.Title }}</p>\n</footer>\n"),
    }


def hugo_content(title, body):
    return f'---\ntitle: "{title}"\n---\n{body}'


def page_body(rng, i):
    # Three to six paragraphs of 40 to 90 words: pages of about 1.5 to 4 KB, as small articles.
    paras = []
    for _ in range(rng.randint(3, 6)):
        words = [rng.choice(WORDS) for _ in range(rng.randint(40, 90))]
        paras.append("<p>" + " ".join(words).capitalize() + ".</p>\n")
    paras.insert(1, f'<p><a href="page-{(i * 7919) % 100000:05d}.html">Next loaf</a></p>\n')
    return "".join(paras)


def main():
    out, n, rng = arguments()
    write(os.path.join(out, "src/inc/header.pxd"), pxd_header())
    write(os.path.join(out, "src/inc/footer.pxd"), pxd_footer())
    write(os.path.join(out, "site/_inc/header.pxd"), pxd_header())
    write(os.path.join(out, "site/_inc/footer.pxd"), pxd_footer())
    for rel, text in hugo_files().items():
        write(os.path.join(out, "hugo", rel), text)
    for i in range(n):
        title = f"Loaf {i + 1} of {n}"
        body = page_body(rng, i)
        write(os.path.join(out, f"src/page-{i:05d}.pxd"), pxd_page(title, body))
        write(os.path.join(out, f"site/page-{i:05d}.pxd"), pxd_page(title, body, "_inc/"))
        write(os.path.join(out, f"hugo/content/page-{i:05d}.html"), hugo_content(title, body))


if __name__ == "__main__":
    main()
