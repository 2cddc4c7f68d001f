#include "tape/engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace pxd {

namespace {
constinit engine_state process_state(pxd_variables);
// Null while the thread uses the process's state.
thread_local engine_state* installed_engine = nullptr;

void tell_observer(std::string_view line) {
  engine_state& e = current_engine();
  if (e.observer != nullptr) e.observer->diagnostic_written(e.frame(), line);
}
}  // namespace

engine_state::engine_state() : engine_state(PAGEMAKE_STORE_LIMITS) {}
engine_state::engine_state(store_limits limits)
    : own_store_(std::make_unique<variable_store>(limits)), store_(own_store_.get()) {}

engine_state& current_engine() {
  return installed_engine != nullptr ? *installed_engine : process_state;
}

engine_scope::engine_scope(engine_state& state)
    : previous_(installed_engine),
      store_(state.store()),
      previous_listener_(set_diag_listener(tell_observer)),
      previous_target_(thread_diag_target()) {
  installed_engine = &state;
  if (state.diagnostics) set_thread_diag_target(*state.diagnostics);
}

engine_scope::~engine_scope() {
  installed_engine = previous_;
  set_diag_listener(previous_listener_);
  set_thread_diag_target(previous_target_);
}

namespace {
// Reads everything left at fd into out, sized for a file of size bytes, at most limit bytes: a
// file that grew is read on, and one that shrank ends where its bytes do. 0, or the errno of a
// failed read (out then holds what came before it); cut is set when the file held more.
int read_whole(int fd, off_t size, std::uint64_t limit, std::string& out, bool& cut) {
  // One byte more than the size, so that the read that finds the end has room to find it.
  const auto start = std::min<std::uint64_t>(static_cast<std::uint64_t>(size > 0 ? size : 0),
                                             limit == UINT64_MAX ? limit - 1 : limit);
  out.resize(static_cast<std::size_t>(start) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got > limit) {
      out.resize(static_cast<std::size_t>(limit));
      cut = true;
      return 0;
    }
    if (got == out.size()) out.resize(out.size() * 2);
    const ssize_t n = read_retrying(fd, out.data() + got, out.size() - got);
    if (n <= 0) {
      out.resize(got);
      return n == 0 ? 0 : errno;
    }
    got += static_cast<std::size_t>(n);
  }
}

// The failure of a frame's stream as pxd_compose_template and pxd_insert_file return it.
int frame_result(engine_state& e, const template_stream& in) {
  if (in.read_error() != 0) {
    e.page_failed = true;
    errno = in.read_error();
    return -1;
  }
  if (in.cut()) {
    e.page_failed = true;
    errno = EFBIG;
    return -1;
  }
  return 0;
}

// Runs one frame of the include stack over the file open at fd: composed as a template, or its
// bytes copied as they stand.
int run_frame(int fd, const char* path, sink& out, const struct stat* status, bool verbatim) {
  engine_state& e = current_engine();
  struct stat own;
  if (e.read_whole_files && status == nullptr && ::fstat(fd, &own) == 0) status = &own;
  const bool whole = e.read_whole_files && status != nullptr && S_ISREG(status->st_mode);
  // The page's own template is what the user composes; only what it includes is limited.
  const std::uint64_t limit = e.include_depth() > 0 ? e.include_limit : UINT64_MAX;
  std::string bytes;
  bool cut = false;
  const int whole_error = whole ? read_whole(fd, status->st_size, limit, bytes, cut) : 0;
  template_stream in = whole ? template_stream(bytes, whole_error, cut)
                             : template_stream(fd, template_stream::BLOCK_SIZE, limit);
  engine_frame frame{path, &in, e.frame()};
  frame.status = status;
  frame.verbatim = verbatim;
  frame.have_bytes = whole && whole_error == 0 && !verbatim;
  if (frame.have_bytes) frame.bytes = bytes;
  const engine_state::frame_guard top(e, frame);
  if (e.observer != nullptr) e.observer->template_opened(frame, fd);
  if (!verbatim) {
    pxd_compose_stream(in, out);
  } else {
    for (std::string_view run = in.buffered(); !run.empty(); run = in.buffered()) {
      out.write(run);
      if (e.read_whole_files && !whole) bytes.append(run);
      in.consume(run.size());
    }
    frame.have_bytes = e.read_whole_files && in.read_error() == 0;
    if (frame.have_bytes) frame.bytes = bytes;
  }
  if (e.observer != nullptr) e.observer->template_closed(frame);
  return frame_result(e, in);
}
}  // namespace

int pxd_compose_template(int fd, const char* path, sink& out, const struct stat* status) {
  return run_frame(fd, path, out, status, false);
}

int pxd_insert_file(int fd, const char* path, sink& out, const struct stat* status) {
  return run_frame(fd, path, out, status, true);
}

bool pxd_is_verbatim_asset(std::string_view path) {
  for (const std::string_view ext : {".css", ".js", ".mjs", ".svg"})
    if (path.ends_with(ext)) return true;
  return false;
}

}  // namespace pxd
