#include "tape/engine.h"

#include <cerrno>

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
      previous_listener_(set_diag_listener(tell_observer)) {
  installed_engine = &state;
}

engine_scope::~engine_scope() {
  installed_engine = previous_;
  set_diag_listener(previous_listener_);
}

int pxd_compose_template(int fd, const char* path, sink& out) {
  engine_state& e = current_engine();
  template_stream in(fd);
  const engine_frame frame{path, &in, e.frame()};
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
