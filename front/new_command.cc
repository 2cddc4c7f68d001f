// `pxd new DIR`: a starter site that builds clean and checks clean, to begin from: a home page,
// an about page, a blog of Markdown posts with its list, tag pages and a feed, a stylesheet, a
// script bundled from its parts, partials and layouts, and the site file that asks for the feed. It
// writes only into a folder that is missing or empty, and never over a file: a site is not
// something to overwrite by accident.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "fopenmkdir/fopenmkdir.h"
#include "front/command.h"

namespace pxd::front {

namespace {

struct starter_file {
  const char* path;
  std::string_view bytes;
};

constexpr starter_file STARTER[] = {
    {"_inc/head.pxd", R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title><@?g title@></title>
<link rel="stylesheet" href="<@?g pxd_root@>css/site.css">
</head>
<body>
<nav><a href="<@?g pxd_root@>index.html">Home</a>
<a href="<@?g pxd_root@>blog/index.html">Blog</a>
<a href="<@?g pxd_root@>tags/index.html">Tags</a>
<a href="<@?g pxd_root@>about.html">About</a></nav>
<main>
)"},
    {"_inc/foot.pxd", R"(</main>
<footer>Built with pxd <@?g pxd_version@>.</footer>
<script src="<@?g pxd_root@>js/site.js"></script>
</body>
</html>
)"},
    {"_inc/post-item.pxd",
     R"(<li><a href="<@?g pxd_root@><@?g pxd_page@>"><@?g title@></a> <@?g date@>: <@?g description@></li>
)"},
    {"_inc/tag-item.pxd",
     R"(<li><a href="<@?g pxd_root@><@?g pxd_tag_page@>"><@?g pxd_tag@></a> (<@?g pxd_tag_count@>)</li>
)"},
    {"_layouts/default.pxd", R"(<@?i _inc/head.pxd@><@?i pxd:body@>
<@?i _inc/foot.pxd@>
)"},
    {"_layouts/blog.pxd", R"(<@?i _inc/head.pxd@><article>
<p><@?g date@>, tagged <@?g tags@></p>
<@?i pxd:body@></article>
<@?i _inc/foot.pxd@>
)"},
    {"_layouts/tag.pxd",
     R"(<@?s title Posts tagged <@?g pxd_tag@>@><@?i _inc/head.pxd@><h1><@?g title@></h1>
<@?s list_item _inc/post-item.pxd@><ul>
<@?i pxd:list@></ul>
<@?i _inc/foot.pxd@>
)"},
    {"_layouts/tags.pxd", R"(<@?s title Tags@><@?i _inc/head.pxd@><h1>Tags</h1>
<@?s list_item _inc/tag-item.pxd@><ul>
<@?i pxd:tags@></ul>
<@?i _inc/foot.pxd@>
)"},
    {"_site.yml", R"(# The settings of the site, which pxd build, check and serve read (see pxd(1)).
# Where the site is published: the feed and sitemap.xml name its pages by it.
base_url: https://example.org/
# The sections with an Atom feed (SECTION/feed.xml), and how many posts each shows.
feeds:
  blog: 20
)"},
    {"index.pxd", R"(<@?s title Home@><@?i _inc/head.pxd@><h1>Welcome</h1>
<p>This site was made by pxd new. Edit the files under this folder and build it again.</p>
<h2>Latest posts</h2>
<@?s list_section blog@><@?s list_limit 3@><@?s list_item _inc/post-item.pxd@><ul>
<@?i pxd:list@></ul>
<@?i _inc/foot.pxd@>
)"},
    {"about.md", R"(---
title: About
---
# About this site

A page written in Markdown, composed by `_layouts/default.pxd`.
)"},
    {"blog/index.pxd", R"(<@?s title Blog@><@?i _inc/head.pxd@><h1>Blog</h1>
<@?s list_section blog@><@?s list_item _inc/post-item.pxd@><ul>
<@?i pxd:list@></ul>
<@?i _inc/foot.pxd@>
)"},
    {"blog/first-post.md", R"(---
title: First post
date: 2026-01-05
description: Where the site begins.
tags: [news]
---
The first post. Its layout is `_layouts/blog.pxd`, the layout of the blog section.
)"},
    {"blog/second-post.md", R"(---
title: Second post
date: 2026-02-14
description: Lists, tags and feeds.
tags: [news, howto]
---
The blog page lists every post, newest first; each tag gets a page under `tags/`.
)"},
    {"blog/third-post.md", R"(---
title: Third post
date: 2026-03-21
description: A post that waits.
tags: [howto]
draft: true
---
A draft: built only with `--drafts`.
)"},
    {"css/site.css",
     R"(body { font-family: system-ui, sans-serif; max-width: 40rem; margin: 2rem auto; padding: 0 1rem; }
nav a { margin-right: 1rem; }
footer { margin-top: 3rem; color: #666; }
)"},
    {"js/site.js/10-year.js", R"(// The year in the footer, kept current.
const footer = document.querySelector("footer");
)"},
    {"js/site.js/20-show.js", R"(if (footer) footer.append(" " + new Date().getFullYear() + ".");
)"},
};

// True when path is missing or an empty folder; else errno tells why not (ENOTEMPTY for a
// folder that holds something).
bool may_write_into(const std::string& path) {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (dir == nullptr) return errno == ENOENT;
  for (const dirent* e; (e = ::readdir(dir.get())) != nullptr;) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      errno = ENOTEMPTY;
      return false;
    }
  }
  return true;
}

int run_new(const std::string& dir) {
  if (!may_write_into(dir)) {
    std::fprintf(stderr,
                 "pxd new: %s: %s; nothing written (a starter site goes into a missing or "
                 "empty folder)\n",
                 dir.c_str(),
                 errno == ENOTEMPTY ? "the folder is not empty" : std::strerror(errno));
    return EXIT_PROBLEMS;
  }
  for (const starter_file& f : STARTER) {
    const std::string path = dir + "/" + f.path;
    const std::string folder = path.substr(0, path.rfind('/'));
    // O_EXCL: a file made there meanwhile is not written over.
    const fd_owner fd(mkdir_p(folder.c_str()) != 0
                          ? -1
                          : ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0 || write_all(fd.get(), f.bytes.data(), f.bytes.size()) != 0) {
      std::fprintf(stderr, "pxd new: %s: %s\n", path.c_str(), std::strerror(errno_or_eio()));
      return EXIT_PROBLEMS;
    }
  }
  std::printf("pxd new: a starter site in %s; build it with: pxd build %s out\n", dir.c_str(),
              dir.c_str());
  return EXIT_DONE;
}

}  // namespace

registered_command register_new_command(CLI::App& program, const front_program&) {
  CLI::App* app =
      program.add_subcommand("new", "Write a starter site into a folder that is missing or empty");
  auto dir = std::make_shared<std::string>();
  app->add_option("DIR", *dir, "The folder of the new site")->required();
  return {app, [dir] { return run_new(*dir); }};
}

}  // namespace pxd::front
