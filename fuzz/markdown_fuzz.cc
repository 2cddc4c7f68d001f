// A Markdown page from arbitrary bytes: the front matter must stay within the file (every
// variable named as a page variable can be, every offset inside the file, the body after the
// block), and the body must render. The ids are the only thing the headings' pass adds: with the
// ids taken out, the HTML is the HTML written without them. Read whole as a file of settings, the
// same bytes give names and items that stand inside them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "markdown/markdown.h"

namespace {

// html without the id attributes that the writer puts into headings: ' id="SLUG"' right after
// "<hN" and right before its '>', the slug without '"', '<' or '>'. Raw HTML of the same form
// loses its id too, in both renderings alike.
std::string without_heading_ids(const std::string& html) {
  std::string out;
  out.reserve(html.size());
  for (std::size_t i = 0; i < html.size();) {
    if (html.compare(i, 2, "<h") == 0 && i + 2 < html.size() && html[i + 2] >= '1' &&
        html[i + 2] <= '6' && html.compare(i + 3, 5, " id=\"") == 0) {
      const std::size_t end = html.find_first_of("\"<>", i + 8);
      if (end != std::string::npos && html.compare(end, 2, "\">") == 0) {
        out.append(html, i, 3);
        i = end + 1;
        continue;
      }
    }
    out += html[i++];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  const pxd::markdown::front_matter fm = pxd::markdown::read_front_matter(file);
  FUZZ_CHECK(fm.body_offset <= size);
  for (const pxd::markdown::variable& v : fm.variables) {
    FUZZ_CHECK(pxd::markdown::is_variable_name(v.name));
    FUZZ_CHECK(v.offset < fm.body_offset);
  }
  for (const pxd::markdown::front_matter_error& e : fm.errors) FUZZ_CHECK(e.offset <= size);

  // The same bytes as a file of settings, whose values may be mappings and keep their items.
  const pxd::markdown::front_matter settings = pxd::markdown::read_yaml_mapping(file, "settings");
  FUZZ_CHECK(settings.body_offset == 0);
  for (const pxd::markdown::variable& v : settings.variables) {
    FUZZ_CHECK(pxd::markdown::is_variable_name(v.name));
    FUZZ_CHECK(v.offset < size);
    FUZZ_CHECK(v.shape != pxd::markdown::variable::form::scalar || v.items.empty());
    // An empty item at the very end ("- |-" as the file's last bytes) stands at its end.
    for (const pxd::markdown::item& i : v.items) FUZZ_CHECK(i.offset <= size);
  }
  for (const pxd::markdown::front_matter_error& e : settings.errors) FUZZ_CHECK(e.offset <= size);

  const std::string_view body = file.substr(fm.body_offset);
  pxd::markdown::render_options with_ids, without_ids;
  without_ids.heading_ids = false;
  std::string a, b;
  FUZZ_CHECK(pxd::markdown::render_html(body, with_ids, a));
  FUZZ_CHECK(pxd::markdown::render_html(body, without_ids, b));
  FUZZ_CHECK(without_heading_ids(a) == without_heading_ids(b));
  return 0;
}
