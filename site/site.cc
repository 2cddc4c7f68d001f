#include "site/site.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "check/check.h"
#include "cssmin/cssmin.h"
#include "fopenmkdir/atomic_file.h"
#include "fopenmkdir/diag.h"
#include "fopenmkdir/fopenmkdir.h"
#include "jsbundle/jsbundle.h"
#include "jsmin/jsmin.h"
#include "pxd_version.h"
#include "pxdvar/pxdvar.h"
#include "site/compose.h"
#include "site/index.h"
#include "site/lists.h"
#include "site/pool.h"
#include "site/record.h"
#include "site/site_file.h"
#include "site/walk.h"

namespace pxd::site {

namespace {
inline void plap(const char* what) {
  static auto T0 = std::chrono::steady_clock::now();
  auto t = std::chrono::steady_clock::now();
  if (std::getenv("PXD_T"))
    fprintf(stderr, "  %s %.2f ms\n", what,
            std::chrono::duration<double, std::milli>(t - T0).count());
  T0 = t;
}

// ---------------------------------------------------------------------------------------------
// Paths as the user sees them

// The folder as given, without trailing '/' ("/" stays).
std::string trimmed(std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  return std::string(folder);
}

// rel under base, for messages and for opening from the working directory.
std::string joined(const std::string& base, std::string_view rel) {
  if (rel.empty()) return base;
  if (rel.front() == '/') return std::string(rel);
  if (base == "/") return "/" + std::string(rel);
  return base + "/" + std::string(rel);
}

std::string parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// ---------------------------------------------------------------------------------------------
// Options

struct resolved {
  std::string src, out;  // trimmed
  std::string ext;       // the page extension, its dot given
  bool minify = false;
  page_setup page;
  std::string settings;  // what the record keeps of the options
  unsigned jobs = 1;
  std::string base_url;  // ending in '/', or empty
  std::vector<feed_request> feeds;
  std::vector<paginate_request> paginate;
  site_settings site;              // the site file's settings and the command line's
  std::vector<problem> site_file;  // the site file's problems
};

// The store keeps 127 bytes of a name and 4,096 of a value; a define cut short would compose
// other pages than the command line says.
std::string define_problem(const std::string& name, const std::string& value) {
  if (name.empty()) return "-D =" + value + ": the name is empty";
  if (name.size() >= PXD_MAX_VARIABLE_SIZE)
    return "-D " + name + ": the name is longer than 127 bytes";
  if (value.size() >= PXD_STORE_LIMITS.value_size)
    return "-D " + name + ": the value is longer than 4096 bytes";
  return "";
}

std::string resolve(const site_options& o, resolved& r) {
  if (o.src.empty()) return "the source folder is empty";
  if (o.out.empty()) return "the output folder is empty";
  // A '/' would put pages into other folders than their templates', even outside OUT.
  if (o.ext.find('/') != std::string::npos)
    return "--ext " + o.ext + ": an extension is the end of a file name, without '/'";
  r.ext = o.ext.empty() || o.ext.front() == '.' ? o.ext : "." + o.ext;
  r.minify = o.minify;
  for (const auto& [name, value] : o.defines)
    if (auto p = define_problem(name, value); !p.empty()) return p;
  r.src = trimmed(o.src);
  r.out = trimmed(o.out);
  r.page.src = r.src;
  r.page.ext = r.ext;
  r.page.build_time = rfc3339_now();
  for (const auto& [name, value] : o.defines) r.page.defines.push_back({name, value});
  r.page.include_dirs = include_entries(o.include_dirs, r.src);
  const std::string include_path = check::include_path_of(r.page.include_dirs);
  if (include_path.size() >= PXD_STORE_LIMITS.value_size)
    return "-I: the include path \"" + include_path +
           "\" is longer than the 4096 bytes a variable holds";
  // The problems a record keeps name files through SRC as it was spelt.
  r.settings = "S" + r.src + "\n";
  for (const auto& d : r.page.defines) r.settings += "D" + d.name + "=" + d.value + "\n";
  r.settings += "I" + include_path + "\n";
  r.jobs = o.jobs != 0 ? o.jobs : online_processors();
  return "";
}

// The settings of the site file under the command line's. They go into the settings the record
// keeps: a change of any rebuilds the pages, as a change of the command line does.
void settle(const site_options& o, site_file file, resolved& r) {
  std::vector<feed_request> feeds;
  for (const auto& [section, count] : o.feeds) feeds.push_back({section, count});
  std::vector<paginate_request> paginate;
  for (const auto& [section, per_page] : o.paginate) paginate.push_back({section, per_page});
  r.site = merged_settings(file, r.src, o.base_url, feeds, paginate);
  r.site_file = std::move(file.problems);
  for (const paginate_request& p : r.site.paginate) {
    r.paginate.push_back(p);
    r.settings += "P" + p.section + "=" + std::to_string(p.per_page) + "\n";
  }
  const std::string& base = r.site.base_url;
  if (base.empty()) return;
  r.base_url = base.ends_with('/') ? base : base + "/";
  r.settings += "B" + r.base_url + "\n";
  for (feed_request f : r.site.feeds) {
    f.content = r.site.feed_content;
    r.feeds.push_back(f);
    r.settings += "F" + f.section + "=" + std::to_string(f.count) + (f.content ? "+" : "") + "\n";
  }
}

// ---------------------------------------------------------------------------------------------
// Folders and the record

// True when the folder src lies inside the folder whose identity is out: a build would then
// write pages over its own sources.
bool lies_inside(const std::string& src, const file_id& out) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::canonical(src, ec);
  if (ec) return false;
  for (;;) {
    if (const auto id = file_id_of(p.c_str()); id && *id == out) return true;
    if (p == p.root_path() || !p.has_parent_path()) return false;
    p = p.parent_path();
  }
}

// mkdir -p for a folder of the site: 0777 less the umask, so a web server can read it.
int make_folders(int at, const std::string& path) {
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    const std::string part = path.substr(0, i);
    if (::mkdirat(at, part.c_str(), 0777) != 0 && errno != EEXIST) return -1;
  }
  return 0;
}

// The record of the earlier build, read once; the parsed record's views point into its bytes.
class earlier_record {
 public:
  // Takes over fd, the record opened with open_record_file.
  explicit earlier_record(int fd) : bytes_(read_record_file(fd)) {
    if (bytes_) parsed_ = parse_record(*bytes_);
  }
  earlier_record() = default;
  earlier_record(const earlier_record&) = delete;
  earlier_record& operator=(const earlier_record&) = delete;
  const std::optional<record>& get() const { return parsed_; }

 private:
  std::optional<std::string> bytes_;
  std::optional<record> parsed_;
};

// Each worker resolves paths through descriptors of SRC and OUT of its own: threads that share
// one descriptor contend on its reference count in every openat and fstatat.
class worker_dirs {
 public:
  // src and out are the folders open for worker 0 (out may be -1: no output folder yet).
  worker_dirs(int src, int out, unsigned workers) {
    src_.push_back(src);
    out_.push_back(out);
    for (unsigned w = 1; w < workers; ++w) {
      src_.push_back(open_own(src));
      out_.push_back(out < 0 ? out : open_own(out));
    }
  }
  int src(unsigned worker) const { return src_[worker]; }
  int out(unsigned worker) const { return out_[worker]; }

 private:
  // The same folder opened anew, through the descriptor rather than its path: the folder that
  // was opened, whatever its path names now.
  int open_own(int folder) {
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return folder;
    owned_.emplace_back(fd);
    return fd;
  }
  std::vector<fd_owner> owned_;
  std::vector<int> src_, out_;
};

// ---------------------------------------------------------------------------------------------
// The plan

// What stood at an output before the build: the file it names (a link followed), and what its
// writer is told of it, which then need not look again: nothing, or a regular file that no link
// names (with its permission bits and owner).
struct output_state {
  std::optional<file_stamp> stamp;
  bool regular_file = false;  // what the name leads to, a link followed
  atomic_options::known kind = atomic_options::known::unknown;
  mode_t mode = 0;
  uid_t uid = 0;
  // The identity of the regular file there, which the stamp holds.
  std::optional<file_id> id() const {
    if (!stamp || !regular_file) return std::nullopt;
    return file_id{static_cast<dev_t>(stamp->dev), static_cast<ino_t>(stamp->ino), true};
  }
};

// Not stated, or nothing could be told; and nothing there. Most outputs of a first build point at
// the second, so a plan holds no state of its own for them.
const output_state NOT_STATED;
const output_state ABSENT{std::nullopt, false, atomic_options::known::absent, 0, 0};

void state_output(int out_fd, const char* rel, output_state& out) {
  struct stat st;
  if (::fstatat(out_fd, rel, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) out.kind = atomic_options::known::absent;
    return;
  }
  if (S_ISREG(st.st_mode)) {
    out.kind = atomic_options::known::regular;
    out.mode = st.st_mode;
    out.uid = st.st_uid;
  }
  if (S_ISLNK(st.st_mode) && ::fstatat(out_fd, rel, &st, 0) != 0) return;
  out.stamp = stamp_of(st);
  out.regular_file = S_ISREG(st.st_mode);
}

