#!/usr/bin/env python3
"""W7: the W6 site (bench/markdown/w6.py: 10,000 Markdown posts through one layout), its posts in
a blog section and tagged with a few of 50 tags, with a blog list of 10 posts a page, a page per
tag and a page of all tags, an Atom feed of the newest 20 posts and a sitemap; built by pxd build
and, as the same site, by hugo (a section list through .Paginate, the tags taxonomy, the section's
RSS feed of 20 items, its sitemap). Times, in one run: the cold build of each with all cores;
pxd's no-op build; pxd's build after a post's body is edited, and after a post's title is edited
(a post in the feed, and one past it), counting the files of the output that each rewrote; the
peak memory of pxd's cold build; pxd check --links over the built site beside the cold build.

usage: bench/lists/w7.py [--build FOLDER] [--pages N] [--runs N] [--folder DIR]
hugo comes from Debian (apt-get install hugo); without it the hugo row is left out. The sites are
written under bench/data/w7/ unless --folder names another place."""
import os
import random
import re
import shutil
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BENCH = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(BENCH, "markdown"))
sys.path.insert(0, BENCH)
import content  # noqa: E402
import sitegen  # noqa: E402
import w6  # noqa: E402
from timeit import peak_rss, run_timed, time_rounds  # noqa: E402

BASE_URL = "https://example.org/"
# Fifty tags, each post carrying two to four of them: some 600 posts a tag.
TAGS = sorted(set(content.WORDS) | set(sitegen.WORDS))[:50]
SECTION = "blog"
PER_PAGE = 10
FEED = 20
# The newest date of the posts (2026-12-28) is every 84th post's from post 83, and ties go in the
# order of the paths: post 83 is on the first blog page and in the feed; post 42 is in neither.
IN_FEED = 83
PAST_FEED = 42

GOALS = {"cold": "at least 8 times as fast as hugo",
         "body": "under 30 ms, 1 file rewritten",
         "title": "under 60 ms, only the post, its list and tag pages and the feed rewritten",
         "peak": "under 96 MB",
         "links": "no slower than the cold build"}

PXD_FILES = {
    "index.pxd": '<@?s title Home@><@?i _inc/header@><h1>Harbour Lane Bakery</h1>\n'
                 '<p><a href="blog/">Blog</a> <a href="tags/">Tags</a> '
                 '<a href="blog/feed.xml">Feed</a></p>\n<@?i _inc/footer@>',
    # Without conditions, the first page's link to a newer page and the last one's to an older
    # page lead to the site's root: the page's way back to it followed by nothing.
    "blog/index.pxd": '<@?s title Blog@><@?i _inc/header@><h1>Blog</h1>\n'
                      '<p>Page <@?g pxd_list_page@> of <@?g pxd_list_pages@>, '
                      '<@?g pxd_list_count@> posts</p>\n'
                      '<@?s list_item _inc/post-item@><ul>\n<@?i pxd:list@></ul>\n'
                      '<nav><a href="<@?g pxd_root@><@?g pxd_list_prev_page@>">Newer</a> '
                      '<a href="<@?g pxd_root@><@?g pxd_list_next_page@>">Older</a></nav>\n'
                      '<@?i _inc/footer@>',
    "_inc/post-item.pxd": '<li><a href="<@?g pxd_root@><@?g pxd_page@>"><@?g title@></a> '
                          '<@?g date@></li>',
    "_inc/tag-item.pxd": '<li><a href="<@?g pxd_root@><@?g pxd_tag_page@>"><@?g pxd_tag@></a> '
                         '(<@?g pxd_tag_count@>)</li>',
    "_layouts/tag.pxd": '<@?s title Tag ?g pxd_tag@><@?i _inc/header@>'
                        '<h1>Tag <@?g pxd_tag@></h1>\n<p><@?g pxd_tag_count@> posts</p>\n'
                        '<@?s list_item _inc/post-item@><ul>\n<@?i pxd:list@></ul>\n'
                        '<@?i _inc/footer@>',
    "_layouts/tags.pxd": '<@?s title Tags@><@?i _inc/header@><h1>Tags</h1>\n'
                         '<@?s list_item _inc/tag-item@><ul>\n<@?i pxd:tags@></ul>\n'
                         '<@?i _inc/footer@>',
}

