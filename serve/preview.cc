/*
 * Signal handlers and the rebuild loop meet in two atomics: a stop signal is recorded in one, and
 * the watcher found through the other is woken. run_preview installs the handlers, lends its
 * watcher to them and calls serve_until_stopped, which builds, binds and then serves from a second
 * thread while the calling thread waits for changes and rebuilds. Teardown runs in order: server,
 * watcher, cleanup, and last the death by the recorded signal.
 */
#include "serve/preview.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "fopenmkdir/fopenmkdir.h"

extern char** environ;

namespace pxd::serve {

namespace {

constexpr std::array<int, 3> STOP_SIGNALS = {SIGINT, SIGTERM, SIGHUP};

// Zero until a stop signal comes and never reset, so it both ends the loop and picks the signal to
// die of; a later signal overwrites an earlier one.
std::atomic<int> pending_signal{0};
std::atomic<watcher*> signal_watcher{nullptr};

// Only notes the signal: the loop stops the server, removes what it made, then dies of it.
void on_stop_signal(int sig) {
  // Stored before the wake, so that the woken loop finds it set.
  pending_signal.store(sig);
  if (watcher* w = signal_watcher.load()) w->wake();
}

void install_stop_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  for (const int sig : STOP_SIGNALS) ::sigaction(sig, &sa, nullptr);
  // With SIGPIPE ignored, a write to a closed pipe or socket fails with EPIPE instead of killing
  // the process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

[[noreturn]] void die_of(int sig) {
  raise_with_default_action(sig);
  // Reached only if the raise returns; the status follows the shells' convention, so SIGINT (2)
  // gives 130.
  std::_Exit(128 + sig);
}

// Starts the desktop's browser on url when there is a desktop and xdg-open; false otherwise.
bool open_in_browser(const std::string& url) {
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = "xdg-open";
  std::string arg = url;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  // xdg-open hands the address on and exits; reaped on a thread of its own so nothing waits.
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  // Means only that xdg-open was started: its exit status is discarded.
  return true;
}

}  // namespace

bool is_loopback(std::string_view address) {
  return address.rfind("127.", 0) == 0 || address == "::1" || address == "[::1]" ||
         address == "localhost";
}

namespace {

// Everything between the first build and the stop; 1 when the site or the server cannot start.
int serve_until_stopped(const preview_options& options, const rebuild_function& rebuild,
                        watcher& w) {
  // Excluded before any folder is watched: a rebuild's own writes would otherwise count as changes
  // and start the next one.
  if (!options.out_to_exclude.empty()) w.exclude(options.out_to_exclude);
  for (const std::string& f : options.files_to_exclude)
    if (!f.empty()) w.exclude(f);
  const rebuild_outcome first = rebuild(change_set{});
  if (!first.fatal.empty()) {
    options.say("pxd serve: " + first.fatal);
    return 1;
  }
  // A stop during the first build ends here, before a port is opened.
  if (pending_signal.load() != 0) return 0;
  site_server server(options.server);
  // Published before bind, so the first page served already carries build 1.
  server.publish(first.news);
  std::string error;
  if (!server.bind(error)) {
    options.say("pxd serve: " + error);
    return 1;
  }
  for (const std::string& folder : first.watch) w.add_root(folder);

  const std::string& bind = options.server.bind;
  const std::string host =
      bind.find(':') != std::string::npos && bind.front() != '[' ? "[" + bind + "]" : bind;
  const std::string url = "http://" + host + ":" + std::to_string(server.port()) + "/";
  if (!is_loopback(bind)) {
    options.say("pxd serve: WARNING: listening on " + bind +
                ", not on this machine alone: everyone who can reach this address can read "
                "the site");
  }
  std::printf("%s\n", url.c_str());
  // Standard output is fully buffered when piped, so a reader would otherwise not see the address
  // yet.
  std::fflush(stdout);
  // The socket already listens, so a browser that connects before run() starts waits in the
  // backlog.
  std::thread serving([&server] { server.run(); });
  if (options.open_browser && !open_in_browser(url))
    options.say("pxd serve: no desktop browser to start; open " + url);

  while (pending_signal.load() == 0) {
    const change_set changes = w.wait(std::chrono::seconds(1));
    if (pending_signal.load() != 0) break;
    if (changes.empty()) continue;
    const rebuild_outcome next = rebuild(changes);
    if (!next.fatal.empty()) {
      options.say("pxd serve: " + next.fatal);
      // The last published build stays served, and the next change tries again.
      continue;
    }
    server.publish(next.news);
    for (const std::string& folder : next.watch) w.add_root(folder);
  }
  server.stop();
  // run() uses the local server, so its thread must end before this function returns.
  serving.join();
  return 0;
}

}  // namespace

int run_preview(const preview_options& options, const rebuild_function& rebuild,
                const std::function<void()>& cleanup) {
  install_stop_handlers();
  int result = 0;
  {
    watcher w(options.watch);
    signal_watcher.store(&w);
    result = serve_until_stopped(options, rebuild, w);
    // Cleared while w still lives, so a later signal finds null and not a destroyed watcher.
    signal_watcher.store(nullptr);
  }
  if (cleanup) cleanup();
  // Read after cleanup, so a signal that came during it counts too; any signal takes precedence
  // over result.
  if (const int sig = pending_signal.load(); sig != 0) die_of(sig);
  return result;
}

}  // namespace pxd::serve