// Views of the plan's names (see plan_outputs), each followed by a NUL; a kept output's point
// into the earlier record instead, and are never opened.
struct planned {
  std::string_view output;      // relative to OUT
  std::string_view source;      // relative to SRC
  const char* clash = nullptr;  // another source that gives the same output: neither is built
  output_kind kind = output_kind::page;
  page_composer compose = nullptr;  // how a page is made
  bool redo = true;
  bool minify = false;  // a copy of a .js or .css file, or a bundle, that goes through its minifier
  const struct bundle_parts* bundle = nullptr;  // the parts of a bundle output
  const generated_page* generated = nullptr;    // a page no source of its own gives
  // Added for the index (a tag's page, a later page of a split list): its source is the layout
  // it is made through, which is no page of the index.
  bool for_index = false;
  // An output of the earlier build whose source could not be read: left as it is.
  bool kept = false;
  const record_entry* old = nullptr;
  const output_state* before = &NOT_STATED;  // the output as it is before this build
};

problem located(std::string file, std::string rule, std::string text,
                severity level = severity::error) {
  problem p;
  p.where.file = std::move(file);
  p.level = level;
  p.rule = std::move(rule);
  p.text = std::move(text);
  return p;
}

// A bundle folder: a folder whose name ends in .js or .css gives one output of its own path, its
// files of that extension joined in byte order of their paths.
struct bundle_parts {
  std::vector<std::string> parts;  // relative to SRC, sorted
  std::string nested;              // a bundle folder found inside it, which is an error
};

bool bundle_name(std::string_view name) {
  return (name.ends_with(".js") && name.size() > 3) || (name.ends_with(".css") && name.size() > 4);
}

// The bundle folder that the file at rel lies in, the first on its path ("js/site.js" for
// "js/site.js/10-menu.js"), empty when none; inner: the next one below it, if any.
std::string_view bundle_folder_of(std::string_view rel, std::string_view& inner) {
  std::string_view found;
  inner = {};
  for (std::size_t slash = rel.find('/'); slash != std::string_view::npos;
       slash = rel.find('/', slash + 1)) {
    const std::size_t start = rel.rfind('/', slash - 1);
    const std::string_view name =
        rel.substr(start == std::string_view::npos || slash == 0 ? 0 : start + 1,
                   slash - (start == std::string_view::npos || slash == 0 ? 0 : start + 1));
    if (!bundle_name(name)) continue;
    if (found.empty()) {
      found = rel.substr(0, slash);
    } else {
      inner = rel.substr(0, slash);
      break;
    }
  }
  return found;
}

// Plans an output for every file of the walk. The paths move into names, in one block that the
// plan's views point into: a build holds them once, and without a string's overhead each.
// walk.files is emptied.
std::vector<planned> plan_outputs(walk_result& walk, const resolved& r, std::string& names,
                                  std::vector<bundle_parts>& bundles) {
  // The outputs that are not their sources' paths, made once: the block is sized first.
  std::vector<std::string> outputs(walk.files.size());
  std::vector<const page_kind*> kinds(walk.files.size());
  std::size_t size = 0;
  for (std::size_t i = 0; i < walk.files.size(); ++i) {
    const std::string& rel = walk.files[i];
    kinds[i] = &kind_of(rel);
    size += rel.size() + 1;
    if (kinds[i]->output_of == nullptr) continue;
    outputs[i] = kinds[i]->output_of(rel, r.ext);
    size += outputs[i].size() + 1;
  }
  names.clear();
  names.reserve(size);  // never more: the views stay where they point
  const auto keep = [&names](std::string_view name) {
    const std::size_t at = names.size();
    names.append(name);
    names.push_back('\0');
    return std::string_view(names).substr(at, name.size());
  };
  std::vector<planned> plan;
  plan.reserve(walk.files.size());
  bundles.clear();
  std::vector<std::size_t> bundle_at;  // each bundle's index in the plan
  for (std::size_t i = 0; i < walk.files.size(); ++i) {
    const std::string& rel = walk.files[i];
    std::string_view inner;
    if (const std::string_view folder = bundle_folder_of(rel, inner); !folder.empty()) {
      // The files under one folder follow each other in the walk's sorted order.
      if (bundle_at.empty() || plan[bundle_at.back()].source != folder) {
        planned p;
        p.source = p.output = keep(folder);
        p.kind = output_kind::bundle;
        p.minify = r.minify;
        bundle_at.push_back(plan.size());
        plan.push_back(p);
        bundles.emplace_back();
      }
      bundle_parts& b = bundles.back();
      if (!inner.empty() && b.nested.empty()) b.nested = inner;
      const std::string_view extension = folder.substr(folder.rfind('.'));
      if (rel.ends_with(extension)) b.parts.push_back(rel);
      continue;
    }
    planned p;
    p.source = keep(rel);
    p.output = kinds[i]->output_of == nullptr ? p.source : keep(outputs[i]);
    p.kind = kinds[i]->made_as;
    p.compose = kinds[i]->compose;
    p.minify =
        r.minify && p.kind == output_kind::copy && (rel.ends_with(".js") || rel.ends_with(".css"));
    plan.push_back(p);
  }
  std::vector<std::string>().swap(walk.files);
  for (std::size_t k = 0; k < bundle_at.size(); ++k) plan[bundle_at[k]].bundle = &bundles[k];
  // The walk's order is the outputs' order unless an extension change moves a page.
  const auto by_output = [](const planned& a, const planned& b) { return a.output < b.output; };
  if (!std::is_sorted(plan.begin(), plan.end(), by_output))
    std::stable_sort(plan.begin(), plan.end(), by_output);
  // Sources that give one output name each other; the first keeps the slot. Compacted in
  // place: a second vector of plans would move every one of them again.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (kept != 0 && plan[kept - 1].output == plan[i].output) {
      if (plan[kept - 1].clash == nullptr) plan[kept - 1].clash = plan[i].source.data();
      continue;
    }
    if (kept != i) plan[kept] = plan[i];
    ++kept;
  }
  plan.resize(kept);
  return plan;
}

// How far the earlier record can be believed: not at all when another version of the kit wrote
// it (or --force), for copies only when the defines or include folders differ.
struct trust {
  bool copies = false;
  bool pages = false;
};

trust trust_in(const std::optional<record>& earlier, const site_options& o, const resolved& r) {
  trust t;
  t.copies = earlier && !o.force && earlier->version == KIT_VERSION;
  t.pages = t.copies && earlier->settings == r.settings;
  return t;
}

// The files of the earlier record as they are now: each path of its table once, however many
// entries name it, and each output. Stated before the walk of SRC ends (the record says what to
// state), by one set of threads: starting the workers costs more than a thousand stats.
struct record_now {
  std::vector<char> changed;         // per observation: the path is not what it was then
  std::vector<char> source_changed;  // per entry: its own source is not what it was then
  std::vector<output_state> output;
};

bool differs(dep_state state, const file_stamp& stamp, dep_state then, const file_stamp& was) {
  return state != then || (then == dep_state::present && stamp != was);
}

// Stats handed to a thread at a time: a stat is cheap next to taking the next index.
constexpr std::size_t STAT_GRAIN = 32;

record_now state_record(const record& old, bool check_outputs, const worker_dirs& dirs,
                        unsigned jobs) {
  record_now now;
  std::vector<dep_state> state(old.paths.size(), dep_state::absent);
  std::vector<file_stamp> stamp(old.paths.size());
  const std::size_t paths = old.paths.size(), entries = old.entries.size();
  const std::size_t outputs = check_outputs ? entries : 0;
  now.output.resize(outputs);
  now.source_changed.resize(entries);
  // The table's paths, then each entry's source, then each output.
  parallel_for(
      paths + entries + outputs, jobs,
      [&](std::size_t i, unsigned w) {
        if (i < paths) {
          // What a list showed is no file: restate_lists tells whether it changed.
          if (!is_list_key(old.paths[i]))
            state[i] = current_state(dirs.src(w), std::string(old.paths[i]), stamp[i]);
          return;
        }
        if (i < paths + entries) {
          const look& was = old.entries[i - paths].source;
          file_stamp is;
          const dep_state st = current_state(dirs.src(w), std::string(was.path), is);
          now.source_changed[i - paths] = differs(st, is, was.state, was.stamp);
          return;
        }
        const std::size_t e = i - paths - entries;
        state_output(dirs.out(w), std::string(old.entries[e].output).c_str(), now.output[e]);
      },
      STAT_GRAIN);
  now.changed.resize(old.observations.size());
  for (std::size_t k = 0; k < old.observations.size(); ++k) {
    const observation& o = old.observations[k];
    now.changed[k] = differs(state[o.path], stamp[o.path], o.state, o.stamp);
  }
  return now;
}

// Whether the front matter of the Markdown file rel (its first block between "---" lines, or
// the whole file where it begins otherwise) holds word anywhere: a quick look that spares the
// YAML reader the pages that cannot match. True when the file cannot be read, so that the
// reader has its say.
bool front_matter_mentions(int src_fd, const std::string& rel, std::string_view word) {
  const fd_owner fd(open_for_reading_at(src_fd, rel.c_str(), fifo_open::no_wait, nullptr));
  std::string file;
  if (fd.get() < 0 || read_all(fd.get(), file) != 0) return true;
  const std::size_t end = file.starts_with("---") ? file.find("\n---", 3) : std::string::npos;
  return std::string_view(file).substr(0, end).find(word) != std::string_view::npos;
}

// Whether the plan's p is a page of the index: one that a source of its own gives.
bool indexed(const planned& p) {
  return p.kind == output_kind::page && p.clash == nullptr && !p.for_index;
}

// The sources of the pages planned, for the index.
std::vector<std::string_view> page_sources_of(const std::vector<planned>& plan) {
  std::vector<std::string_view> sources;
  for (const planned& p : plan)
    if (indexed(p)) sources.emplace_back(p.source);
  return sources;
}

