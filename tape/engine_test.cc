/*
 * Composes small templates in a temporary folder and compares the resulting page, the failure
 * flag, the diagnostics and a log of observer events with exact expected text. The fixture opens
 * the folder as a descriptor, and its compose helper puts that descriptor and an observer into a
 * new engine state, made current by a scope for one composition. Expected strings depend on byte
 * positions and on the newline that closes a composition, so a change to either shows up here.
 * Other tests run threads side by side, or nest states, to show that stores, limits and diagnostic
 * targets belong to the current state.
 */
#include "tape/engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "fopenmkdir/diag.h"
#include "fopenmkdir/fopenmkdir.h"
#include "pxdvar/pxdvar.h"
#include "tests/support/test_support.h"

namespace pxd {
namespace {

// A folder of templates, reached through a descriptor as a threaded site build reaches its
// source folder.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_fd_ = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use dir_fd_
    // without checking it again.
    ASSERT_GE(dir_fd_, 0);
  }
  // Runs before the fixture's members are destroyed, so the descriptor is closed before dir_ goes
  // away.
  void TearDown() override { ::close(dir_fd_); }
  void file(const std::string& rel, const std::string& bytes) {
    testing::write_file(dir_ / rel, bytes);
  }
  // Composes the file rel of the folder as a page, in a fresh state of the calling thread.
  std::string page(const std::string& rel, engine_observer* observer = nullptr,
                   bool* failed = nullptr) {
    // Store, depth counters, include budget and failure flag all start afresh here, so one call
    // cannot influence the next. Tests that need other settings build their own state instead.
    engine_state state;
    state.base_dir = dir_fd_;
    state.observer = observer;
    // Declared after state, so it is destroyed first: the previous engine is current again before
    // this state ends.
    const engine_scope scope(state);
    const fd_owner fd(::openat(dir_fd_, rel.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_GE(fd.get(), 0) << rel;
    sink out = sink::to_memory();
    // Zero means the template itself was read. A failed include still returns zero here and shows
    // in page_failed, which is why that flag is handed out separately.
    EXPECT_EQ(pxd_compose_template(fd.get(), rel.c_str(), out), 0);
    if (failed != nullptr) *failed = state.page_failed;
    return std::string(out.contents());
  }
  testing::temp_dir dir_;
  int dir_fd_ = -1;
};

// Writes one line per event, with the frame's path and position.
class recorder : public engine_observer {
 public:
  std::string log;
  void template_opened(const engine_frame& f, int fd) override {
    struct stat st;
    // The size tells the opened files apart in the log and ties the final position to it: a
    // template of 30 bytes closes at @30. A FIFO reports 0.
    add(&f, "open", ::fstat(fd, &st) == 0 ? std::to_string(st.st_size) : "no stat");
  }
  void template_closed(const engine_frame& f) override { add(&f, "close", ""); }
  void include_candidate(const engine_frame* at, std::string_view path, candidate_outcome o,
                         int) override {
    // Indexed by the enum's numeric value, so the order must follow candidate_outcome. A new
    // outcome needs its text at the matching place.
    static constexpr const char* NAMES[] = {"opened",   "absent",      "directory",
                                            "too long", "not regular", "error"};
    add(at, "try", std::string(path) + " " + NAMES[static_cast<int>(o)]);
  }
  void diagnostic_written(const engine_frame* at, std::string_view line) override {
    // Keeps the part before the first colon, full stop or newline, so "[tape]
    // pxd_command_processor: unknown command z (dec: 122)" is logged as "[tape]
    // pxd_command_processor". Without such a byte, find_first_of gives npos and the whole line
    // stays.
    add(at, "diag", std::string(line.substr(0, line.find_first_of(":.\n"))));
  }
  void page_note_written(const engine_frame* at, std::string_view note) override {
    // Page notes begin with a newline, so both the search and the copy start at index 1. The
    // length is the stop's index less one: "\nPlexidon unknown command z\n" becomes "Plexidon
    // unknown command z".
    add(at, "note", std::string(note.substr(1, note.find_first_of(":.\n", 1) - 1)));
  }
  void variable_set(const engine_frame* at, std::string_view name,
                    std::string_view value) override {
    // Logs the length instead of the value, which keeps the log on one line per event and makes a
    // cut visible: 130 bytes given, 127 stored, logged as v=127.
    add(at, "set", std::string(name) + "=" + std::to_string(value.size()));
  }
  void command_refused(const engine_frame* at, const refusal& r) override {
    // Follows the order of refusal_reason, as the reason's numeric value is the index.
    static constexpr const char* NAMES[] = {"include not found",    "include path undefined",
                                            "include too deep",     "include too large",
                                            "include budget spent", "include of page",
                                            "substring past end",   "substring before start",
                                            "move of unset",        "command too deep",
                                            "store full",           "value cut"};
    // An empty subject leaves a blank at the end of the line, which the expected text of the
    // substring case contains.
    add(at, "refused",
        std::string(NAMES[static_cast<int>(r.reason)]) + " " +
            std::string(1, static_cast<char>(r.letter)) + " " + std::string(r.subject));
  }
  void variable_read(const engine_frame* at, std::string_view name, bool found) override {
    add(at, "get", std::string(name) + (found ? "" : " unset"));
  }
  void command_started(const engine_frame* at, unsigned char letter) override {
    add(at, "cmd", std::string(1, static_cast<char>(letter)));
  }
  void tag_ended(const engine_frame* at, bool closed) override {
    add(at, "end", closed ? "closed" : "cut off");
  }

 private:
  // Writes the innermost frame first and then walks the parents, joined by '<'. With nav.pxd
  // included from t.pxd this gives "inc/nav.pxd@4<t.pxd@37": byte 4 of the include, while the page
  // stands at byte 37. An event without a frame gets "-".
  void add(const engine_frame* at, const char* what, const std::string& detail) {
    std::string where = "-";
    if (at != nullptr) {
      where = std::string(at->path) + "@" + std::to_string(at->position());
      for (const engine_frame* up = at->parent; up != nullptr; up = up->parent)
        where += "<" + std::string(up->path) + "@" + std::to_string(up->position());
    }
    log += where + " " + what + (detail.empty() ? "" : " " + detail) + "\n";
  }
};

// Fault this guards: the store, the depth counters and the include budget were process globals,
// so two threads composing at once mixed their variables and limits.
TEST_F(Engine, ThreadsComposeTheirOwnPages) {
  file("inc/head.pxd", "<title><@?g title @></title>\n");
  // Shows the first count digits of 0123456789, so the output reveals which value of count this
  // thread's store held at that moment.
  file("inc/list.pxd", "<li><@?g title @>:<@?u 0 ?g count @ 0123456789@></li>\n");
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    const std::string n = std::to_string(i);
    names.push_back("p" + n + ".pxd");
    std::string body = "<@?s pxd_include_path inc/@><@?s title Page " + n + "@><@?s count " +
                       std::to_string(i % 10 + 1) + "@><@?i head@>";
    // The count set in one pass is used by the next. Page 2 starts with count 3, so its items show
    // "012", then nothing for count 0, then "0" for count 1; the last value set, 2, is never
    // shown.
    for (int k = 0; k <= i; ++k) body += "<@?i list @><@?s count " + std::to_string(k) + "@>";
    // Some pages fail: their diagnostic lines must reach their own thread's observer.
    if (i % 3 == 0) body += "<@?z@><@?i missing" + n + "@>";
    file(names.back(), body + "<@?g title @>\n");
  }
  diag_capture quiet;
  // A page and what its observer heard.
  auto observed = [this](const std::string& name) {
    recorder r;
    // The log is passed by reference and read when the strings are joined, after page() has
    // returned, so it already holds the events of this composition.
    return page(name, &r) + r.log;
  };
  std::vector<std::string> alone;
  // One page after another on a single thread gives the reference that the threaded runs must
  // match byte for byte, page and log together.
  for (const auto& n : names) alone.push_back(observed(n));
  EXPECT_TRUE(alone[2].starts_with(
      "<title>Page 2</title>\n<li>Page 2:012</li>\n<li>Page 2:</li>\n<li>Page 2:0</li>\n"
      "Page 2\n"));
  EXPECT_NE(alone[3].find("try missing3.pxd absent\n"), std::string::npos);
  EXPECT_NE(alone[3].find("diag [pxdcommands] pxd_handle_include\n"), std::string::npos);

  constexpr int THREADS = 8, ROUNDS = 25;
  // Sized before the threads start, so the outer vector never moves. A thread appends to its own
  // element, and the results are read after the joins, so no lock is needed.
  std::vector<std::vector<std::string>> seen(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      // The capture above belongs to the main thread and does not cover this one, so the failing
      // pages need a silence here.
      const diag_silence quiet_thread;
      // Thread t starts t pages further on, so different pages tend to be in progress at the same
      // moment.
      for (int r = 0; r < ROUNDS; ++r)
        for (std::size_t i = 0; i < names.size(); ++i)
          seen[t].push_back(observed(names[(i + static_cast<std::size_t>(t)) % names.size()]));
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < THREADS; ++t) {
    for (std::size_t k = 0; k < seen[t].size(); ++k) {
      // Undoes the rotation: with 12 pages, thread 5's result 10 came from page (10 + 5) % 12 = 3.
      const std::size_t i = (k % names.size() + static_cast<std::size_t>(t)) % names.size();
      ASSERT_EQ(seen[t][k], alone[i]) << "thread " << t << ", " << names[i];
    }
  }
  // The pages set title in their own states. The main thread has no scope open here, so this reads
  // the process's store.
  EXPECT_EQ(pxd_var_get("title"), std::string(PXD_UNDEFINED))
      << "no thread wrote the process's store";
}

// Fault this guards: the diagnostic stream was one process global that a capture or a silence
// swapped in and back out, so of two threads that silence and report, one's lines went to the
// other's stream, and two scopes that ended out of order left it on a closed stream.
TEST(EngineState, ThreadsSilenceAndCaptureTheirOwnDiagnostics) {
  // Both threads arrive three times, which fixes the order: first captures, then second captures,
  // then first's capture ends before second writes again. The arrivals must stay paired, or one
  // thread waits forever and the join never returns.
  std::barrier step(2);
  std::string first_saw, second_saw;
  std::thread first([&] {
    {
      diag_capture captured;
      diag("first 1\n");
      step.arrive_and_wait();  // the second captures too
      diag("first 2\n");
      step.arrive_and_wait();
      {
        // A state that sends its lines nowhere, then back to the capture.
        engine_state state;
        state.diagnostics = diag_target::nowhere();
        const engine_scope scope(state);
        // Missing from the expected text below, while "first 3" is there: the inner state diverts
        // the line and the end of its scope restores the capture.
        diag("first, nowhere\n");
      }
      diag("first 3\n");
      // Copied out while the capture still exists; the main thread reads the string after the
      // join.
      first_saw = captured.str();
    }
    step.arrive_and_wait();  // this capture has ended before the second's
  });
  std::thread second([&] {
    step.arrive_and_wait();
    std::string saw;
    {
      const diag_silence quiet;
      // Opened inside the silence, the capture takes precedence and receives the lines.
      diag_capture captured;
      diag("second 1\n");
      step.arrive_and_wait();
      step.arrive_and_wait();  // the first's capture has ended
      diag("second 2\n");
      saw = captured.str();
    }
    second_saw = saw;
  });
  first.join();
  second.join();
  EXPECT_EQ(first_saw, "first 1\nfirst 2\nfirst 3\n");
  EXPECT_EQ(second_saw, "second 1\nsecond 2\n");
}

TEST(EngineState, StoresAreSeparate) {
  // The process's store outlives a single test, so it is emptied first. That also puts v in the
  // first place, whose value the checks below read at index 1.
  pxd_var_reset();
  char outer[] = "process";
  ASSERT_EQ(pxd_var_set("v", outer), 0);
  {
    engine_state state;
    const engine_scope scope(state);
    EXPECT_EQ(&current_engine(), &state);
    EXPECT_EQ(pxd_var_get("v"), std::string(PXD_UNDEFINED)) << "a fresh state, a fresh store";
    char inner[] = "page";
    ASSERT_EQ(pxd_var_set("v", inner), 0);
    EXPECT_STREQ(state.store()[1], "page");
    {
      // Built on the process's own array, so lookups reach the outer value of v even though the
      // enclosing state holds "page".
      engine_state shared(pxd_variables);
      const engine_scope nested(shared);
      EXPECT_EQ(pxd_var_get("v"), std::string("process")) << "a state may borrow a store";
    }
    EXPECT_EQ(pxd_var_get("v"), std::string("page")) << "the scope put the previous one back";
  }
  EXPECT_EQ(pxd_var_get("v"), std::string("process"));
  // Looks at the array directly, to show that setting v in the inner state did not write through
  // to the process's store.
  EXPECT_STREQ(pxd_variables[1], "process");
}

TEST_F(Engine, ObserverHearsEveryEvent) {
  ::mkdir((dir_ / "nav").c_str(), 0700);
  file("inc/nav.pxd", "<@?g who @>\n");
  struct case_ {
    const char* name;
    std::string page, events;
  };
  // Positions count the bytes read so far. In "ab<@?s x 1@>" the letter s is byte 6, the '@' that
  // ends the value is byte 11, where the set is reported, and '>' is byte 12, where the tag ends.
  // Changing a template shifts the numbers after it. An unknown letter logs a diagnostic and a
  // note but no handler error, because the command processor does not count it as a failure.
  const case_ cases[] = {
      {"set, get and the frame's position", "ab<@?s x 1@><@?g x @><@?g y@>\n",
       "t.pxd@0 open 30\n"
       "t.pxd@6 cmd s\n"
       "t.pxd@11 set x=1\n"
       "t.pxd@12 end closed\n"
       "t.pxd@16 cmd g\n"
       "t.pxd@19 get x\n"
       "t.pxd@21 end closed\n"
       "t.pxd@25 cmd g\n"
       "t.pxd@28 get y unset\n"
       "t.pxd@29 end closed\n"
       "t.pxd@30 close\n"},
      {"every candidate, then the include's own frame", "<@?s pxd_include_path inc/@><@?i nav@>\n",
       "t.pxd@0 open 39\n"
       "t.pxd@4 cmd s\n"
       "t.pxd@27 set pxd_include_path=4\n"
       "t.pxd@28 end closed\n"
       "t.pxd@32 cmd i\n"
       "t.pxd@37 try nav directory\n"
       "t.pxd@37 try nav.pxd absent\n"
       "t.pxd@37 try inc/nav absent\n"
       "t.pxd@37 try inc/nav.pxd opened\n"
       "inc/nav.pxd@0<t.pxd@37 open 12\n"
       "inc/nav.pxd@4<t.pxd@37 cmd g\n"
       "inc/nav.pxd@9<t.pxd@37 get who unset\n"
       "inc/nav.pxd@11<t.pxd@37 end closed\n"
       "inc/nav.pxd@12<t.pxd@37 close\n"
       "t.pxd@38 end closed\n"
       "t.pxd@39 close\n"},
      {"a refused include: candidates, note, lines", "<@?i gone@>",
       "t.pxd@0 open 11\n"
       "t.pxd@4 cmd i\n"
       "t.pxd@10 try gone absent\n"
       "t.pxd@10 try gone.pxd absent\n"
       "t.pxd@10 note Plexidon include error\n"
       "t.pxd@10 diag [pxdcommands] pxd_handle_include\n"
       "t.pxd@10 refused include path undefined i gone\n"
       "t.pxd@10 diag [tape] pxd_inline_command_processor\n"
       "t.pxd@10 note Plexidon command handler for i returned an error code\n"
       "t.pxd@10 note Plexidon command processor error\n"
       "t.pxd@10 diag [tape] pxd_inline_command_processor\n"
       "t.pxd@11 end closed\n"
       "t.pxd@11 close\n"},
      {"a cut value, an unknown letter, a tag cut off",
       "<@?s v " + std::string(130, 'x') + "@><@?z@><@ ?g v",
       "t.pxd@0 open 152\n"
       "t.pxd@4 cmd s\n"
       "t.pxd@138 diag [pxdvar] pxd_set\n"
       "t.pxd@138 set v=127\n"
       "t.pxd@138 refused value cut s v\n"
       "t.pxd@138 diag [tape] pxd_inline_command_processor\n"
       "t.pxd@138 note Plexidon command handler for s returned an error code\n"
       "t.pxd@138 note Plexidon command processor error\n"
       "t.pxd@138 diag [tape] pxd_inline_command_processor\n"
       "t.pxd@139 end closed\n"
       "t.pxd@143 cmd z\n"
       "t.pxd@143 diag [tape] pxd_command_processor\n"
       "t.pxd@143 note Plexidon unknown command z\n"
       "t.pxd@145 end closed\n"
       "t.pxd@150 cmd g\n"
       "t.pxd@152 get v\n"
       "t.pxd@152 note Plexidon syntax error\n"
       "t.pxd@152 diag [tape] pxd_inline_command_processor\n"
       "t.pxd@152 end cut off\n"
       "t.pxd@152 note pxd_inline_command_processor returned an error status\n"
       "t.pxd@152 diag [tape] pxd_inline_command_processor returned an error status\n"
       "t.pxd@152 close\n"},
      {"a rename of an unset name, a substring past its text", "<@?m a b@><@?u 9 1 abc@>\n",
       "t.pxd@0 open 25\n"
       "t.pxd@4 cmd m\n"
       "t.pxd@9 diag [pxdvar] pxd_mv\n"
       "t.pxd@9 refused move of unset m a\n"
       "t.pxd@9 diag [tape] pxd_inline_command_processor\n"
       "t.pxd@9 note Plexidon command handler for m returned an error code\n"
       "t.pxd@9 note Plexidon command processor error\n"
       "t.pxd@9 diag [tape] pxd_inline_command_processor\n"
       "t.pxd@10 end closed\n"
       "t.pxd@14 cmd u\n"
       "t.pxd@23 diag [pxdcommands] pxd_handle_substring\n"
       "t.pxd@23 note Plexidon substring\n"
       "t.pxd@23 refused substring past end u \n"
       "t.pxd@23 diag [tape] pxd_inline_command_processor\n"
       "t.pxd@23 note Plexidon command handler for u returned an error code\n"
       "t.pxd@23 note Plexidon command processor error\n"
       "t.pxd@23 diag [tape] pxd_inline_command_processor\n"
       "t.pxd@24 end closed\n"
       "t.pxd@25 close\n"},
  };
  // Keeps the expected diagnostics out of the test output; the observer hears them all the same.
  diag_capture quiet;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    file("t.pxd", c.page);
    recorder r;
    page("t.pxd", &r);
    EXPECT_EQ(r.log, c.events);
  }
}