ITEM = '<li><a href="{{ .RelPermalink }}">{{ .Title }}</a> {{ .Params.date }}</li>\n'
HUGO_FILES = {
    "hugo.toml": f'baseURL = "{BASE_URL}"\ntitle = "W7"\nuglyURLs = true\n'
                 'disableKinds = ["404"]\n'
                 '[taxonomies]\ntag = "tags"\n'
                 # A feed for the blog section only, as pxd is asked for.
                 '[outputs]\nhome = ["HTML"]\nsection = ["HTML", "RSS"]\n'
                 'taxonomy = ["HTML"]\nterm = ["HTML"]\n'
                 f'[services.rss]\nlimit = {FEED}\n'
                 '[markup.highlight]\ncodeFences = false\n',
    "layouts/index.html": '{{ partial "header.html" . }}<h1>Harbour Lane Bakery</h1>\n'
                          '<p><a href="{{ "blog.html" | relURL }}">Blog</a> '
                          '<a href="{{ "tags.html" | relURL }}">Tags</a> '
                          '<a href="{{ "blog/index.xml" | relURL }}">Feed</a></p>\n'
                          '{{ partial "footer.html" . }}',
    "layouts/_default/list.html":
        '{{ partial "header.html" . }}<h1>Blog</h1>\n'
        f'{{{{ $p := .Paginate .Pages {PER_PAGE} }}}}'
        '<p>Page {{ $p.PageNumber }} of {{ $p.TotalPages }}, {{ $p.TotalNumberOfElements }} '
        'posts</p>\n<ul>\n{{ range $p.Pages }}' + ITEM + '{{ end }}</ul>\n'
        '<nav>{{ with $p.Prev }}<a href="{{ .URL }}">Newer</a>{{ end }} '
        '{{ with $p.Next }}<a href="{{ .URL }}">Older</a>{{ end }}</nav>\n'
        '{{ partial "footer.html" . }}',
    "layouts/_default/term.html":
        '{{ partial "header.html" . }}<h1>Tag {{ .Title }}</h1>\n<p>{{ len .Pages }} posts</p>\n'
        '<ul>\n{{ range .Pages }}' + ITEM + '{{ end }}</ul>\n{{ partial "footer.html" . }}',
    "layouts/_default/taxonomy.html":
        '{{ partial "header.html" . }}<h1>Tags</h1>\n<ul>\n'
        '{{ range .Data.Terms.Alphabetical }}<li><a href="{{ .Page.RelPermalink }}">'
        '{{ .Page.Title }}</a> ({{ .Count }})</li>\n{{ end }}</ul>\n{{ partial "footer.html" . }}',
}


def generate(root, pages):
    w6.write_theme(root)
    for name, text in PXD_FILES.items():
        # An included template's last byte gives way to a newline: the newline it ends with.
        w6.write(f"{root}/pxd/{name}", text + "\n")
    for name, text in HUGO_FILES.items():
        w6.write(f"{root}/hugo/{name}", text)
    # W6's front matter with tags of their own, drawn apart so the posts stay W6's.
    tag_rng = random.Random(7)

    def front(n, rng):
        tags = ", ".join(tag_rng.sample(TAGS, tag_rng.randint(2, 4)))
        return re.sub(r"^tags: \[.*\]$", f"tags: [{tags}]", w6.front_matter(n, rng), flags=re.M)

    w6.write_posts(root, pages, SECTION, front)


def snapshot(folder):
    """{path: (inode, mtime_ns, size)} of every file under folder: a file written again, which
    pxd does by renaming a new file over it, shows as another inode or mtime."""
    files = {}
    for dirpath, _, names in os.walk(folder):
        for name in names:
            st = os.stat(os.path.join(dirpath, name))
            files[os.path.relpath(os.path.join(dirpath, name), folder)] = (
                st.st_ino, st.st_mtime_ns, st.st_size)
    return files


def rewritten(before, after):
    return sorted(p for p, s in after.items() if before.get(p) != s) + \
        sorted(f"{p} (removed)" for p in before if p not in after)


def edited_builds(build, out, post, change, runs):
    """Times runs builds, each after change(original text, run) is written to post (untimed),
    and puts the original back after them. Returns (times, [files rewritten by each run])."""
    original = open(post).read()
    times, sets = [], []
    try:
        for i in range(runs):
            with open(post, "w") as f:
                f.write(change(original, i))
            before = snapshot(out)
            seconds, status = run_timed(build)
            if status != 0:
                sys.exit(f"{' '.join(build)} failed with exit status {status}")
            times.append(seconds)
            sets.append(rewritten(before, snapshot(out)))
    finally:
        with open(post, "w") as f:
            f.write(original)
    run_timed(build)
    return times, sets