// Drafts are neither built nor listed; the index and the plan are in the order of the sources.
void leave_out_drafts(std::vector<planned>& plan, site_index& index) {
  std::unordered_set<std::string_view> drafts;
  for (const indexed_page& p : index.pages)
    if (p.draft) drafts.insert(p.source);
  if (drafts.empty()) return;
  std::erase_if(plan, [&](const planned& p) {
    return p.kind == output_kind::page && drafts.contains(p.source);
  });
  std::erase_if(index.pages, [](const indexed_page& p) { return p.draft; });
}

// The pages made for the index (the tags' pages) join the plan in the order of the outputs; a
// source of the site that gives the same output wins. generated must not change after.
void plan_generated(std::vector<planned>& plan, const std::vector<generated_page>& generated) {
  if (generated.empty()) return;
  const auto by_output = [](const planned& a, const planned& b) { return a.output < b.output; };
  const std::size_t sources = plan.size();
  std::unordered_set<std::string_view> added;
  for (const generated_page& g : generated) {
    planned p;
    p.output = g.output;
    p.source = g.layout;
    p.generated = &g;
    p.for_index = true;
    const auto end = plan.begin() + static_cast<std::ptrdiff_t>(sources);
    const auto at = std::lower_bound(plan.begin(), end, p, by_output);
    if (!added.insert(p.output).second) continue;
    if (at != end && at->output == p.output) {
      if (g.replaces_source && at->clash == nullptr) at->generated = &g;
      continue;
    }
    plan.push_back(p);
  }
  // The sources' part is in order already: only the pages added are sorted, then merged in.
  const auto added_from = plan.begin() + static_cast<std::ptrdiff_t>(sources);
  std::stable_sort(added_from, plan.end(), by_output);
  std::inplace_merge(plan.begin(), added_from, plan.end(), by_output);
}

// What a list showed is no file: it changed when the members it would show now, or their
// front matter, are not what the stamp of the earlier build says. With changed, only the lists
// that list_may_change names are stated again; the others show what their stamp says.
void restate_lists(const record& old, const site_index& index, record_now& now, unsigned jobs,
                   const changed_pages* changed = nullptr) {
  std::vector<std::uint32_t> lists;
  for (std::size_t k = 0; k < old.observations.size(); ++k) {
    const observation& o = old.observations[k];
    if (!is_list_key(old.paths[o.path])) continue;
    if (changed != nullptr && !list_may_change(old.paths[o.path], *changed)) {
      now.changed[k] = o.state != dep_state::present;
      continue;
    }
    lists.push_back(static_cast<std::uint32_t>(k));
  }
  // A site split in pages has a list per page, and the tags' pages one per tag.
  parallel_for(lists.size(), jobs, [&](std::size_t i, unsigned) {
    const observation& o = old.observations[lists[i]];
    const auto shown = shown_now(index, old.paths[o.path]);
    if (shown) now.changed[lists[i]] = o.state != dep_state::present || o.stamp != *shown;
  });
}

// Whether a bundle's parts are those its entry of the earlier record lists, in order. The
// parts come first among the entry's dependencies, then the bundle folder itself, which marks
// where they end, then the stylesheets they import.
bool same_parts(const record& old, std::span<const std::uint32_t> deps, const bundle_parts& b,
                std::string_view folder) {
  const std::size_t n = b.parts.size();
  if (deps.size() <= n || old.paths[old.observations[deps[n]].path] != folder) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (old.paths[old.observations[deps[i]].path] != b.parts[i]) return false;
  return true;
}

// Pairs each output with its entry of the earlier record (both sorted by output) and decides
// which outputs must be made again. Without check_outputs an output that is gone or changed
// does not count (its dependencies are still the record's).
void mark_current(std::vector<planned>& plan, const record& old, trust t, const record_now& now,
                  bool check_outputs) {
  if (!t.copies) return;
  auto e = old.entries.begin();
  for (auto& p : plan) {
    if (p.kept) continue;
    while (e != old.entries.end() && e->output < p.output) ++e;
    if (e == old.entries.end() || e->output != p.output) continue;
    p.old = &*e;
    const auto k = static_cast<std::size_t>(e - old.entries.begin());
    if (check_outputs) p.before = &now.output[k];
    if (p.clash != nullptr || e->kind != p.kind || e->minified != p.minify) continue;
    if (p.kind == output_kind::page && !t.pages) continue;
    if (check_outputs && (!p.before->stamp || *p.before->stamp != e->written)) continue;
    const auto deps = old.deps_of(*e);
    if (p.bundle != nullptr && !same_parts(old, deps, *p.bundle, p.source)) continue;
    p.redo =
        now.source_changed[k] != 0 ||
        std::any_of(deps.begin(), deps.end(), [&](std::uint32_t o) { return now.changed[o] != 0; });
  }
}

// A source that cannot be read now (its folder unreadable, no descriptor left) is not a source
// that is gone: the outputs the earlier record made from it join the plan as they are, so they
// are neither made nor removed.
void keep_unreadable(std::vector<planned>& plan, const record& old,
                     const std::vector<refusal>& refused) {
  std::vector<const refusal*> unreadable;
  for (const refusal& r : refused)
    if (r.unreadable) unreadable.push_back(&r);
  if (unreadable.empty()) return;
  const auto by_output = [](const planned& a, const planned& b) { return a.output < b.output; };
  const std::size_t planned_before = plan.size();
  for (const record_entry& e : old.entries) {
    if (std::none_of(unreadable.begin(), unreadable.end(),
                     [&](const refusal* r) { return refused_within(*r, e.source.path); }))
      continue;
    planned p;
    p.output = e.output;
    p.source = e.source.path;
    p.kind = e.kind;
    p.minify = e.minified;
    p.kept = true;
    p.redo = false;
    p.old = &e;
    const auto at = std::lower_bound(
        plan.begin(), plan.begin() + static_cast<std::ptrdiff_t>(planned_before), p, by_output);
    if (at != plan.begin() + static_cast<std::ptrdiff_t>(planned_before) && at->output == p.output)
      continue;  // a source that could be read gives it
    plan.push_back(p);
  }
  std::stable_sort(plan.begin(), plan.end(), by_output);
}

// The outputs the earlier record does not name may be there all the same (a page must not
// include the file it replaces). Stated before anything is written: a lookup of a name the
// folder does not hold waits for every file being created in that folder.
// Returns the states of the outputs found there, which the plan points at.
std::vector<output_state> state_unrecorded(std::vector<planned>& plan, const worker_dirs& dirs,
                                           unsigned jobs) {
  std::vector<std::uint32_t> unknown;
  for (std::size_t i = 0; i < plan.size(); ++i)
    if (plan[i].old == nullptr && plan[i].clash == nullptr)
      unknown.push_back(static_cast<std::uint32_t>(i));
  // Each worker keeps what it found; nearly always nothing.
  std::vector<std::vector<std::pair<std::uint32_t, output_state>>> found(std::max(jobs, 1u));
  parallel_for(
      unknown.size(), jobs,
      [&](std::size_t k, unsigned w) {
        planned& p = plan[unknown[k]];
        output_state s;
        state_output(dirs.out(w), p.output.data(), s);
        if (s.kind == atomic_options::known::absent) {
          p.before = &ABSENT;
        } else if (s.kind != atomic_options::known::unknown || s.stamp) {
          found[w].emplace_back(unknown[k], s);
        }
      },
      STAT_GRAIN);
  std::size_t n = 0;
  for (const auto& f : found) n += f.size();
  std::vector<output_state> states;
  states.reserve(n);
  for (const auto& f : found)
    for (const auto& [i, s] : f) {
      states.push_back(s);
      plan[i].before = &states.back();
    }
  return states;
}

// ---------------------------------------------------------------------------------------------
// Making one output

// One output of the plan as the build leaves it, its problems as composing or copying found them.
struct made {
  output_report report;
  std::string source;  // SRC joined with the source's path
  std::vector<problem> problems;
  bool ok = false;  // written: a new entry goes into the record
  std::vector<observed_dep> deps;
  file_stamp written;
};

std::optional<file_stamp> stamp_at(int at, const char* rel) {
  struct stat st;
  if (::fstatat(at, rel, &st, 0) != 0) return std::nullopt;
  return stamp_of(st);
}

void finish_write(made& m, const write_result& w, int out_fd, const planned& p) {
  const std::string& shown = m.report.output;
  if (!w.ok()) {
    m.problems.push_back(located(m.source, "write", "cannot write " + shown + ": " + w.text));
    return;
  }
  const auto s = w.status ? stamp_of(*w.status) : stamp_at(out_fd, p.output.data());
  if (!s) {
    m.problems.push_back(
        located(m.source, "write", "cannot stat " + shown + ": " + std::strerror(errno)));
    return;
  }
  m.written = *s;
  m.ok = true;
  m.report.written = true;
}

// How many replaced outputs make a build stage them (see build()).
constexpr std::size_t STAGED_FROM = 256;

// How the output of p is written: named relative to OUT, open at out_fd, as every path inside
// a build is; the form a message shows is made apart.
atomic_options output_options(const planned& p, int out_fd, std::string_view staging) {
  atomic_options a;
  a.at = out_fd;
  a.staging = staging;
  a.keep_identical = true;
  a.make_parents = false;
  a.exchange = true;
  a.state_result = true;
  const output_state& b = *p.before;
  if (b.kind == atomic_options::known::absent) a.destination = b.kind;
  if (b.kind == atomic_options::known::regular && b.stamp && b.regular_file) {
    a.destination = b.kind;
    a.known_status.st_dev = static_cast<dev_t>(b.stamp->dev);
    a.known_status.st_ino = static_cast<ino_t>(b.stamp->ino);
    a.known_status.st_size = static_cast<off_t>(b.stamp->size);
    a.known_status.st_mode = b.mode;
    a.known_status.st_uid = b.uid;
  }
  return a;
}

