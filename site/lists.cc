#include "site/lists.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <span>
#include <unordered_set>

#include "feeds/feeds.h"
#include "fopenmkdir/fopenmkdir.h"
#include "markdown/markdown.h"
#include "pxdcommands/pxdcommands.h"
#include "pxdvar/pxdvar.h"
#include "site/bytes.h"
#include "tape/engine.h"

namespace pxd::site {

namespace {

std::string_view value_of(const indexed_page& p, std::string_view name) {
  const std::string_view* v = p.find(name);
  return v == nullptr ? std::string_view() : *v;
}

// A weight as a number; a page without one (or with one that is no number) goes after all.
double weight_of(const indexed_page& p) {
  const std::string_view w = p.weight;
  double d = 0;
  const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), d);
  return ec == std::errc() && end == w.data() + w.size() && !w.empty() ? d : 1e300;
}

const char* order_name(list_order o) {
  switch (o) {
    case list_order::title:
      return "title";
    case list_order::weight:
      return "weight";
    case list_order::path:
      return "path";
    case list_order::date:
      break;
  }
  return "date";
}

std::optional<list_order> order_named(std::string_view name) {
  for (const list_order o :
       {list_order::date, list_order::title, list_order::weight, list_order::path})
    if (name == order_name(o)) return o;
  return std::nullopt;
}

std::optional<std::size_t> count_of(std::string_view text) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

// Where the record keeps what a list of the site's tags showed, and the sitemap.
constexpr std::string_view TAGS_KEY = "pxd:list/tags";
constexpr std::string_view SITEMAP_KEY = "pxd:list/sitemap";

std::uint64_t fnv(std::uint64_t h, std::string_view bytes) {
  for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  // Ends each text, so that ("ab", "c") and ("a", "bc") differ.
  return (h ^ 0xffu) * 1099511628211ull;
}

// The value of a variable of the store installed now, null when no pair carries it.
const char* store_value(const char* name) { return current_variable_store().lookup(name); }

file_stamp tags_stamp(const std::vector<tag_count>& tags) {
  std::uint64_t h = 14695981039346656037ull;
  for (const tag_count& t : tags) h = fnv(fnv(fnv(h, t.tag), t.page), std::to_string(t.count));
  file_stamp s;
  s.ino = h;
  s.size = tags.size();
  return s;
}

void note_key(std::vector<observed_dep>& deps, std::string key, const file_stamp& stamp) {
  if (std::none_of(deps.begin(), deps.end(), [&](const observed_dep& d) { return d.path == key; }))
    deps.push_back({std::move(key), dep_state::present, stamp});
}

// Whether this thread composes a list's item now, and whether a list inside the item of the
// page's list went too deep.
thread_local bool composing_item = false;
thread_local bool list_cut = false;

// Composes the item template on a store of its own (store), a copy of the page's with these
// variables set after: what the item sets or reads stays with that item, and the page after the
// list is as it was before it. One store serves every item of a list.
void compose_item(const std::string& item,
                  std::span<const std::pair<std::string_view, std::string_view>> own, sink& out,
                  variable_store& store, std::vector<std::string>* read = nullptr) {
  store.assign(current_variable_store());
  std::string name, value;  // the store takes C strings, and may cut the value in place
  for (const auto& [n, v] : own) {
    name = n;
    value = v;
    (void)store.set(name.c_str(), value.data());
  }
  store.note_reads(read);
  // Each item of a page's list has an include budget of its own, and spends none of the page's:
  // an archive of more pages than a page may include templates can be made, with a footer after
  // it, and the work stays bounded by the site's pages. The items of a list inside an item
  // spend that item's budget, or a list that lists itself would compose its members to the
  // power of the include depth.
  engine_state& e = current_engine();
  const int spent = e.includes_in_page;
  const bool outermost = !composing_item;
  if (outermost) {
    e.includes_in_page = 0;
    list_cut = false;
  }
  composing_item = true;
  {
    const variable_store_scope scope(store);
    (void)pxd_include(item, out);
  }
  composing_item = !outermost;
  if (outermost) e.includes_in_page = spent;
  store.note_reads(nullptr);
}

