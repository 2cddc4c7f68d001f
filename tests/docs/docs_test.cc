// Every example of the manual pages and of the README runs here, as a reader would run it.
//
// An example is a display (mdoc ".Bd -literal" ... ".Ed") or a fenced block (```) right after a
// marker line, ".\" example KIND ARG" in a page or "<!-- example KIND ARG -->" in the README:
//   file NAME     the block is the file NAME, written into the document's scratch folder
//   session       a transcript: "$ " starts a command ("> " continues it), the lines up to the
//                 next command are its standard output and standard error as the reader sees them
//   page NAME     the page that `pagemake NAME` writes, byte for byte; standard error stays empty
//                 unless a "stderr NAME" block gives it
//   stderr NAME   what composing NAME writes on standard error
//   watch T P     a watch loop: it must recompose page P after template T changes
//   install, package, consumer ...   run against the installed kit by tests/install
//   quickstart    the README's first command, run on a fresh copy of the tree by example_site_test
// The blocks of one document run in order in one scratch folder, with the built programs first on
// PATH. A display without a marker is an error, so that no example goes unchecked.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pxd_version.h"
#include "tests/support/test_support.h"

namespace pxd::testing {
namespace {

const std::string SOURCE_DIR = PXD_SOURCE_DIR;
const std::string BIN_DIR = PXD_BIN_DIR;
const std::vector<std::string> MAN_PAGES = {"man/pagemake.1", "man/sitebatch.1", "man/jsshrink.1",
                                            "man/jsconcat.1", "man/pxd.5",       "man/pxd.1"};
// Kinds that tests/install runs against an installed kit.
const std::vector<std::string> INSTALL_KINDS = {"install", "package", "consumer"};

struct block {
  std::string kind;
  std::string arg;  // what follows the kind on the marker line
  std::string text;
  int line = 0;  // of the marker, 1-based
};

struct document {
  std::string path;
  std::vector<block> blocks;
  std::vector<std::string> errors;
};

void parse_marker(std::string_view rest, block& b) {
  const std::size_t space = rest.find(' ');
  b.kind = std::string(rest.substr(0, space));
  if (space != std::string_view::npos) b.arg = std::string(rest.substr(space + 1));
}

// A line of an mdoc display as the reader sees it. Only the escapes that examples need are
// allowed; anything else would make the page and the example differ silently.
bool unescape_mdoc(const std::string& line, std::string& out) {
  static const std::map<std::string, std::string> ESCAPES = {
      {"\\e", "\\"}, {"\\&", ""}, {"\\-", "-"}, {"\\(aq", "'"}, {"\\(ga", "`"}, {"\\(dq", "\""}};
  out.clear();
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] != '\\') {
      out += line[i++];
      continue;
    }
    bool known = false;
    for (const auto& [from, to] : ESCAPES) {
      if (line.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
        known = true;
        break;
      }
    }
    if (!known) return false;
  }
  return true;
}

document parse_man(const std::string& rel) {
  document d{rel, {}, {}};
  const auto lines = lines_of(read_file(SOURCE_DIR + "/" + rel));
  const std::string MARKER = ".\\\" example ";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    const std::string where = rel + ":" + std::to_string(i + 1);
    if (l.rfind(".Dl", 0) == 0) d.errors.push_back(where + ": .Dl display; use a marked .Bd");
    if (l.rfind(".Bd", 0) == 0) d.errors.push_back(where + ": display without an example marker");
    if (l.rfind(MARKER, 0) != 0) continue;
    block b;
    b.line = static_cast<int>(i + 1);
    parse_marker(std::string_view(l).substr(MARKER.size()), b);
    if (i + 1 >= lines.size() || lines[i + 1].rfind(".Bd -literal", 0) != 0) {
      d.errors.push_back(where + ": marker not followed by .Bd -literal");
      continue;
    }
    std::size_t j = i + 2;
    for (; j < lines.size() && lines[j] != ".Ed"; ++j) {
      std::string shown;
      if (lines[j].rfind(".", 0) == 0 || lines[j].rfind("'", 0) == 0 ||
          !unescape_mdoc(lines[j], shown)) {
        d.errors.push_back(rel + ":" + std::to_string(j + 1) + ": request or unknown escape");
      }
      b.text += shown + "\n";
    }
    if (j == lines.size()) d.errors.push_back(where + ": display never ends");
    d.blocks.push_back(b);
    i = j;
  }
  return d;
}