void make_page(made& m, const resolved& r, int src_fd, int out_fd, const planned& p,
               std::string_view staging) {
  composed_page c;
  using how = generated_page::made;
  if (p.generated == nullptr) {
    c = p.compose(r.page, src_fd, std::string(p.source), p.before->id());
  } else if (p.generated->how == how::feed) {
    c.bytes = feed_xml(*r.page.index_now(), r.base_url, *p.generated, src_fd, c.deps);
  } else if (p.generated->how == how::sitemap) {
    c.bytes = sitemap_xml(*r.page.index_now(), r.base_url, *p.generated, src_fd, c.deps);
  } else {
    c = compose_generated_page(r.page, src_fd, p.generated->layout, p.generated->output,
                               p.generated->variables, p.before->id());
  }
  m.deps = std::move(c.deps);
  m.problems = std::move(c.problems);
  const auto w =
      write_file_atomically(p.output.data(), c.bytes, output_options(p, out_fd, staging));
  finish_write(m, w, out_fd, p);
}

// Reads the stylesheets that @import rules name from SRC, each becoming a dependency.
class site_imports final : public cssmin::import_reader {
 public:
  site_imports(int src_fd, std::vector<observed_dep>& deps) : src_fd_(src_fd), deps_(deps) {}
  bool read(const std::string& path, std::string& bytes) override {
    observed_dep d{path, dep_state::absent, {}};
    d.state = current_state(src_fd_, path, d.stamp);
    deps_.push_back(d);
    const fd_owner in(open_for_reading_at(src_fd_, path.c_str(), fifo_open::no_wait));
    return in.get() >= 0 && read_all(in.get(), bytes) == 0;
  }

 private:
  int src_fd_;
  std::vector<observed_dep>& deps_;
};

// css (the stylesheet at path, relative to SRC) with its local imports inlined, each once per
// output (seen); the files read go to deps, and a cut cycle or an import that cannot be read
// is a warning of the stylesheet.
std::string inline_imports(made& m, const resolved& r, int src_fd, std::string_view css,
                           const std::string& path, std::vector<std::string>& seen,
                           std::vector<observed_dep>& deps) {
  site_imports reader(src_fd, deps);
  cssmin::import_outcome outcome;
  std::string out = cssmin::inline_imports(css, path, reader, seen, outcome);
  for (const auto& [from, to] : outcome.cycles)
    m.problems.push_back(
        located(joined(r.src, from), "import-cycle",
                "an @import of " + joined(r.src, to) + " would close a cycle: it is left out",
                severity::warning));
  for (const std::string& gone : outcome.unreadable)
    m.problems.push_back(located(
        joined(r.src, path), "import",
        "cannot read the imported " + joined(r.src, gone) + ": its imports are kept as written",
        severity::warning));
  return out;
}

// A script or stylesheet minified on its way: a script's syntax error is an error of the build,
// and the script is copied as it stands, so the site still has it. A stylesheet has no syntax
// errors; a failed read falls back to the plain copy, which reports it.
bool minify_copy(made& m, const resolved& r, int src_fd, int out_fd, const planned& p,
                 std::string_view staging) {
  const fd_owner in(open_for_reading_at(src_fd, std::string(p.source).c_str(), fifo_open::no_wait));
  if (in.get() < 0) return false;
  std::string minified;
  jsmin::fd_source from(in.get());
  jsmin::string_sink to(minified);
  if (p.source.ends_with(".css")) {
    std::string css;
    if (read_all(in.get(), css) != 0) return false;
    std::vector<observed_dep> imported;
    std::vector<std::string> seen;
    const std::string whole =
        inline_imports(m, r, src_fd, css, std::string(p.source), seen, imported);
    m.deps.insert(m.deps.end(), imported.begin(), imported.end());
    if (!cssmin::minify(whole, minified).ok()) return false;
  } else if (const jsmin::result res = jsmin::minify(from, to);
             res.code == jsmin::status::syntax_error) {
    problem q = located(m.source, "minify", res.message + "; copied without minifying");
    q.where.offset = static_cast<std::uint64_t>(res.offset);
    m.problems.push_back(std::move(q));
    return false;
  } else if (!res.ok()) {
    return false;
  }
  finish_write(m,
               write_file_atomically(p.output.data(), minified, output_options(p, out_fd, staging)),
               out_fd, p);
  return true;
}

void make_copy(made& m, const resolved& r, int src_fd, int out_fd, const planned& p,
               std::string_view staging) {
  observed_dep source{std::string(p.source), dep_state::absent, {}};
  source.state = current_state(src_fd, source.path, source.stamp);
  m.deps.push_back(source);
  if (p.minify && minify_copy(m, r, src_fd, out_fd, p, staging)) return;
  const auto w = copy_file_atomically(p.source.data(), p.output.data(),
                                      output_options(p, out_fd, staging), src_fd);
  finish_write(m, w, out_fd, p);
}

// A bundle: its parts joined as jsconcat joins them, each after a comment naming its path, then
// minified under --minify. A script's syntax error is told at its part, and the bundle is then
// written as joined. The folder and every part are the output's dependencies, in order, so that
// a part added, removed or edited makes it again.
void make_bundle(made& m, const resolved& r, int src_fd, int out_fd, const planned& p,
                 std::string_view staging) {
  const bundle_parts& b = *p.bundle;
  m.deps.push_back({std::string(p.source), dep_state::folder, {}});
  if (!b.nested.empty()) {
    m.problems.push_back(located(joined(r.src, b.nested), "bundle",
                                 "a bundle folder inside the bundle folder " + m.source));
    return;
  }
  std::string joined_parts;
  std::vector<std::size_t> starts;  // where each part's bytes begin
  const bool css = p.source.ends_with(".css");
  std::vector<observed_dep> imported;  // after the parts, which come first in order
  std::vector<std::string> seen;
  for (const std::string& part : b.parts) {
    observed_dep d{part, dep_state::absent, {}};
    d.state = current_state(src_fd, part, d.stamp);
    m.deps.push_back(d);
    const fd_owner in(open_for_reading_at(src_fd, part.c_str(), fifo_open::no_wait));
    joined_parts += separator_comment(part);
    starts.push_back(joined_parts.size());
    std::string bytes;
    if (in.get() < 0 || read_all(in.get(), bytes) != 0) {
      m.problems.push_back(located(joined(r.src, part), "read",
                                   std::string("cannot read it: ") + std::strerror(errno)));
      return;
    }
    joined_parts += css ? inline_imports(m, r, src_fd, bytes, part, seen, imported) : bytes;
  }
  m.deps.push_back({std::string(p.source), dep_state::folder, {}});  // where the parts end
  m.deps.insert(m.deps.end(), imported.begin(), imported.end());
  std::string minified;
  const std::string* bytes = &joined_parts;
  if (p.minify && p.source.ends_with(".css")) {
    if (cssmin::minify(joined_parts, minified).ok()) bytes = &minified;
  } else if (p.minify) {
    const jsmin::result res = jsmin::minify(joined_parts, minified);
    if (res.ok()) {
      bytes = &minified;
    } else if (res.code == jsmin::status::syntax_error) {
      const auto offset = static_cast<std::size_t>(res.offset);
      std::size_t k = static_cast<std::size_t>(
          std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin());
      k = k == 0 ? 0 : k - 1;
      problem q =
          located(joined(r.src, b.parts[k]), "minify", res.message + "; bundled without minifying");
      q.where.offset = offset >= starts[k] ? offset - starts[k] : 0;
      m.problems.push_back(std::move(q));
    }
  }
  finish_write(m,
               write_file_atomically(p.output.data(), *bytes, output_options(p, out_fd, staging)),
               out_fd, p);
}

// Problems of a file's own bytes (no final newline, a 0xFF byte, text in a tag) are the same in
// every page that includes the file: told with the first page, in sorted order, that meets them.
bool about_the_bytes(const problem& p) {
  return p.rule == "no-final-newline" || p.rule == "end-byte" || p.rule == "text-in-tag" ||
         p.rule == "import-cycle";
}

// Takes the outputs in sorted order, whatever order the threads finish them in: tells the
// listener, sums the problems up, and writes each output's entry of the next record (when one
// is written) as soon as its turn comes, so a made output is let go of at once.
class in_order {
 public:
  // work: the indices into plan of the outputs that workers make, in increasing order.
  // next: the next record, if one is written; on_earlier: it is built on old.
  in_order(const std::vector<planned>& plan, const std::vector<std::uint32_t>& work, unsigned jobs,
           bool list_rebuilt, const resolved& r, const record& old, record_builder* next,
           bool on_earlier, build_listener* listener, build_result& b)
      : plan_(plan),
        work_(work),
        list_rebuilt_(list_rebuilt),
        r_(r),
        old_(old),
        next_record_(next),
        on_earlier_(on_earlier),
        slots_(std::min<std::size_t>(work.size(), std::max<std::size_t>(256, 16 * jobs))),
        listener_(listener),
        b_(b) {}

  // Before a worker makes work[k]: waits while that output is too far ahead of the next one to
  // be handed over. An output that is slow to make then holds back a bounded number of made
  // ones, whatever the number of pages; the output at the head is never held back.
  void wait_turn(std::size_t k) {
    std::unique_lock lock(mutex_);
    if (k < next_work_ + slots_.size()) return;
    ++waiting_;
    turn_.wait(lock, [&] { return k < next_work_ + slots_.size(); });
    --waiting_;
  }
  void finish(std::size_t k, std::unique_ptr<made> m) {
    const std::lock_guard lock(mutex_);
    ++done_;
    if (listener_ != nullptr) listener_->progress(done_, work_.size(), m->report.output);
    slots_[k % slots_.size()] = std::move(m);
    const std::size_t was = next_work_;
    deliver();
    if (next_work_ != was && waiting_ != 0) turn_.notify_all();
  }
  // Hands over the outputs that need no worker, up to the first that does.
  void flush() {
    const std::lock_guard lock(mutex_);
    deliver();
  }