def loads(averages):
    return "/".join(f"{x:.2f}" for x in averages)


def main():
    args, pxd, root = w6.prepared("w7", "v1", generate)
    out, public = f"{root}/out", f"{root}/public"
    build = [pxd, "build", "-q", f"--paginate={SECTION}={PER_PAGE}", f"--feed={SECTION}={FEED}",
             f"--base-url={BASE_URL}", f"{root}/pxd", out]

    tools = {"pxd build, cold": (build, None)}
    hugo = shutil.which("hugo")
    if hugo:
        tools["hugo, cold"] = ([hugo, "--quiet", "-s", f"{root}/hugo", "-d", public], None)

    def clear(tool):
        if tool.startswith("pxd"):
            w6.clear_pxd(root)
        else:
            shutil.rmtree(public, ignore_errors=True)

    load_before = os.getloadavg()
    # The two cold builds take turns, so that a change of the machine's load hits both alike.
    rows = time_rounds(tools, args.runs, clear)
    cold_files = snapshot(out)
    rows["pxd build, no-op"] = w6.timed(build, args.runs)
    noop = rewritten(cold_files, snapshot(out))
    if noop:
        print(f"the no-op build rewrote {len(noop)} files: {noop[:5]}")
    rows["pxd check --links OUT"] = w6.timed([pxd, "check", "-q", "--links", out], args.runs)
    checked = subprocess.run([pxd, "check", "--links", out], capture_output=True, text=True)
    summary = (checked.stdout + checked.stderr).strip().splitlines()[-1:]

    posts = f"{root}/pxd/{SECTION}"
    rewrites = {}

    def body(text, i):
        return text + f"\nEdited {i}.\n"

    def title(text, i):
        return re.sub(r'^(title: ".*)"$', rf'\1 (edit {i})"', text, count=1, flags=re.M)

    for name, number, change in (("a post's body edited", PAST_FEED, body),
                                 ("a post's title edited, in the feed", IN_FEED, title),
                                 ("a post's title edited, past the feed", PAST_FEED, title)):
        row = f"pxd build, {name}"
        rows[row], rewrites[row] = edited_builds(build, out, f"{posts}/post-{number:05d}.md",
                                                 change, args.runs)
    w6.clear_pxd(root)
    peak = peak_rss(build)

    sizes = [os.path.getsize(os.path.join(posts, n)) for n in os.listdir(posts)
             if n.endswith(".md")]
    print(f"{len(sizes)} posts, {statistics.mean(sizes) / 1000:.1f} KB each on average, "
          f"{len(TAGS)} tags, {len(cold_files)} files written by pxd, "
          f"{sum(len(f) for _, _, f in os.walk(public)) if hugo else 0} by hugo; "
          f"{os.cpu_count()} cores, {args.runs} runs each; load average {loads(load_before)} before, "
          f"{loads(os.getloadavg())} after")
    print(f"  {'build':<46} {'median s':>9} {'fastest s':>10}  files rewritten")
    for name, t in rows.items():
        counts = sorted({len(s) for s in rewrites.get(name, [])})
        print(f"  {name:<46} {statistics.median(t):9.3f} {min(t):10.3f}  "
              f"{', '.join(map(str, counts))}")
    cold = statistics.median(rows["pxd build, cold"])
    if hugo:
        ratio = statistics.median(rows["hugo, cold"]) / cold
        print(f"  cold: pxd {ratio:.1f} times as fast as hugo (goal: {GOALS['cold']})")
    print(f"  a post's body edited: goal {GOALS['body']}")
    print(f"  a post's title edited: goal {GOALS['title']}")
    print(f"  pxd build, cold: peak RSS {peak / 1e6:.1f} MB (goal: {GOALS['peak']})")
    links = statistics.median(rows["pxd check --links OUT"])
    print(f"  pxd check --links OUT: {links / cold:.2f} times the cold build (goal: "
          f"{GOALS['links']}); {''.join(summary)}")
    for name, sets in rewrites.items():
        distinct = {tuple(s) for s in sets}
        for files in distinct:
            shown = ", ".join(files) if len(files) <= 12 else f"{', '.join(files[:12])}, ..."
            print(f"  {name}{'' if len(distinct) == 1 else ' (some runs)'}: {len(files)} files: "
                  f"{shown}")


if __name__ == "__main__":
    main()