// Relative candidates and path entries resolve against the state's folder, whatever the working
// directory; absolute ones do not.
TEST_F(Engine, RelativeIncludesResolveAgainstTheBaseFolder) {
  file("inc/a.pxd", "in base\n");
  testing::temp_dir elsewhere;
  testing::write_file(elsewhere / "abs.pxd", "absolute\n");
  file("t.pxd",
       "<@?i inc/a@>|<@?s pxd_include_path inc/@><@?i a@>|<@?i " + elsewhere.path() + "/abs@>\n");
  // The end of input puts a newline in place of the byte still pending. An include that ends in a
  // newline therefore keeps exactly one, and the last newline here is the page's own.
  EXPECT_EQ(page("t.pxd"), "in base\n|in base\n|absolute\n\n");
}

// An include stops at the state's limit and fails the page, whether the file is read whole or
// in blocks, composed or inserted; a file of exactly the limit is whole. The page itself is not
// limited, and without the front-end's language every include is a template.
TEST_F(Engine, IncludesStopAtTheLimitAndAssetsGoInAsTheyStand) {
  // Ten bytes against a limit of five. The composer gets "01234" and still holds the '4' as
  // pending when the input ends, so the newline replaces it and the page shows "0123" before the
  // note.
  file("ten.pxd", "0123456789");
  file("five.pxd", "0123\n");
  // A '#' at the start of a file opens a comment line, so as a template this yields just the
  // closing newline. Inserted as it stands, the text survives, which tells the two modes apart.
  file("a.css", "#x{}\n");
  file("t.pxd", "<@?i ten.pxd@>|<@?i five.pxd@>|<@?i a.css@>\n");
  diag_capture quiet;
  for (const bool whole : {false, true}) {
    for (const bool assets : {false, true}) {
      SCOPED_TRACE(std::string(whole ? "read whole" : "in blocks") +
                   (assets ? ", assets as they stand" : ""));
      engine_state state;
      state.base_dir = dir_fd_;
      state.include_limit = 5;
      state.read_whole_files = whole;
      state.verbatim_assets = assets;
      const engine_scope scope(state);
      const fd_owner fd(::openat(dir_fd_, "t.pxd", O_RDONLY | O_CLOEXEC));
      sink out = sink::to_memory();
      // Returns zero although an include was cut: the page itself was read to its end, and the cut
      // is reported through page_failed.
      EXPECT_EQ(pxd_compose_template(fd.get(), "t.pxd", out), 0);
      EXPECT_EQ(out.contents(),
                "0123\n\nPlexidon include error. File \"ten.pxd\" not included whole: it holds "
                "more than 5 bytes.\n\nPlexidon command handler for i returned an error code.\n"
                "\nPlexidon command processor error.\n|0123\n|" +
                    std::string(assets ? "#x{}\n" : "\n") + "\n");
      EXPECT_TRUE(state.page_failed);
    }
  }
}

