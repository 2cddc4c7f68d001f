// The state of a composition, per thread, and the observer that hears what the engine does.
//
// Everything a composition changes lives in one engine_state: its variable store, the command and
// include depths, the include budget of the page, the identity of the file the page will replace,
// whether the page failed, the observer and the folder relative paths resolve against. A thread
// composes with the state it installed through an engine_scope; a thread that installs none uses
// the process's default state, whose store is pxd_variables, so a single-threaded program behaves
// as if the state were plain globals.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "fopenmkdir/diag.h"
#include "fopenmkdir/fopenmkdir.h"
#include "pxdvar/pxdvar.h"
#include "tape/tape.h"

namespace pxd {

// The include_limit of the pxd commands: large enough for any page, and a bound on what a device
// that never ends (an include of /dev/zero) costs.
constexpr std::uint64_t PXD_MAX_INCLUDE_BYTES = std::uint64_t{64} << 20;

// One template being composed: a frame of the include stack. Frames live on the composing
// thread's stack, from the template_opened event that hands one out to its template_closed.
struct engine_frame {
  const char* path;               // as it was opened: an include candidate, or the page's template
  const template_stream* stream;  // the bytes consumed so far give the position
  const engine_frame* parent;     // the template whose include opened this one; null at the top
  // The file as stated when it was opened; null when the composer was given none.
  const struct stat* status = nullptr;
  // With the state's read_whole_files: every byte of the file, read before it is composed (the
  // stream composes from them). have_bytes is false for a pipe or a device and after a failed
  // read; bytes live as long as the frame.
  bool have_bytes = false;
  std::string_view bytes{};
  // Inserted byte for byte, not composed (see engine_state::verbatim_assets): no command event
  // comes from it, and its bytes, when kept, are shown only by the time it closes.
  bool verbatim = false;
  // Bytes of this template consumed so far; the byte an event is about is usually the last one.
  std::uint64_t position() const { return stream->position(); }
};

// What trying one include candidate found. opened and not_regular end the search (a FIFO or a
// device is read like a file); the others let it go on.
enum class candidate_outcome { opened, absent, directory, too_long, not_regular, error };

// Why the engine refused what a command asked. The page notes and diagnostic lines say the same
// for people; a program decides by these, never by that prose, which it may not reword.
enum class refusal_reason {
  include_not_found,       // no candidate opened, the include path searched
  include_path_undefined,  // no candidate opened, and pxd_include_path is not set
  include_too_deep,        // includes already nested PXD_MAX_INCLUDE_DEPTH deep
  include_too_large,       // the file holds more than the state's include_limit: cut there
  include_budget_spent,    // the page has included PXD_MAX_INCLUDES_PER_PAGE templates
  include_of_page,         // the file that opened is the page being written
  substring_past_end,      // the offset lies past the end of the text
  substring_before_start,  // an offset counted from the end lies before the start
  move_of_unset,           // m of a name that no pair carries
  command_too_deep,        // a command nested PXD_MAX_COMMAND_DEPTH deep, read and not run
  store_full,              // s found no free pair: nothing stored
  value_cut,               // s stored its value cut to the store's limit
};

// One refusal. What it is about stands in the fields its reason uses; the others stay empty.
struct refusal {
  refusal_reason reason;
  unsigned char letter;        // the command refused
  std::string_view subject{};  // the include's name, or the variable's (s, m)
  std::int64_t offset = 0;     // substring: the offset, counted from the start
  std::int64_t text_size = 0;  // substring: the bytes of its text
};

// Hears the engine's events on the thread whose state names it. Every method does nothing unless
// overridden. `at` is the innermost frame, null when a stream is composed outside any frame (a
// test composing bytes in memory). Events come per tag, command or file, never per byte.
class engine_observer {
 public:
  virtual ~engine_observer() = default;
  // A template was opened as a frame (fd so the observer can fstat it) and later closed.
  virtual void template_opened(const engine_frame& /*frame*/, int /*fd*/) {}
  virtual void template_closed(const engine_frame& /*frame*/) {}
  // One include candidate, tried in search order; error is the errno of a failed open, 0 when
  // the candidate opened.
  virtual void include_candidate(const engine_frame* /*at*/, std::string_view /*path*/,
                                 candidate_outcome /*outcome*/, int /*error*/) {}
  // A diagnostic line (standard error) or a page note (into the output) was written; a note
  // that a '#' earlier in its tag sends to the discarding sink is heard too.
  virtual void diagnostic_written(const engine_frame* /*at*/, std::string_view /*line*/) {}
  virtual void page_note_written(const engine_frame* /*at*/, std::string_view /*note*/) {}
  // The s command set name to value (as stored, when a value_cut refusal follows); a store_full
  // refusal follows when no pair was free and nothing is stored.
  virtual void variable_set(const engine_frame* /*at*/, std::string_view /*name*/,
                            std::string_view /*value*/) {}
  // A command was refused: heard after the command's own page note and diagnostic line, where it
  // writes them, and before the command processor's reports of its failure.
  virtual void command_refused(const engine_frame* /*at*/, const refusal& /*what*/) {}
  // The g command read name; found is false when no pair carries it.
  virtual void variable_read(const engine_frame* /*at*/, std::string_view /*name*/,
                             bool /*found*/) {}
  // A command letter was read (any byte, also one that names no command).
  virtual void command_started(const engine_frame* /*at*/, unsigned char /*letter*/) {}
  // A tag ended: closed by its mark, or cut off by the end of input.
  virtual void tag_ended(const engine_frame* /*at*/, bool /*closed*/) {}
};

// The names an include cannot take from a file: "pxd:body", the body of a Markdown page in its
// layout. No file name of a site starts so: a ':' is no part of the names pxd writes.
constexpr std::string_view RESERVED_INCLUDE_PREFIX = "pxd:";

class engine_state {
 public:
  // A state with a fresh variable store of its own, of pagemake's limits or of the ones given.
  engine_state();
  explicit engine_state(store_limits limits);
  // A state that composes with a store it borrows (it must outlive the state).
  explicit constexpr engine_state(variable_store& shared) : store_(&shared) {}
  engine_state(const engine_state&) = delete;
  engine_state& operator=(const engine_state&) = delete;