// The names an item read, as a list's key keeps them: sorted, each once, joined with ','; all
// of them when a name would not read back from the key.
std::string shown_names(std::vector<std::string> read) {
  std::sort(read.begin(), read.end());
  read.erase(std::unique(read.begin(), read.end()), read.end());
  std::string shown;
  for (const std::string& name : read) {
    if (name.empty() || name.find_first_of(",/") != std::string::npos || name == SHOWN_ALL)
      return std::string(SHOWN_ALL);
    if (!shown.empty()) shown += ',';
    shown += name;
  }
  return shown;
}

}  // namespace

namespace {

// Every member of the request's section, tag or site, in its order: no limit, no page.
std::vector<const indexed_page*> all_members(const site_index& index, const list_request& r) {
  std::vector<const indexed_page*> members;
  if (r.what == list_request::from::tag) {
    (void)site_tags(index);
    if (const auto at = index.lists->by_tag.find(r.name); at != index.lists->by_tag.end())
      members = at->second;
  } else {
    for (const indexed_page& p : index.pages)
      if (p.markdown && (r.what == list_request::from::site || p.section == r.name))
        members.push_back(&p);
  }
  // The sources' order breaks every tie, so a list is the same from build to build. Each
  // member's key is looked up once, not at every comparison.
  const auto by_source = [](const indexed_page* a, const indexed_page* b) {
    return a->source < b->source;
  };
  if (r.order == list_order::path) {
    std::sort(members.begin(), members.end(), by_source);
    return members;
  }
  // The first bytes of the key, packed to compare as numbers: a sort of thousands of pages then
  // seldom reaches into the pages' own strings, each far from the next in memory.
  struct keyed {
    std::uint64_t head[2];
    std::string_view text;
    double number;
    std::size_t at;  // in the index, which is in the order of the sources when sorted says so
    const indexed_page* page;
  };
  const auto pack = [](std::string_view t, std::size_t from) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i)
      v = v << 8 | (from + i < t.size() ? static_cast<unsigned char>(t[from + i]) : 0u);
    return v;
  };
  std::vector<keyed> keys;
  keys.reserve(members.size());
  for (const indexed_page* p : members) {
    keyed k{};
    k.text = r.order == list_order::date    ? p->date
             : r.order == list_order::title ? p->title
                                            : std::string_view();
    k.head[0] = pack(k.text, 0);
    k.head[1] = pack(k.text, 8);
    k.number = r.order == list_order::weight ? weight_of(*p) : 0.0;
    k.at = static_cast<std::size_t>(p - index.pages.data());
    k.page = p;
    keys.push_back(k);
  }
  const bool newest_first = r.order == list_order::date;
  std::sort(keys.begin(), keys.end(), [&](const keyed& a, const keyed& b) {
    if (r.order == list_order::weight) {
      if (a.number != b.number) return a.number < b.number;
    } else if (a.head[0] != b.head[0] || a.head[1] != b.head[1]) {
      // Dates newest first; titles in byte order.
      return newest_first !=
             (a.head[0] != b.head[0] ? a.head[0] < b.head[0] : a.head[1] < b.head[1]);
    } else if ((a.text.size() > 16 || b.text.size() > 16) && a.text != b.text) {
      return newest_first != (a.text < b.text);
    }
    return index.sorted ? a.at < b.at : by_source(a.page, b.page);
  });
  for (std::size_t i = 0; i < keys.size(); ++i) members[i] = keys[i].page;
  return members;
}

}  // namespace

std::vector<const indexed_page*> list_members(const site_index& index, const list_request& r,
                                              std::size_t* total) {
  std::string key(1, static_cast<char>('0' + static_cast<int>(r.what)));
  key.append(order_name(r.order)).append("/").append(r.name);
  std::shared_ptr<list_cache::list> made;
  {
    const std::shared_lock hold(index.lists->lock);
    if (const auto at = index.lists->lists.find(key); at != index.lists->lists.end())
      made = at->second;
  }
  if (made == nullptr) {
    const std::lock_guard hold(index.lists->lock);
    std::shared_ptr<list_cache::list>& at = index.lists->lists[key];
    if (at == nullptr) at = std::make_shared<list_cache::list>();
    made = at;
  }
  // Worked out outside the lock, which other lists go on taking meanwhile.
  std::call_once(made->made, [&] { made->members = all_members(index, r); });
  const std::vector<const indexed_page*>* all = &made->members;
  // Only the slice is copied: a list split in pages is asked for once a page.
  const std::size_t cut = r.limit != 0 ? std::min(r.limit, all->size()) : all->size();
  if (total != nullptr) *total = cut;
  std::size_t from = 0, to = cut;
  if (r.per_page != 0) {
    from = std::min(cut, (r.page - 1) * r.per_page);
    to = std::min(cut, from + r.per_page);
  }
  return {all->begin() + static_cast<std::ptrdiff_t>(from),
          all->begin() + static_cast<std::ptrdiff_t>(to)};
}

