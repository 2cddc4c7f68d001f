/*
 * Turns the YAML mapping of a site's settings into a site_file, lays the command line's requests
 * over it, and decides whether the outcome calls for a warning about the base URL. read_site_file
 * goes through the variables the markdown parser hands back and gives both section settings to one
 * template, sections_of; a mistake becomes a problem at its byte offset, and the settings that
 * read well are kept beside it. merged_settings joins that result with the command line's values,
 * and base_url_problem judges the merged settings, so it comes last.
 */
#include "site/site_file.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "fopenmkdir/fopenmkdir.h"
#include "markdown/markdown.h"

namespace pxd::site {

namespace {
// Counts stay far below what a page's arithmetic (members plus a page less one) could overflow.
constexpr std::size_t MAX_COUNT_DIGITS = 9;
}  // namespace

std::optional<std::size_t> setting_count(std::string_view text) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars succeeds on "10x" and merely stops at the x, so the end pointer is what refuses it.
  // The limit is on characters, not on value: "000000010" reads as 10, one more leading zero is
  // refused.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || n == 0 ||
      text.size() > MAX_COUNT_DIGITS)
    return std::nullopt;
  return n;
}

std::string section_problem(std::string& section) {
  while (section.ends_with('/')) section.pop_back();
  if (section.find('/') != std::string::npos || section == "." || section == "..")
    return "a section is a folder at the top of the source folder";
  return "";
}

namespace {

// The sections of feeds: or paginate:, a mapping SECTION: COUNT or a list of sections, each with
// the count fallback, or nothing at all; the entries that do not read are told and left out.
template <typename request>
std::vector<request> sections_of(const markdown::variable& v, std::size_t fallback,
                                 const auto& fail) {
  std::vector<request> out;
  // Must stay ahead of the next test, which refuses every other scalar.
  if (v.shape == markdown::variable::form::scalar && v.value.empty()) return out;  // YAML's null
  if (v.shape == markdown::variable::form::scalar) {
    fail(v.offset, "'" + v.name + "' is a mapping of sections to counts (" + v.name +
                       ": {blog: " + std::to_string(fallback) + "}) or a list of sections (" +
                       v.name + ": [blog])");
    return out;
  }
  for (const markdown::item& i : v.items) {
    const bool listed = v.shape == markdown::variable::form::list;
    // A copy, since section_problem strips it; the message below quotes the entry as it was
    // written.
    std::string section = listed ? i.value : i.key;
    if (const std::string why = section_problem(section); !why.empty()) {
      fail(i.offset, "'" + v.name + "': " + (listed ? i.value : i.key) + ": " + why);
      continue;
    }
    std::size_t count = fallback;
    if (!listed) {
      const auto n = setting_count(i.value);
      if (!n) {
        const std::string not_a_count = "not \"" + i.value + "\"";
        fail(i.offset, "'" + v.name + "': " + section +
                           ": the count is a whole number from 1 up, " + not_a_count);
        continue;
      }
      count = *n;
    }
    // Compared after the slashes are gone, so "blog" and "blog/" meet here and the first stays. An
    // entry refused above never reached out and does not count as a first.
    if (std::any_of(out.begin(), out.end(),
                    [&](const request& r) { return r.section == section; })) {
      fail(i.offset, "'" + v.name + "': the section " + section + " is given twice");
      continue;
    }
    // Filled by position, because the count is named count in one request type and per_page in the
    // other.
    out.push_back({section, count});
  }
  return out;
}

// YAML's booleans, as its core schema writes them.
std::optional<bool> boolean_of(std::string_view text) {
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  return std::nullopt;
}

// Each request once, those of over taking the place of a request of base for the same section.
template <typename request>
std::vector<request> overridden(std::vector<request> base, const std::vector<request>& over) {
  // A replaced request keeps its place and a new one goes to the end: blog=5 news=5 under news=2
  // docs=4 gives blog=5 news=2 docs=4. A section repeated in over ends up once, with its last
  // count.
  for (const request& r : over) {
    const auto at = std::find_if(base.begin(), base.end(),
                                 [&](const request& b) { return b.section == r.section; });
    if (at != base.end()) {
      *at = r;
    } else {
      base.push_back(r);
    }
  }
  return base;
}

}  // namespace