// Fault: an include of a FIFO that nobody writes waited forever.
TEST_F(Engine, IncludesNeverWaitForAWriter) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  file("t.pxd", "[<@?i fifo@>]\n");
  recorder r;
  EXPECT_EQ(page("t.pxd", &r), "[\n]\n") << "a FIFO without a writer reads as empty";
  // The size 0 in the open event is that of the FIFO, and its frame opens at position 0 beneath
  // the page, which stands at byte 11.
  EXPECT_NE(r.log.find("t.pxd@11 try fifo not regular\nfifo@0<t.pxd@11 open 0\n"),
            std::string::npos)
      << r.log;

  // A pipe with a writer still reads as usual, opened by name.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Six bytes fit in the pipe's buffer, so the write completes before anything reads. The write
  // end is then closed, as a reader would otherwise wait for more instead of seeing the end.
  ASSERT_EQ(::write(fds[1], "piped\n", 6), 6);
  ::close(fds[1]);
  // Standard input is replaced by the pipe so that /dev/stdin names it, and is put back right
  // after the composition so that later tests find it unchanged.
  const int saved = ::dup(0);
  ASSERT_EQ(::dup2(fds[0], 0), 0);
  ::close(fds[0]);
  file("t.pxd", "[<@?i /dev/stdin@>]\n");
  const std::string got = page("t.pxd");
  ::dup2(saved, 0);
  ::close(saved);
  EXPECT_EQ(got, "[piped\n]\n");
}

