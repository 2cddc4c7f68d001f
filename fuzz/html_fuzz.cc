// The HTML tokenizer over arbitrary bytes. Every tag it reports must stand where it says (a '<'
// at its offset, its attributes after it, in order), with lower-case names, each attribute
// name once; text put before the document moves every tag by its length and changes nothing
// else; and the tags of a document cut short are the first tags of the whole one, since no tag
// can depend on bytes after its '>'.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "links/html.h"

namespace {

struct seen {
  std::string text;  // name, attributes and offsets of the tag
  std::size_t offset;
};

class recorder final : public pxd::links::html_listener {
 public:
  explicit recorder(std::string_view doc) : doc_(doc) {}
  void tag(const pxd::links::html_tag& t) override {
    FUZZ_CHECK(t.offset < doc_.size() && doc_[t.offset] == '<');
    FUZZ_CHECK(tags.empty() || t.offset > tags.back().offset);
    FUZZ_CHECK(!t.name.empty());
    for (const char c : t.name) FUZZ_CHECK(!(c >= 'A' && c <= 'Z') && c != '>' && c != '/');
    FUZZ_CHECK(!t.end || t.attributes.empty());
    std::string text = (t.end ? "/" : "") + std::string(t.name) + (t.self_closing ? "/" : "");
    std::size_t after = t.offset;
    for (std::size_t i = 0; i < t.attributes.size(); ++i) {
      const auto& a = t.attributes[i];
      FUZZ_CHECK(a.offset > after && a.offset < doc_.size());
      after = a.offset;
      FUZZ_CHECK(!a.name.empty());
      for (const char c : a.name) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
      for (std::size_t j = 0; j < i; ++j) FUZZ_CHECK(t.attributes[j].name != a.name);
      text += " " + std::string(a.name) + "=" + std::string(a.value) + "@" +
              std::to_string(a.offset - t.offset);
    }
    tags.push_back({std::move(text), t.offset});
  }
  std::vector<seen> tags;

 private:
  std::string_view doc_;
};

std::vector<seen> tags_of(std::string_view doc) {
  recorder r(doc);
  pxd::links::tokenize_html(doc, r);
  return r.tags;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  const std::vector<seen> whole = tags_of(doc);

  const std::string moved = "text & more " + std::string(doc);
  const std::vector<seen> shifted = tags_of(moved);
  FUZZ_CHECK(shifted.size() == whole.size());
  for (std::size_t i = 0; i < whole.size(); ++i) {
    FUZZ_CHECK(shifted[i].text == whole[i].text);
    FUZZ_CHECK(shifted[i].offset == whole[i].offset + 12);
  }

  // A cut chosen by the input itself, so that the fuzzer can steer it.
  if (size > 0) {
    const std::size_t cut = data[0] * size / 256;
    const std::vector<seen> part = tags_of(doc.substr(0, cut));
    FUZZ_CHECK(part.size() <= whole.size());
    for (std::size_t i = 0; i < part.size(); ++i) {
      FUZZ_CHECK(part[i].text == whole[i].text);
      FUZZ_CHECK(part[i].offset == whole[i].offset);
    }
  }
  return 0;
}