// Fenced blocks before this heading are the quick start's and the programs' synopses.
constexpr std::string_view FIRST_EXAMPLES_HEADING = "## Installing";

document parse_readme() {
  document d{"README.md", {}, {}};
  const auto lines = lines_of(read_file(SOURCE_DIR + "/README.md"));
  const std::string OPEN = "<!-- example ", CLOSE = " -->";
  bool examples = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    const std::string where = "README.md:" + std::to_string(i + 1);
    if (l == FIRST_EXAMPLES_HEADING) examples = true;
    if (l.rfind("```", 0) == 0) {
      if (examples) d.errors.push_back(where + ": fenced block without an example marker");
      // Skip the block, so that its closing fence is not taken for an opening one.
      for (++i; i < lines.size() && lines[i] != "```";) ++i;
      continue;
    }
    if (l.rfind(OPEN, 0) != 0 || l.size() < OPEN.size() + CLOSE.size() ||
        l.compare(l.size() - CLOSE.size(), CLOSE.size(), CLOSE) != 0) {
      continue;
    }
    block b;
    b.line = static_cast<int>(i + 1);
    parse_marker(std::string_view(l).substr(OPEN.size(), l.size() - OPEN.size() - CLOSE.size()), b);
    if (i + 1 >= lines.size() || lines[i + 1].rfind("```", 0) != 0) {
      d.errors.push_back(where + ": marker not followed by a fenced block");
      continue;
    }
    std::size_t j = i + 2;
    for (; j < lines.size() && lines[j] != "```"; ++j) b.text += lines[j] + "\n";
    if (j == lines.size()) d.errors.push_back(where + ": fenced block never ends");
    d.blocks.push_back(b);
    i = j;
  }
  return d;
}

// The built programs come first on PATH, as if they were installed; messages are untranslated.
class Docs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (BIN_DIR + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
    ::setenv("LC_ALL", "C", 1);
  }
};

run_result shell(const std::string& command, const std::string& cwd) {
  return run({"/bin/sh", "-c", "exec 2>&1\n" + command}, cwd);
}

bool have(const std::string& program) {
  return run({"/bin/sh", "-c", "command -v " + program}).status == 0;
}

void run_session(const block& b, const temp_dir& t) {
  struct step {
    std::string command, want;
  };
  std::vector<step> steps;
  for (const std::string& l : lines_of(b.text)) {
    if (l.rfind("$ ", 0) == 0) {
      steps.push_back({l.substr(2), ""});
    } else if (l.rfind("> ", 0) == 0 && !steps.empty() && steps.back().want.empty()) {
      steps.back().command.append("\n").append(l, 2);
    } else if (steps.empty()) {
      ADD_FAILURE() << "a session begins with a command, not with: " << l;
      return;
    } else {
      steps.back().want += l + "\n";
    }
  }
  for (const step& s : steps) {
    SCOPED_TRACE(std::string("$ ").append(s.command));
    EXPECT_EQ(shell(s.command, t.path()).out, s.want);
  }
}

void check_page(const document& d, const block& b, const temp_dir& t) {
  const auto r = run({"/bin/sh", "-c", "pagemake \"$0\" /dev/stdout", b.arg}, t.path());
  EXPECT_EQ(r.out, b.text) << "page of " << b.arg;
  std::string want_err;
  for (const block& e : d.blocks)
    if (e.kind == "stderr" && e.arg == b.arg) want_err = e.text;
  EXPECT_EQ(r.err, want_err) << "standard error of " << b.arg;
  // A template that pagemake composes without a word is one pxd check finds no error in.
  if (want_err.empty()) {
    const auto checked = run({"/bin/sh", "-c", "pxd check -q \"$0\" 2>&1", b.arg}, t.path());
    EXPECT_EQ(checked.status, 0) << "pxd check " << b.arg << ":\n" << checked.out;
  }
}