 private:
  void deliver() {
    for (; next_ < plan_.size(); ++next_) {
      const planned& p = plan_[next_];
      std::unique_ptr<made> m;
      if (next_work_ < work_.size() && work_[next_work_] == next_) {
        std::unique_ptr<made>& slot = slots_[next_work_ % slots_.size()];
        if (!slot) break;  // not made yet
        m = std::move(slot);
        ++next_work_;
      } else if (p.clash == nullptr && (p.kept || p.old->problems.empty())) {
        // Current and without problems, as most outputs are, or kept for a source that could
        // not be read (which was told): nothing to tell. A kept entry stays in a record built
        // on the earlier one, whose table its looks index.
        ++b_.up_to_date;
        if (next_record_ != nullptr && (!p.kept || on_earlier_)) next_record_->add_stored(*p.old);
        continue;
      }
      output_report rep;
      std::vector<problem> problems;
      if (m) {
        rep = std::move(m->report);
        problems = m->problems;
      } else if (p.clash != nullptr) {
        rep.output = joined(r_.out, p.output);
        problems.push_back(
            located(joined(r_.src, p.clash), "page-collision",
                    "gives the same output " + rep.output + " as " + joined(r_.src, p.source)));
      } else if (!p.old->problems.empty()) {
        rep.output = joined(r_.out, p.output);
        problems = problems_of(*p.old);
      }
      for (problem& q : problems) {
        if (about_the_bytes(q) && !told_.insert({q.where.file, q.where.offset, q.rule}).second)
          continue;
        b_.counts.add(q);
        rep.problems.push_back(std::move(q));
      }
      if (listener_ != nullptr && (rep.written || !rep.problems.empty()))
        listener_->output_done(rep);
      if (m && m->ok) {
        if (list_rebuilt_) b_.rebuilt.emplace_back(p.output);
        ++(p.kind == output_kind::page ? b_.pages_built : b_.copied);
      } else if (!m && p.clash == nullptr) {
        ++b_.up_to_date;
      }
      if (next_record_ != nullptr) add_entry(p, m.get());
      if (!rep.problems.empty()) b_.reports.push_back(std::move(rep));
    }
  }

  // What was made now; else what was current before, or the old entry of an output that could
  // not be made (so its file is not taken for a leftover).
  void add_entry(const planned& p, made* m) {
    if (m != nullptr && m->ok) {
      const auto like = p.old != nullptr ? old_.deps_of(*p.old) : std::span<const std::uint32_t>();
      // The template or the copy's source comes first; the entry keeps it, the table the rest.
      const observed_dep& own = m->deps.front();
      ids_.clear();
      for (std::size_t k = 1; k < m->deps.size(); ++k) {
        const observed_dep& d = m->deps[k];
        ids_.push_back(next_record_->observe(d.path, d.state, d.stamp, like));
      }
      next_record_->add(p.output, p.kind, p.minify, m->written, {own.path, own.state, own.stamp},
                        ids_,
                        m->problems.empty() ? std::string_view() : problem_bytes(m->problems));
      return;
    }
    if (p.old != nullptr) next_record_->add_stored(*p.old);
  }

  const std::vector<planned>& plan_;
  const std::vector<std::uint32_t>& work_;
  bool list_rebuilt_;
  const resolved& r_;
  const record& old_;
  record_builder* next_record_;
  bool on_earlier_;
  std::vector<std::unique_ptr<made>> slots_;  // by position in work_, modulo their number
  build_listener* listener_;
  build_result& b_;
  std::vector<std::uint32_t> ids_;
  std::mutex mutex_;
  std::condition_variable turn_;
  std::size_t waiting_ = 0;
  std::size_t done_ = 0;
  std::size_t next_ = 0;       // into plan_: the next output to hand over
  std::size_t next_work_ = 0;  // into work_: the next made output to hand over
  std::set<std::tuple<std::string, std::uint64_t, std::string>> told_;
};

}  // namespace

std::string record_path_for(const std::string& out) {
  std::string folder = trimmed(out);
  std::string name = folder.substr(folder.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") {
    std::error_code ec;
    folder = std::filesystem::canonical(folder, ec).string();
    if (ec) return "";
    name = folder.substr(folder.rfind('/') + 1);
    if (name.empty()) return "";
  }
  const std::string parent = parent_of(folder);
  const std::string record = "." + name + RECORD_SUFFIX;
  return parent.empty() ? record : parent == "/" ? "/" + record : parent + "/" + record;
}

std::string index_cache_path_for(const std::string& out) {
  std::string path = record_path_for(out);
  if (path.empty()) return path;
  path.resize(path.size() - std::string_view(RECORD_SUFFIX).size());
  return path.append(INDEX_CACHE_SUFFIX);
}

std::string options_problem(const site_options& options) {
  resolved r;
  return resolve(options, r);
}

