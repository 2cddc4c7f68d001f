/*
 * Runs the checker on small templates written into a scratch folder and compares its problems,
 * byte for byte where position or wording matters. Most tests hand rows of files to check(), which
 * writes them, composes p.pxd into a discarding sink and turns the resulting problems into text;
 * expect_all() adds the error and warning counts. Tests that need other options, a shared
 * file_memory or the composed bytes call check_page() directly. One test drives the engine itself,
 * with an altering observer placed between it and the checker. Columns in the expected texts count
 * bytes from 1.
 */
#include "check/check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "fopenmkdir/diag.h"
#include "pxdcommands/pxdcommands.h"
#include "tests/support/test_support.h"

namespace pxd::check {
namespace {

using files = std::map<std::string, std::string>;

// One row of a table test. want is the whole text, with its note lines, while errors and warnings
// count problems: an include that finds nothing prints one error line and two notes, yet counts as
// 1 error.
struct case_ {
  const char* name;
  files fs;
  std::string want;
  int errors, warnings;
};

// Each case runs in a scratch folder of its own, which is the working directory: includes and
// the paths in the messages are relative to it, as for a user who runs pxd check in a site.
class Check : public ::testing::Test {
 protected:
  // The ASSERTs stop a test whose working directory could not be changed; otherwise its files
  // would be written into the folder the test program was started from.
  void SetUp() override {
    ASSERT_NE(::getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  }
  // gtest calls this before it destroys the fixture, so the process has left the scratch folder by
  // the time dir_ is destroyed, and the next test starts from the original directory.
  void TearDown() override { ASSERT_EQ(::chdir(old_cwd_), 0); }

  // Writes the files, checks "p.pxd" and returns its problems in the text form.
  std::string check(const files& fs, const page_options& options = {}) {
    // Rows of one table share the scratch folder: p.pxd is replaced by each row, but other files
    // stay for the rows after it. A new row must not reuse a name such as nav that an earlier row
    // left behind.
    for (const auto& [name, bytes] : fs) testing::write_file(name, bytes);
    sink out = sink::discard();
    last_ = check_page("p.pxd", options, out);
    // Positions are looked up in the file after composing, so the text has to be made here, before
    // the next call gives p.pxd other bytes.
    line_finder lines;
    std::string text;
    for (const problem& p : last_.problems) text += format_text(p, lines);
    return text;
  }
  // The exact messages of each case, and its counts of errors and warnings.
  template <std::size_t N>
  void expect_all(const case_ (&cases)[N]) {
    // The name goes into the trace, since a failed comparison would otherwise point at the same
    // line for each row. EXPECT rather than ASSERT lets the remaining rows run after a failure.
    for (const case_& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(check(c.fs), c.want);
      EXPECT_EQ(last_.counts.errors, c.errors);
      EXPECT_EQ(last_.counts.warnings, c.warnings);
    }
  }
  // Result of the latest check(), kept so that a test can look at rules, counts and cut after the
  // text. A direct call of check_page() leaves it as it was.
  page_result last_;

 private:
  const diag_capture quiet_;  // the engine's own lines for the same problems
  testing::temp_dir dir_;
  char old_cwd_[4096] = {};
};

// The column tells which part is at fault. In 'A<@?x@>B' the unknown command is placed on its '?',
// byte 4; an unclosed tag is placed on its '<'; an include that finds nothing is placed on the
// name, byte 6 of '<@?i nav@>'. The last row fixes the search order: the bare name first, then the
// path from its last entry to its first, so lib/ comes before inc/, each candidate without and
// then with '.pxd'.
TEST_F(Check, ErrorRules) {
  const std::string X = "the page gets an error note";
  const case_ cases[] = {
      {"an unknown letter",
       {{"p.pxd", "A<@?x@>B\n"}},
       "p.pxd:1:4: error: unknown command 'x': " + X + " [unknown-command]\n",
       1,
       0},
      {"a letter that is not printable",
       {{"p.pxd", "<@?\x01@>\n"}},
       "p.pxd:1:3: error: unknown command '\\x01': " + X + " [unknown-command]\n",
       1,
       0},
      {"a '?' as the last byte",
       {{"p.pxd", "text\n<@?"}},
       "p.pxd:2:1: error: tag is not closed before the end of the template: the page gets a "
       "syntax error note [unclosed-tag]\n"
       "p.pxd:2:3: error: '?' at the end of the template names no command [unknown-command]\n",
       2,
       0},
      {"a tag never closed, over lines",
       {{"p.pxd", "a\n<@ ?s t x\n ?b\n"}},
       "p.pxd:2:1: error: tag is not closed before the end of the template: the page gets a "
       "syntax error note [unclosed-tag]\n",
       1,
       0},
      {"a closing mark with a space inside",
       {{"p.pxd", "x<@?b@ >y\n"}},
       "p.pxd:1:2: error: tag is not closed before the end of the template: the page gets a "
       "syntax error note [unclosed-tag]\n",
       1,
       0},
      {"a rename of a name never set",
       {{"p.pxd", "<@?m old new@>\n"}},
       "p.pxd:1:3: error: rename of 'old', which this page has not set: nothing is renamed, and "
       "the page gets an error note [move-unset]\n",
       1,
       0},
      {"an include with the path unset",
       {{"p.pxd", "<@?i nav@>\n"}},
       "p.pxd:1:6: error: include of 'nav' finds no file [include-not-found]\n"
       "p.pxd:1:6: note: tried, in order: 'nav', 'nav.pxd'\n"
       "p.pxd:1:6: note: pxd_include_path is not set, so no folder was searched\n",
       1,
       0},
      {"an include along the path, every candidate in the engine's order",
       {{"p.pxd", "<@?s pxd_include_path inc/ lib/@>\n<@?i nav@>\n"}},
       "p.pxd:2:6: error: include of 'nav' finds no file [include-not-found]\n"
       "p.pxd:2:6: note: tried, in order: 'nav', 'nav.pxd', 'lib/nav', 'lib/nav.pxd', "
       "'inc/nav', 'inc/nav.pxd'\n",
       1,
       0},
  };
  expect_all(cases);
}

TEST_F(Check, TemplatesThatCannotBeRead) {
  ::mkdir("p.pxd", 0700);
  // check() gets no files here, so p.pxd remains the folder just made. With no byte of the
  // template to point at, the problem is placed at 1:1.
  EXPECT_EQ(check({}), "p.pxd:1:1: error: cannot open the template: Is a directory [read-error]\n");
  sink out = sink::discard();
  const page_result gone = check_page("gone.pxd", {}, out);
  ASSERT_EQ(gone.problems.size(), 1u);
  EXPECT_EQ(gone.problems[0].text, "cannot open the template: No such file or directory");
  EXPECT_EQ(gone.counts.errors, 1);
}

// The same page runs twice, first without a limit to show that it has three problems and that cut
// stays false. With a limit of 2, the problems of x and y are kept, z is missing from both the
// list and the error count, and only cut tells that there was more.
TEST_F(Check, ProblemsPastTheLimitAreNeitherKeptNorCounted) {
  const files fs = {{"p.pxd", "<@?x@><@?y@><@?z@>\n"}};
  check(fs);
  ASSERT_EQ(last_.problems.size(), 3u);
  EXPECT_FALSE(last_.cut);
  page_options two;
  two.most_problems = 2;
  check(fs, two);
  ASSERT_EQ(last_.problems.size(), 2u);
  EXPECT_EQ(last_.problems[1].text, "unknown command 'y': the page gets an error note");
  EXPECT_EQ(last_.counts.errors, 2);
  EXPECT_TRUE(last_.cut);
}

TEST_F(Check, WarningRules) {
  std::string full;
  const std::size_t pairs = PXD_STORE_LIMITS.pairs;
  // The bound is inclusive on purpose: it writes one name more than the store holds, v0 to v1024
  // for 1024 pairs, so only the last set fails.
  for (std::size_t i = 0; i <= pairs; ++i) full += "<@?s v" + std::to_string(i) + " x@>";
  full += "\n";
  // In the store-full row, the last tag '<@?s v1024 x@>' has 14 bytes and the newline follows, so
  // its '?' is at column size - 12. Substring texts include the space before '@>': 'Hello world '
  // is 12 bytes, so -13 and 13 fall outside, and length -9 ends at 12 - 9 = 3, before offset 4.
  // The 0xFF literal is split because c and d are hex digits and would be taken into the escape.
  const case_ cases[] = {
      {"the store full at the 1025th name",
       {{"p.pxd", full}},
       "p.pxd:1:" + std::to_string(full.size() - 12) +
           ": warning: the variable store is full (1024 variables): 'v1024' is not set "
           "[store-full]\n",
       0,
       1},
      {"a read of a name never set",
       {{"p.pxd", "<title><@?g title@></title>\n"}},
       "p.pxd:1:13: warning: 'title' is read before this page sets it [unset-variable]\n"
       "p.pxd:1:13: note: pagemake writes PXD_UNDEFINED here; under sitebatch the page shows "
       "whatever an earlier page set\n",
       0,
       1},
      {"a candidate that is a folder",
       {{"p.pxd", "<@?i nav@>\n"}, {"nav/x", ""}, {"nav.pxd", "n\n"}},
       "p.pxd:1:6: warning: 'nav' is a folder: the include passes over it [include-folder]\n",
       0,
       1},
      {"a negative length past the start of a variable's value",
       {{"p.pxd", "<@?s p abc@><@?u 1 -5 ?g p @>\n"}},
       "p.pxd:1:20: warning: length -5 cuts before the offset 1 (the text has 3 bytes): the "
       "whole rest is written [substring-range]\n",
       0,
       1},
      {"an offset before the start",
       {{"p.pxd", "<@?u -13 1 Hello world @>\n"}},
       "p.pxd:1:6: warning: offset -13 is outside the text (12 bytes): the substring writes "
       "nothing but an error note [substring-range]\n",
       0,
       1},
      {"a negative length that cuts before the offset",
       {{"p.pxd", "<@?u 4 -9 Hello world @>\n"}},
       "p.pxd:1:8: warning: length -9 cuts before the offset 4 (the text has 12 bytes): the "
       "whole rest is written [substring-range]\n",
       0,
       1},
      {"an offset past the end",
       {{"p.pxd", "<@?u 13 1 Hello world @>\n"}},
       "p.pxd:1:6: warning: offset 13 is outside the text (12 bytes): the substring writes "
       "nothing but an error note [substring-range]\n",
       0,
       1},
      {"no final newline",
       {{"p.pxd", "<p>abc</p>"}},
       "p.pxd:1:10: warning: the template does not end with a newline: its last byte '>' is "
       "dropped for the newline that ends every composition [no-final-newline]\n",
       0,
       1},
      {"a 0xFF byte in text",
       {{"p.pxd",
         "ab\xFF"
         "cd\n"}},
       "p.pxd:1:3: warning: a 0xFF byte reads as the end of the input: what it stands in (the "
       "template, a tag or an argument) ends here [end-byte]\n",
       0,
       1},
      {"a value missing before the closing mark",
       {{"p.pxd", "<@?s title@>\n<h1>Hi</h1>\n<@?g title@>\n"}},
       "p.pxd:1:11: warning: the tag closes before the value of '?s': the engine reads it from "
       "the '>' on, into the text after the tag [missing-argument]\n",
       0,
       1},
      {"a substring given two numbers only",
       {{"p.pxd", "<@?u 0 3@> and on @>\n"}},
       "p.pxd:1:9: warning: the tag closes before the text of '?u': the engine reads it from the "
       "'>' on, into the text after the tag [missing-argument]\n",
       0,
       1},
      {"text inside a tag",
       {{"p.pxd", "<@ banner: ?b\n  @>\n"}},
       "p.pxd:1:4: warning: 'banner:' inside a tag is dropped: only what commands write reaches "
       "the page [text-in-tag]\n",
       0,
       1},
  };
  expect_all(cases);
}

// Templates a careful author writes raise nothing.
// Fault this guards: each of these corrupts the page, yet passed with exit status 0 as a
// warning (or, for a run-on tag, as a read of a name never set).
TEST_F(Check, MistakesThatCorruptThePageAreErrors) {
  // Both are longer than what is kept, and the error is placed on the first byte lost. The value
  // starts at column 8 and keeps 4096 bytes, giving 4104; the name starts at column 6 and keeps
  // 127 bytes, giving 133. The message itself quotes just the first 60 bytes of the name.
  const std::string long_value(PXD_STORE_LIMITS.value_size + 2, 'v'), long_name(130, 'n');
  // A name ends at a space but not at a line break, which is why the lost closing mark yields the
  // name 'title</h1>\n<p>Sea'. The zero warning counts matter too: a run-on name is told as an
  // error alone, without a second report that it was never set.
  const case_ cases[] = {
      {"a value cut at 127 bytes: the first byte cut",
       {{"p.pxd", "<@?s t " + long_value + "@>\n"}},
       "p.pxd:1:4104: error: the value of 't' is cut to 4096 bytes, and the page gets an error "
       "note for it [too-long]\n",
       1,
       0},
      {"a name cut at 127 bytes",
       {{"p.pxd", "<@?s " + long_name + " v@>\n"}},
       "p.pxd:1:133: error: the name '" + long_name.substr(0, 60) +
           "...' is cut to 127 bytes: no later read or set finds it [too-long]\n",
       1,
       0},
      {"a name that takes the line break before the closing mark",
       {{"p.pxd", "<@?s t x@><@?g t\n@>\n"}},
       "p.pxd:1:16: error: the name 't\\n' of '?g' holds a line break: the closing mark stands on "
       "the next line, and no page sets or finds such a name [run-on-tag]\n",
       1,
       0},
      {"a tag that lost its closing mark swallows the heading",
       {{"p.pxd", "<@?s title Terns@><h1><@?g title</h1>\n<p>Sea birds.</p>\n"}},
       "p.pxd:1:23: error: tag is not closed before the end of the template: the page gets a "
       "syntax error note [unclosed-tag]\n"
       "p.pxd:1:28: error: the name 'title</h1>\\n<p>Sea' of '?g' holds '<': this tag lost its "
       "closing mark, and its command reads on into the text after it [run-on-tag]\n",
       2,
       0},
      {"a '?' in a value, where prose has one",
       {{"p.pxd", "<@?s q Why?@>\n"}},
       "p.pxd:1:11: error: this '?' starts a command inside the argument, and '@' names none: "
       "the argument ends here and the page gets an error note [question-mark]\n"
       "p.pxd:1:11: note: a '?' cannot stand in an argument; in the page's text it can\n",
       1,
       0},
      {"a '?' that ends a question in a title",
       {{"p.pxd", "<@?s title What is a tern?@>\n"}},
       "p.pxd:1:26: error: this '?' starts a command inside the argument, and '@' names none: "
       "the argument ends here and the page gets an error note [question-mark]\n"
       "p.pxd:1:26: note: a '?' cannot stand in an argument; in the page's text it can\n",
       1,
       0},
  };
  expect_all(cases);
}

// These rows mark where the warnings must stop. A last line without a newline is fine when it is a
// comment or ends in a tag, though '<p>abc</p>' is warned about; a '?' or 0xFF byte in a comment
// line is ignored; and a length beyond the text, 48 for the 5 bytes of 'short', is accepted.
// Comparing with an empty string rules out stray notes as well.
TEST_F(Check, CleanTemplatesRaiseNothing) {
  const std::pair<const char*, std::string> cases[] = {
      {"several commands over lines", "<@ ?s a 1@\n   ?s b 2@\n   ?g a @><@?g b@>\n"},
      {"a tag closed right after a command", "<@?s a 1@><@?b>\n"},
      {"an empty tag and an empty template", "<@>\n"},
      {"comment lines, one without its newline", "# a\n<@?b@>\n# last"},
      {"a tag as the last bytes", "<p><@?b@>"},
      {"a '?' and a 0xFF byte in a comment line", "#?x \xFF\n"},
      {"a substring of a nested banner", "<@?u -6 5 ?b @>\n"},
      {"a substring within its text", "<@?s p Hello world@><@?u 0 5 ?g p @> <@?u -5 5 world@>\n"},
      {"a length past the end: at most that many", "<@?s p short@><@?u 0 48 ?g p @>\n"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(check({{"p.pxd", bytes}}), "");
  }
  // Without the define, this read of title would raise unset-variable, as a row of WarningRules
  // shows.
  page_options defined;
  defined.defines = {{"title", "Home"}};
  EXPECT_EQ(check({{"p.pxd", "<@?g title@>\n"}}, defined), "") << "-D sets it first";
}

TEST_F(Check, IncludeStacksTwoDeep) {
  const files fs = {
      {"p.pxd", "<@?s pxd_include_path inc/@>\n<@ ?i head @>\n"},
      {"inc/head.pxd", "<head>\n<@?i nav@></head>\n"},
      {"inc/nav.pxd", "<nav><@?x@></nav>\n"},
  };
  // The chain runs from the innermost file outwards. Each note points at the '?' of the include
  // command, so the space in '<@ ?i head' moves the outer one to column 4.
  EXPECT_EQ(check(fs),
            "inc/nav.pxd:1:8: error: unknown command 'x': the page gets an error note "
            "[unknown-command]\n"
            "inc/head.pxd:2:3: note: included from here\n"
            "p.pxd:2:4: note: included from here\n");
}

TEST_F(Check, IncludesPastTheEnginesLimits) {
  // The page includes itself, so each level opens the next until the engine refuses one. There is
  // a single error because the refused include opens nothing, and included_from holds one entry
  // for each include still open at that point.
  check({{"p.pxd", "<@?i p.pxd@>\n"}});
  ASSERT_EQ(last_.counts.errors, 1);
  const problem& p = last_.problems.front();
  EXPECT_EQ(p.rule, "include-limit");
  EXPECT_EQ(p.text, "include of 'p.pxd' is refused: includes nested deeper than " +
                        std::to_string(PXD_MAX_INCLUDE_DEPTH));
  EXPECT_EQ(p.included_from.size(), static_cast<std::size_t>(PXD_MAX_INCLUDE_DEPTH));

  // Builds PXD_MAX_COMMAND_DEPTH + 2 nested commands. The first '?' is at column 3 and each
  // further one 5 bytes on, so the expected column, 8 + 5 * (depth - 1), is that of command number
  // depth + 1: the first beyond the limit. The one nested after it adds no problem.
  std::string deep = "<@?s v ";
  for (int i = 0; i <= PXD_MAX_COMMAND_DEPTH; ++i) deep += "?s v ";
  check({{"p.pxd", deep + "x@>\n"}});
  ASSERT_EQ(last_.counts.errors, 1);
  EXPECT_EQ(last_.problems.front().rule, "nesting-limit");
  line_finder lines;
  EXPECT_EQ(lines.find(last_.problems.front().where).column,
            8 + 5 * static_cast<std::uint64_t>(PXD_MAX_COMMAND_DEPTH - 1));
}

// A build composes against its site's folder, wherever it runs; its messages name files the
// working directory reaches.
TEST_F(Check, IncludesAgainstABaseFolderAreNamedFromHere) {
  testing::write_file("site/p.pxd", "<@?i inc/nav@>\n");
  testing::write_file("site/inc/nav.pxd", "<@?x@>\n");
  // Opened before the options take its number and held by this owner, because base_dir is a plain
  // descriptor that must stay open while check_page() resolves includes against it.
  const fd_owner site(::open("site", O_RDONLY | O_DIRECTORY));
  page_options options;
  options.base_dir = site.get();
  // The template's path is given from the working directory, but the include's is relative to
  // site, so only the include needs this prefix. It has no trailing slash here, and the message
  // still reads site/inc/nav.pxd.
  options.base_name = "site";
  sink out = sink::discard();
  const page_result r = check_page("site/p.pxd", options, out);
  ASSERT_EQ(r.problems.size(), 1u);
  line_finder lines;
  EXPECT_EQ(format_text(r.problems[0], lines),
            "site/inc/nav.pxd:1:3: error: unknown command 'x': the page gets an error note "
            "[unknown-command]\n"
            "site/p.pxd:1:3: note: included from here\n");
}

// A file's own faults are told once per run, however many pages include it.
TEST_F(Check, FileFaultsOncePerRunWithAMemory) {
  testing::write_file("inc.pxd", "<@ note ?b @>\n");
  testing::write_file("a.pxd", "<@?i inc.pxd@>\n");
  // Shared by the three runs below, so the stray 'note' in inc.pxd is reported in the first and
  // passed over in the other two. A file_memory made inside the loop would bring the total to 3.
  file_memory told;
  int strays = 0;
  for (int i = 0; i < 3; ++i) {
    sink out = sink::discard();
    for (const problem& p : check_page("a.pxd", {}, out, &told).problems)
      strays += p.rule == "text-in-tag";
  }
  EXPECT_EQ(strays, 1);
}

// Passes every event on, but every page note reworded.
class rewording : public engine_observer {
 public:
  // Holds a reference only: the observer behind it must outlive this object.
  explicit rewording(engine_observer& to) : to_(to) {}
  void template_opened(const engine_frame& f, int fd) override { to_.template_opened(f, fd); }
  void template_closed(const engine_frame& f) override { to_.template_closed(f); }
  void include_candidate(const engine_frame* at, std::string_view path, candidate_outcome o,
                         int error) override {
    to_.include_candidate(at, path, o, error);
  }
  // The engine's own line is discarded and a fixed one passed on, so a checker that read these
  // lines would get the same words for whatever happened.
  void diagnostic_written(const engine_frame* at, std::string_view) override {
    to_.diagnostic_written(at, "[elsewhere] said otherwise\n");
  }
  // Every note becomes an include error about a file 'x', even one that came from a substring or a
  // rename. A checker that took its rule from the wording would then report the wrong one.
  void page_note_written(const engine_frame* at, std::string_view) override {
    to_.page_note_written(at, "\nPlexidon include error. File \"x\" not included: reworded.\n");
  }
  void variable_set(const engine_frame* at, std::string_view name, std::string_view v) override {
    to_.variable_set(at, name, v);
  }
  void variable_read(const engine_frame* at, std::string_view name, bool found) override {
    to_.variable_read(at, name, found);
  }
  void command_started(const engine_frame* at, unsigned char letter) override {
    to_.command_started(at, letter);
  }
  void tag_ended(const engine_frame* at, bool closed) override { to_.tag_ended(at, closed); }
  void command_refused(const engine_frame* at, const refusal& r) override {
    to_.command_refused(at, r);
  }

 private:
  engine_observer& to_;
};

// Fault this guards: the checker decided what an include or a substring did by parsing the
// engine's page notes, so rewording a note turned one rule into another. Every refusal the
// engine makes, with its notes and lines reworded, must give the same problems.
TEST_F(Check, ProblemsComeFromTheEnginesEventsNotItsNotes) {
  // Packs many refusals into one page. The variable n puts an offset of 9 on a 3-byte text, a
  // value of value_size bytes gets cut, self.pxd includes itself up to the limit, and p.pxd is
  // refused as the page's destination. The second include of nav fails with a search path set, so
  // it has more candidates.
  std::string page =
      "<@?i nav@>\n<@?m old new@>\n<@?s n 9@><@?u ?g n 0 abc@><@?u 5 1 abc@>\n"
      "<@?s v " +
      std::string(PXD_STORE_LIMITS.value_size, 'x') + "@>\n<@?i self@>\n<@?i p.pxd@>\n<@?s w ";
  for (int i = 0; i <= PXD_MAX_COMMAND_DEPTH; ++i) page += "?s w ";
  page += "x@>\n<@?s pxd_include_path inc/@><@?i nav@>\n";
  // Names set earlier, such as n and pxd_include_path, already hold places, so setting as many
  // more as the store has pairs must overflow it. This comes last because a full store would
  // refuse the sets that the other cases need.
  for (std::size_t i = 0; i < PXD_STORE_LIMITS.pairs; ++i)
    page += "<@?s k" + std::to_string(i) + " 1@>";
  page += "\n";
  testing::write_file("self.pxd", "<@?i self@>\n");
  testing::write_file("p.pxd", page);
  page_options options;
  // Has to follow the write of p.pxd, since it identifies an existing file.
  options.destination = file_id_of("p.pxd");
  // Sorted, so two results compare equal when they hold the same texts equally often, whatever the
  // order.
  const auto shown = [](const page_result& r) {
    line_finder lines;
    std::vector<std::string> text;
    for (const problem& p : r.problems) text.push_back(format_text(p, lines));
    std::sort(text.begin(), text.end());
    return text;
  };

  sink out = sink::discard();
  const page_result checked = check_page("p.pxd", options, out);
  std::set<std::string> rules;
  for (const problem& p : checked.problems) rules.insert(p.rule);
  // Guards the comparison below: if the page stopped provoking one of these rules, both runs would
  // still agree and the test would no longer cover it.
  EXPECT_EQ(rules, (std::set<std::string>{"include-limit", "include-not-found", "include-of-page",
                                          "move-unset", "nesting-limit", "store-full",
                                          "substring-range", "text-in-tag", "too-long"}));
  const std::vector<std::string> plain = shown(checked);

  // Declared outside the block because the observer fills it by reference. The block ends the
  // engine's scope and the observers before the result is read.
  page_result reworded;
  {
    engine_state state(options.limits);
    // page_observer() only listens, so what check_page() would set up on its own state is done by
    // hand here: whole-file reading, which the observer requires, and the destination, without
    // which the engine would have no reason to refuse p.pxd as the page itself.
    state.read_whole_files = true;
    state.page_destination = options.destination;
    const engine_scope scope(state);
    // No file_memory, as in the first run; one shared by both would hold back the second report of
    // a file's own faults and make the results differ.
    const std::unique_ptr<engine_observer> checker = page_observer(options, nullptr, reworded);
    rewording between(*checker);
    // Events now go from the engine through the rewording to the checker, which writes the
    // problems into reworded.
    state.observer = &between;
    const fd_owner fd(::open("p.pxd", O_RDONLY));
    sink discarded = sink::discard();
    (void)pxd_compose_template(fd.get(), "p.pxd", discarded);
  }
  EXPECT_EQ(shown(reworded), plain);
}

// Fault this guards: an included stylesheet lost its '#main {' line, composed as a template
// whose comment lines eat it. The pxd commands insert stylesheets, scripts and SVG images byte
// for byte and say where pagemake would write something else.
TEST_F(Check, StylesheetsScriptsAndImagesAreInsertedByteForByte) {
  const struct {
    const char* name;
    const char* file;
    std::string bytes;
    std::string warning;  // the text of the verbatim-include warning, at its place
  } cases[] = {
      {"a '#' line of a stylesheet", "s.css", "a {}\n#main {\n}\n",
       "s.css:2:1: warning: pagemake drops the line that starts here as a comment line; pxd "
       "inserts this file byte for byte [verbatim-include]\n"},
      {"a tag's mark in a script", "s.js", "x = '<@';\n",
       "s.js:1:6: warning: pagemake runs the tag that opens here; pxd inserts this file byte for "
       "byte [verbatim-include]\n"},
      {"a module without its last newline", "s.mjs", "export {};",
       "s.mjs:1:10: warning: pagemake drops the last byte ';' for a newline; pxd inserts this file "
       "byte for byte [verbatim-include]\n"},
      {"an image that pagemake would leave as it is", "s.svg", "<svg/>\n", ""},
  };
  // The brackets around the include show that no byte is lost or added at either edge: the module
  // without a final newline must give '[export {};]'. The note's column, 4, is the '?' after
  // '[<@'. The SVG row has no warning and so expects no note either.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(c.file, c.bytes);
    testing::write_file("p.pxd", std::string("[<@?i ") + c.file + "@>]\n");
    sink out = sink::to_memory();
    const page_result r = check_page("p.pxd", {}, out);
    EXPECT_EQ(out.contents(), "[" + c.bytes + "]\n");
    line_finder lines;
    std::string text;
    for (const problem& p : r.problems) text += format_text(p, lines);
    EXPECT_EQ(text, c.warning.empty() ? "" : c.warning + "p.pxd:1:4: note: included from here\n");
  }
  // A template is still composed as one.
  testing::write_file("t.pxd", "#comment\nkept\n");
  // The counterpart of the rows above: in a .pxd file the '#comment' line is dropped, and nothing
  // is reported for it.
  testing::write_file("p.pxd", "[<@?i t.pxd@>]\n");
  sink out = sink::to_memory();
  EXPECT_TRUE(check_page("p.pxd", {}, out).problems.empty());
  EXPECT_EQ(out.contents(), "[kept\n]\n");
}

// Fault this guards: an include of a device that never ends ran the build out of memory and
// the checker forever.
TEST_F(Check, AnIncludeStopsAtTheSizeLimit) {
  testing::write_file("p.pxd", "a<@?i /dev/zero@>b\n");
  sink out = sink::discard();
  const page_result r = check_page("p.pxd", {}, out);
  // Exactly one problem: the stop is told once, and the zero bytes read up to the limit raise
  // nothing of their own.
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_EQ(r.problems[0].rule, "include-limit");
  EXPECT_EQ(r.problems[0].text, "include of '/dev/zero' stops after " +
                                    std::to_string(PXD_MAX_INCLUDE_BYTES) +
                                    " bytes: the file holds more than an include may, and the "
                                    "page fails");
}

// The result is in reverse order because the engine tries the last entry first: with 'first/' at
// the end, it is searched before second/ and /abs/third/. A slash is added only where one is
// missing, so 'first/' does not become 'first//'.
TEST(IncludePath, SearchesTheFoldersInTheOrderGiven) {
  EXPECT_EQ(include_path_of({}), "");
  EXPECT_EQ(include_path_of({"inc"}), "inc/");
  EXPECT_EQ(include_path_of({"first/", "second", "/abs/third"}), "/abs/third/ second/ first/");
}

}  // namespace
}  // namespace pxd::check
