#include "site/compose.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <unordered_map>

#include "tape/engine.h"
#include "tape/tape.h"

namespace pxd::site {

namespace {

// Notes every path the composition opened or passed over, each once, in the order first met.
class deps_observer final : public engine_observer {
 public:
  // top: the page's template, relative to SRC.
  deps_observer(int src_fd, std::string top, std::vector<observed_dep>& deps)
      : src_fd_(src_fd), top_(std::move(top)), deps_(deps) {}

  void template_opened(const engine_frame& frame, int fd) override {
    // An include reports its candidate first (noted then, unless met before); the page's own
    // template comes without one.
    const std::size_t at = included_ ? pending_ : note(top_, dep_state::present);
    pending_ = unstamped_ = NONE;
    included_ = false;
    if (at == NONE) return;
    // Stamped as the engine stated the file when it opened it.
    struct stat st;
    if (frame.status != nullptr) {
      deps_[at].stamp = stamp_of(*frame.status);
    } else if (::fstat(fd, &st) == 0) {
      deps_[at].stamp = stamp_of(st);
    }
  }
  void template_closed(const engine_frame&) override { stamp_unopened(); }
  void include_candidate(const engine_frame*, std::string_view path, candidate_outcome outcome,
                         int) override {
    stamp_unopened();
    pending_ = NONE;
    included_ = false;
    switch (outcome) {
      case candidate_outcome::opened:
      case candidate_outcome::not_regular: {
        // Stamped from the open file when it is composed, which comes next.
        const std::size_t k = note(std::string(path), dep_state::present);
        pending_ = unstamped_ = k;
        included_ = true;
        break;
      }
      case candidate_outcome::absent:
      case candidate_outcome::too_long:
        note(std::string(path), dep_state::absent);
        break;
      case candidate_outcome::directory:
        note(std::string(path), dep_state::folder);
        break;
      case candidate_outcome::error:
        note(std::string(path), dep_state::unreadable);
        break;
    }
  }
  // An include refused after its open (the page being written) is never composed: it is stated
  // by its path once the next event, or the end of the page, shows that.
  void stamp_unopened() {
    if (unstamped_ == NONE) return;
    current_state(src_fd_, deps_[unstamped_].path, deps_[unstamped_].stamp);
    unstamped_ = NONE;
  }

 private:
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

  // The index of path among the deps, added with state when new; NONE when it was met before
  // (its first state stands: that is what the composition went by).
  std::size_t note(std::string path, dep_state state) {
    const auto [it, added] = index_.try_emplace(std::move(path), deps_.size());
    if (!added) return NONE;
    deps_.push_back({it->first, state, {}});
    return it->second;
  }

  int src_fd_;
  std::string top_;
  std::vector<observed_dep>& deps_;
  std::unordered_map<std::string, std::size_t> index_;
  std::size_t pending_ = NONE;
  std::size_t unstamped_ = NONE;  // opened, and neither composed nor stated yet
  bool included_ = false;
};

// The folder's path as the engine will put it in front of include names: relative to SRC when
// that is the shorter spelling, else absolute; always ending in '/'.
std::string include_entry(const std::string& dir, const std::filesystem::path& src_real) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path absolute = fs::absolute(dir, ec).lexically_normal();
  std::string chosen = absolute.string();
  if (!src_real.empty()) {
    const std::string relative = absolute.lexically_relative(src_real).string();
    if (!relative.empty() && relative.size() < chosen.size()) chosen = relative;
  }
  while (chosen.size() > 1 && chosen.back() == '/') chosen.pop_back();
  return chosen == "/" ? chosen : chosen + "/";
}

}  // namespace

std::vector<std::string> include_entries(const std::vector<std::string>& dirs,
                                         const std::string& src) {
  std::vector<std::string> entries;
  if (dirs.empty()) return entries;
  std::error_code ec;
  const auto src_real = std::filesystem::canonical(src, ec);
  for (const auto& dir : dirs)
    entries.push_back(include_entry(dir, ec ? std::filesystem::path() : src_real));
  return entries;
}

dep_state current_state(int src_fd, const std::string& path, file_stamp& stamp) {
  struct stat st;
  if (::fstatat(src_fd, path.c_str(), &st, 0) != 0)
    return errno == EACCES || errno == ELOOP || errno == EIO ? dep_state::unreadable
                                                             : dep_state::absent;
  if (S_ISDIR(st.st_mode)) return dep_state::folder;
  stamp = stamp_of(st);
  return dep_state::present;
}

composed_page compose_page(const page_setup& setup, int src_fd, const std::string& rel,
                           std::optional<file_id> destination) {
  composed_page page;
  deps_observer deps(src_fd, rel, page.deps);
  check::page_options options;
  options.defines = setup.defines;
  options.include_dirs = setup.include_dirs;
  options.base_dir = src_fd;
  options.base_name = setup.src;
  options.also = &deps;
  options.destination = destination;
  // Workers compose on threads of their own: the engine's lines, which name no page, go nowhere,
  // and the build tells each problem located instead.
  options.diagnostics = diag_target::nowhere();
  sink out = sink::to_memory();
  check::page_result checked = check::check_page(setup.src + "/" + rel, options, out);
  deps.stamp_unopened();
  (void)out.finish();
  page.bytes.assign(out.contents());
  page.problems = std::move(checked.problems);
  page.failed = checked.counts.errors != 0;
  if (page.deps.empty()) page.deps.push_back({rel, dep_state::unreadable, {}});
  return page;
}

}  // namespace pxd::site
