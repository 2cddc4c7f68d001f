#include "tape/engine.h"

#include <sys/stat.h>
#include <unistd.h>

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

engine_state::engine_state()
    : own_store_(std::make_unique<variable_store>()), store_(own_store_.get()) {}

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
// Reads everything left at fd into out, sized for a file of size bytes: a file that grew is read
// on, and one that shrank ends where its bytes do. 0, or the errno of a failed read (out then
// holds what came before it).
int read_whole(int fd, off_t size, std::string& out) {
  // One byte more than the size, so that the read that finds the end has room to find it.
  out.resize(static_cast<std::size_t>(size > 0 ? size : 0) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(out.size() * 2);
    const ssize_t n = read_retrying(fd, out.data() + got, out.size() - got);
    if (n <= 0) {
      out.resize(got);
      return n == 0 ? 0 : errno;
    }
    got += static_cast<std::size_t>(n);
  }
}
}  // namespace

int pxd_compose_template(int fd, const char* path, sink& out, const struct stat* status) {
  engine_state& e = current_engine();
  struct stat own;
  if (e.read_whole_files && status == nullptr && ::fstat(fd, &own) == 0) status = &own;
  const bool whole = e.read_whole_files && status != nullptr && S_ISREG(status->st_mode);
  std::string bytes;
  const int whole_error = whole ? read_whole(fd, status->st_size, bytes) : 0;
  template_stream in = whole ? template_stream(bytes, whole_error) : template_stream(fd);
  engine_frame frame{path, &in, e.frame()};
  frame.status = status;
  frame.have_bytes = whole && whole_error == 0;
  if (frame.have_bytes) frame.bytes = bytes;
  const engine_state::frame_guard top(e, frame);
  if (e.observer != nullptr) e.observer->template_opened(frame, fd);
  pxd_compose_stream(in, out);
  if (e.observer != nullptr) e.observer->template_closed(frame);
  if (in.read_error() != 0) {
    e.page_failed = true;
    errno = in.read_error();
    return -1;
  }
  return 0;
}

}  // namespace pxd
