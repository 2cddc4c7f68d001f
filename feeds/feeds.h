// Atom feeds, sitemaps and tag file names, made from plain values: no file is read or written
// here, so the build decides where the bytes go (all-or-nothing, like pages) and tests read them
// back as strings.
//
// Every text the caller gives is written escaped, whatever it holds: markup characters as
// references, bytes that are not UTF-8 as U+FFFD, and the characters XML 1.0 forbids (control
// characters, U+FFFE, U+FFFF) left out, so that a stray byte in a page's title cannot make the
// feed unreadable to every reader that fetches it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pxd::feeds {

// A moment with the offset from UTC it was given in, so that "2026-03-01T09:00:00+01:00" is
// written back as the author wrote it rather than moved to UTC.
struct date_time {
  std::int64_t unix_seconds = 0;  // the moment itself, in UTC
  int offset_minutes = 0;         // -1439 .. 1439; 0 is written as 'Z'
  bool operator==(const date_time&) const = default;
};

// Reads the dates authors write in front matter: "2026-03-01" (midnight UTC),
// "2026-03-01 09:30" or "2026-03-01T09:30:15" (UTC), and full RFC 3339 with 'Z' or an offset and
// optional fractions of a second (dropped). Empty when the text is none of these or names no
// real day ("2026-02-30").
std::optional<date_time> parse_date(std::string_view text);

// "2026-03-01T09:30:15Z" or "2026-03-01T09:30:15+01:00": RFC 3339, seconds always present.
std::string rfc3339(const date_time& d);

// text with &, <, > (and in attributes " and ') written as references, bytes that are not UTF-8
// as U+FFFD and the characters XML cannot hold dropped. In attributes, tab, newline and carriage
// return become references too, since a parser would turn them into spaces.
std::string xml_text(std::string_view text);
std::string xml_attribute(std::string_view text);

struct atom_entry {
  std::string title;
  std::string link;  // the page's absolute URL
  std::string id;    // a permanent IRI; the link when empty
  date_time updated;
  std::string summary;       // plain text; left out when empty
  std::string content_html;  // the page's HTML, written escaped as type="html"; left out when empty
  // What relative links of the content are relative to (xml:base), usually the link: a reader
  // would take them from the feed's own URL otherwise. Left out when empty.
  std::string content_base;
};

struct atom_feed {
  std::string title;
  std::string link;       // the page the feed is about (rel="alternate")
  std::string self_link;  // where the feed itself lives (rel="self"); left out when empty
  std::string id;         // the link when empty
  std::string author;     // an Atom feed must name one; the title when empty
  date_time updated;
  std::vector<atom_entry> entries;  // in the order given: newest first is the caller's choice
};

// The whole feed document, XML declaration included.
std::string atom_xml(const atom_feed& feed);

struct sitemap_url {
  std::string loc;  // absolute URL
  std::optional<date_time> lastmod;
};

// A sitemap may list at most this many URLs (and hold 50 MB at most); a larger site writes
// several, each of at most this many, and an index that lists them.
constexpr std::size_t SITEMAP_MAX_URLS = 50000;

// The whole sitemap document, every URL in the order given.
std::string sitemap_xml(std::span<const sitemap_url> urls);

// A sitemap index: the sitemaps at their absolute URLs, with the time each last changed.
std::string sitemap_index_xml(std::span<const sitemap_url> sitemaps);

// A file name for each tag, without extension: lower case ASCII, white space runs to '-', every
// other byte that is not a letter, digit, '-', '_' or '.' (or part of a UTF-8 letter of another
// script) to '-', no leading or trailing '-' or '.', at most TAG_NAME_MAX bytes. Nothing can
// leave the tags folder or hide in it: no '/', no empty name, no name starting with '.'.
// A tag with nothing left is named "tag".
std::string tag_file_name(std::string_view tag);

constexpr std::size_t TAG_NAME_MAX = 120;

// The names of a whole set of tags, distinct tags to distinct names: when several tags give the
// same name ("C#" and "c"), the tag that is that name exactly keeps it, then the others in byte
// order get "-2", "-3", ... (never a name another tag has on its own). The same set of tags
// gives the same names whatever their order.
std::map<std::string, std::string> tag_file_names(std::span<const std::string> tags);

}  // namespace pxd::feeds
