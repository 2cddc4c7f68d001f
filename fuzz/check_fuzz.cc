// The checker over arbitrary template bytes. Its scan of a template must place every command and
// tag where the engine meets them (or its messages would point at the wrong bytes), and a whole
// check of the template as a page file must end with problems that name known rules and stand
// within the files they name.
//
// The template is written to a scratch folder, which is the working directory, beside one file
// it may include; inputs holding a '/' are skipped, so that no include can leave that folder for
// a device that never ends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check/check.h"
#include "check/template_scan.h"
#include "fuzz/fuzz_support.h"
#include "tape/engine.h"
#include "tape/tape.h"

namespace {

// What the engine says of the template's own frame (not of what it includes).
struct heard : pxd::engine_observer {
  const pxd::engine_frame* top = nullptr;
  std::vector<std::uint64_t> commands;  // positions just after each letter
  std::vector<std::uint64_t> closed;    // positions just after each closing mark
  std::size_t open = 0;
  void command_started(const pxd::engine_frame* at, unsigned char) override {
    if (at == top) commands.push_back(at->position());
  }
  void tag_ended(const pxd::engine_frame* at, bool is_closed) override {
    if (at != top) return;
    if (is_closed) {
      closed.push_back(at->position());
    } else {
      ++open;
    }
  }
};

void scan_agrees(std::string_view bytes) {
  heard h;
  {
    pxd::engine_state state;
    const pxd::engine_scope scope(state);
    state.observer = &h;
    pxd::template_stream in(bytes);
    const pxd::engine_frame frame{"t.pxd", &in, nullptr};
    const pxd::engine_state::frame_guard in_frame(state, frame);
    h.top = &frame;
    pxd::sink out = pxd::sink::discard();
    pxd::pxd_compose_stream(in, out);
  }
  const pxd::check::template_shape shape = pxd::check::scan_template(bytes);
  std::vector<std::uint64_t> after_letters, closed;
  for (const auto& c : shape.commands)
    after_letters.push_back(std::min<std::uint64_t>(c.question + 2, bytes.size()));
  std::size_t open = 0;
  for (const auto& t : shape.tags) {
    if (t.end == pxd::check::NO_OFFSET) {
      ++open;
    } else {
      closed.push_back(t.end);
    }
  }
  FUZZ_CHECK(after_letters == h.commands);
  FUZZ_CHECK(closed == h.closed);
  FUZZ_CHECK(open == h.open);
}

// The one file besides the template that an include can find: faults of its own, and an include
// of the template back.
constexpr std::string_view INCLUDED = "<@ x ?y ?g t ?i t.pxd @>end";

// The size of a file the checker may name.
std::size_t size_of(const std::string& file, std::string_view bytes) {
  if (file == "t.pxd") return bytes.size();
  FUZZ_CHECK(file == "inc.pxd");
  return INCLUDED.size();
}

void check_is_sound(std::string_view bytes) {
  pxd::fuzz::put_file("t.pxd", bytes);
  pxd::sink out = pxd::sink::discard();
  // Includes that fan out to the page's whole budget of 10,000 can give a million problems, each
  // with its include stack: the first thousand show whether the checker is sound, in the time
  // and memory a fuzzer has for one input.
  pxd::check::page_options options;
  options.most_problems = 1000;
  const pxd::check::page_result r = pxd::check::check_page("t.pxd", options, out);
  const auto& rules = pxd::check::rules();
  int errors = 0, warnings = 0;
  for (const pxd::problem& p : r.problems) {
    FUZZ_CHECK(std::any_of(rules.begin(), rules.end(), [&](const pxd::check::rule_info& k) {
      return p.rule == k.name && p.level == k.level;
    }));
    FUZZ_CHECK(p.where.offset <= size_of(p.where.file, bytes));
    for (const pxd::source_location& from : p.included_from)
      FUZZ_CHECK(from.offset <= size_of(from.file, bytes));
    errors += p.level == pxd::severity::error;
    warnings += p.level == pxd::severity::warning;
  }
  FUZZ_CHECK(errors == r.counts.errors && warnings == r.counts.warnings);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pxd::fuzz::enter_scratch_dir("pxd-check-fuzz");
  pxd::fuzz::put_file("inc.pxd", INCLUDED);
  pxd::fuzz::silence_diagnostics();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.find('/') != std::string_view::npos) return 0;
  scan_agrees(bytes);
  check_is_sound(bytes);
  return 0;
}
