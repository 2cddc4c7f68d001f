/*
 * Builds Atom feeds and sitemaps as XML strings, reads and writes the dates they carry, and turns
 * tags into distinct file names. Caller text reaches a document through one escaping routine,
 * which decodes UTF-8 a character at a time, while element and rel names are written raw. Dates
 * travel as seconds plus an offset: parsing goes from calendar fields to a day count, printing
 * goes back the same way. Tags are first reduced one by one to a name, then names shared by
 * several tags get numbered suffixes. The functions keep no state between calls.
 */
#include "feeds/feeds.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>

namespace pxd::feeds {

namespace {

// ---------------------------------------------------------------------------------------------
// Calendar arithmetic on the proleptic Gregorian calendar, days counted from 1970-01-01.

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that the leap day is the last day of its year and shifts no later
  // month. 1970-01-01 becomes year 1969 with era 4, yoe 369, doy 306 and doe 135080, and 4 *
  // 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are moved down first to get the floor. Year
  // -1 gives era -1 and yoe 399, which keeps yoe in 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Months from March repeat the lengths 31, 30, 31, 30, 31, which is 153 days in five months; the
  // integer division yields the days before the month.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct civil {
  std::int64_t year;
  unsigned month, day;
};

// The inverse of days_from_civil, with the same March years and floored eras.
civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far before dividing by 365. Day 1460 of an era is the leap
  // day ending year 3: 1460 - 1 = 1459 gives 3, where 1460 / 365 would give 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March year before, so the calendar year is one higher for
  // them.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table; parse_date checks the month before it calls this.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> DAYS = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : DAYS[m - 1];
}

// Reads exactly n digits at text[at...]; -1 when they are not all there.
int digits(std::string_view text, std::size_t at, std::size_t n) {
  // A result other than -1 also proves that text reaches at + n, which parse_date relies on to
  // index the separators before those digits.
  if (at + n > text.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// ---------------------------------------------------------------------------------------------
// Escaping

// The code point of the UTF-8 sequence at s[i] and its length, or length 0 when the bytes there
// are not one (overlong forms, surrogates and values above U+10FFFF included).
struct decoded {
  char32_t cp;
  std::size_t length;
};

// i must be inside s. The bytes E2 82 AC start with cp 2, then give 0x82 and finally 0x20AC, with
// length 3.
decoded utf8_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  std::size_t n = 0;
  // Bounds for the second byte alone. The first byte narrows them: E0 and F0 raise lo to shut out
  // overlong forms, ED lowers hi to shut out surrogates, and F4 lowers it to stop at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0Fu;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07u;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0, 0};
  }
  // The length test comes first, so a sequence cut off by the end of s is refused before its
  // missing bytes are read.
  if (i + n > s.size() || b(i + 1) < lo || b(i + 1) > hi) return {0, 0};
  for (std::size_t k = 1; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return {0, 0};
    cp = (cp << 6) | (b(i + k) & 0x3Fu);
  }
  return {cp, n};
}

// The characters XML 1.0 allows. Other control characters may not appear even as numeric
// references, so escaped() drops them.
bool xml_char(char32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

std::string escaped(std::string_view text, bool attribute) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const decoded d = utf8_at(text, i);
    // Only one byte is passed over, so decoding resumes at the next one: E2 82 followed by "a"
    // gives two replacement characters and then the "a".
    if (d.length == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that begins no character
      ++i;
      continue;
    }
    const std::string_view bytes = text.substr(i, d.length);
    i += d.length;
    if (!xml_char(d.cp)) continue;
    switch (d.cp) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";  // "]]>" may not stand in text
        break;
      case '\r':
        out += "&#13;";  // a parser would turn a raw CR LF into LF
        break;
      case '"':
        out += attribute ? "&quot;" : "\"";
        break;
      case '\'':
        out += attribute ? "&apos;" : "'";
        break;
      // In an attribute a parser turns a raw tab or newline into a space; a numeric reference
      // keeps it.
      case '\t':
        out += attribute ? "&#9;" : "\t";
        break;
      case '\n':
        out += attribute ? "&#10;" : "\n";
        break;
      default:
        out += bytes;
    }
  }
  return out;
}

void element(std::string& out, std::string_view indent, std::string_view name,
             std::string_view text) {
  out.append(indent).append("<").append(name).append(">");
  out += xml_text(text);
  out.append("</").append(name).append(">\n");
}

void link(std::string& out, std::string_view indent, std::string_view rel, std::string_view href) {
  out.append(indent).append("<link rel=\"").append(rel).append("\" href=\"");
  out += xml_attribute(href);
  out += "\"/>\n";
}

// ---------------------------------------------------------------------------------------------
// Tag names