TEST_F(Engine, IncludesThatFailThePage) {
  diag_capture diag;
  // This file can be opened, but reading at address 0 fails, so the error arises after the include
  // has begun. The empty composition still writes its closing newline, hence the line break
  // straight after "a".
  file("t.pxd", "a<@?i /proc/self/mem@>b\n");
  bool failed = false;
  EXPECT_EQ(page("t.pxd", nullptr, &failed),
            "a\n\nPlexidon command handler for i returned an error code.\n\nPlexidon command "
            "processor error.\nb\n");
  EXPECT_TRUE(failed) << "a read error in an include";
  EXPECT_EQ(diag.str(),
            "[pxdcommands] pxd_handle_include: cannot read \"/proc/self/mem\": Input/output "
            "error\n[tape] pxd_inline_command_processor: command handler for i returned an "
            "error code.\n[tape] pxd_inline_command_processor: pxd_command_processor returned a "
            "non-success status.\n");

  file("dest.html", "old page\n");
  file("t.pxd", "<@?i dest.html@>\n");
  engine_state state;
  state.base_dir = dir_fd_;
  const engine_scope scope(state);
  // Set by hand because this test calls the template composer directly; pxd_compose_page does it
  // through page_mark. The value is a file identity, not a path.
  state.page_destination = file_id_of((dir_ / "dest.html").c_str());
  const fd_owner fd(::openat(dir_fd_, "t.pxd", O_RDONLY | O_CLOEXEC));
  sink out = sink::to_memory();
  EXPECT_EQ(pxd_compose_template(fd.get(), "t.pxd", out), 0) << "the template itself read well";
  EXPECT_TRUE(state.page_failed) << "an include of the page's own destination";
  EXPECT_TRUE(out.contents().starts_with(
      "\nPlexidon include error. File \"dest.html\" not included: it is the page being "
      "written.\n"));
  // The next page starts clean.
  template_stream next("x\n");
  // Runs in the same state with no include open, so the composer takes it as a new page and clears
  // the include count and the failure flag.
  pxd_compose_stream(next, out);
  EXPECT_FALSE(state.page_failed);
}