// Runs the blocks of a document in order in one scratch folder; watch loops are left to their
// own test.
void run_document(const document& d) {
  for (const std::string& e : d.errors) ADD_FAILURE() << e;
  temp_dir t;
  for (const block& b : d.blocks) {
    SCOPED_TRACE(d.path + ":" + std::to_string(b.line) + ": example " + b.kind + " " + b.arg);
    if (b.kind == "file") {
      write_file(t / b.arg, b.text);
    } else if (b.kind == "session") {
      run_session(b, t);
    } else if (b.kind == "page") {
      check_page(d, b, t);
    } else if (b.kind == "stderr") {
      bool found = false;
      for (const block& p : d.blocks) found = found || (p.kind == "page" && p.arg == b.arg);
      EXPECT_TRUE(found) << "no page example for " << b.arg;
    } else if (b.kind != "watch" && b.kind != "quickstart" &&
               std::find(INSTALL_KINDS.begin(), INSTALL_KINDS.end(), b.kind) ==
                   INSTALL_KINDS.end()) {
      ADD_FAILURE() << "unknown kind of example";
    }
  }
}

TEST_F(Docs, ManualExamplesRun) {
  for (const std::string& page : MAN_PAGES) {
    SCOPED_TRACE(page);
    const document d = parse_man(page);
    EXPECT_FALSE(d.blocks.empty()) << "a manual page without examples";
    run_document(d);
  }
}

TEST_F(Docs, ReadmeExamplesRun) {
  const document d = parse_readme();
  // The installing examples run in tests/install, which finds them by their markers.
  for (const std::string marker : {"install", "package", "consumer CMakeLists.txt",
                                   "consumer hello.cc", "consumer commands"}) {
    EXPECT_EQ(std::count_if(d.blocks.begin(), d.blocks.end(),
                            [&](const block& b) {
                              return (b.arg.empty() ? b.kind : b.kind + " " + b.arg) == marker;
                            }),
              1)
        << marker;
  }
  run_document(d);
}

// Lines of a rendered page, with the overstrikes of bold and underlined text taken out.
std::vector<std::string> rendered_lines(const std::string& text) {
  std::string plain;
  for (char c : text) {
    if (c == '\b') {
      if (!plain.empty()) plain.pop_back();
    } else {
      plain += c;
    }
  }
  return lines_of(plain);
}

// True when the lines of text appear one after the other in page, all with the same indent (the
// indent of a display; blank lines have none).
bool shows_block(const std::vector<std::string>& page, const std::string& text) {
  const auto want = lines_of(text);
  std::size_t key = 0;  // a line that is not blank fixes the indent
  while (key < want.size() && want[key].empty()) ++key;
  if (key == want.size()) return true;
  for (std::size_t i = key; i + want.size() - key <= page.size(); ++i) {
    const std::string& at = page[i];
    const std::string& w = want[key];
    if (at.size() < w.size() || at.compare(at.size() - w.size(), w.size(), w) != 0) continue;
    const std::string indent = at.substr(0, at.size() - w.size());
    if (indent.find_first_not_of(' ') != std::string::npos) continue;
    bool all = true;
    for (std::size_t j = 0; j < want.size() && all; ++j) {
      const std::string& line = page[i - key + j];
      all = want[j].empty() ? line.find_first_not_of(' ') == std::string::npos
                            : line == indent + want[j];
    }
    if (all) return true;
  }
  return false;
}

// What the reader sees must be the example that ran: both renderers, no escape left behind.
TEST_F(Docs, RenderedManualsShowTheExamples) {
  struct renderer {
    const char* program;
    std::string command;  // $0 is the page
  };
  const renderer renderers[] = {{"mandoc", "mandoc -Tutf8 \"$0\""},
                                {"man", "MANWIDTH=100 man -l \"$0\""}};
  int used = 0;
  for (const renderer& r : renderers) {
    if (!have(r.program)) continue;
    ++used;
    for (const std::string& page : MAN_PAGES) {
      SCOPED_TRACE(std::string(r.program) + " " + page);
      const auto out = run({"/bin/sh", "-c", r.command, SOURCE_DIR + "/" + page});
      ASSERT_EQ(out.status, 0) << out.err;
      const auto lines = rendered_lines(out.out);
      for (const block& b : parse_man(page).blocks) {
        EXPECT_TRUE(shows_block(lines, b.text)) << "line " << b.line << ":\n" << b.text;
      }
    }
  }
  if (used == 0) GTEST_SKIP() << "neither mandoc nor man is installed";
}

// Every manual page of the kit: the files of man/ named NAME.SECTION.
std::vector<std::string> all_man_pages() {
  std::vector<std::string> pages;
  for (const std::string& name : list_dir(SOURCE_DIR + "/man")) {
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0 && dot + 2 == name.size() && name[dot + 1] >= '1' &&
        name[dot + 1] <= '9') {
      pages.push_back("man/" + name);
    }
  }
  std::sort(pages.begin(), pages.end());
  return pages;
}