bool name_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// The first bytes of name, at most max, cut where a UTF-8 character begins.
std::string cut(const std::string& name, std::size_t max) {
  // Past this test name is longer than max, so name[max] exists. It is the first byte left out:
  // while it continues a character, the cut moves back. "aé" is three bytes, and with max 2 it
  // becomes "a".
  if (name.size() <= max) return name;
  std::size_t at = max;
  while (at > 0 && (static_cast<unsigned char>(name[at]) & 0xC0) == 0x80) --at;
  return name.substr(0, at);
}

}  // namespace

// Takes a date alone or with a time, whose seconds, fraction and zone may each be absent. Without
// a zone the time counts as UTC; anything left over makes the whole text invalid.
std::optional<date_time> parse_date(std::string_view t) {
  const int year = digits(t, 0, 4), month = digits(t, 5, 2), day = digits(t, 8, 2);
  // The day's digits end at index 10, so a shorter text fails on day < 1 before t[4] and t[7] are
  // read.
  if (year < 0 || month < 1 || month > 12 || day < 1 || t[4] != '-' || t[7] != '-') return {};
  if (static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month))) return {};
  std::int64_t seconds =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400;
  if (t.size() == 10) return date_time{seconds, 0};
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return {};
  const int hour = digits(t, 11, 2), minute = digits(t, 14, 2);
  // Valid minute digits mean at least 16 characters, so t[13] can be read once they are checked.
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || t[13] != ':') return {};
  std::size_t at = 16;
  int second = 0;
  if (at < t.size() && t[at] == ':') {
    second = digits(t, at + 1, 2);
    // A leap second written as 60 is refused.
    if (second < 0 || second > 59) return {};
    at += 3;
    if (at < t.size() && t[at] == '.') {
      // The fraction needs at least one digit, but its value is dropped, since the result holds
      // whole seconds.
      const std::size_t first = ++at;
      while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
      if (at == first) return {};
    }
  }
  seconds += hour * 3600 + minute * 60 + second;
  int offset = 0;
  if (at == t.size()) return date_time{seconds, 0};
  if (t[at] == 'Z' || t[at] == 'z') {
    ++at;
  } else if (t[at] == '+' || t[at] == '-') {
    const int oh = digits(t, at + 1, 2), om = digits(t, at + 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59 || t[at + 3] != ':') return {};
    offset = (oh * 60 + om) * (t[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return {};
  }
  if (at != t.size()) return {};
  // The fields were local time, so the offset is subtracted: 2024-01-01T01:00+02:00 is stored as
  // 23:00 UTC on 2023-12-31, with offset 120.
  return date_time{seconds - offset * 60, offset};
}

std::string rfc3339(const date_time& d) {
  // Four-digit years only: a moment outside them is written as the nearest one inside.
  constexpr std::int64_t FIRST = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t LAST = 253402300799;   // 9999-12-31T23:59:59Z
  // Keeps the offset within 23:59 either way, so its hours fit two digits.
  const int offset = std::clamp(d.offset_minutes, -1439, 1439);
  // The limits apply to the local time, because that is the year printed.
  const std::int64_t local = std::clamp(d.unix_seconds + offset * 60, FIRST, LAST);
  std::int64_t days = local / 86400, rest = local % 86400;
  // Before 1970 the remainder can be negative. For -1 second, day 0 and rest -1 become day -1 and
  // rest 86399, or 1969-12-31T23:59:59.
  if (rest < 0) rest += 86400, --days;
  const civil c = civil_from_days(days);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld",
                static_cast<long long>(c.year), c.month, c.day, static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  std::string out = buf;
  if (offset == 0) return out + "Z";
  // The sign is written apart, as / and % would otherwise both give negative parts: -90 prints as
  // -01:30.
  const int a = offset < 0 ? -offset : offset;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', a / 60, a % 60);
  return out + buf;
}

std::string xml_text(std::string_view text) { return escaped(text, false); }
std::string xml_attribute(std::string_view text) { return escaped(text, true); }

// Atom requires an id and an author, so an empty id falls back to the link and an empty author to
// the feed's title. Optional elements are left out when their value is empty.
std::string atom_xml(const atom_feed& feed) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<feed xmlns=\"http://www.w3.org/2005/Atom\">\n";
  element(out, "  ", "title", feed.title);
  link(out, "  ", "alternate", feed.link);
  if (!feed.self_link.empty()) link(out, "  ", "self", feed.self_link);
  element(out, "  ", "id", feed.id.empty() ? feed.link : feed.id);
  element(out, "  ", "updated", rfc3339(feed.updated));
  out += "  <author>\n";
  element(out, "    ", "name", feed.author.empty() ? feed.title : feed.author);
  out += "  </author>\n";
  for (const atom_entry& e : feed.entries) {
    out += "  <entry>\n";
    element(out, "    ", "title", e.title);
    link(out, "    ", "alternate", e.link);
    element(out, "    ", "id", e.id.empty() ? e.link : e.id);
    element(out, "    ", "updated", rfc3339(e.updated));
    if (!e.summary.empty()) element(out, "    ", "summary", e.summary);
    if (!e.content_html.empty()) {
      out += "    <content type=\"html\"";
      if (!e.content_base.empty()) out += " xml:base=\"" + xml_attribute(e.content_base) + "\"";
      out += ">";
      // With type "html" the markup travels as escaped text: a feed reader unescapes it once and
      // then parses the result as HTML.
      out += xml_text(e.content_html);
      out += "</content>\n";
    }
    out += "  </entry>\n";
  }
  out += "</feed>\n";
  return out;
}