namespace {
// Resolves the options and opens SRC into src; why not, or empty.
std::string open_source(const site_options& options, resolved& r, fd_owner& src) {
  if (std::string why = resolve(options, r); !why.empty()) return why;
  src = fd_owner(::open(r.src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (src.get() < 0) return "cannot read the source folder " + r.src + ": " + std::strerror(errno);
  settle(options, read_site_file(src.get(), r.src), r);
  return "";
}

// The next record, written all or nothing as the build hands its entries over.
class record_file {
 public:
  explicit record_file(const std::string& path) : path_(path) {
    atomic_options a;
    a.make_parents = false;
    // As for the pages: a rename over the old record would make ext4 write it out at once.
    a.exchange = true;
    // Whatever stands at the path is replaced by a regular file, a link among them: a link
    // followed would let the record overwrite any file its target names.
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      a.destination = atomic_options::known::regular;
      a.known_status = st;
    } else {
      a.destination = atomic_options::known::absent;
    }
    if (file_.prepare(path.c_str(), a) != 0 || file_.fd() < 0) why_ = file_.error_text();
  }
  record_builder::sink sink() {
    return [this](std::span<const std::string_view> pieces) {
      if (!why_.empty()) return true;  // told at the end
      for (const std::string_view p : pieces)
        if (write_all(file_.fd(), p.data(), p.size()) != 0) return false;
      return true;
    };
  }
  // Why the record could not be written, or empty. written: the builder's finish().
  std::string commit(bool written) {
    if (!why_.empty()) return why_;
    if (!written) {
      why_ = std::strerror(errno);
      file_.abandon();
      return why_;
    }
    if (file_.commit() == write_outcome::failed) why_ = file_.error_text();
    return why_;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  atomic_file file_;
  std::string why_;
};

// Walks SRC, and plans the outputs from what it finds, on a thread of its own while the caller
// reads the record and states what it names.
class background_walk {
 public:
  background_walk(int src_fd, std::optional<file_id> skip, const resolved& r)
      : thread_([this, src_fd, skip, &r] {
          walk_ = walk_sources(src_fd, skip);
          plan_ = plan_outputs(walk_, r, names_, bundles_);
        }) {}
  void wait() {
    if (thread_.joinable()) thread_.join();
  }
  const walk_result& walk() const { return walk_; }
  std::vector<planned>& plan() { return plan_; }

 private:
  walk_result walk_;
  std::string names_;
  std::vector<bundle_parts> bundles_;  // the plan points into it
  std::vector<planned> plan_;
  std::jthread thread_;
};
// A build as its phases hand it on, from the opened folders to the written record. Each phase
// is one member function; build_site calls them in order.
class site_build {
 public:
  site_build(const site_options& o, build_listener* listener) : o_(o), listener_(listener) {}

  // Opens SRC, and OUT (made when missing). False, with the fatal text set, when the build
  // cannot start.
  bool open_folders() {
    if (b_.fatal = open_source(o_, r_, src_); !b_.fatal.empty()) return false;
    if (make_folders(AT_FDCWD, r_.out) != 0) {
      b_.fatal = "cannot make the output folder " + r_.out + ": " + std::strerror(errno);
      return false;
    }
    out_ = fd_owner(::open(r_.out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (out_.get() < 0) {
      b_.fatal = "cannot open the output folder " + r_.out + ": " + std::strerror(errno);
      return false;
    }
    if (!r_.site_file.empty()) {
      output_report rep;
      rep.output = r_.site_file.front().where.file;
      rep.problems = std::move(r_.site_file);
      report_alone(std::move(rep));
    }
    out_id_ = file_id_of(out_.get());
    if (out_id_ && out_id_ == file_id_of(src_.get())) {
      b_.fatal = "the output folder " + r_.out + " is the source folder";
      return false;
    }
    if (out_id_ && lies_inside(r_.src, *out_id_)) {
      b_.fatal = "the source folder " + r_.src + " lies inside the output folder " + r_.out;
      return false;
    }
    record_ = record_path_for(r_.out);
    if (record_.empty()) {
      b_.fatal = "the output folder " + r_.out + " has no folder beside it for the build record";
      return false;
    }
    // Earlier versions kept the record in OUT itself, where a deploy published it.
    struct stat st;
    if (::fstatat(out_.get(), RECORD_SUFFIX, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      (void)::unlinkat(out_.get(), RECORD_SUFFIX, 0);
    return true;
  }

  // What SRC holds now and what the earlier build left: SRC is walked and planned on a thread of
  // its own while the earlier record is read and the files it names are stated.
  void survey() {
    // The record and the kept front matter are opened before the walk takes descriptors of its
    // own: a process short of them must not take a record it cannot open for none.
    const int record_fd = open_record_file(record_);
    const int kept_fd = o_.force ? -1 : open_record_file(index_cache_path_for(r_.out));
    walking_.emplace(src_.get(), out_id_, r_);
    // The kept front matter is read while SRC is walked and the record's files stated: a build
    // that lists pages needs it next, and a site with no lists has none.
    if (!o_.force) {
      const auto read_kept = [kept_fd] {
        std::optional<std::string> bytes = read_record_file(kept_fd);
        kept_index kept;
        kept.cache = parse_index_cache(
            bytes ? std::make_shared<const std::string>(std::move(*bytes)) : nullptr, KIT_VERSION);
        if (kept.cache) kept.generated = parse_generated(kept.cache->generated);
        return kept;
      };
      reading_kept_ = std::async(std::launch::async, read_kept);
    }
    earlier_.emplace(record_fd);
    if (earlier_->get()) old_ = &*earlier_->get();
    trust_ = trust_in(earlier_->get(), o_, r_);
    dirs_.emplace(src_.get(), out_.get(), r_.jobs);
    if (trust_.copies) now_ = state_record(*old_, true, *dirs_, r_.jobs);
    walking_->wait();
    for (const refusal& refused : walking_->walk().refused) {
      const std::string shown = joined(r_.src, refused.path);
      output_report rep;
      rep.output = shown;
      rep.problems.push_back(refusal_problem(shown, refused, true));
      report_alone(std::move(rep));
    }
  }

  // Whether this build may list pages or make pages from the index before any page asks: one
  // whose record holds what lists showed, tag pages, split lists, feeds and the sitemap.
  bool needs_whole_index() const {
    if (!r_.paginate.empty() || !r_.base_url.empty()) return true;
    if (tag_layouts_.tag || tag_layouts_.tags) return true;
    for (std::size_t k = 0; k < old_->paths.size(); ++k)
      if (is_list_key(old_->paths[k])) return true;
    return false;
  }

  // Without the whole index, only the pages made again can have become drafts: an unchanged
  // page was made by the build before, which left drafts out as this one does.
  void leave_out_remade_drafts(std::vector<planned>& plan) {
    std::vector<std::string> remade;
    for (const planned& p : plan)
      if (p.redo && p.kind == output_kind::page && p.clash == nullptr && p.generated == nullptr &&
          p.source.ends_with(".md"))
        remade.emplace_back(p.source);
    // Only a page whose front matter names a draft at all is read as YAML.
    std::vector<char> may_be_draft(remade.size());
    parallel_for(remade.size(), r_.jobs, [&](std::size_t i, unsigned) {
      may_be_draft[i] = front_matter_mentions(src_.get(), remade[i], "draft");
    });
    std::vector<std::string> candidates;
    for (std::size_t i = 0; i < remade.size(); ++i)
      if (may_be_draft[i]) candidates.push_back(std::move(remade[i]));
    if (candidates.empty()) return;
    site_index some = build_index(src_.get(), candidates, r_.ext, r_.jobs);
    leave_out_drafts(plan, some);
  }

  // Which outputs must be made, their folders made ready, and how many outputs of the earlier
  // build no source gives any more.
  void plan_work() {
    std::vector<planned>& plan = walking_->plan();
    (void)kept_cache();  // taken here, before any worker may ask for it
    tag_layouts_ = tag_layouts_in(src_.get());
    // The index reads the front matter of every page: only a build that may list pages or
    // write pages from them reads it here; else a page that lists some makes it on demand.
    plap("p0");
    const bool whole_index = needs_whole_index();
    const std::string basis = whole_index ? index_basis() : std::string();
    if (whole_index && index_as_kept(plan, basis)) {
      // Nothing the lists show changed: the pages made for the index are those of the earlier
      // build, the lists show what they showed, and a page that lists some makes the index
      // when it is made.
      const index_cache& cache = *kept_.cache;
      if (!o_.drafts) {
        // The plan's pages of the index are the cache's, in its order.
        std::size_t k = 0;
        std::erase_if(plan, [&](const planned& p) { return indexed(p) && cache.pages[k++].draft; });
      }
      record_index_id_ = cache.id;
      for (std::size_t k = 0; k < old_->observations.size(); ++k)
        if (is_list_key(old_->paths[old_->observations[k].path])) now_.changed[k] = false;
      index_on_demand(false);
    } else if (whole_index) {
      plap("notkept");
      index_ = index_of(plan);
      plap("index_of");
      // The cache is written again, under a new name that the next record carries: it then
      // says what this build drew its lists from. The pages made for it follow once known.
      record_index_id_ = fresh_index_id();
      index_cache_out_ = index_cache_pieces(index_, KIT_VERSION, record_index_id_, basis, r_.jobs);
      // Read before drafts leave the index: the cache holds them in their places.
      const std::optional<changed_pages> changed = changes_since_kept(basis);
      plap("cache bytes");
      if (!o_.drafts) leave_out_drafts(plan, index_);
      plap("drafts");
      if (changed) {
        // No page came, went, or moved between tags: the pages made for the index stay.
        generated_ = std::move(*kept_.generated);
      } else {
        generated_ = tag_pages(index_, tag_layouts_);
        for (generated_page& g : paginated_pages(index_, r_.paginate))
          generated_.push_back(std::move(g));
        if (!r_.base_url.empty()) {
          for (generated_page& g : feed_pages(r_.feeds)) generated_.push_back(std::move(g));
          generated_.push_back(sitemap_page(generated_));
        }
      }
      add_generated(index_cache_out_.back(), generated_bytes(generated_));
      r_.page.index = &index_;
      if (trust_.copies) restate_lists(*old_, index_, now_, r_.jobs, changed ? &*changed : nullptr);
    } else {
      index_on_demand(true);
    }
    if (std::optional<problem> why = base_url_problem(r_.site)) {
      output_report rep;
      rep.output = why->where.file;
      rep.problems.push_back(std::move(*why));
      report_alone(std::move(rep));
    }
    plap("p1");
    plan_generated(plan, generated_);
    plap("plan_generated");

    keep_unreadable(plan, *old_, walking_->walk().refused);
    mark_current(plan, *old_, trust_, now_, true);
    if (!whole_index && !o_.drafts) leave_out_remade_drafts(plan);
    plap("mark");
    found_ = state_unrecorded(plan, *dirs_, r_.jobs);
    plap("unrecorded");  // the plan points into it
    std::set<std::string> folders;
    std::size_t matched = 0;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      const planned& p = plan[i];
      if (p.old != nullptr) ++matched;
      if (p.clash != nullptr || !p.redo) continue;
      work_.push_back(static_cast<std::uint32_t>(i));
      if (auto dir = parent_of(p.output); !dir.empty()) folders.insert(std::move(dir));
    }
    for (const auto& dir : folders) (void)make_folders(out_.get(), dir);
    gone_ = old_->entries.size() - matched;
  }

  // Makes the outputs on the workers and hands them over in order, writing the next record
  // as it goes, unless nothing changed: the record then stands as it is.
  void make_outputs() {
    const std::vector<planned>& plan = walking_->plan();
    // A cache written under a new name is named by the record, which is then written too.
    const bool renamed = record_index_id_ != old_->index_id;
    if (!(trust_.pages && work_.empty() && gone_ == 0) || renamed) {
      next_file_.emplace(record_);
      // The table of the earlier record is kept when its entries can be: those still current
      // are then copied as they are stored.
      next_.emplace(KIT_VERSION, r_.settings, next_file_->sink(), trust_.copies ? old_ : nullptr,
                    record_index_id_);
    }
    in_order order(plan, work_, r_.jobs, o_.list_rebuilt, r_, *old_, next_ ? &*next_ : nullptr,
                   trust_.copies, listener_, b_);
    order.flush();
    // Replaced outputs are staged in folders of the workers' own: in OUT's, where most outputs
    // are, each would take three changes where a new one takes one, all queued on its lock. A
    // few replaced outputs, or one worker, do not queue: the folders would cost more to make
    // and remove than they save.
    const auto replaces = [](const planned& p) {
      return p.before->kind != atomic_options::known::absent;
    };
    const auto replaced = std::count_if(work_.begin(), work_.end(),
                                        [&](std::uint32_t i) { return replaces(plan[i]); });
    const bool staged = r_.jobs > 1 && static_cast<std::size_t>(replaced) >= STAGED_FROM;
    staging_area staging(r_.out, staged ? r_.jobs : 0);
    if (!staged) staging.tidy();  // what a killed build left
    parallel_for(work_.size(), r_.jobs, [&](std::size_t k, unsigned w) {
      order.wait_turn(k);
      const planned& p = plan[work_[k]];
      auto m = std::make_unique<made>();
      m->report.output = joined(r_.out, p.output);
      m->source = joined(r_.src, p.source);
      const std::string_view stage = staged && replaces(p) ? staging.folder(w) : std::string_view();
      if (p.kind == output_kind::page) {
        make_page(*m, r_, dirs_->src(w), dirs_->out(w), p, stage);
      } else if (p.kind == output_kind::bundle) {
        make_bundle(*m, r_, dirs_->src(w), dirs_->out(w), p, stage);
      } else {
        make_copy(*m, r_, dirs_->src(w), dirs_->out(w), p, stage);
      }
      // Held until its turn: what only the making needed goes now.
      std::string().swap(m->source);
      m->deps.shrink_to_fit();
      order.finish(k, std::move(m));
    });
    if (staged)
      parallel_for(r_.jobs, r_.jobs,
                   [&](std::size_t i, unsigned) { staging.release(static_cast<unsigned>(i)); });
  }

  // Files an earlier build wrote that no source gives any more; a file changed since then is
  // not the build's to remove.
  void remove_gone() {
    if (gone_ == 0) return;
    const std::vector<planned>& plan = walking_->plan();
    auto at = plan.begin();
    for (const auto& e : old_->entries) {
      while (at != plan.end() && at->output < e.output) ++at;
      if (at != plan.end() && at->output == e.output) continue;
      const std::string rel(e.output);
      const auto stamp = stamp_at(out_.get(), rel.c_str());
      if (!stamp || *stamp != e.written) continue;
      if (::unlinkat(out_.get(), rel.c_str(), 0) != 0) continue;
      ++b_.removed;
      b_.removed_outputs.push_back(rel);
      if (listener_ != nullptr) listener_->removed(joined(r_.out, rel));
      // A folder the removal left empty was there for that output alone: it goes too, up to
      // the first that still holds something.
      for (std::string dir = parent_of(rel); !dir.empty() && dir != "/"; dir = parent_of(dir))
        if (::unlinkat(out_.get(), dir.c_str(), AT_REMOVEDIR) != 0) break;
    }
  }

  // Commits the next record, when one was written, and lists the folders to watch.
  void finish_record() {
    plap("f0");
    if (!index_cache_out_.empty()) write_index_cache();
    plap("cache write");
    std::set<std::string> watch;
    for (const auto& f : walking_->walk().folders) watch.insert(joined(r_.src, f));
    // Most paths share a few folders: each folder is joined once.
    const auto watch_parents = [&](const auto& paths) {
      std::unordered_set<std::string_view> seen;
      for (const std::string_view p : paths) {
        if (is_list_key(p)) continue;  // what a list showed lies in no folder
        const auto slash = p.rfind('/');
        const std::string_view dir = slash == std::string_view::npos ? std::string_view()
                                     : slash == 0                    ? p.substr(0, 1)
                                                                     : p.substr(0, slash);
        if (seen.insert(dir).second) watch.insert(joined(r_.src, dir));
      }
    };
    if (next_) {
      plap("watch");
      const bool written = next_->finish();
      plap("record finish");
      watch_parents(next_->paths());
      const std::string& at_path = next_file_->path();
      if (const std::string why = next_file_->commit(written); !why.empty()) {
        output_report rep;
        rep.output = at_path;
        rep.problems.push_back(
            located(at_path, "write", "cannot write the build record " + at_path + ": " + why));
        report_alone(std::move(rep));
      }
    } else {
      watch_parents(old_->paths);
    }
    b_.watch.assign(watch.begin(), watch.end());
  }

  build_result result() && {
    std::sort(b_.reports.begin(), b_.reports.end(),
              [](const output_report& x, const output_report& y) { return x.output < y.output; });
    b_.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    return std::move(b_);
  }

 private:
  // Per page source of the plan, in order: its stamp where the record's look at it found it as
  // the earlier build did, which then needs no second look. Plan and record are both in the
  // order of the outputs. Empty when the record cannot be believed.
  std::vector<const file_stamp*> stamps_from_record(const std::vector<planned>& plan) {
    std::vector<const file_stamp*> stamps;
    if (!trust_.copies) return stamps;
    stamps.reserve(plan.size());
    auto e = old_->entries.begin();
    for (const planned& p : plan) {
      if (!indexed(p)) continue;
      while (e != old_->entries.end() && e->output < p.output) ++e;
      const bool same =
          e != old_->entries.end() && e->output == p.output && e->kind == output_kind::page &&
          e->source.path == p.source && e->source.state == dep_state::present &&
          now_.source_changed[static_cast<std::size_t>(e - old_->entries.begin())] == 0;
      stamps.push_back(same ? &e->source.stamp : nullptr);
    }
    return stamps;
  }

  const index_cache* kept_cache() {
    if (reading_kept_.valid()) kept_ = reading_kept_.get();
    return kept_.cache ? &*kept_.cache : nullptr;
  }

  // The index of the pages planned, each page's front matter taken from the cache of the
  // earlier builds where its file has not changed since. reads, when given, is told what was
  // read of the files.
  site_index index_of(const std::vector<planned>& plan, index_reads* reads = nullptr) {
    const index_cache* cache = kept_cache();
    const std::vector<std::string_view> sources = page_sources_of(plan);
    const std::vector<const file_stamp*> stamps_now =
        cache != nullptr ? stamps_from_record(plan) : std::vector<const file_stamp*>();
    return build_index(src_.get(), sources, r_.ext, r_.jobs, cache, reads, stamps_now);
  }

  // What, beside the pages' front matter and the settings the record keeps, the lists and the
  // pages made for the index are drawn from: drafts listed or not, the page extension, and
  // which of the tags' layouts SRC has.
  std::string index_basis() const {
    std::string basis = o_.drafts ? "drafts\n" : "no drafts\n";
    basis += "ext " + r_.ext + "\n";
    basis += tag_layouts_.tag ? "1" : "0";
    basis += tag_layouts_.tags ? "1" : "0";
    return basis;
  }

  // The kept cache when the record's lists were stated from it and it was drawn on what this
  // build draws on (basis), with the pages made from it read back; null otherwise.
  const index_cache* bound_cache(const std::string& basis) {
    const index_cache* cache = kept_cache();
    if (!trust_.pages || cache == nullptr || cache->id.empty() || cache->id != old_->index_id ||
        cache->basis != basis || !kept_.generated)
      return nullptr;
    return cache;
  }

  // Whether the index is the one the earlier build stated its lists from: the record names the
  // kept cache, which was drawn on what this build draws on, and which holds the pages of the
  // plan in their order, each Markdown page's front matter as its file holds it now. Only the
  // front matter of the files that changed is read to tell; once many have, the cache is
  // written again with their stamps (by a build that makes the whole index).
  bool index_as_kept(const std::vector<planned>& plan, const std::string& basis) {
    const index_cache* cache = bound_cache(basis);
    if (cache == nullptr) return false;
    constexpr std::size_t CHANGED_AT_MOST = 64;
    std::vector<std::string> changed;
    const std::vector<const file_stamp*> stamps = stamps_from_record(plan);
    std::size_t k = 0;
    for (const planned& p : plan) {
      if (!indexed(p)) continue;
      if (k >= cache->pages.size() || cache->pages[k].source != p.source) return false;
      const file_stamp* now = stamps[k];
      const index_cache::page& kept = cache->pages[k++];
      if (!p.source.ends_with(".md")) continue;
      if (!kept.markdown) return false;
      if (now != nullptr && *now == kept.stamp) continue;
      if (changed.size() == CHANGED_AT_MOST) return false;
      changed.emplace_back(p.source);
    }
    if (k != cache->pages.size()) return false;
    if (!changed.empty()) {
      index_reads reads;
      (void)build_index(src_.get(), changed, r_.ext, r_.jobs, cache, &reads);
      if (reads.changed != 0) return false;
    }
    generated_ = std::move(*kept_.generated);
    return true;
  }

  // Where the pages whose front matter changed stand, when the record's lists were stated from
  // the kept cache, the pages are the cache's in its order, and none of them changed its tags or
  // whether it is a draft; null otherwise. index_ is the index of this build, drafts and all.
  std::optional<changed_pages> changes_since_kept(const std::string& basis) {
    const index_cache* cache = bound_cache(basis);
    if (cache == nullptr || cache->pages.size() != index_.pages.size()) return std::nullopt;
    changed_pages changed;
    std::vector<std::pair<std::string_view, std::string_view>> was;
    const auto was_value = [&](std::string_view name) -> std::optional<std::string_view> {
      for (const auto& [key, value] : was)
        if (key == name) return value;
      return std::nullopt;
    };
    for (std::size_t k = 0; k < index_.pages.size(); ++k) {
      const indexed_page& p = index_.pages[k];
      const index_cache::page& kept = cache->pages[k];
      if (p.source != kept.source || p.markdown != kept.markdown || (p.markdown && !p.stamp))
        return std::nullopt;
      if (!p.markdown || p.stored.data() == kept.variables.data()) continue;  // as kept
      was.clear();
      cached_variables(kept.variables, was);
      if (was == p.variables) continue;
      const std::string_view* tags = p.find("tags");
      if (kept.draft != p.draft ||
          was_value("tags") != (tags ? std::optional<std::string_view>(*tags) : std::nullopt))
        return std::nullopt;
      changed.sections.insert(p.section);
      for (const std::string_view t : p.tags) changed.tags.emplace(t);
    }
    return changed;
  }

  // A new name for the cache about to be written, which no other cache had.
  static std::string fresh_index_id() {
    std::random_device random;
    std::string id;
    for (int i = 0; i < 4; ++i) id += std::to_string(random()) + ".";
    return id + std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  }

  // The index made when a page first asks for it. A build that does not make the whole index
  // writes the cache again when it no longer says what the pages hold, under no name: no record
  // then says its lists were stated from it.
  void index_on_demand(bool may_rewrite) {
    r_.page.index_on_demand = [this, may_rewrite] {
      std::call_once(index_made_, [this, may_rewrite] {
        index_reads reads;
        index_ = index_of(walking_->plan(), &reads);
        const index_cache* cache = kept_cache();
        const auto cached = static_cast<std::size_t>(
            std::count_if(index_.pages.begin(), index_.pages.end(),
                          [](const indexed_page& p) { return p.markdown && p.stamp; }));
        const auto kept =
            cache == nullptr
                ? 0
                : static_cast<std::size_t>(std::count_if(cache->pages.begin(), cache->pages.end(),
                                                         [](const auto& p) { return p.markdown; }));
        // A body edited leaves the front matter as the cache has it: the cache, a few
        // megabytes for a large site, is written again only once such pages add up.
        constexpr std::size_t RESTAMPED_AT_MOST = 64;
        if (may_rewrite && (reads.changed > 0 || reads.restamped > RESTAMPED_AT_MOST ||
                            cache == nullptr || kept != cached)) {
          index_cache_out_ = {index_cache_bytes(index_, KIT_VERSION)};
          add_generated(index_cache_out_.back(), generated_bytes({}));
        }
        if (!o_.drafts) std::erase_if(index_.pages, [](const indexed_page& p) { return p.draft; });
      });
      return &index_;
    };
  }

  // The cache is a help, not a product: a build whose cache cannot be written still stands,
  // and the next one reads the pages again.
  void write_index_cache() {
    record_file file(index_cache_path_for(r_.out));
    const std::vector<std::string_view> pieces(index_cache_out_.begin(), index_cache_out_.end());
    const bool written = file.sink()(pieces);
    (void)file.commit(written);  // a cache half written is not put in place
  }

  // A report that comes from the walk or the record rather than from an output.
  void report_alone(output_report rep) {
    for (const problem& p : rep.problems) b_.counts.add(p);
    if (listener_ != nullptr) listener_->output_done(rep);
    b_.reports.push_back(std::move(rep));
  }

  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  const site_options& o_;
  build_listener* listener_;
  build_result b_;
  resolved r_;
  fd_owner src_, out_;
  std::optional<file_id> out_id_;
  std::string record_;  // the record's path
  std::optional<background_walk> walking_;
  std::optional<earlier_record> earlier_;
  const record none_;
  const record* old_ = &none_;
  trust trust_;
  std::optional<worker_dirs> dirs_;
  record_now now_;
  std::vector<output_state> found_;  // the states of outputs the earlier record did not name
  std::vector<std::uint32_t> work_;  // indices into the plan of the outputs to make, in order
  std::size_t gone_ = 0;
  std::optional<record_file> next_file_;
  std::optional<record_builder> next_;
  site_index index_;
  std::once_flag index_made_;
  std::vector<std::string> index_cache_out_;  // the cache to write at the end, when it changed
  std::string record_index_id_;  // the name of the cache that the next record's lists go with
  tag_layouts tag_layouts_;      // which layouts of the tags' pages SRC has
  // The kept front matter as the earlier build left it, with the pages made for the index,
  // read in the background.
  struct kept_index {
    std::optional<index_cache> cache;
    std::optional<std::vector<generated_page>> generated;
  };
  std::future<kept_index> reading_kept_;
  kept_index kept_;
  std::vector<generated_page> generated_;  // the plan points into it
};

}  // namespace

build_result build_site(const site_options& options, build_listener* listener) {
  site_build build(options, listener);
  if (!build.open_folders()) return std::move(build).result();
  // The engine's diagnostic lines name no page; the build tells each problem located instead.
  const diag_silence quiet;
  auto T0 = std::chrono::steady_clock::now();
  auto lap = [&](const char* what) {
    auto t = std::chrono::steady_clock::now();
    if (std::getenv("PXD_T"))
      fprintf(stderr, "%s %.2f ms\n", what,
              std::chrono::duration<double, std::milli>(t - T0).count());
    T0 = t;
  };
  build.survey();
  lap("survey");
  build.plan_work();
  lap("plan");
  build.make_outputs();
  lap("make");
  build.remove_gone();
  lap("gone");
  build.finish_record();
  lap("finish");
  auto res = std::move(build).result();
  lap("result");
  return res;
}

namespace {

// A path as a Makefile must spell it: make splits words at blanks, starts a comment at '#',
// ends the targets at ':' and expands '$'; a backslash before a character so escaped is itself
// escaped. Null when make has no spelling for the path: ';' starts a recipe, '=' an
// assignment, '|' the order-only prerequisites, '%' a pattern and parentheses an archive
// member, whatever comes before them, and a tab, a line break or a final backslash end the name.
std::optional<std::string> make_word(std::string_view path) {
  constexpr std::string_view UNSPELLABLE = ";=|%()\t\n\r";
  if (path.find_first_of(UNSPELLABLE) != std::string_view::npos || path.ends_with('\\'))
    return std::nullopt;
  std::string w;
  std::size_t backslashes = 0;  // just before c
  for (const char c : path) {
    if (c == ' ' || c == '#' || c == ':') {
      w.append(backslashes, '\\');
      w += '\\';
    }
    if (c == '$') w += '$';
    w += c;
    backslashes = c == '\\' ? backslashes + 1 : 0;
  }
  return w;
}

// The Makefile of the pages: a rule per page that names its inputs, then an empty rule per input
// that is no page, so that make does not stop at one that is gone. Reports with problems go to d.
void write_make_rules(const std::vector<planned>& plan,
                      const std::vector<std::vector<std::string>>& inputs,
                      std::vector<output_report>& reports, const resolved& r, deps_result& d) {
  std::set<std::string> templates, prerequisites, unspellable;
  for (const auto& p : plan) templates.insert(joined(r.src, p.source));
  // A page whose rule would name a file make cannot name has no rule: the Makefile stays whole
  // and the build fails on that page, not on a broken line.
  const auto spelt = [&](const std::string& shown, output_report& rep) {
    std::optional<std::string> word = make_word(shown);
    if (!word && unspellable.insert(shown).second)
      rep.problems.push_back(located(shown, "make-name",
                                     "make cannot name this file (it holds ';', '=', '|', '%', "
                                     "a parenthesis, a tab, a line break or a final '\\'): "
                                     "its page has no rule"));
    return word;
  };
  for (std::size_t i = 0; i < plan.size(); ++i) {
    output_report& rep = reports[i];
    std::optional<std::string> rule = spelt(rep.output, rep);
    if (rule) *rule += ":";
    for (const auto& in : inputs[i]) {
      const std::string shown = joined(r.src, in);
      const auto word = spelt(shown, rep);
      if (!word) rule.reset();
      if (rule) *rule += " " + *word;
    }
    if (rule) {
      d.rules += *rule + "\n";
      for (const auto& in : inputs[i])
        if (const std::string shown = joined(r.src, in); !templates.contains(shown))
          prerequisites.insert(shown);
    }
    if (!rep.problems.empty()) d.reports.push_back(std::move(rep));
  }
  for (const auto& p : prerequisites) d.rules += "\n" + *make_word(p) + ":\n";
}

}  // namespace

deps_result site_deps(const site_options& options) {
  deps_result d;
  resolved r;
  fd_owner src;
  if (d.fatal = open_source(options, r, src); !d.fatal.empty()) return d;
  if (!r.site_file.empty()) {
    output_report rep;
    rep.output = r.site_file.front().where.file;
    rep.problems = std::move(r.site_file);
    d.reports.push_back(std::move(rep));
  }
  // Nothing is made: without an output folder there is no record, and every page is composed.
  fd_owner out(::open(r.out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto out_id = out.get() >= 0 ? file_id_of(out.get()) : std::nullopt;
  // The engine's diagnostic lines name no page; the build tells each problem located instead.
  const diag_silence quiet;
  std::optional<earlier_record> earlier_owner;
  if (out.get() >= 0) earlier_owner.emplace(open_record_file(record_path_for(r.out)));
  const std::optional<record> no_record;
  const std::optional<record>& earlier = earlier_owner ? earlier_owner->get() : no_record;
  const record none;
  const record& old = earlier ? *earlier : none;
  walk_result walk = walk_sources(src.get(), out_id);
  std::string names;
  std::vector<bundle_parts> bundles;
  std::vector<planned> plan = plan_outputs(walk, r, names, bundles);
  std::erase_if(plan, [](const planned& p) { return p.kind != output_kind::page; });
  const worker_dirs dirs(src.get(), out.get(), r.jobs);
  const trust t = trust_in(earlier, options, r);
  record_now now = t.copies ? state_record(old, false, dirs, r.jobs) : record_now{};
  site_index index = build_index(src.get(), page_sources_of(plan), r.ext, r.jobs);
  if (!options.drafts) leave_out_drafts(plan, index);
  r.page.index = &index;
  if (t.copies) restate_lists(old, index, now, r.jobs);
  mark_current(plan, old, t, now, false);

  std::vector<std::vector<std::string>> inputs(plan.size());
  std::vector<output_report> reports(plan.size());
  parallel_for(plan.size(), r.jobs, [&](std::size_t i, unsigned w) {
    const planned& p = plan[i];
    reports[i].output = joined(r.out, p.output);
    if (!p.redo) {
      const look& own = p.old->source;
      if (own.state == dep_state::present) inputs[i].emplace_back(own.path);
      for (const std::uint32_t o : old.deps_of(*p.old)) {
        const observation& seen = old.observations[o];
        if (seen.state == dep_state::present && !is_list_key(old.paths[seen.path]))
          inputs[i].emplace_back(old.paths[seen.path]);
      }
      return;
    }
    composed_page c = p.compose(r.page, dirs.src(w), std::string(p.source), p.before->id());
    for (const auto& dep : c.deps)
      if (dep.state == dep_state::present && !is_list_key(dep.path)) inputs[i].push_back(dep.path);
    reports[i].problems = std::move(c.problems);
  });

  write_make_rules(plan, inputs, reports, r, d);
  return d;
}

}  // namespace pxd::site