std::string list_key(const list_request& r) {
  std::string key(LIST_KEY_PREFIX);
  key.append(order_name(r.order)).append("/").append(std::to_string(r.limit));
  if (r.per_page != 0)
    key.append(":").append(std::to_string(r.per_page)).append(":").append(std::to_string(r.page));
  key.append("/").append(r.shown).append("/");
  switch (r.what) {
    case list_request::from::site:
      return key + "site";
    case list_request::from::section:
      return key + "section/" + r.name;
    case list_request::from::tag:
      return key + "tag/" + r.name;
  }
  return key;
}

std::optional<list_request> parse_list_key(std::string_view key) {
  if (!key.starts_with(LIST_KEY_PREFIX)) return std::nullopt;
  key.remove_prefix(LIST_KEY_PREFIX.size());
  list_request r;
  const std::size_t a = key.find('/');
  if (a == std::string_view::npos) return std::nullopt;
  const auto order = order_named(key.substr(0, a));
  const std::size_t b = key.find('/', a + 1);
  if (!order || b == std::string_view::npos) return std::nullopt;
  std::string_view counts = key.substr(a + 1, b - a - 1);
  const std::size_t colon = counts.find(':');
  const auto limit = count_of(counts.substr(0, colon));
  if (!limit) return std::nullopt;
  if (colon != std::string_view::npos) {
    counts.remove_prefix(colon + 1);
    const std::size_t second = counts.find(':');
    if (second == std::string_view::npos) return std::nullopt;
    const auto per = count_of(counts.substr(0, second)), page = count_of(counts.substr(second + 1));
    if (!per || !page || *per == 0 || *page == 0) return std::nullopt;
    r.per_page = *per;
    r.page = *page;
  }
  r.order = *order;
  r.limit = *limit;
  const std::size_t c = key.find('/', b + 1);
  if (c == std::string_view::npos) return std::nullopt;
  r.shown = key.substr(b + 1, c - b - 1);
  const std::string_view rest = key.substr(c + 1);
  if (rest == "site") return r;
  for (const auto& [word, what] :
       {std::pair{std::string_view("section/"), list_request::from::section},
        std::pair{std::string_view("tag/"), list_request::from::tag}}) {
    if (!rest.starts_with(word)) continue;
    r.what = what;
    r.name = rest.substr(word.size());
    return r;
  }
  return std::nullopt;
}

file_stamp list_stamp(const std::vector<const indexed_page*>& members, std::size_t total,
                      std::string_view shown) {
  std::uint64_t h = fnv(14695981039346656037ull, shown);
  std::vector<std::string_view> names;
  if (shown != SHOWN_ALL)
    for (std::string_view rest = shown; !rest.empty();) {
      const std::size_t comma = rest.find(',');
      names.push_back(rest.substr(0, comma));
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    }
  for (const indexed_page* p : members) {
    h = fnv(h, p->source);
    if (shown == SHOWN_ALL) {
      for (const auto& [name, value] : p->variables) h = fnv(fnv(h, name), value);
    } else {
      for (const std::string_view name : names) {
        std::optional<std::string_view> value;
        if (name == "pxd_page") {
          value = p->page;
        } else if (name == "pxd_source") {
          value = p->source;
        } else if (const std::string_view* v = p->find(name)) {
          value = *v;
        }
        // Unset differs from set to nothing.
        h = value ? fnv(fnv(h, "="), *value) : fnv(h, "\xff");
      }
    }
    h = fnv(h, "");
  }
  file_stamp s;
  s.ino = h;
  s.size = members.size();
  s.mtime_ns = static_cast<std::int64_t>(total);
  return s;
}

