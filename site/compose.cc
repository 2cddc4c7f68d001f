#include "site/compose.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <unordered_map>

#include "markdown/markdown.h"
#include "pxd_version.h"
#include "site/lists.h"
#include "site/walk.h"
#include "tape/engine.h"
#include "tape/tape.h"

namespace pxd::site {

namespace {

// Notes every path the composition opened or passed over, each once, in the order first met.
class deps_observer final : public engine_observer {
 public:
  // top: the page's template, relative to SRC.
  // Paths already in deps count as met.
  deps_observer(int src_fd, std::string top, std::vector<observed_dep>& deps)
      : src_fd_(src_fd), top_(std::move(top)), deps_(deps) {
    for (std::size_t k = 0; k < deps_.size(); ++k) index_.try_emplace(deps_[k].path, k);
  }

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

namespace {

using reserved_list = std::span<const std::pair<std::string_view, std::string_view>>;

// Composes the template at rel into page (its bytes, its problems, and its deps after those
// already noted), with defines set first.
void compose_into(composed_page& page, const page_setup& setup, int src_fd, const std::string& rel,
                  std::vector<check::define> defines, reserved_list reserved,
                  std::optional<file_id> destination) {
  deps_observer deps(src_fd, rel, page.deps);
  check::page_options options;
  options.defines = std::move(defines);
  options.include_dirs = setup.include_dirs;
  options.base_dir = src_fd;
  options.base_name = setup.src;
  options.also = &deps;
  options.destination = destination;
  options.reserved_includes = reserved;
  std::function<bool(std::string_view, sink&)> lists;
  if (setup.index != nullptr || setup.index_on_demand) {
    lists = [&setup, &page](std::string_view name, sink& out) {
      return place_list(*setup.index_now(), page.deps, name, out);
    };
    options.computed_includes = &lists;
  }
  // Workers compose on threads of their own: the engine's lines, which name no page, go nowhere,
  // and the build tells each problem located instead.
  options.diagnostics = diag_target::nowhere();
  sink out = sink::to_memory();
  check::page_result checked = check::check_page(setup.src + "/" + rel, options, out);
  deps.stamp_unopened();
  (void)out.finish();
  page.bytes.assign(out.contents());
  for (problem& p : checked.problems) page.problems.push_back(std::move(p));
  page.failed = page.failed || checked.counts.errors != 0;
}

// The built-ins, then the defines: what every page starts from.
std::vector<check::define> page_variables(const page_setup& setup, std::string_view source) {
  std::vector<check::define> all = built_in_variables(setup, source, page_name(source, setup.ext));
  all.insert(all.end(), setup.defines.begin(), setup.defines.end());
  return all;
}

problem error_at(const std::string& file, std::uint64_t offset, std::string rule,
                 std::string text) {
  problem p;
  p.where = {file, offset};
  p.rule = std::move(rule);
  p.text = std::move(text);
  return p;
}

// The layouts a Markdown page at rel may have, in the order they are tried. A layout the front
// matter names is the only one: a misspelt name must not fall back on another layout unseen.
std::vector<std::string> layout_candidates(std::string_view rel, std::string_view named) {
  std::vector<std::string> tried;
  const auto add = [&](std::string_view name) {
    tried.push_back(std::string(LAYOUTS_FOLDER).append(name).append(".pxd"));
  };
  if (!named.empty()) {
    add(named);
    return tried;
  }
  if (const std::size_t slash = rel.find('/'); slash != std::string_view::npos)
    add(rel.substr(0, slash));
  add("default");
  return tried;
}

// A layout name stays inside _layouts/: no empty, '.' or '..' part, no leading '/'.
bool is_layout_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  for (std::size_t at = 0; at <= name.size();) {
    const std::size_t end = std::min(name.find('/', at), name.size());
    const std::string_view part = name.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

}  // namespace

std::string rfc3339_now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  char text[32] = "";
  if (::gmtime_r(&now, &utc) != nullptr)
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::vector<check::define> built_in_variables(const page_setup& setup, std::string_view source,
                                              std::string_view page) {
  std::string root;
  for (char c : page)
    if (c == '/') root += "../";
  if (root.empty()) root = "./";
  return {{"pxd_page", std::string(page)},
          {"pxd_root", root},
          {"pxd_source", std::string(source)},
          {"pxd_build_time", setup.build_time},
          {"pxd_version", std::string(KIT_VERSION)}};
}

composed_page compose_page(const page_setup& setup, int src_fd, const std::string& rel,
                           std::optional<file_id> destination) {
  composed_page page;
  compose_into(page, setup, src_fd, rel, page_variables(setup, rel), {}, destination);
  if (page.deps.empty()) page.deps.push_back({rel, dep_state::unreadable, {}});
  return page;
}

composed_page compose_generated_page(const page_setup& setup, int src_fd, const std::string& layout,
                                     const std::string& page,
                                     const std::vector<check::define>& variables,
                                     std::optional<file_id> destination) {
  composed_page made;
  std::vector<check::define> all = built_in_variables(setup, layout, page);
  all.insert(all.end(), setup.defines.begin(), setup.defines.end());
  all.insert(all.end(), variables.begin(), variables.end());
  compose_into(made, setup, src_fd, layout, std::move(all), {}, destination);
  if (made.deps.empty()) made.deps.push_back({layout, dep_state::unreadable, {}});
  return made;
}

composed_page compose_markdown_page(const page_setup& setup, int src_fd, const std::string& rel,
                                    std::optional<file_id> destination) {
  composed_page page;
  const std::string shown = setup.src + "/" + rel;
  const auto fail = [&](std::uint64_t offset, std::string rule, std::string text) {
    page.problems.push_back(error_at(shown, offset, std::move(rule), std::move(text)));
    page.failed = true;
  };
  struct stat st;
  std::string file;
  {
    const fd_owner fd(open_for_reading_at(src_fd, rel.c_str(), fifo_open::no_wait, &st));
    if (fd.get() < 0 || read_all(fd.get(), file) != 0) {
      page.deps.push_back({rel, dep_state::unreadable, {}});
      fail(0, "read-error", std::string("cannot read the Markdown file: ") + std::strerror(errno));
      return page;
    }
  }
  page.deps.push_back({rel, dep_state::present, stamp_of(st)});

  const markdown::front_matter fm = markdown::read_front_matter(file);
  for (const markdown::front_matter_error& e : fm.errors) fail(e.offset, "front-matter", e.text);
  std::vector<check::define> variables = page_variables(setup, rel);
  std::string layout;
  for (const markdown::variable& v : fm.variables) {
    // The pages of pxd compose with the pxd commands' store, whose values hold front matter.
    if (v.value.size() >= PXD_STORE_LIMITS.value_size) {
      fail(v.offset, "front-matter",
           "'" + v.name + "' holds " + std::to_string(v.value.size()) +
               " bytes: a page variable holds at most " +
               std::to_string(PXD_STORE_LIMITS.value_size - 1));
      continue;
    }
    if (v.name == "layout") layout = v.value;
    variables.push_back({v.name, v.value});
  }
  if (!layout.empty() && !is_layout_name(layout)) {
    fail(0, "layout-not-found",
         "layout: " + layout + ": a layout is named by its path under " +
             std::string(LAYOUTS_FOLDER) + ", without '..', '.' or empty parts");
    layout.clear();
  }

  // Each candidate passed over is a dependency: the layout made later takes the page over.
  const std::vector<std::string> tried = layout_candidates(rel, layout);
  const std::string* found = nullptr;
  for (const std::string& candidate : tried) {
    file_stamp stamp;
    const dep_state state = current_state(src_fd, candidate, stamp);
    if (state == dep_state::present) {
      found = &candidate;
      break;
    }
    page.deps.push_back({candidate, state, stamp});
  }
  if (found == nullptr) {
    problem p = error_at(shown, 0, "layout-not-found", "no layout for this page");
    for (const std::string& candidate : tried)
      p.notes.push_back("tried " + setup.src + "/" + candidate);
    page.problems.push_back(std::move(p));
    page.failed = true;
    return page;
  }

  std::string body;
  if (!markdown::render_html_of(file, fm.body_offset, {}, body)) {
    fail(fm.body_offset, "read-error", "cannot render the body: it is over 4 GiB");
    return page;
  }
  const std::pair<std::string_view, std::string_view> placed[] = {{BODY_INCLUDE, body}};
  const std::size_t before = page.problems.size();
  compose_into(page, setup, src_fd, *found, std::move(variables), placed, destination);
  for (std::size_t k = before; k < page.problems.size(); ++k)
    page.problems[k].notes.push_back("composed as the layout of " + shown);
  return page;
}

}  // namespace pxd::site