// mandoc looks for the pages that .Xr names among the system's installed manuals, where the kit's
// own pages are not until it is installed; every other message counts. This is the one place that
// filter is written: CI lints the manuals by running this test.
bool own_reference_not_found(const std::string& message, const std::vector<std::string>& pages) {
  const std::string KEY = "STYLE: referenced manual not found: Xr ";
  const std::size_t at = message.find(KEY);
  if (at == std::string::npos) return false;
  const std::string rest = message.substr(at + KEY.size());
  for (const std::string& page : pages) {
    std::string own = page.substr(page.find('/') + 1);  // "man/pxd.5" names "pxd 5"
    own[own.rfind('.')] = ' ';
    if (rest == own || rest.rfind(own + " (", 0) == 0) return true;
  }
  return false;
}

TEST_F(Docs, ManualsLintClean) {
  if (!have("mandoc")) GTEST_SKIP() << "mandoc is not installed (Debian package mandoc)";
  const std::vector<std::string> pages = all_man_pages();
  for (const std::string& page : MAN_PAGES)
    EXPECT_NE(std::find(pages.begin(), pages.end(), page), pages.end()) << page << " is gone";
  for (const std::string& page : pages) {
    SCOPED_TRACE(page);
    const auto r = run({"/bin/sh", "-c", "mandoc -Tlint \"$0\" 2>&1", SOURCE_DIR + "/" + page});
    for (const std::string& message : lines_of(r.out))
      if (!own_reference_not_found(message, pages)) ADD_FAILURE() << message;
  }
}

// The version is set once, in CMake; the prose that names it must follow.
TEST_F(Docs, DocumentsNameTheKitsVersion) {
  const std::string version(KIT_VERSION);
  const std::string minor = version.substr(0, version.rfind('.'));
  const struct {
    const char* file;
    std::string shown;
  } cases[] = {
      {"man/pxd.5", ".Ql pxd Plexidon ZEPHOL " + version + "\n"},
      {"README.md", "packages/pxdkit_" + version + "_amd64.deb"},
      {"README.md", "find_package(pxdkit " + minor + " REQUIRED)"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(read_file(SOURCE_DIR + "/" + c.file).find(c.shown), std::string::npos)
        << c.file << " does not show: " << c.shown;
  }
}

// A watch loop, started in its own process group so that it and its watcher stop together.
class watcher {
 public:
  watcher(const std::string& script, const std::string& cwd) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      std::freopen("/dev/null", "r", stdin);
      std::freopen("watch.log", "w", stdout);
      ::dup2(1, 2);
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
  }
  ~watcher() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  watcher(const watcher&) = delete;
  watcher& operator=(const watcher&) = delete;

 private:
  pid_t pid_ = -1;
};

TEST_F(Docs, ReadmeWatchLoopsRecompose) {
  const document d = parse_readme();
  int ran = 0, watches = 0;
  std::string missing;
  for (const block& w : d.blocks) {
    if (w.kind != "watch") continue;
    ++watches;
    SCOPED_TRACE("README.md:" + std::to_string(w.line));
    const std::string tool = w.text.find("inotifywait") != std::string::npos ? "inotifywait"
                             : w.text.find("entr") != std::string::npos      ? "entr"
                                                                             : "";
    ASSERT_FALSE(tool.empty()) << "a watch loop with an unknown watcher";
    if (!have(tool)) {
      missing += " " + tool;
      continue;
    }
    const std::size_t space = w.arg.find(' ');
    ASSERT_NE(space, std::string::npos) << "watch TEMPLATE PAGE";
    const std::string tmpl = w.arg.substr(0, space), page = w.arg.substr(space + 1);
    temp_dir t;
    for (const block& b : d.blocks)
      if (b.kind == "file") write_file(t / b.arg, b.text);
    const std::string original = read_file(t / tmpl);

    const watcher loop(w.text, t.path());
    // The watcher may not be watching yet when the first change comes: change the template
    // again until the page shows the change.
    bool seen = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; !seen && std::chrono::steady_clock::now() < deadline; ++i) {
      const std::string probe = "<p>change " + std::to_string(i) + "</p>";
      write_file(t / tmpl, original + probe + "\n");
      for (int k = 0; k < 10 && !seen; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        seen = exists(t / page) && read_file(t / page).find(probe) != std::string::npos;
      }
    }
    EXPECT_TRUE(seen) << "the page never showed the change; the loop wrote:\n"
                      << (exists(t / "watch.log") ? read_file(t / "watch.log") : "");
    ++ran;
  }
  EXPECT_GT(watches, 0) << "the README shows no watch loop";
  if (!missing.empty()) GTEST_SKIP() << "not installed:" << missing << " (ran " << ran << ")";
}