const std::vector<tag_count>& site_tags(const site_index& index) {
  list_cache& c = *index.lists;
  // The pages of every tag in one pass: a site of fifty tags would look at each page fifty
  // times.
  std::call_once(c.tags_made, [&] {
    for (const indexed_page& p : index.pages)
      if (p.markdown)
        for (const std::string_view t : p.tags) c.by_tag[t].push_back(&p);
    std::vector<std::string> names;
    for (const auto& [tag, pages] : c.by_tag) names.emplace_back(tag);
    std::sort(names.begin(), names.end());
    const std::map<std::string, std::string> files = feeds::tag_file_names(names);
    for (std::string& tag : names) {
      const std::size_t n = c.by_tag.at(tag).size();
      std::string page = std::string(TAGS_FOLDER) + files.at(tag) + index.ext;
      c.tags.push_back({std::move(tag), std::move(page), n});
    }
  });
  return c.tags;
}

tag_layouts tag_layouts_in(int src_fd) {
  const auto present = [&](std::string_view layout) {
    struct stat st;
    return ::fstatat(src_fd, std::string(layout).c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
  };
  return {present(TAG_LAYOUT), present(TAGS_LAYOUT)};
}

std::vector<generated_page> tag_pages(const site_index& index, int src_fd) {
  return tag_pages(index, tag_layouts_in(src_fd));
}

std::vector<generated_page> tag_pages(const site_index& index, tag_layouts layouts) {
  std::vector<generated_page> pages;
  if (layouts.tag) {
    for (const tag_count& t : site_tags(index)) {
      generated_page g;
      g.output = t.page;
      g.layout = TAG_LAYOUT;
      g.variables = {
          {"pxd_tag", t.tag}, {"pxd_tag_count", std::to_string(t.count)}, {"list_tag", t.tag}};
      pages.push_back(std::move(g));
    }
  }
  if (layouts.tags) {
    generated_page g;
    g.output = std::string(TAGS_FOLDER) + "index" + index.ext;
    g.layout = TAGS_LAYOUT;
    pages.push_back(std::move(g));
  }
  std::sort(pages.begin(), pages.end(),
            [](const generated_page& a, const generated_page& b) { return a.output < b.output; });
  return pages;
}

namespace {

// What the sitemap shows of each page: its path and its date; and the names of the tags' pages
// it lists. The pages it dates by their files' times have those files among its deps.
file_stamp sitemap_stamp(const site_index& index) {
  std::uint64_t h = 14695981039346656037ull;
  for (const indexed_page& p : index.pages) h = fnv(fnv(h, p.page), p.date);
  for (const tag_count& t : site_tags(index)) h = fnv(h, t.page);
  file_stamp s;
  s.ino = h;
  s.size = index.pages.size();
  return s;
}

// A feed shows each member's title, date, description and page.
list_request feed_list(const generated_page& feed) {
  list_request r{list_request::from::section, feed.section, list_order::date, feed.count};
  r.shown = "date,description,pxd_page,title";
  return r;
}

}  // namespace

std::vector<generated_page> paginated_pages(const site_index& index,
                                            std::span<const paginate_request> requests) {
  std::vector<generated_page> pages;
  for (const paginate_request& q : requests) {
    const std::string source = q.section + "/index.pxd";
    if (std::none_of(index.pages.begin(), index.pages.end(),
                     [&](const indexed_page& p) { return p.source == source; }))
      continue;
    std::size_t total = 0;
    (void)list_members(index, {list_request::from::section, q.section, list_order::date, 0},
                       &total);
    const std::size_t count = std::max<std::size_t>(1, (total + q.per_page - 1) / q.per_page);
    const auto page_at = [&](std::size_t k) {
      if (k == 0 || k > count) return std::string();
      return k == 1 ? q.section + "/index" + index.ext
                    : q.section + "/page/" + std::to_string(k) + "/index" + index.ext;
    };
    for (std::size_t k = 1; k <= count; ++k) {
      generated_page g;
      g.output = page_at(k);
      g.layout = source;
      g.replaces_source = k == 1;
      g.variables = {{"list_section", q.section},
                     {"list_per_page", std::to_string(q.per_page)},
                     {"list_page", std::to_string(k)},
                     {"pxd_list_page", std::to_string(k)},
                     {"pxd_list_pages", std::to_string(count)},
                     {"pxd_list_count", std::to_string(total)},
                     {"pxd_list_prev_page", page_at(k - 1)},
                     {"pxd_list_next_page", page_at(k + 1)}};
      pages.push_back(std::move(g));
    }
  }
  return pages;
}

std::string generated_bytes(std::span<const generated_page> pages) {
  std::string out;
  bytes::writer w(out);
  w.u32(static_cast<std::uint32_t>(pages.size()));
  for (const generated_page& g : pages) {
    w.str(g.output);
    w.str(g.layout);
    w.u8(static_cast<std::uint8_t>(g.how));
    w.u8(static_cast<std::uint8_t>((g.content ? 1 : 0) | (g.replaces_source ? 2 : 0)));
    w.str(g.section);
    w.u64(g.count);
    w.u32(static_cast<std::uint32_t>(g.variables.size()));
    for (const check::define& d : g.variables) {
      w.str(d.name);
      w.str(d.value);
    }
    w.u32(static_cast<std::uint32_t>(g.listed.size()));
    for (const auto& [output, layout] : g.listed) {
      w.str(output);
      w.str(layout);
    }
  }
  return out;
}

std::optional<std::vector<generated_page>> parse_generated(std::string_view stored) {
  bytes::reader in(stored);
  std::vector<generated_page> pages(in.count(4 + 4 + 2 + 4 + 8 + 4 + 4));
  for (generated_page& g : pages) {
    g.output = in.str();
    g.layout = in.str();
    const std::uint8_t how = in.u8(), flags = in.u8();
    if (how > static_cast<std::uint8_t>(generated_page::made::sitemap) || flags > 3)
      return std::nullopt;
    g.how = static_cast<generated_page::made>(how);
    g.content = (flags & 1) != 0;
    g.replaces_source = (flags & 2) != 0;
    g.section = in.str();
    g.count = static_cast<std::size_t>(in.u64());
    g.variables.resize(in.count(8));
    for (check::define& d : g.variables) {
      d.name = in.str();
      d.value = in.str();
    }
    g.listed.resize(in.count(8));
    for (auto& [output, layout] : g.listed) {
      output = in.str();
      layout = in.str();
      if (!is_plain_relative_path(output) || !is_plain_relative_path(layout)) return std::nullopt;
    }
    // The build writes these outputs and composes these layouts (a feed's and the sitemap's are
    // the keys of what they show): as with the record, one named outside OUT or SRC makes the
    // whole file a stranger's.
    if (!in.ok() || !is_plain_relative_path(g.output) ||
        (g.how == generated_page::made::layout && !is_plain_relative_path(g.layout)))
      return std::nullopt;
  }
  if (!in.ok() || !in.at_end()) return std::nullopt;
  return pages;
}

std::vector<generated_page> feed_pages(std::span<const feed_request> feeds) {
  std::vector<generated_page> pages;
  for (const feed_request& f : feeds) {
    generated_page g;
    g.output = f.section.empty() ? "feed.xml" : f.section + "/feed.xml";
    g.how = generated_page::made::feed;
    g.section = f.section;
    g.count = f.count;
    g.content = f.content;
    g.layout = list_key(feed_list(g));
    pages.push_back(std::move(g));
  }
  return pages;
}

generated_page sitemap_page(std::span<const generated_page> made) {
  generated_page g;
  g.output = "sitemap.xml";
  g.layout = SITEMAP_KEY;
  g.how = generated_page::made::sitemap;
  for (const generated_page& m : made)
    if (m.how == generated_page::made::layout) g.listed.emplace_back(m.output, m.layout);
  return g;
}

namespace {

// The HTML of the Markdown body of the page at source (relative to SRC, open at src_fd), as its
// page renders it; the file is noted in deps with its stamp, so that an edit of the body makes
// the feed again. Empty when the file cannot be read.
std::string body_html(int src_fd, const std::string& source, std::vector<observed_dep>& deps) {
  struct stat st;
  std::string file;
  const fd_owner fd(open_for_reading_at(src_fd, source.c_str(), fifo_open::no_wait, &st));
  if (fd.get() < 0 || read_all(fd.get(), file) != 0) {
    deps.push_back({source, dep_state::unreadable, {}});
    return "";
  }
  deps.push_back({source, dep_state::present, stamp_of(st)});
  const std::size_t body = markdown::read_front_matter(file).body_offset;
  std::string html;
  if (!markdown::render_html_of(file, body, {}, html)) return "";
  return html;
}

}  // namespace

std::string feed_xml(const site_index& index, const std::string& base_url,
                     const generated_page& feed, int src_fd, std::vector<observed_dep>& deps) {
  const std::vector<const indexed_page*> members = list_members(index, feed_list(feed));
  // The first look is the output's own, which no file stands for: absent it stays current.
  deps.push_back({feed.layout, dep_state::absent, {}});
  deps.push_back({feed.layout, dep_state::present,
                  list_stamp(members, members.size(), feed_list(feed).shown)});
  feeds::atom_feed f;
  const std::string section_url = base_url + (feed.section.empty() ? "" : feed.section + "/");
  f.title = feed.section.empty() ? base_url : feed.section;
  f.link = section_url;
  f.self_link = base_url + feed.output;
  bool first = true;
  for (const indexed_page* m : members) {
    const auto date = feeds::parse_date(value_of(*m, "date"));
    if (!date) continue;  // an entry must say when it was updated
    feeds::atom_entry e;
    e.title = value_of(*m, "title");
    if (e.title.empty()) e.title = m->page;
    e.link = base_url + m->page;
    e.updated = *date;
    e.summary = value_of(*m, "description");
    if (feed.content) {
      e.content_html = body_html(src_fd, m->source, deps);
      e.content_base = e.link;
    }
    if (first || date->unix_seconds > f.updated.unix_seconds) f.updated = *date;
    first = false;
    f.entries.push_back(std::move(e));
  }
  return feeds::atom_xml(f);
}

std::string sitemap_xml(const site_index& index, const std::string& base_url,
                        const generated_page& sitemap, int src_fd,
                        std::vector<observed_dep>& deps) {
  deps.push_back({std::string(SITEMAP_KEY), dep_state::absent, {}});
  deps.push_back({std::string(SITEMAP_KEY), dep_state::present, sitemap_stamp(index)});
  // A page without a date is as new as its source; the source is then a dependency, each once.
  std::unordered_set<std::string> noted;
  const auto modified = [&](const std::string& source) -> std::optional<feeds::date_time> {
    file_stamp stamp;
    const dep_state state = current_state(src_fd, source, stamp);
    if (noted.insert(source).second) deps.push_back({source, state, stamp});
    if (state != dep_state::present) return std::nullopt;
    constexpr std::int64_t NS = 1'000'000'000;
    const std::int64_t ns = stamp.mtime_ns;
    return feeds::date_time{ns / NS - (ns % NS < 0 ? 1 : 0), 0};
  };
  // The layouts of the tag pages, there or not: which tag pages there are follows them.
  for (const std::string_view layout : {TAG_LAYOUT, TAGS_LAYOUT})
    (void)modified(std::string(layout));
  // By output: a page of a source and a page made for the index may be one (a split list's first).
  std::map<std::string, std::optional<feeds::date_time>> pages;
  for (const indexed_page& p : index.pages) {
    if (pages.contains(p.page)) continue;
    auto date = feeds::parse_date(value_of(p, "date"));
    pages.emplace(p.page, date ? date : modified(p.source));
  }
  for (const auto& [output, layout] : sitemap.listed)
    if (!pages.contains(output)) pages.emplace(output, modified(layout));
  std::vector<feeds::sitemap_url> urls;
  urls.reserve(pages.size());
  for (auto& [output, lastmod] : pages) urls.push_back({base_url + output, lastmod});
  return feeds::sitemap_xml(urls);
}

bool list_may_change(std::string_view key, const changed_pages& changed) {
  if (key == TAGS_KEY) return false;
  const std::optional<list_request> r = parse_list_key(key);
  if (!r) return true;  // the sitemap, or a key of no list: stated again
  switch (r->what) {
    case list_request::from::site:
      return true;
    case list_request::from::section:
      return changed.sections.contains(r->name);
    case list_request::from::tag:
      return changed.tags.contains(r->name);
  }
  return true;
}

std::optional<file_stamp> shown_now(const site_index& index, std::string_view key) {
  if (key == TAGS_KEY) return tags_stamp(site_tags(index));
  if (key == SITEMAP_KEY) return sitemap_stamp(index);
  const auto request = parse_list_key(key);
  if (!request) return std::nullopt;
  std::size_t total = 0;
  const std::vector<const indexed_page*> members = list_members(index, *request, &total);
  return list_stamp(members, total, request->shown);
}

bool place_list(const site_index& index, std::vector<observed_dep>& deps, std::string_view name,
                sink& out) {
  if (name != LIST_INCLUDE && name != TAGS_INCLUDE) return false;
  const std::string shown(name);
  // A list that lists itself, item in item, is told once, where it first goes too deep or
  // spends the budget: after that every list inside the same item of the page's list is cut
  // short without a word, or each of its items would be refused with a message of its own.
  const auto cut_short = [] { return composing_item && list_cut; };
  if (cut_short()) return true;
  engine_state& e = current_engine();
  if (e.include_depth() >= PXD_MAX_INCLUDE_DEPTH ||
      e.includes_in_page >= PXD_MAX_INCLUDES_PER_PAGE) {
    pxd_include_refused(out, shown,
                        e.include_depth() >= PXD_MAX_INCLUDE_DEPTH
                            ? "lists nested deeper than " + std::to_string(PXD_MAX_INCLUDE_DEPTH)
                            : std::to_string(PXD_MAX_INCLUDES_PER_PAGE) +
                                  " templates already included in this page");
    list_cut = composing_item;
    return true;
  }
  // The list counts as one include of the page, or of the item it lies in.
  ++e.includes_in_page;
  const char* item = store_value("list_item");
  if (item == nullptr || *item == '\0') {
    pxd_include_refused(out, shown, "list_item names no template to compose for each page");
    return true;
  }
  const std::string item_name = item;
  if (name == TAGS_INCLUDE) {
    const std::vector<tag_count>& tags = site_tags(index);
    note_key(deps, std::string(TAGS_KEY), tags_stamp(tags));
    variable_store store;
    for (const tag_count& t : tags) {
      if (cut_short()) break;
      const std::string count = std::to_string(t.count);
      const std::pair<std::string_view, std::string_view> own[] = {
          {"pxd_tag", t.tag}, {"pxd_tag_count", count}, {"pxd_tag_page", t.page}};
      compose_item(item_name, own, out, store);
    }
    return true;
  }
  list_request r;
  if (const char* tag = store_value("list_tag"); tag != nullptr) {
    r.what = list_request::from::tag;
    r.name = tag;
  } else if (const char* section = store_value("list_section"); section != nullptr) {
    r.what = list_request::from::section;
    r.name = section;
  }
  if (const char* order = store_value("list_order"); order != nullptr) {
    const auto o = order_named(order);
    if (!o) {
      pxd_include_refused(out, shown,
                          "list_order is \"" + std::string(order) +
                              "\": a list is in order of date, title, weight or path");
      return true;
    }
    r.order = *o;
  }
  if (const char* limit = store_value("list_limit"); limit != nullptr) {
    const auto n = count_of(limit);
    if (!n) {
      pxd_include_refused(out, shown,
                          "list_limit is \"" + std::string(limit) + "\": not a count of pages");
      return true;
    }
    r.limit = *n;
  }
  for (const auto& [knob, to] :
       {std::pair{"list_per_page", &r.per_page}, std::pair{"list_page", &r.page}}) {
    const char* value = store_value(knob);
    if (value == nullptr) continue;
    const auto n = count_of(value);
    if (!n || *n == 0) {
      pxd_include_refused(out, shown,
                          std::string(knob) + " is \"" + value + "\": not a count from 1 up");
      return true;
    }
    *to = *n;
  }
  std::size_t total = 0;
  const std::vector<const indexed_page*> members = list_members(index, r, &total);
  std::vector<std::string> read;
  variable_store store;
  std::vector<std::pair<std::string_view, std::string_view>> own;
  for (const indexed_page* m : members) {
    if (cut_short()) break;
    own.assign({{"pxd_page", m->page}, {"pxd_source", m->source}});
    own.insert(own.end(), m->variables.begin(), m->variables.end());
    compose_item(item_name, own, out, store, &read);
  }
  r.shown = shown_names(std::move(read));
  note_key(deps, list_key(r), list_stamp(members, total, r.shown));
  return true;
}

}  // namespace pxd::site
