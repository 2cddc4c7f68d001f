/*
 * Checks the argument reader and the b, g, s, m, u and i commands by comparing exact bytes. The
 * reader tests drive a template_stream directly, while the command tests compose short templates
 * and compare the page and the diagnostics as two separate results. Variables are the state the
 * commands share: one tag sets a value or the include path, and a later tag of the same page reads
 * it. The include tests also depend on the working directory, so their fixture moves the process
 * into a scratch folder and back.
 */
#include "pxdcommands/pxdcommands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "fopenmkdir/diag.h"
#include "pxdvar/pxdvar.h"
#include "tests/support/engine_support.h"
#include "tests/support/test_support.h"

// In the namespace of the test helpers, whose names these tests use throughout.
namespace pxd::testing {
namespace {
// Held as a std::string so that the expected pages can be built with +.
const std::string B(BANNER);

// The four reports of a failing command in a tag: the command processor's line and note, then
// the tag processor's note and line.
std::string failed_note(char letter) {
  // Page half of a failure. The command processor's note comes first because it is written before
  // the tag processor sees the status.
  return std::string("\nPlexidon command handler for ") + letter + " returned an error code.\n" +
         "\nPlexidon command processor error.\n";
}
// Diagnostic half of the same failure. What the handler itself reports is not included, so tests
// put that text in front.
std::string failed_diag(char letter) {
  return std::string("[tape] pxd_inline_command_processor: command handler for ") + letter +
         " returned an error code.\n" +
         "[tape] pxd_inline_command_processor: pxd_command_processor returned a non-success "
         "status.\n";
}

// Calls pxd_commands_get_value without a tag around it, so the break set alone decides where an
// argument ends.
TEST(ArgumentReader, BreakSetsAndSeparators) {
  // A break set is 8 bytes, NUL-padded: a shorter string would leave the membership test reading
  // bytes that were never written (memcheck found it).
  const std::string word(",; @\xFF\0\0\0", BREAK_SET_SIZE);
  // The explicit length keeps the padding: built from the literal alone, the string would stop at
  // its first NUL and be shorter than the 8 bytes char_in_array reads.
  const std::string name(" @\xFF\0\0\0\0\0", BREAK_SET_SIZE);
  const std::string value("@\xFF\0\0\0\0\0\0", BREAK_SET_SIZE);
  // The handlers' sets: the word and name prefixes, then the value set, NUL-padded.
  EXPECT_EQ(std::string(PXD_CHARS_TO_BREAK_WORD, BREAK_SET_SIZE), word);
  EXPECT_EQ(std::string(PXD_CHARS_TO_BREAK_NAME, BREAK_SET_SIZE), name);
  EXPECT_EQ(std::string(PXD_CHARS_TO_BREAK_VALUE, BREAK_SET_SIZE), value);
  // The set is a reference to one of the three strings above, which outlive the table. The input
  // is a std::string because some cases hold a NUL.
  struct case_ {
    const char* name;
    std::string input;
    const std::string& set;
    std::string want, rest;
  };
  // Separators count only before the argument starts; after that the break set decides. So a
  // newline inside a name is kept, while in " @> text @>" the skip passes the space and the '@',
  // takes '>' as the argument and stops at the next space. Input holding only separators gives an
  // empty argument, since the end byte belongs to the set. In the first case the length 13 is 6
  // separators plus the 7 bytes of "abc def".
  const case_ cases[] = {
      {"separators skipped",
       std::string(" \n,;@\0"
                   "abc def",
                   13),
       word, "abc", "def"},
      {"tab is no separator", "\tab c", word, "\tab", "c"},
      {"newline joins once started", "ab\ncd@>", name, "ab\ncd", ">"},
      {"word set stops at comma", "a,b x", word, "a", "b x"},
      {"name set keeps comma", "a,b x", name, "a,b", "x"},
      {"value keeps spaces", "My Page @>", value, "My Page ", ">"},
      {"value keeps markup", "<a href=x>#;,</a>@", value, "<a href=x>#;,</a>", ""},
      {"NUL ends inside", std::string("ab\0cd", 5), value, "ab", "cd"},
      {"end of input", "abc", value, "abc", ""},
      {"only separators", "  ,, ", word, "", ""},
      {"0xFF ends the skip", " \xFFnext", word, "", "next"},
      {"missing argument takes the gt", " @> text @>", word, ">", "text @>"},
      {"long argument", std::string(1000, 'x') + "@", value, std::string(1000, 'x'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pxd_var_reset();
    diag_capture diag;
    template_stream in(c.input);
    EXPECT_EQ(pxd_commands_get_value(in, c.set.c_str()), c.want);
    // Draining the stream shows that the ending byte was consumed and nothing after it was. The
    // end is tested after each get, so the end byte is not added to rest.
    std::string rest;
    for (unsigned char b = in.get(); !in.ended(); b = in.get())
      rest.push_back(static_cast<char>(b));
    EXPECT_EQ(rest, c.rest);
    EXPECT_EQ(diag.str(), "");
  }
}

// The results are written as numbers, which pins the values of the two constants. With 'x' nothing
// is read. With '?' the stream's 'b' is the command letter, the banner lands behind "pre", and the
// byte becomes '@', a member of all three break sets, so the reader's loop ends there.
TEST(ArgumentReader, CheckForCommandLeavesOtherBytesAlone) {
  template_stream in(std::string_view("b rest"));
  std::string arg = "pre";
  unsigned char c = 'x';
  EXPECT_EQ(pxd_commands_check_for_command(c, arg, in), 132);
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(arg, "pre");
  EXPECT_EQ(in.position(), 0u);
  c = '?';
  EXPECT_EQ(pxd_commands_check_for_command(c, arg, in), 1328);
  EXPECT_EQ(c, '@');
  EXPECT_EQ(arg, "pre" + B);
}

TEST(Commands, GetSetMoveInfo) {
  // The name sets differ between s and g. In "name with comma", s keeps "a,b" whole, but g stops
  // at the comma and looks up "a", which is undefined until the second tag sets it to y. A newline
  // ends neither kind of name, so "t\n" is not the variable t. A value ends only at '@', so "My
  // Page " keeps its trailing space.
  const page_case cases[] = {
      {"set then get", "<@?s title My Page @>[<@?g title @>]\n", "[My Page ]\n"},
      {"no trailing space", "<@?s t Home@>[<@?g t@>]\n", "[Home]\n"},
      {"unset name", "[<@?g nope @>]\n", "[PXD_UNDEFINED]\n"},
      {"second value wins", "<@?s v 1@><@?s v 2@><@?g v @>\n", "2\n"},
      {"name with comma", "<@?s a,b x@><@?g a,b @>|<@?s a y@><@?g a,b @>\n", "PXD_UNDEFINED|y\n"},
      {"name with line break", "<@?s t Home\n@><@?g t\n@>|<@?g t @>\n", "PXD_UNDEFINED|Home\n\n"},
      {"markup value", "<@?s l <a href=x>home</a>@><@?g l @>\n", "<a href=x>home</a>\n"},
      {"at ends the value", "<@?s mail x@y more @><@?g mail @>\n", "x\n"},
      {"two gets in a tag", "<@?s a 1@><@?s b 2@><@?g a ?g b @>\n", "12\n"},
      {"rename", "<@?s a v@><@?m a b@><@?g b @>,<@?g a @>\n", "v,PXD_UNDEFINED\n"},
      {"info ignores the rest", "<@?b whatever here @>\n", B + "\n"},
  };
  check_pages(cases);
}

TEST(Commands, NestedCommands) {
  // A nested command reads its own arguments from the same stream, and its output ends the outer
  // argument. In "?g site rocks" the nested g takes "site ", the value becomes Acme, and "rocks"
  // is not part of it. In "three levels" the innermost g turns a into b, the next turns b into c,
  // and the outer one prints deep. Nested output goes straight onto the argument and not through
  // the stream, so a '?' in it starts no command.
  const page_case cases[] = {
      {"nested get in a value", "<@?s site Acme@><@?s t Welcome to ?g site @><@?g t @>\n",
       "Welcome to Acme\n"},
      {"nested command ends the value", "<@?s site Acme@><@?s t ?g site rocks @><@?g t @>\n",
       "Acme\n"},
      {"get through a pointer", "<@?s t Home@><@?s p t@><@?g ?g p @>\n", "Home\n"},
      {"copy a variable", "<@?s t Home@><@?s c ?g t @><@?g c @>\n", "Home\n"},
      {"nested set runs first", "<@?s a 1 ?s b 2 @><@?g a @>|<@?g b @>\n", "1 |2 \n"},
      {"nested set yields empty argument", "<@?s v ?s w x@>[<@?g v @>]\n", "[]\n"},
      {"banner as a value", "<@?s v ?b @><@?g v @>\n", B + "\n"},
      {"unknown letter inside a value", "<@?s v Why? @><@?g v @>\n",
       "Why" + unknown_note(' ') + "\n"},
      {"three levels", "<@?s a b@><@?s b c@><@?s c deep@><@?g ?g ?g a @>\n", "deep\n"},
      {"nested output is not read again", "<@?s v ??@><@?s w ?g v @><@?g w @>\n",
       unknown_note('?') + "\n"},
  };
  check_pages(cases);
}

TEST(Commands, HostileNestingIsBoundedAndReported) {
  // Each "?g " makes the reader call the command processor again before the outer name is
  // complete, so 5000 of them would recurse 5000 levels deep without the limit.
  std::string deep = "<@?g ";
  for (int i = 0; i < 5000; ++i) deep += "?g ";
  deep += "x@>|\n";
  const auto r = compose(deep);
  // Commands outside the refused one still finish: the outermost g looks up a name that no
  // variable has, and the text after the tag is still composed.
  EXPECT_TRUE(r.page.starts_with("PXD_UNDEFINED")) << r.page.substr(0, 100);
  EXPECT_TRUE(r.page.ends_with("|\n"));
  EXPECT_NE(r.diag.find("[tape] pxd_command_processor: command g nested deeper than 1000, not "
                        "run.\n"),
            std::string::npos);
}

TEST(Commands, FailingCommandsAreReportedFourTimes) {
  const auto r = compose("A<@?m nosuch x @>B\n");
  EXPECT_EQ(r.page, "A" + failed_note('m') + "B\n");
  // The pxdvar message has no newline of its own, so the next line follows directly after
  // "found!".
  EXPECT_EQ(r.diag, "[pxdvar] pxd_mv: variable nosuch not found!" + failed_diag('m'));

  // '#' before the failing command hides only the tag processor's own note.
  const auto hidden = compose("A<@# ?m nosuch x @>B\n");
  // Only the page changes: the diagnostics stay the same as without '#'.
  EXPECT_EQ(hidden.page, "A\nPlexidon command handler for m returned an error code.\nB\n");
  EXPECT_EQ(hidden.diag, r.diag);

  // Later commands of the same tag still run.
  EXPECT_EQ(compose("<@?m no x ?b @>\n").page, failed_note('m') + B + "\n");

  // A failing nested command: its notes become part of the argument, plus one diagnostic line.
  const auto nested = compose("<@?s v ?m no x @><@?g v @>\n");
  // The outer s succeeds and stores the note as the value of v, so no tag processor note appears.
  // The last newline comes from the template.
  EXPECT_EQ(nested.page, "\nPlexidon command handler for m returned an error code.\n\n");
  EXPECT_EQ(nested.diag,
            "[pxdvar] pxd_mv: variable no not found![tape] pxd_inline_command_processor: command "
            "handler for m returned an error code.\n[pxdcommands] "
            "pxd_commands_check_for_command: command, passed as argument, didn't return success. "
            "Going on.\n");
}

// The store keeps 127 of the 300 bytes and reports the cut, which makes s return -1. The shortened
// value can still be read afterwards.
TEST(Commands, LongValuesAreCut) {
  const std::string v(300, 'x');
  const auto r = compose("<@?s v " + v + "@>[<@?g v @>]\n");
  EXPECT_EQ(r.page, failed_note('s') + "[" + std::string(127, 'x') + "]\n");
  // Compares only the first 44 characters, up to the middle of "too long".
  EXPECT_EQ(r.diag.substr(0, 44), "[pxdvar] pxd_set: value of variable v too lo");
}

TEST(Substring, Table) {
  struct case_ {
    const char* name;
    std::string offset, length, want;
  };
  // The text is "Hello world " with its trailing space, 12 bytes. Offset -6 becomes 12 - 6 = 6. A
  // negative length sets a cut point from the end: with offset 2 and length -8 it is 12 - 8 = 4,
  // giving bytes 2 and 3, "ll". With offset 4 and length -9 it is 3, before the offset, so the
  // piece runs to the end. Text that is no number reads as 0, and numbers beyond 32 bits are
  // clamped.
  const case_ cases[] = {
      {"prefix", "0", "3", "Hel"},
      {"length beyond the end", "6", "100", "world "},
      {"negative offset", "-6", "5", "world"},
      {"drop the last byte", "0", "-1", "Hello world"},
      {"cut point after offset", "2", "-8", "ll"},
      {"cut point at offset", "4", "-8", ""},
      {"cut point before offset", "4", "-9", "o world "},
      {"cut point before the text", "1", "-100", "ello world "},
      {"offset at the end", "12", "5", ""},
      {"whole text from the end", "-12", "99", "Hello world "},
      {"offset not a number", "x", "2", "He"},
      {"length not a number", "0", "abc", ""},
      {"atoi prefix", "3abc", "2", "lo"},
      {"huge length clamps", "6", "99999999999999999999", "world "},
      {"huge negative length clamps", "0", "-99999999999999999999", "Hello world "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = compose("<@ ?u " + c.offset + " " + c.length + " Hello world @>\n");
    EXPECT_EQ(r.page, c.want + "\n");
    EXPECT_EQ(r.diag, "");
  }
  // Commas separate the numbers as well as spaces do, and a nested u delivers its piece as the
  // value of the outer s.
  EXPECT_EQ(compose("<@ ?u 0,3,Hello world@>|\n").page, "Hel|\n");
  EXPECT_EQ(compose("<@?s v ?u 0 2 abc@><@?g v @>\n").page, "ab\n");
}

TEST(Substring, RejectedOffsets) {
  struct case_ {
    const char* name;
    std::string offset, note, diag;
  };
  // Offset 12 equals the length and is accepted by the table above, so 13 is the first one
  // refused. An offset of -13 gives 12 - 13 = -1, and -2147483648 + 12 gives -2147483636.
  const case_ cases[] = {
      {"beyond", "13", "\nPlexidon substring: string length of 12 is less than offset of 13.\n",
       "[pxdcommands] pxd_handle_substring: string lenght (12) is less than offset (13). fuck "
       "you.\n"},
      {"negative after calculation", "-13",
       "\nPlexidon substring: supplied negative offset after calculation (-1) is negative.\n",
       "[pxdcommands] pxd_handle_substring: supplied negative offset after calculation (-1) is "
       "negative. failing...\n"},
      {"most negative", "-2147483648",
       "\nPlexidon substring: supplied negative offset after calculation (-2147483636) is "
       "negative.\n",
       "[pxdcommands] pxd_handle_substring: supplied negative offset after calculation "
       "(-2147483636) is negative. failing...\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = compose("<@ ?u " + c.offset + " 3 Hello world @>\n");
    // The handler writes its own note before it returns -1, so that note precedes the two general
    // ones.
    EXPECT_EQ(r.page, c.note + failed_note('u') + "\n");
    EXPECT_EQ(r.diag, c.diag + failed_diag('u'));
  }
}

// Includes resolve against the working directory, so each case runs inside a scratch folder.
class Include : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test writes or searches in the
  // wrong folder.
  void SetUp() override {
    ASSERT_NE(::getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  }
  // Runs before dir_ is destroyed, so the process has already left the scratch folder, and the
  // next test starts from the original directory.
  void TearDown() override { ASSERT_EQ(::chdir(old_cwd_), 0); }
  // Paths such as inc/part.pxd are passed without making inc first, so write_file has to create
  // the parent folder. Inside this namespace, testing means pxd::testing, which is why the base
  // class is written ::testing::Test.
  void file(const std::string& rel, const std::string& bytes) {
    testing::write_file(dir_ / rel, bytes);
  }
  testing::temp_dir dir_;
  char old_cwd_[4096];
};

TEST_F(Include, SearchOrder) {
  file("header", "bare\n");
  file("parts/header.pxd", "parts-pxd\n");
  file("inc/header", "inc-bare\n");
  file("inc/only.pxd", "inc-only\n");
  // Lies beside a folder of the same name: the folder does not open as a template, so the search
  // goes on to nav.pxd.
  file("nav.pxd", "nav-pxd\n");
  ::mkdir("nav", 0700);
  // An entry and a name are joined as they stand, so entry "inc" and name "foo" give "incfoo", not
  // "inc/foo".
  file("incfoo", "no-slash\n");
  // For "only" the search tries only, only.pxd, parts/only, parts/only.pxd and inc/only before
  // inc/only.pxd opens. The second newline in most pages belongs to the outer template, which ends
  // without one in its source.
  const page_case cases[] = {
      {"bare name without a path", "<@?i header @>", "bare\n\n"},
      {"suffix added", "<@?i nav @>|\n", "nav-pxd\n|\n"},
      {"entries last to first", "<@?s pxd_include_path inc/ parts/@><@?i only @>", "inc-only\n\n"},
      {"bare name before the path", "<@?s pxd_include_path inc/ parts/@><@?i header@>", "bare\n\n"},
      {"entry without slash", "<@?s pxd_include_path inc@><@?i foo@>", "no-slash\n\n"},
  };
  check_pages(cases);
  // 'parts/header.pxd' comes before 'inc/header'.
  std::remove("header");
  // With the bare file gone, the last path entry is tried with and without the suffix before the
  // first entry is looked at.
  EXPECT_EQ(compose("<@?s pxd_include_path inc/ parts/@><@?i header@>").page, "parts-pxd\n\n");
}

TEST_F(Include, ComposesWithItsOwnRing) {
  // The included file and the page share one variable store: who is set outside and read inside,
  // seen the other way round. The final X does not reach the page, where a newline stands in its
  // place.
  file("inc/part.pxd", "#first line dropped\n<@?s seen yes@>body<@?g who @>!X");
  // The path ends in a space, so its last entry is empty and tries part and part.pxd in the
  // working directory before inc/ is reached. Printing the path afterwards shows that the search
  // left its value unchanged.
  const auto r = compose(
      "<@?s who you@><@?s pxd_include_path inc/ @>[<@?i part @>]<@?g seen @>,<@?g "
      "pxd_include_path @>;\n");
  EXPECT_EQ(r.page, "[bodyyou!\n]yes,inc/ ;\n");
  EXPECT_EQ(r.diag, "");
}

TEST_F(Include, NotFound) {
  const auto undefined = compose("<@?i gone @>\n");
  EXPECT_EQ(undefined.page,
            "\nPlexidon include error. File \"gone\" not found. Path is undefined.\n" +
                failed_note('i') + "\n");
  EXPECT_EQ(undefined.diag,
            "[pxdcommands] pxd_handle_include: File \"gone\" not found. Path is undefined.\n" +
                failed_diag('i'));
  // With a path set, the report drops "Path is undefined.", which tells a failed search from a
  // missing setting.
  const auto searched = compose("<@?s pxd_include_path a/ b/@><@?i gone @>\n");
  EXPECT_EQ(searched.page,
            "\nPlexidon include error. File \"gone\" not found.\n" + failed_note('i') + "\n");
  EXPECT_EQ(searched.diag,
            "[pxdcommands] pxd_handle_include: File \"gone\" not found.\n" + failed_diag('i'));
  // A candidate too long for the buffer counts as not found; nothing overflows.
  const std::string long_name(5000, 'n');
  // The report still carries the whole 5000-byte name, so the message must not be cut either.
  EXPECT_EQ(compose("<@?s pxd_include_path a/@><@?i " + long_name + "@>\n").diag,
            "[pxdcommands] pxd_handle_include: File \"" + long_name + "\" not found.\n" +
                failed_diag('i'));
}

TEST_F(Include, SelfInclusionStopsAtTheDepthLimit) {
  file("self.pxd", "x<@?i self.pxd@>\n");
  const auto r = compose("<@?i self.pxd@>\n");
  std::string want;
  // The page itself is depth 0, so 64 nested copies each write an x and the next include is
  // refused. The newline compared after them is the first byte of the refusal note.
  for (int i = 0; i < PXD_MAX_INCLUDE_DEPTH; ++i) want += "x";
  EXPECT_EQ(r.page.substr(0, want.size() + 1), want + "\n");
  EXPECT_NE(r.page.find("not included: includes nested deeper than 64."), std::string::npos);
  EXPECT_NE(r.diag.find("[pxdcommands] pxd_handle_include: File \"self.pxd\" not included: "
                        "includes nested deeper than 64.\n"),
            std::string::npos);
}

// Fault: a template that includes itself twice was composed 2^64 times, each copy within the
// depth limit, so the page grew without end; a bound per top-level include still let a page of
// many such includes grow by that bound each time. One page now composes a bounded number.
TEST_F(Include, IncludesInOnePageAreBounded) {
  // Each composed copy writes one '~' before its own includes, so counting that byte counts the
  // templates composed.
  file("twice.pxd", "~<@?i twice.pxd@><@?i twice.pxd@>\n");
  const auto r = compose("<@?i twice.pxd@>|<@?i twice.pxd@>\n");
  // The first include alone spends the budget, since two includes per copy would go far beyond
  // 10000 within 64 levels. Refused includes write no '~' and are not counted.
  EXPECT_EQ(std::count(r.page.begin(), r.page.end(), '~'), PXD_MAX_INCLUDES_PER_PAGE)
      << "the second top-level include gets no fresh allowance";
  const std::string refusal =
      "File \"twice.pxd\" not included: 10000 templates already included in this page.\n";
  EXPECT_NE(r.page.find("\nPlexidon include error. " + refusal), std::string::npos);
  EXPECT_NE(r.diag.find("[pxdcommands] pxd_handle_include: " + refusal), std::string::npos);
  EXPECT_NE(r.page.find("|\nPlexidon include error. " + refusal), std::string::npos)
      << "the include after the spent budget is refused at once";
  EXPECT_TRUE(r.page.ends_with("\n")) << "the page is composed to its end";
  // The next page starts with a full budget.
  const std::string next = compose("<@?i twice.pxd@>\n").page;
  EXPECT_EQ(std::count(next.begin(), next.end(), '~'), PXD_MAX_INCLUDES_PER_PAGE);
}

}  // namespace
}  // namespace pxd::testing