// The README's summary of the template language, claim by claim: the text it shows, a template
// that exercises it, and the page that template must give.
TEST_F(Docs, ReadmeLanguageSummaryHolds) {
  struct case_ {
    const char* shown;  // text of the README
    std::string tmpl, page;
  };
  const std::string BANNER(ENGINE_BANNER);
  const case_ cases[] = {
      {"A line that begins with `#` is a comment line", "A\n# gone\nB\n", "A\nB\n"},
      {"After a command, a `>` alone also closes the tag (`<@?b>`)", "A<@?b>B\n",
       "A" + BANNER + "B\n"},
      {"A byte 0xFF ends the template.",
       "AB\xFF"
       "CD\n",
       "A\n"},
      {"the last byte of a template is replaced by the page's\nfinal newline", "AB", "A\n"},
      {"| `s` set | `<@?s title My Page@>` | sets `title` to `My Page`",
       "<@?s title My Page@>[<@?g title@>]\n", "[My Page]\n"},
      {"| `g` get | `<@?g title@>` | writes the value, or `PXD_UNDEFINED`",
       "<@?g title@>,<@?s title x@><@?g title@>\n", "PXD_UNDEFINED,x\n"},
      {"| `m` move | `<@?m old new@>` | renames a variable",
       "<@?s old v@><@?m old new@><@?g new@>,<@?g old@>\n", "v,PXD_UNDEFINED\n"},
      {"| `u` substring | `<@?u 0 3 Hello@>` | writes `Hel`", "<@?u 0 3 Hello@>\n", "Hel\n"},
      {"negative offsets count from the end, negative lengths drop bytes from the end",
       "<@?u -5 5 Hello world@>,<@?u 0 -6 Hello world@>\n", "world,Hello\n"},
      {"| `i` include | `<@?i header@>` | composes `header`, `header.pxd`, or the first match "
       "along `pxd_include_path`",
       "<@?i header@>|<@?s pxd_include_path inc/@><@?i nav@>|\n", "H\n|N\n|\n"},
      {"| `b` banner | `<@?b@>` | writes the engine's banner", "<@?b@>\n", BANNER + "\n"},
      {"Names end at a space or `@` (for `g`, also at `,` and `;`)",
       "<@?s a,b 1@><@?s a 2@><@?g a,b@>\n", "2\n"},
      {"values end only at `@`, so a space\nbefore `@>` belongs to the value",
       "<@?s v x, y; z @>[<@?g v@>]\n", "[x, y; z ]\n"},
      {"`<@?s greeting Hello ?g name @>`",
       "<@?s name Ann@><@?s greeting Hello ?g name @><@?g greeting@>\n", "Hello Ann\n"},
      {"searched from the last to the first: `<@?s pxd_include_path inc/ parts/@>`",
       "<@?s pxd_include_path inc/ parts/@><@?i both@>\n", "parts\n\n"},
      {"longer values are cut and reported", "<@?s v " + std::string(130, 'x') + "@><@?g v@>\n",
       "\nPlexidon command handler for s returned an error code.\n\nPlexidon command processor "
       "error.\n" +
           std::string(127, 'x') + "\n"},
  };
  const std::string readme = read_file(SOURCE_DIR + "/README.md");
  temp_dir t;
  write_file(t / "header.pxd", "H\n");
  write_file(t / "inc/nav.pxd", "N\n");
  write_file(t / "inc/both.pxd", "inc\n");
  write_file(t / "parts/both.pxd", "parts\n");
  for (const case_& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_NE(readme.find(c.shown), std::string::npos) << "the README no longer says this";
    write_file(t / "t.pxd", c.tmpl);
    const auto r = run({"/bin/sh", "-c", "pagemake t.pxd /dev/stdout 2>/dev/null"}, t.path());
    EXPECT_EQ(r.out, c.page);
  }
}

}  // namespace
}  // namespace pxd::testing