  variable_store& store() { return *store_; }

  // Holds one level of nesting while it lives.
  class depth_guard {
   public:
    explicit depth_guard(int& depth) : depth_(depth) { ++depth_; }
    ~depth_guard() { --depth_; }
    depth_guard(const depth_guard&) = delete;
    depth_guard& operator=(const depth_guard&) = delete;

   private:
    int& depth_;
  };
  int command_depth() const { return command_depth_; }
  int include_depth() const { return include_depth_; }
  [[nodiscard]] depth_guard enter_command() { return depth_guard(command_depth_); }
  [[nodiscard]] depth_guard enter_include() { return depth_guard(include_depth_); }

  // The innermost template being composed, null outside any frame. The chain of parents is the
  // include stack.
  const engine_frame* frame() const { return frame_; }
  // Makes frame the innermost while it lives.
  class frame_guard {
   public:
    frame_guard(engine_state& state, const engine_frame& frame)
        : state_(state), previous_(state.frame_) {
      state_.frame_ = &frame;
    }
    ~frame_guard() { state_.frame_ = previous_; }
    frame_guard(const frame_guard&) = delete;
    frame_guard& operator=(const frame_guard&) = delete;

   private:
    engine_state& state_;
    const engine_frame* previous_;
  };

  // Templates included so far in this page, every level counted. Starts again, together with
  // page_failed, when a composition begins outside any include.
  int includes_in_page = 0;
  // The existing file the page will replace, while a page composer writes it: an include of it is
  // refused and fails the page.
  std::optional<file_id> page_destination;
  // Set when the page must fail although its composition went to the end: an include of its
  // destination, a read error in an include.
  bool page_failed = false;
  // Null: no events.
  engine_observer* observer = nullptr;
  // Read each regular template file whole before composing it and show the bytes on its frame:
  // for an observer that needs all of them (the checker), which would otherwise read the file a
  // second time. Off, templates are read in blocks as they are composed, however large.
  bool read_whole_files = false;
  // The front-end's language, where it parts from pagemake's (which the four programs keep):
  // an included stylesheet, script or SVG image (a name ending in .css, .js, .mjs or .svg) is
  // inserted byte for byte, not composed as a template whose comment lines eat its '#' lines.
  bool verbatim_assets = false;
  // An included file (not the page's own template) stops after this many bytes and fails the
  // page: a device such as /dev/zero never ends. No limit by default.
  std::uint64_t include_limit = UINT64_MAX;
  // Relative include candidates and include-path entries are opened against this folder.
  int base_dir = AT_FDCWD;
  // Where the diagnostic lines go while the state is installed; unset, wherever the thread's
  // go (standard error unless it silenced or captured them).
  std::optional<diag_target> diagnostics;
  // What the front-end places at an include of a reserved name (RESERVED_INCLUDE_PREFIX, then a
  // word): the bytes, written as they are, not composed. A reserved name is looked up here before
  // any file is tried, so no file can stand in for it; one this state does not place is searched
  // for on disk like any name (and found nowhere, as in pagemake). Borrowed.
  std::span<const std::pair<std::string_view, std::string_view>> reserved_includes;

 private:
  std::unique_ptr<variable_store> own_store_;
  variable_store* store_;
  int command_depth_ = 0;
  int include_depth_ = 0;
  const engine_frame* frame_ = nullptr;
};

// The state installed on this thread, or the process's default state.
engine_state& current_engine();

// Installs a state on this thread while it lives (its store becomes the one pxd_var_get, set and
// mv see, the observer hears the diagnostic lines, and they go where the state says), and puts
// the previous one back after.
class engine_scope {
 public:
  explicit engine_scope(engine_state& state);
  ~engine_scope();
  engine_scope(const engine_scope&) = delete;
  engine_scope& operator=(const engine_scope&) = delete;

 private:
  engine_state* previous_;
  variable_store_scope store_;
  diag_listener previous_listener_;
  diag_target previous_target_;
};

// Composes the template open at fd (borrowed), opened as path, into out as one frame of the
// include stack, with template_opened and template_closed events. status is the file as the
// opener stated it (null: stated here when needed). Returns 0, or -1 with errno set when a read
// failed (the page then fails: page_failed is set) or EFBIG when the file held more than
// include_limit (composed up to there).
int pxd_compose_template(int fd, const char* path, sink& out, const struct stat* status = nullptr);

// Tells the observer of the current state of a refusal, when it has one.
void pxd_refused(const refusal& what);

// Inserts the file open at fd (borrowed), opened as path, into out byte for byte, as one frame
// of the include stack with template_opened and template_closed events; the bytes are kept on
// the frame by its close with read_whole_files. Returns 0, or -1 with errno set when a read
// failed (page_failed is then set) or EFBIG when the file held more than include_limit.
int pxd_insert_file(int fd, const char* path, sink& out, const struct stat* status = nullptr);

// True for the names of the files that verbatim_assets inserts byte for byte.
bool pxd_is_verbatim_asset(std::string_view path);

// Writes a page note into out and tells the observer; printf formatting, every byte kept.
void pxd_page_note(sink& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace pxd
