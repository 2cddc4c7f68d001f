// The check on many threads finds what it finds on one, in the same order.
#include <gtest/gtest.h>

#include "links/links.h"
#include "tests/support/test_support.h"

namespace pxd::links {
namespace {

using pxd::testing::temp_dir;
using pxd::testing::write_file;

std::string messages(const check_result& r) {
  line_finder lines;
  std::string text;
  for (const problem& p : r.problems) text += format_text(p, lines);
  return text;
}

TEST(Threads, SameProblemsInTheSameOrderOnAnyNumberOfThreads) {
  const temp_dir dir;
  const std::string out = dir / "out";
  // Pages in folders that link to each other's fragments, a few of them to pages or ids that
  // are not there: what one thread reads, another's check needs.
  constexpr int PAGES = 240;
  for (int i = 0; i < PAGES; ++i) {
    const std::string next = std::to_string((i * 7 + 3) % (PAGES + 10));
    std::string page = "<h1 id=\"p" + std::to_string(i) + "\">" + std::to_string(i) + "</h1>\n";
    page += "<a href=\"/s" + std::to_string((i * 7 + 3) % 5) + "/" + next + ".html#p" + next +
            "\">next</a>\n";
    page +=
        "<a href=\"../s" + std::to_string(i % 5) + "/" + std::to_string(i) + ".html#q\">q</a>\n";
    write_file(out + "/s" + std::to_string(i % 5) + "/" + std::to_string(i) + ".html", page);
  }
  check_options one;
  one.out = out;
  one.jobs = 1;
  const check_result serial = check_links(one);
  ASSERT_TRUE(serial.fatal.empty()) << serial.fatal;
  EXPECT_EQ(serial.pages, static_cast<std::size_t>(PAGES));
  EXPECT_EQ(serial.links, 2u * PAGES);
  EXPECT_GT(serial.problems.size(), static_cast<std::size_t>(PAGES));  // every "#q", and more
  for (const unsigned jobs : {2u, 8u, 0u}) {
    SCOPED_TRACE(jobs);
    check_options many = one;
    many.jobs = jobs;
    const check_result parallel = check_links(many);
    EXPECT_EQ(messages(parallel), messages(serial));
    EXPECT_EQ(parallel.links, serial.links);
  }
}

}  // namespace
}  // namespace pxd::links
