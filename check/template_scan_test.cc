/*
 * Holds the template scan to the behaviour of the engine it predicts. Each template is composed
 * for real while an observer notes where the engine stands after commands and at tag ends, then
 * scanned without being run, and the two lists must match in order. Fixed awkward templates come
 * first, then random ones. The last test covers what that observer does not record, such as stray
 * words and a dropped last byte, so its expected offsets are written out by hand.
 */
#include "check/template_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fopenmkdir/diag.h"
#include "tape/engine.h"
#include "tape/tape.h"

namespace pxd::check {
namespace {

// Where the engine itself says commands and tags stand, as the checker hears it.
struct heard : engine_observer {
  std::vector<std::uint64_t> command_positions;  // just after each letter
  std::vector<std::uint64_t> closed_tags;        // just after each closing mark
  int open_tags = 0;
  void command_started(const engine_frame* at, unsigned char) override {
    command_positions.push_back(at->position());
  }
  void tag_ended(const engine_frame* at, bool closed) override {
    if (closed) {
      closed_tags.push_back(at->position());
    } else {
      ++open_tags;
    }
  }
};

// The output is discarded, as the observer's notes are the whole result. The observer has to be
// set before composing starts, or the run leaves no notes.
heard compose(const std::string& bytes) {
  heard h;
  engine_state state;
  const engine_scope scope(state);
  state.observer = &h;
  template_stream in(bytes);
  const engine_frame frame{"t.pxd", &in, nullptr};
  const engine_state::frame_guard top(state, frame);
  sink out = sink::discard();
  pxd_compose_stream(in, out);
  return h;
}

// The scan must place every command and tag where the engine meets them, or the checker's
// messages point at the wrong bytes.
void expect_agreement(const std::string& bytes) {
  const heard h = compose(bytes);
  const template_shape s = scan_template(bytes);
  std::vector<std::uint64_t> after_letters;
  // A command is scanned at its question mark and heard after its letter, two bytes on. The cap
  // serves a template that ends at the mark: in "text\n<@?" the mark is at 7, and 9 becomes the
  // size, 8.
  for (const scanned_command& c : s.commands)
    after_letters.push_back(std::min<std::uint64_t>(c.question + 2, bytes.size()));
  EXPECT_EQ(after_letters, h.command_positions);
  std::vector<std::uint64_t> closed;
  int open = 0;
  for (const scanned_tag& t : s.tags) {
    // An unclosed tag has no end to compare, so such tags are only counted.
    if (t.end == NO_OFFSET) {
      ++open;
    } else {
      closed.push_back(t.end);
    }
  }
  EXPECT_EQ(closed, h.closed_tags);
  EXPECT_EQ(open, h.open_tags);
}

TEST(TemplateScan, AgreesWithTheEngineOnTrickyTemplates) {
  const diag_capture quiet;
  const char* const cases[] = {
      "A<@>B\n",
      "A<@?b>B\n",
      "A<@ ?b @>B\n",
      "x<@?b@ >y\n",
      "A<<@?b@>\n",
      "A<@??b@>Z",
      "A<@?>x@>Z",
      "text\n<@?",
      "<@?s t Welcome to ?g site @>",
      "<@?s a 1 ?s b 2 @>",
      "<@?g ?g pointer @>",
      "<@?s v\n@> text @>",
      "<@ ?u 0,3,Hello world@>",
      "<@?u 0 3@> and on @>",
      "#c\n<@?b@>#c\nY\n",
      "<@?s a x\xFFy@>\n",
      "<@ \xFF ?b @>\n",
      "ab\xFF<@?b@>\n",
      "<@?m a@> b c@>",
      "<@?s q Why? @>",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    expect_agreement(c);
  }
}

// Random byte strings from the characters that change what the engine reads, and a few letters.
TEST(TemplateScan, AgreesWithTheEngineOnRandomTemplates) {
  const diag_capture quiet;
  const std::string alphabet = "<@>?#\n ,;sgbumxa1-\xFF";
  // The fixed seed gives the same templates on every run, so a failure can be repeated. Lengths
  // run from 0 to 39, the empty template included.
  std::mt19937 random(20261220);
  for (int n = 0; n < 20000; ++n) {
    std::string t(random() % 40, ' ');
    for (char& c : t) c = alphabet[random() % alphabet.size()];
    SCOPED_TRACE(::testing::PrintToString(t));
    expect_agreement(t);
    // A failed EXPECT does not stop the loop, so without this one fault could be reported for
    // thousands of templates.
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(TemplateScan, FindsWhatTheEngineDropsUnseen) {
  struct case_ {
    const char* name;
    std::string bytes;
    // Offset and bytes of each run, without the blanks around it but with those inside: "b c" at
    // 8.
    std::vector<std::pair<std::uint64_t, std::string>> strays;
    std::vector<std::uint64_t> end_bytes;
    // Offset of the last byte when it is lost for want of a final newline, as 1 for "ab";
    // NO_OFFSET when none is.
    std::uint64_t dropped_last;
  };
  const case_ cases[] = {
      {"clean", "<@ ?b\n\t@>\n", {}, {}, NO_OFFSET},
      {"words before, between and after commands",
       "<@ a ?b b c ?b d@>\n",
       {{3, "a"}, {8, "b c"}, {15, "d"}},
       {},
       NO_OFFSET},
      {"a lone '@' is dropped too", "<@?s v x@ @ y@>\n", {{10, "@ y"}}, {}, NO_OFFSET},
      {"no final newline", "ab", {}, {}, 1},
      {"the byte after a closing mark", "<@?b@>x", {}, {}, 6},
      {"a final newline after a tag", "<@?b@>\n", {}, {}, NO_OFFSET},
      {"a comment without its newline", "a\n#c", {}, {}, NO_OFFSET},
      {"0xFF in text, a tag and an argument", "<@?s v a\xFF@><@ \xFF@>\n", {}, {8, 14}, NO_OFFSET},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    const template_shape s = scan_template(c.bytes);
    std::vector<std::pair<std::uint64_t, std::string>> strays;
    for (const stray_run& r : s.strays) strays.emplace_back(r.offset, r.bytes);
    EXPECT_EQ(strays, c.strays);
    EXPECT_EQ(s.end_bytes, c.end_bytes);
    EXPECT_EQ(s.dropped_last, c.dropped_last);
  }
  // The literal is split because c and d are hex digits and would be read as part of the \xFF
  // escape. In plain text this byte, at offset 2, ends the reading early.
  const template_shape early = scan_template(
      "ab\xFF"
      "cd\n");
  EXPECT_TRUE(early.ended_early);
  EXPECT_EQ(early.end_bytes, std::vector<std::uint64_t>{2});
}

}  // namespace
}  // namespace pxd::check
