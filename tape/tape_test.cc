/*
 * Checks the composer, the tag processor, the template stream and the sink by comparing exact
 * bytes. The page tests are tables of a name, a template and the page it must give, with the
 * expected pages put together from the banner and note strings shared at the top. Notes on the
 * page and diagnostic lines are separate outputs with different wording, so some cases compare the
 * diagnostics as well. The later tests drive the stream and the sink directly, without the tables.
 */
#include "tape/tape.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "fopenmkdir/fopenmkdir.h"
#include "tests/support/engine_support.h"
#include "tests/support/test_support.h"

// In the namespace of the test helpers, whose names these tests use throughout.
namespace pxd::testing {
namespace {

const std::string SYNTAX_NOTE =
    "\nPlexidon syntax error: EOF reached before closing command tag --- stopped with this pxd "
    "file\n";
const std::string STATUS_NOTE = "\npxd_inline_command_processor returned an error status.\n";
const std::string SYNTAX_DIAG =
    "[tape] pxd_inline_command_processor: syntax error: EOF reached before @> --- stopped with "
    "this pxd file\n";
const std::string STATUS_DIAG = "[tape] pxd_inline_command_processor returned an error status.\n";
const std::string B(BANNER);

TEST(ComposeStream, TextIsCopiedOneByteBehind) {
  // The last byte read is still pending when input ends, and the page's newline takes its place:
  // "AB" writes A when B is read, then a newline instead of B. The NUL case passes its length,
  // since a plain literal would stop at the NUL.
  const page_case cases[] = {
      {"empty", "", "\n"},
      {"one byte", "A", "\n"},
      {"two bytes", "AB", "A\n"},
      {"final newline", "AB\n", "AB\n"},
      {"last byte replaced", "hello\nworld", "hello\nworl\n"},
      {"closing mark outside a tag", "A@>B\n", "A@>B\n"},
      {"lone marks", "a<b@c>d<\n", "a<b@c>d<\n"},
      {"0xFF ends the page",
       "AB\xFF"
       "CD\n",
       "A\n"},
      {"0xFF first", "\xFFXY\n", "\n"},
      {"high bytes are text", "\xC3\xA9\xFE\x01\n", "\xC3\xA9\xFE\x01\n"},
      {"NUL is text", std::string("a\0b\n", 4), std::string("a\0b\n", 4)},
  };
  check_pages(cases);
}

TEST(ComposeStream, CommentLines) {
  // The ring starts out filled with newlines, so a '#' as the very first byte already opens a
  // comment. The newline that ends a skipped line becomes the pending byte, which lets the next
  // line be a comment too.
  const page_case cases[] = {
      {"first line", "#c\nAB\n", "AB\n"},
      {"after text", "X\n#c\nAB\n", "X\nAB\n"},
      {"after empty line", "\n#c\nX\n", "\nX\n"},
      {"two in a row", "#a\n#b\nX\n", "X\n"},
      {"only comments", "#a\n#b\n", "\n"},
      {"hash inside a line is text", "a#b\n", "a#b\n"},
      {"tags and 0xFF inside are ignored", "#<@?b@>\xFF\nX\n", "X\n"},
      {"unterminated at the end", "X\n#tail", "X\n"},
      {"unterminated first", "#tail", "\n"},
  };
  check_pages(cases);
}

TEST(ComposeStream, TagsAndClosingForms) {
  // The byte after a closing mark becomes pending without being examined, so there a '#' or 0xFF
  // is text, and a lone B is lost to the final newline.
  const page_case cases[] = {
      {"empty tag", "A<@>B\n", "AB\n"},
      {"gt after command", "A<@?b>B\n", "A" + B + "B\n"},
      {"closing mark", "A<@?b@>B\n", "A" + B + "B\n"},
      {"spaces", "A<@ ?b @>B\n", "A" + B + "B\n"},
      {"over lines", "A<@\n?b\n@>B\n", "A" + B + "B\n"},
      {"double lt", "A<<@?b@>\n", "A<" + B + "\n"},
      {"back to back", "<@?b@><@?b@>\n", B + B + "\n"},
      {"hash after mark is text", "A<@?b@>#c\nY\n", "A" + B + "#c\nY\n"},
      {"comment after tag line", "A<@?b@>\n#c\nY\n", "A" + B + "\nY\n"},
      {"tag last", "A<@?b@>", "A" + B + "\n"},
      {"byte after tag dropped", "A<@?b@>B", "A" + B + "\n"},
      {"gt must follow at directly", "x<@?b@ >y\n", "x" + B + SYNTAX_NOTE + STATUS_NOTE + "\n"},
      {"0xFF after the mark is text", "<@>\xFFZ\n", "\xFFZ\n"},
      {"first byte of page after tag", "<@?b@>", B + "\n"},
  };
  check_pages(cases);
}

TEST(ComposeStream, UnknownCommands) {
  // The byte after '?' is taken as the letter whatever it is, so a '>' there cannot close the tag.
  // An unknown letter counts as success, hence no error-code note follows.
  const page_case cases[] = {
      {"letter", "A<@?x@>B\n", "A" + unknown_note('x') + "B\n"},
      {"question mark", "A<@??b@>Z", "A" + unknown_note('?') + "\n"},
      {"upper case", "<@?B@>\n", unknown_note('B') + "\n"},
      {"gt as letter", "A<@?>x@>Z\n", "A" + unknown_note('>') + "Z\n"},
      {"nul letter", std::string("<@?\0@>\n", 7), unknown_note('\0') + "\n"},
  };
  check_pages(cases);

  const auto r = compose("A<@?x@>B\n");
  EXPECT_EQ(r.diag, "[tape] pxd_command_processor: unknown command x (dec: 120)\n");
  const auto hi = compose("<@?\xE9@>\n");
  // The letter is shown as a signed byte: 0xE9 is 233, and 233 - 256 = -23.
  EXPECT_EQ(hi.diag, "[tape] pxd_command_processor: unknown command \xE9 (dec: -23)\n");
}

TEST(ComposeStream, EndOfInputInsideATag) {
  // A '#' silences only the notes of the tag itself; the status note comes from the caller and
  // still reaches the page. After a real 0xFF inside a tag more bytes can be read, so x becomes
  // pending and the text goes on.
  const page_case cases[] = {
      {"bare open", "A<@", "A" + SYNTAX_NOTE + STATUS_NOTE + "\n"},
      {"text in tag", "A<@ text", "A" + SYNTAX_NOTE + STATUS_NOTE + "\n"},
      {"after command", "A<@?b", "A" + B + SYNTAX_NOTE + STATUS_NOTE + "\n"},
      {"hash hides the syntax note", "A<@#", "A" + STATUS_NOTE + "\n"},
      {"0xFF in tag, composing goes on", "A<@ \xFFxyz\n",
       "A" + SYNTAX_NOTE + STATUS_NOTE + "xyz\n"},
  };
  check_pages(cases);

  // A '?' as the last byte: the letter is the end byte, shown as -1, then the syntax error.
  const auto r = compose("A<@?");
  EXPECT_EQ(r.page, "A" + unknown_note('\xFF') + SYNTAX_NOTE + STATUS_NOTE + "\n");
  EXPECT_EQ(r.diag, "[tape] pxd_command_processor: unknown command \xFF (dec: -1)\n" + SYNTAX_DIAG +
                        STATUS_DIAG);
}

TEST(ComposeStream, FastPathMatchesAcrossBlockBoundaries) {
  // The same template read through blocks of every small size gives the same page as in memory.
  const std::string tmpl = "<html>\n#comment\n<p>a@b #c</p><@?b@>\n<<@ ?b>tail @\n#x\n\xFFignored";
  const std::string want = compose(tmpl).page;
  ASSERT_EQ(want, "<html>\n<p>a@b #c</p>" + B + "\n<" + B + "tail @\n");
  testing::temp_dir t;
  testing::write_file(t / "t.pxd", tmpl);
  // Blocks this small split marks such as "<@" between reads, so the state must survive in the
  // ring. They are also too short for the 16-byte scan, which leaves the search to the byte loop.
  for (std::size_t block = 1; block <= 9; ++block) {
    SCOPED_TRACE(block);
    const int fd = ::open((t / "t.pxd").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    template_stream in(fd, block);
    sink out = sink::to_memory();
    pxd_compose_stream(in, out);
    ::close(fd);
    EXPECT_EQ(out.contents(), want);
  }
}

TEST(TemplateStream, PositionStopsAtEnd) {
  template_stream in(std::string_view("ab"));
  EXPECT_EQ(in.get(), 'a');
  EXPECT_EQ(in.get(), 'b');
  EXPECT_EQ(in.position(), 2u);
  // Reading the last byte does not set ended(); only a get() that finds nothing does.
  EXPECT_FALSE(in.ended());
  EXPECT_EQ(in.get(), PXD_END_BYTE);
  EXPECT_EQ(in.get(), PXD_END_BYTE);
  EXPECT_EQ(in.position(), 2u);
  EXPECT_TRUE(in.ended());
}

TEST(Sink, PageDefersFlushesUntilSync) {
  testing::temp_dir t;
  const std::string path = t / "page";
  file_ptr f(std::fopen(path.c_str(), "w"));
  sink out = sink::to_file(f.get());
  out.write("before");
  out.flush();
  out.write("after");
  // flush() only records how many bytes may go out, here 6; they stay in the sink's buffer.
  EXPECT_EQ(testing::read_file(path), "");
  out.sync();
  EXPECT_EQ(testing::read_file(path), "before") << "only what was flushed reaches the file";
  EXPECT_EQ(out.finish(), 0);
  EXPECT_EQ(testing::read_file(path), "beforeafter");
  EXPECT_EQ(close_checked(f), 0);
}

TEST(Sink, ReportsWriteErrors) {
  file_ptr f(std::fopen("/dev/full", "w"));
  ASSERT_NE(f, nullptr);
  sink out = sink::to_file(f.get());
  // More than the 64 KiB buffer holds, so the run goes straight to fwrite. The first error is
  // kept, and finish() reports it.
  out.write(std::string(200000, 'x'));
  EXPECT_EQ(out.finish(), -1);
  EXPECT_EQ(out.error(), ENOSPC);
}

TEST(Sink, PrintfKeepsEveryByte) {
  sink out = sink::to_memory();
  out.printf("[%c]", '\0');
  const std::string big(1000, 'n');
  // The 1001 bytes do not fit beside the 3 already held in 64, so the capacity doubles until they
  // do, at 1024.
  out.printf("%s!", big.c_str());
  EXPECT_EQ(out.contents(), std::string("[\0]", 3) + big + "!");
}

}  // namespace
}  // namespace pxd::testing