// With read_whole_files the engine reads a regular template once, whole, and composes from those
// bytes: the page must be the one the block-wise reading gives, the frame must show exactly the
// file's bytes, and a FIFO (never read ahead: here one without a writer) or a failed read none.
TEST_F(Engine, WholeFilesAreShownOnTheirFrames) {
  // Records what a frame offers at the moment of opening: whether a status is attached, and the
  // file's bytes if they were read ahead. "none" means the template is read block by block or
  // could not be read.
  class shown : public engine_observer {
   public:
    std::string log;
    void template_opened(const engine_frame& f, int) override {
      log += std::string(f.path) + (f.status != nullptr ? " stated" : "") +
             (f.have_bytes ? " [" + std::string(f.bytes) + "]" : " none") + "\n";
    }
  };
  const std::string top = "a<@?i inc.pxd@>b<@?i feed@>c<@?i /proc/self/mem@>d\n";
  file("t.pxd", top);
  file("inc.pxd", "<@?s x 1@>inner\n");
  ASSERT_EQ(::mkfifo((dir_ / "feed").c_str(), 0600), 0);
  const auto compose = [&](bool whole, engine_observer* observer, bool& failed) {
    engine_state state;
    state.base_dir = dir_fd_;
    state.observer = observer;
    state.read_whole_files = whole;
    const engine_scope scope(state);
    struct stat st;
    // The status filled in here is passed on to the composer, which is why the log shows the top
    // template as "stated" like its includes.
    const fd_owner fd(open_for_reading_at(dir_fd_, "t.pxd", fifo_open::wait, &st));
    sink out = sink::to_memory();
    EXPECT_EQ(pxd_compose_template(fd.get(), "t.pxd", out, &st), 0);
    failed = state.page_failed;
    return std::string(out.contents());
  };
  diag_capture quiet;
  bool failed_in_blocks = false, failed_whole = false;
  const std::string in_blocks = compose(false, nullptr, failed_in_blocks);
  shown heard;
  // The same page is composed again with whole-file reading; text equal to the block-wise result
  // shows that the reading mode does not alter the output.
  EXPECT_EQ(compose(true, &heard, failed_whole), in_blocks);
  // The set tag in inc.pxd writes nothing, so "inner" follows the "a" directly, and the empty FIFO
  // adds a bare newline between "b" and "c".
  EXPECT_NE(in_blocks.find("ainner\nb\nc"), std::string::npos) << in_blocks;
  EXPECT_TRUE(failed_in_blocks && failed_whole) << "the read error of /proc/self/mem";
  EXPECT_EQ(heard.log, "t.pxd stated [" + top + "]\ninc.pxd stated [<@?s x 1@>inner\n]\n" +
                           "feed stated none\n/proc/self/mem stated none\n");
}

}  // namespace
}  // namespace pxd