namespace {

// A sitemap and a sitemap index differ only in the names of their elements.
std::string sitemap_document(std::span<const sitemap_url> urls, std::string_view set,
                             std::string_view item) {
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<";
  out.append(set).append(" xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n");
  for (const sitemap_url& u : urls) {
    out.append("  <").append(item).append(">\n");
    element(out, "    ", "loc", u.loc);
    if (u.lastmod) element(out, "    ", "lastmod", rfc3339(*u.lastmod));
    out.append("  </").append(item).append(">\n");
  }
  out.append("</").append(set).append(">\n");
  return out;
}

}  // namespace

std::string sitemap_xml(std::span<const sitemap_url> urls) {
  return sitemap_document(urls, "urlset", "url");
}

std::string sitemap_index_xml(std::span<const sitemap_url> sitemaps) {
  return sitemap_document(sitemaps, "sitemapindex", "sitemap");
}

// Lowercases ASCII letters only and joins the kept parts with single dashes: "C++ & Rust" gives
// "c-rust". A tag with nothing to keep, such as "!!!", gives "tag".
std::string tag_file_name(std::string_view tag) {
  std::string name;
  bool dash = false;  // a '-' is owed before the next byte kept
  // Reading stops once name is over the limit, which bounds the work on a long tag; the cut below
  // brings it back within it.
  for (std::size_t i = 0; i < tag.size() && name.size() <= TAG_NAME_MAX;) {
    const auto c = static_cast<unsigned char>(tag[i]);
    std::string_view kept;
    char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (c >= 0x80) {
      const decoded d = utf8_at(tag, i);
      i += d.length == 0 ? 1 : d.length;
      // Letters of other scripts stay (a tag in Greek keeps a readable name); a byte that is not
      // UTF-8, and the invisible characters of the Latin-1 block, do not.
      if (d.length != 0 && d.cp >= 0xA1 && xml_char(d.cp))
        kept = tag.substr(i - d.length, d.length);
    } else {
      ++i;
      // Never a leading '.': ".." or ".hidden" cannot stand.
      if (name_byte(static_cast<unsigned char>(lower)) && lower != '-' &&
          !(lower == '.' && name.empty()))
        kept = std::string_view(&lower, 1);
      else if (lower == '.')
        continue;
    }
    if (kept.empty()) {
      dash = true;
      continue;
    }
    // The dash is written only when another byte follows, so runs of separators collapse and none
    // is left at either end.
    if (dash && !name.empty()) name += '-';
    dash = false;
    name += kept;
  }
  // The cut can land just after a dash or dot inside the name, so trailing ones are stripped after
  // it, not before.
  name = cut(name, TAG_NAME_MAX);
  while (!name.empty() && (name.back() == '.' || name.back() == '-')) name.pop_back();
  return name.empty() ? "tag" : name;
}

// Maps each tag to a name no other tag has; repeated tags count once. "C", "c" and "C#" all reduce
// to "c": "c" keeps it, "C" gets "c-2" and "C#" gets "c-3".
std::map<std::string, std::string> tag_file_names(std::span<const std::string> tags) {
  // By name, the tags that give it: the one that is the name exactly first, the rest in byte
  // order, so that the order of the input changes nothing.
  std::map<std::string, std::set<std::pair<bool, std::string>>> by_name;
  for (const std::string& t : tags) {
    std::string name = tag_file_name(t);
    // false sorts before true, which puts the exact tag at the head of its set.
    const bool inexact = t != name;
    by_name[std::move(name)].insert({inexact, t});
  }
  // All plain names are reserved before any suffix is tried. If a tag "c-2" exists as well, "C"
  // moves on to "c-3" instead of taking its file.
  std::set<std::string> taken;
  for (const auto& [name, members] : by_name) taken.insert(name);
  std::map<std::string, std::string> names;
  for (const auto& [name, members] : by_name) {
    int next = 2;
    for (auto m = members.begin(); m != members.end(); ++m) {
      if (m == members.begin()) {
        names[m->second] = name;
        continue;
      }
      std::string candidate;
      do {
        const std::string suffix = "-" + std::to_string(next++);
        // The base is shortened to make room for the suffix within the limit. Two long names can
        // then meet on the same candidate, which is why each one given out also goes into taken.
        candidate = cut(name, TAG_NAME_MAX - suffix.size()) + suffix;
      } while (taken.contains(candidate));
      taken.insert(candidate);
      names[m->second] = candidate;
    }
  }
  return names;
}

}  // namespace pxd::feeds
