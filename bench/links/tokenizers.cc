// Times the two HTML tokenizers a link check could use on the same pages, in memory: the
// kit's own (links/html.h) and the HTML parser of Debian's libgumbo-dev, which builds a whole
// tree. Both count the href, src and srcset attributes and the ids they meet, and the counts
// must agree, so that neither is timed doing less than the other.
//
// usage: tokenizers FILE-LIST [ROUNDS]   (FILE-LIST: one page path a line)
#include <gumbo.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "links/html.h"

namespace {

struct counts {
  std::size_t links = 0, ids = 0;
  bool operator==(const counts&) const = default;
};

bool is_link(std::string_view name) { return name == "href" || name == "src" || name == "srcset"; }

class counter final : public pxd::links::html_listener {
 public:
  explicit counter(counts& c) : c_(c) {}
  void tag(const pxd::links::html_tag& t) override {
    for (const auto& a : t.attributes) {
      if (is_link(a.name)) ++c_.links;
      if (a.name == "id") ++c_.ids;
    }
  }

 private:
  counts& c_;
};

void walk(const GumboNode* node, counts& c) {
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
  const GumboVector& attrs = node->v.element.attributes;
  for (unsigned i = 0; i < attrs.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
    if (is_link(a->name)) ++c.links;
    if (std::string_view(a->name) == "id") ++c.ids;
  }
  const GumboVector& children = node->v.element.children;
  for (unsigned i = 0; i < children.length; ++i)
    walk(static_cast<const GumboNode*>(children.data[i]), c);
}

template <class F>
double best_seconds(int rounds, F f) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tokenizers FILE-LIST [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::vector<std::string> pages;
  std::size_t bytes = 0;
  std::ifstream list(argv[1]);
  for (std::string path; std::getline(list, path);) {
    std::ifstream in(path, std::ios::binary);
    pages.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    bytes += pages.back().size();
  }
  counts own, gumbo;
  const double own_s = best_seconds(rounds, [&] {
    own = {};
    counter c(own);
    for (const std::string& p : pages) pxd::links::tokenize_html(p, c);
  });
  const double gumbo_s = best_seconds(rounds, [&] {
    gumbo = {};
    for (const std::string& p : pages) {
      GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, p.data(), p.size());
      walk(out->root, gumbo);
      gumbo_destroy_output(&kGumboDefaultOptions, out);
    }
  });
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("%zu pages, %.1f MB, one thread, best of %d\n", pages.size(), mb, rounds);
  std::printf(
      "| tokenizer | seconds | MB/s | links | ids |\n| --- | ---: | ---: | ---: | ---: |\n");
  std::printf("| links/html.h | %.3f | %.0f | %zu | %zu |\n", own_s, mb / own_s, own.links,
              own.ids);
  std::printf("| gumbo | %.3f | %.0f | %zu | %zu |\n", gumbo_s, mb / gumbo_s, gumbo.links,
              gumbo.ids);
  if (!(own == gumbo)) {
    std::fprintf(stderr, "the tokenizers disagree on what the pages hold\n");
    return 1;
  }
  return 0;
}
