// The parts of the site build that need no engine: the walk, the record's bytes, the pool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <tuple>
#include <vector>

#include "site/pool.h"
#include "site/record.h"
#include "site/walk.h"
#include "tests/support/test_support.h"

namespace pxd::site {
namespace {

using pxd::testing::temp_dir;
using pxd::testing::write_file;

// Template names themselves are sitebatch's rule, tested with it; here, what the site makes of
// each source.
TEST(SiteKinds, TemplatesBecomePagesEverythingElseIsCopied) {
  struct case_ {
    const char* rel;
    bool is_template;
    const char* page;  // with the extension ".html"
  };
  const case_ cases[] = {
      {"index.pxd", true, "index.html"}, {"blog/post.plexidon", true, "blog/post.html"},
      {"a.b.pxd", true, "a.b.html"},     {"page.PXD", false, ""},
      {"page.pxd~", false, ""},          {"pxd", false, ""},
      {"a.pxd/style.css", false, ""},    {"docs/.pxd", true, "docs/.html"},
      {"x.plexidon.bak", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    const std::string rel = c.rel;
    const page_kind& k = kind_of(rel);
    EXPECT_EQ(k.made_as, c.is_template ? output_kind::page : output_kind::copy);
    EXPECT_EQ(k.output_of == nullptr ? rel : k.output_of(rel, ".html"),
              c.is_template ? c.page : rel);
  }
  EXPECT_EQ(page_name("a/b.pxd", ""), "a/b");
}

class SiteWalk : public ::testing::Test {
 protected:
  walk_result walk(const std::string& rel, std::optional<file_id> skip = std::nullopt) {
    fd_owner fd(::open((t / rel).c_str(), O_RDONLY | O_DIRECTORY));
    EXPECT_GE(fd.get(), 0);
    return walk_sources(fd.get(), skip);
  }
  temp_dir t;
};

TEST_F(SiteWalk, LeavesOutPartialsDraftsAndTheOutputFolder) {
  for (const char* f : {"src/index.pxd", "src/style.css", "src/blog/a.pxd", "src/blog/img/x.png",
                        "src/_inc/head.pxd", "src/.git/config", "src/blog/_draft.pxd",
                        "src/.hidden.pxd", "src/out/old.html", "src/z.txt"})
    write_file(t / f, "x\n");
  const auto out = file_id_of((t / "src/out").c_str());
  const auto w = walk("src", out);
  EXPECT_EQ(w.files, (std::vector<std::string>{"blog/a.pxd", "blog/img/x.png", "index.pxd",
                                               "style.css", "z.txt"}));
  EXPECT_EQ(w.folders, (std::vector<std::string>{"", "blog", "blog/img"}));
  EXPECT_TRUE(w.refused.empty());
}

TEST_F(SiteWalk, FollowsLinksOnceAndRefusesWhatIsNoFile) {
  write_file(t / "src/a.pxd", "a\n");
  write_file(t / "elsewhere/shared.css", "c\n");
  ASSERT_EQ(::symlink("../elsewhere", (t / "src/assets").c_str()), 0);
  ASSERT_EQ(::symlink("..", (t / "src/loop").c_str()), 0);  // back to src itself
  ASSERT_EQ(::symlink("nowhere", (t / "src/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((t / "src/pipe").c_str(), 0600), 0);
  const auto w = walk("src");
  EXPECT_EQ(w.files, (std::vector<std::string>{"a.pxd", "assets/shared.css"}));
  ASSERT_EQ(w.refused.size(), 2u);
  EXPECT_EQ(w.refused[0].path, "dangling");
  EXPECT_EQ(w.refused[1].path, "pipe");
  // Neither can hold sources: what was built from them may go.
  EXPECT_FALSE(w.refused[0].unreadable);
  EXPECT_FALSE(w.refused[1].unreadable);
}

problem sample_problem() {
  problem p;
  p.where = {"_inc/head.pxd", 17};
  p.level = severity::warning;
  p.rule = "unset-variable";
  p.text = "title is not set";
  p.notes = {"it would show PXD_UNDEFINED", ""};
  p.included_from = {{"index.pxd", 4}, {"/abs/dir/x.pxd", 0}};
  return p;
}

// Two pages that share a header, looked at alike, and a copy.
std::string sample_record() {
  std::string bytes;
  record_builder b("1.2.3", "Dtitle=x\nI../inc/\n", append_to(bytes), nullptr, "index-7");
  const file_stamp head{1, 11, 200, -7};
  std::vector<std::uint32_t> index = {b.observe("head", dep_state::absent, {}),
                                      b.observe("_inc/head.pxd", dep_state::present, head),
                                      b.observe("/abs/dir", dep_state::folder, {})};
  b.add("about.html", output_kind::page, false, {1, 2, 4, 6},
        {"about.pxd", dep_state::present, {1, 12, 1, 1}},
        std::vector<std::uint32_t>{b.observe("_inc/head.pxd", dep_state::present, head)}, {});
  b.add("index.html", output_kind::page, false, {1, 2, 3, 1700000000123456789},
        {"index.pxd", dep_state::present, {1, 10, 100, 5}}, index,
        problem_bytes({sample_problem(), problem{}}));
  b.add("style.css", output_kind::copy, true, {}, {"style.css", dep_state::unreadable, {}}, {}, {});
  EXPECT_TRUE(b.finish());
  return bytes;
}

std::string empty_record() {
  std::string bytes;
  record_builder b("v", "", append_to(bytes));
  EXPECT_TRUE(b.finish());
  return bytes;
}

// What an entry looked at, spelt out, its own source first: path, state, stamp.
using look_t = std::tuple<std::string, dep_state, file_stamp>;
std::vector<look_t> looks_of(const record& r, const record_entry& e) {
  std::vector<look_t> v{{std::string(e.source.path), e.source.state, e.source.stamp}};
  for (const std::uint32_t o : r.deps_of(e)) {
    const observation& seen = r.observations[o];
    v.emplace_back(std::string(r.paths[seen.path]), seen.state, seen.stamp);
  }
  return v;
}

TEST(SiteRecord, ReadsBackWhatItWrote) {
  const std::string bytes = sample_record();
  const auto back = parse_record(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->version, "1.2.3");
  EXPECT_EQ(back->settings, "Dtitle=x\nI../inc/\n");
  EXPECT_EQ(back->index_id, "index-7");
  ASSERT_EQ(back->entries.size(), 3u);
  const record_entry& about = back->entries[0];
  const record_entry& index = back->entries[1];
  EXPECT_EQ(about.output, "about.html");
  EXPECT_EQ(index.written, (file_stamp{1, 2, 3, 1700000000123456789}));
  const file_stamp head{1, 11, 200, -7};
  EXPECT_EQ(looks_of(*back, index),
            (std::vector<look_t>{{"index.pxd", dep_state::present, {1, 10, 100, 5}},
                                 {"head", dep_state::absent, {}},
                                 {"_inc/head.pxd", dep_state::present, head},
                                 {"/abs/dir", dep_state::folder, {}}}));
  EXPECT_EQ(looks_of(*back, about),
            (std::vector<look_t>{{"about.pxd", dep_state::present, {1, 12, 1, 1}},
                                 {"_inc/head.pxd", dep_state::present, head}}));
  // The header seen alike by both pages is kept once; the pages' own templates are not in the
  // table at all.
  EXPECT_EQ(back->deps_of(about)[0], back->deps_of(index)[1]);
  EXPECT_EQ(back->paths.size(), 3u);
  EXPECT_TRUE(problems_of(about).empty());
  const auto problems = problems_of(index);
  ASSERT_EQ(problems.size(), 2u);
  const problem want = sample_problem();
  EXPECT_EQ(problems[0].where, want.where);
  EXPECT_EQ(problems[0].level, severity::warning);
  EXPECT_EQ(problems[0].notes, want.notes);
  EXPECT_EQ(problems[0].included_from, want.included_from);
  EXPECT_EQ(back->entries[2].kind, output_kind::copy);
  EXPECT_TRUE(back->entries[2].minified);
  EXPECT_EQ(looks_of(*back, back->entries[2]),
            (std::vector<look_t>{{"style.css", dep_state::unreadable, {}}}));
  const auto empty = parse_record(empty_record());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
}

TEST(SiteRecord, RefusesEveryDamagedForm) {
  const std::string good = sample_record();
  // Every cut short is refused, never read as a smaller record.
  for (std::size_t n = 0; n < good.size(); ++n)
    EXPECT_FALSE(parse_record(std::string_view(good).substr(0, n))) << "cut at " << n;
  EXPECT_FALSE(parse_record(good + "x")) << "trailing bytes";
  std::string other_format = good;
  other_format[11] = '9';  // the layout digit
  EXPECT_FALSE(parse_record(other_format));
  // An entry whose source is in no known state, or that names an observation past the table.
  std::string one;
  record_builder b("v", "", append_to(one));
  b.add("a.html", output_kind::page, false, {}, {"a.pxd", dep_state::absent, {}},
        std::vector<std::uint32_t>{b.observe("b.pxd", dep_state::absent, {})}, {});
  ASSERT_TRUE(b.finish());
  ASSERT_TRUE(parse_record(one));
  // The magic line, the version, the settings and the index's name, the output's name, kind,
  // flags and stamp, then the source's name and state, then the count of the looks in the table
  // and the index of its one look.
  const std::size_t state_at = 13 + (4 + 1) + 4 + 4 + (4 + 6) + 2 + 32 + (4 + 5);
  const std::size_t index_at = state_at + 1 + 4;
  for (const std::size_t at : {state_at, index_at}) {
    std::string bad = one;
    ASSERT_EQ(bad[at], at == state_at ? '\1' : '\0');
    bad[at] = 7;
    EXPECT_FALSE(parse_record(bad)) << at;
  }
  // Entries out of order, or one output twice.
  for (const char* second : {"a.html", "0.html"}) {
    std::string bytes;
    record_builder twice("v", "", append_to(bytes));
    twice.add("a.html", output_kind::page, false, {}, {"a.pxd", dep_state::absent, {}}, {}, {});
    twice.add(second, output_kind::page, false, {}, {"a.pxd", dep_state::absent, {}}, {}, {});
    ASSERT_TRUE(twice.finish());
    EXPECT_FALSE(parse_record(bytes)) << second;
  }
  // An output outside OUT would be stated, and removed once its stamp matched: the record is
  // then no record of this build's. Names inside it are read.
  const std::pair<std::string, bool> outputs[] = {
      {"../x", false},
      {"/etc/passwd", false},
      {"a/../../x", false},
      {"a//b", false},
      {"./a", false},
      {"a/.", false},
      {"", false},
      {std::string("a\0b", 3), false},
      {"a/b.html", true},
      {"..a/b...", true},
      {".well-known/x", true},
  };
  for (const auto& [output, plain] : outputs) {
    std::string bytes;
    record_builder named("v", "", append_to(bytes));
    named.add(output, output_kind::copy, false, {}, {"a.css", dep_state::absent, {}}, {}, {});
    ASSERT_TRUE(named.finish());
    EXPECT_EQ(parse_record(bytes).has_value(), plain) << output;
  }
  // A count far beyond the bytes that follow is refused before anything is allocated for it.
  std::string huge = empty_record();
  huge.replace(huge.size() - 4, 4, std::string("\xff\xff\xff\x7f", 4));
  EXPECT_FALSE(parse_record(huge));
}

// The build reads the earlier record once and keeps reading its bytes while it runs: another
// build may truncate or replace the file meanwhile, which must not reach the bytes held.
TEST(SiteRecord, TheFileIsReadIntoMemoryOnlyWhenRegular) {
  const temp_dir dir;
  const std::string path = dir / ".out.pxd-record";
  const std::string good = sample_record();
  write_file(path, good);
  const auto bytes = read_record_file(path);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  const auto back = parse_record(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries.size(), 3u);
  EXPECT_FALSE(read_record_file(path)) << "an empty file is no record";
  EXPECT_FALSE(read_record_file(dir / "missing"));
  write_file(path, good);
  ASSERT_EQ(::symlink(path.c_str(), (dir / "link").c_str()), 0);
  EXPECT_FALSE(read_record_file(dir / "link")) << "never through a link";
  // A FIFO without a writer would block an open without O_NONBLOCK and a read.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(read_record_file(dir / "fifo"));
  EXPECT_FALSE(read_record_file(dir.path()));
}

TEST(SiteRecord, AFailedWriteIsToldAtTheEnd) {
  int calls = 0;
  record_builder b("v", "", [&](std::span<const std::string_view>) {
    ++calls;
    errno = ENOSPC;
    return false;
  });
  // Enough entries that some are handed on before the end.
  for (int i = 0; i < 3000; ++i)
    b.add("page-" + std::to_string(10000 + i) + ".html", output_kind::page, false, {},
          {"a-template-with-a-long-name.pxd", dep_state::absent, {}}, {}, {});
  errno = 0;
  EXPECT_FALSE(b.finish());
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(calls, 1) << "nothing more is handed on after a failed write";
}

TEST(SiteRecord, BuiltOnTheEarlierRecordKeepsWhatStaysAndDropsWhatIsLeftBehind) {
  const file_stamp head{1, 1, 1, 1};
  const auto page = [](int i) { return "p" + std::to_string(1000 + i); };
  const auto stamp = [](int i, int rev) {
    return file_stamp{1, static_cast<std::uint64_t>(i), 10, rev};
  };
  // Each page has its template, an include of its own and the shared header.
  constexpr int PAGES = 200;
  std::string first_bytes;
  record_builder first("v", "", append_to(first_bytes));
  for (int i = 0; i < PAGES; ++i)
    first.add(page(i) + ".html", output_kind::page, false, stamp(i, 0),
              {page(i) + ".pxd", dep_state::present, stamp(i, 1)},
              std::vector<std::uint32_t>{
                  first.observe("_inc/" + page(i), dep_state::present, stamp(i, 1)),
                  first.observe("_inc/head.pxd", dep_state::present, head)},
              {});
  ASSERT_TRUE(first.finish());
  const auto base = parse_record(first_bytes);
  ASSERT_TRUE(base);
  const auto want = [&](int i, int rev) {
    return std::vector<look_t>{{page(i) + ".pxd", dep_state::present, stamp(i, rev)},
                               {"_inc/" + page(i), dep_state::present, stamp(i, rev)},
                               {"_inc/head.pxd", dep_state::present, head}};
  };

  // The first `rebuilt` pages are made again after their includes changed, the others stay; a
  // new page joins at the end. The looks the rebuilt pages left behind are dropped by the build
  // after, once they are many.
  for (const int rebuilt : {10, 120}) {
    SCOPED_TRACE(rebuilt);
    std::string bytes;
    record_builder next("v", "", append_to(bytes), &*base);
    for (int i = 0; i < PAGES; ++i) {
      const record_entry& e = base->entries[static_cast<std::size_t>(i)];
      if (i >= rebuilt) {
        next.add_stored(e);
        continue;
      }
      const auto like = base->deps_of(e);
      next.add(e.output, output_kind::page, false, stamp(i, 2),
               {page(i) + ".pxd", dep_state::present, stamp(i, 2)},
               std::vector<std::uint32_t>{
                   next.observe("_inc/" + page(i), dep_state::present, stamp(i, 2), like),
                   next.observe("_inc/head.pxd", dep_state::present, head, like)},
               {});
    }
    next.add("q.html", output_kind::page, false, {}, {"q.pxd", dep_state::absent, {}},
             std::vector<std::uint32_t>{next.observe("_inc/head.pxd", dep_state::present, head)},
             {});
    ASSERT_TRUE(next.finish());
    const auto second = parse_record(bytes);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->entries.size(), static_cast<std::size_t>(PAGES + 1));
    for (int i = 0; i < PAGES; ++i)
      ASSERT_EQ(looks_of(*second, second->entries[static_cast<std::size_t>(i)]),
                want(i, i < rebuilt ? 2 : 1))
          << i;
    EXPECT_EQ(looks_of(*second, second->entries.back()),
              (std::vector<look_t>{{"q.pxd", dep_state::absent, {}},
                                   {"_inc/head.pxd", dep_state::present, head}}));
    // The shared header is one look, met by the new page too.
    EXPECT_EQ(second->deps_of(second->entries.back())[0], second->deps_of(second->entries[0])[1]);
    const std::size_t live = PAGES + 1;
    EXPECT_EQ(second->observations.size(), live + static_cast<std::size_t>(rebuilt));

    // Nothing changed since: every entry is the second build's.
    std::string third_bytes;
    record_builder third("v", "", append_to(third_bytes), &*second);
    for (const record_entry& e : second->entries) third.add_stored(e);
    ASSERT_TRUE(third.finish());
    const auto back = parse_record(third_bytes);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->entries.size(), second->entries.size());
    for (std::size_t i = 0; i < back->entries.size(); ++i)
      ASSERT_EQ(looks_of(*back, back->entries[i]), looks_of(*second, second->entries[i])) << i;
    if (rebuilt == 10) {
      // A few looks left behind stay, and the record is the same bytes.
      EXPECT_EQ(third_bytes, bytes);
    } else {
      EXPECT_EQ(back->observations.size(), live);
      EXPECT_EQ(back->paths.size(), live);
    }
  }
}

TEST(SitePool, EveryIndexOnceWhateverTheJobs) {
  for (const unsigned jobs : {0u, 1u, 3u, 16u})
    for (const std::size_t grain : {1u, 7u, 2000u}) {
      SCOPED_TRACE(jobs);
      SCOPED_TRACE(grain);
      std::vector<std::atomic<int>> hits(1000);
      std::atomic<unsigned> highest{0};
      parallel_for(
          hits.size(), jobs,
          [&](std::size_t i, unsigned worker) {
            hits[i].fetch_add(1);
            for (unsigned h = highest.load();
                 worker > h && !highest.compare_exchange_weak(h, worker);) {
            }
          },
          grain);
      for (std::size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << i;
      EXPECT_LT(highest.load(), std::max(jobs, 1u)) << "workers are numbered below jobs";
    }
  std::vector<std::size_t> order;
  parallel_for(5, 1, [&](std::size_t i, unsigned) { order.push_back(i); });
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4})) << "one job runs in order";
  parallel_for(0, 8, [](std::size_t, unsigned) { FAIL() << "no work for an empty range"; });
}

}  // namespace
}  // namespace pxd::site
