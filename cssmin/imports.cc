// @import inlining (see cssmin.h), over the tokens of the whole stylesheet: it runs on the
// stylesheets of a site, which the build holds in memory anyway.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "cssmin/cssmin.h"

namespace pxd::cssmin {

namespace {

bool iequal(std::string_view a, std::string_view lower) {
  return a.size() == lower.size() &&
         std::equal(a.begin(), a.end(), lower.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x) == y;
         });
}

bool blank(const token& t) {
  return t.kind == token_kind::whitespace || t.kind == token_kind::comment;
}

// The folder part of a path, with its final '/', or "".
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// base + url with "." and ".." resolved; empty when the url is not a local relative one or
// leaves the site.
std::string resolve(const std::string& base, std::string_view url) {
  if (url.empty() || url.front() == '/' || url.find_first_of(":?#\\") != std::string_view::npos)
    return {};
  std::vector<std::string> parts;
  const std::string joined = base + std::string(url);
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    const std::string part = joined.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return {};
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// The url of the @import whose at-keyword is tokens[i], when nothing but a url follows it up
// to its ";" (or the end); end is then the index past the rule.
std::string_view import_url(const std::vector<token>& tokens, std::size_t i, std::size_t& end) {
  std::size_t k = i + 1;
  const auto skip = [&] {
    while (k < tokens.size() && blank(tokens[k])) ++k;
  };
  skip();
  if (k >= tokens.size()) return {};
  std::string_view url;
  const token& t = tokens[k];
  if (t.kind == token_kind::string && t.text.size() >= 2 && t.text.back() == t.text.front()) {
    url = std::string_view(t.text).substr(1, t.text.size() - 2);
    ++k;
  } else if (t.kind == token_kind::url && t.text.back() == ')') {
    url = std::string_view(t.text).substr(4, t.text.size() - 5);
    while (!url.empty() && (url.front() == ' ' || url.front() == '\t' || url.front() == '\n'))
      url.remove_prefix(1);
    while (!url.empty() && (url.back() == ' ' || url.back() == '\t' || url.back() == '\n'))
      url.remove_suffix(1);
    ++k;
  } else if (t.kind == token_kind::function && iequal(t.text, "url(")) {
    ++k;
    skip();
    if (k >= tokens.size() || tokens[k].kind != token_kind::string) return {};
    const std::string& s = tokens[k].text;
    if (s.size() < 2 || s.back() != s.front()) return {};
    url = std::string_view(s).substr(1, s.size() - 2);
    ++k;
    skip();
    if (k >= tokens.size() || tokens[k].kind != token_kind::close_paren) return {};
    ++k;
  } else {
    return {};
  }
  skip();
  if (k < tokens.size() && tokens[k].kind != token_kind::semicolon) return {};
  end = k < tokens.size() ? k + 1 : k;
  return url;
}

// Whether a stylesheet ends outside any comment, string, url and bracket.
bool ends_closed(std::string_view css) {
  std::vector<token_kind> open;  // the closer each open bracket waits for
  const std::vector<token> tokens = tokenize(css);
  for (const token& t : tokens) {
    switch (t.kind) {
      case token_kind::function:
      case token_kind::open_paren:
        open.push_back(token_kind::close_paren);
        break;
      case token_kind::open_square:
        open.push_back(token_kind::close_square);
        break;
      case token_kind::open_curly:
        open.push_back(token_kind::close_curly);
        break;
      case token_kind::close_paren:
      case token_kind::close_square:
      case token_kind::close_curly:
        if (!open.empty() && open.back() == t.kind) open.pop_back();
        break;
      default:
        break;
    }
  }
  if (!open.empty()) return false;
  if (tokens.empty()) return true;
  const token& last = tokens.back();
  const std::string& s = last.text;
  switch (last.kind) {
    case token_kind::comment:
      return s.size() >= 4 && s.ends_with("*/");
    case token_kind::string:
      return s.size() >= 2 && s.back() == s.front() && s[s.size() - 2] != '\\';
    case token_kind::url:
    case token_kind::bad_url:
      return s.back() == ')';
    case token_kind::ident:
    case token_kind::hash:
    case token_kind::at_keyword:
    case token_kind::dimension:
      return s.back() != '\\';  // an escape of the end
    default:
      return true;
  }
}

bool seen_before(const std::vector<std::string>& seen, const std::string& path) {
  return std::find(seen.begin(), seen.end(), path) != seen.end();
}

std::string inline_in(std::string_view css, const std::string& path, import_reader& reader,
                      std::vector<std::string>& seen, std::vector<std::string>& chain,
                      import_outcome& outcome) {
  const std::vector<token> tokens = tokenize(css);
  // The imports at the top: where each begins and ends, and what it names.
  struct import {
    std::size_t begin, end;
    std::string target;
    std::string bytes;
  };
  std::vector<import> imports;
  bool all_local = true;
  std::size_t i = 0;
  while (i < tokens.size()) {
    const token& t = tokens[i];
    if (blank(t) || t.kind == token_kind::cdo || t.kind == token_kind::cdc ||
        t.kind == token_kind::semicolon) {
      ++i;
      continue;
    }
    if (t.kind != token_kind::at_keyword) break;
    const std::string_view name = std::string_view(t.text).substr(1);
    if (iequal(name, "import")) {
      std::size_t end = 0;
      const std::string_view url = import_url(tokens, i, end);
      const std::string target = end != 0 ? resolve(folder_of(path), url) : std::string();
      if (target.empty()) {
        all_local = false;
        break;
      }
      imports.push_back({i, end, target, {}});
      i = end;
      continue;
    }
    if (!iequal(name, "charset") && !iequal(name, "layer")) break;
    // @charset and @layer statements run to their ";"; a @layer block ends the top.
    std::size_t k = i + 1;
    while (k < tokens.size() && tokens[k].kind != token_kind::semicolon &&
           tokens[k].kind != token_kind::open_curly)
      ++k;
    if (k >= tokens.size() || tokens[k].kind == token_kind::open_curly) break;
    i = k + 1;
  }
  if (!all_local || imports.empty()) return std::string(css);
  // Each is read first: one that cannot be, or that ends inside a comment, string, url or
  // bracket (which would swallow what follows it), keeps every import as written.
  for (import& im : imports) {
    if (seen_before(seen, im.target)) continue;
    if (!reader.read(im.target, im.bytes)) {
      outcome.unreadable.push_back(im.target);
      return std::string(css);
    }
    if (!ends_closed(im.bytes)) return std::string(css);
  }

  std::string out;
  std::size_t next = 0;
  for (import& im : imports) {
    for (; next < im.begin; ++next) out += tokens[next].text;
    next = im.end;
    if (seen_before(seen, im.target)) {
      if (seen_before(chain, im.target)) outcome.cycles.emplace_back(path, im.target);
      continue;  // once per output
    }
    seen.push_back(im.target);
    outcome.inlined.push_back(im.target);
    chain.push_back(im.target);
    out += inline_in(im.bytes, im.target, reader, seen, chain, outcome);
    chain.pop_back();
    out += '\n';
  }
  for (; next < tokens.size(); ++next) out += tokens[next].text;
  return out;
}

}  // namespace

std::string inline_imports(std::string_view css, const std::string& path, import_reader& reader,
                           std::vector<std::string>& seen, import_outcome& outcome) {
  if (!seen_before(seen, path)) seen.push_back(path);
  std::vector<std::string> chain{path};
  return inline_in(css, path, reader, seen, chain, outcome);
}

}  // namespace pxd::cssmin