site_file read_site_file(int src_fd, const std::string& src) {
  site_file f;
  const std::string shown = src + "/" + std::string(SITE_FILE);
  const auto told = [&](std::uint64_t offset, std::string text, severity level) {
    problem p;
    p.where = {shown, offset};
    p.level = level;
    p.rule = SITE_FILE_RULE;
    p.text = std::move(text);
    f.problems.push_back(std::move(p));
  };
  const auto fail = [&](std::uint64_t offset, std::string text) {
    told(offset, std::move(text), severity::error);
  };
  std::string bytes;
  {
    const fd_owner fd(
        open_for_reading_at(src_fd, std::string(SITE_FILE).c_str(), fifo_open::no_wait, nullptr));
    // Only a file that is not there means no settings. Another failure, such as EACCES, goes on to
    // be told as an error, so the settings are not dropped in silence.
    if (fd.get() < 0 && errno == ENOENT) return f;
    f.present = true;
    if (fd.get() < 0 || read_all(fd.get(), bytes) != 0) {
      fail(0, std::string("cannot read the site file: ") + std::strerror(errno));
      return f;
    }
  }
  const markdown::front_matter read = markdown::read_yaml_mapping(bytes, "the site file");
  // Errors of the parser do not end the reading: the variables it did get are still taken below.
  for (const markdown::front_matter_error& e : read.errors) fail(e.offset, e.text);
  for (const markdown::variable& v : read.variables) {
    const bool scalar = v.shape == markdown::variable::form::scalar;
    if (v.name == "base_url") {
      if (!scalar || v.value.empty()) {
        fail(v.offset,
             "'base_url' is the URL the site is published at (base_url: "
             "https://example.org/)");
        continue;
      }
      f.base_url = v.value;
    } else if (v.name == "feeds") {
      f.feeds = sections_of<feed_request>(v, feed_request{}.count, fail);
      // Stays 0 when no entry survived; merged_settings reads it only when there are feeds.
      if (!f.feeds.empty()) f.feeds_offset = v.offset;
    } else if (v.name == "paginate") {
      f.paginate = sections_of<paginate_request>(v, paginate_request{}.per_page, fail);
    } else if (v.name == "feed_content") {
      // A list or a mapping gives no boolean either, and so gets the same error as a wrong word.
      const auto b = scalar ? boolean_of(v.value) : std::nullopt;
      if (!b) {
        fail(v.offset, "'feed_content' is true or false");
        continue;
      }
      f.feed_content = *b;
    } else {
      told(v.offset,
           "'" + v.name +
               "' is no setting of the site file (base_url, feeds, paginate, "
               "feed_content): left alone",
           severity::warning);
    }
  }
  return f;
}

site_settings merged_settings(const site_file& file, const std::string& src,
                              const std::string& base_url, const std::vector<feed_request>& feeds,
                              const std::vector<paginate_request>& paginate) {
  site_settings s;
  // Empty stands for "not given", so the command line can replace the file's URL but not clear it.
  s.base_url = base_url.empty() ? file.base_url : base_url;
  s.feeds = overridden(file.feeds, feeds);
  s.paginate = overridden(file.paginate, paginate);
  s.feed_content = file.feed_content;
  // Asks the file's own feeds, not the merged ones: when both sources ask for feeds, the warning
  // points into the site file.
  if (!file.feeds.empty()) {
    s.feeds_asked_in = src + "/" + std::string(SITE_FILE);
    s.feeds_asked_at = file.feeds_offset;
  } else {
    s.feeds_asked_in = src;
  }
  return s;
}

std::optional<problem> base_url_problem(const site_settings& s) {
  // Pagination alone needs no base URL and gets no warning.
  if (!s.base_url.empty() || s.feeds.empty()) return std::nullopt;
  problem p;
  p.where.file = s.feeds_asked_in;
  if (s.feeds_asked_at) p.where.offset = *s.feeds_asked_at;
  p.level = severity::warning;
  p.rule = BASE_URL_RULE;
  p.text = "no feed and no sitemap.xml is written without a base URL (base_url in " +
           std::string(SITE_FILE) + ", or --base-url): they name pages by their absolute URLs";
  return p;
}

}  // namespace pxd::site
