/*
 * Checks which file names count as templates and that a page keeps the first source that claimed
 * it, all in memory.
 */
#include "batch/batch.h"

#include <gtest/gtest.h>

namespace pxd {
namespace {

TEST(Batch, TemplateNames) {
  struct case_ {
    const char* name;
    bool is_template;
  };
  const case_ cases[] = {
      {"index.pxd", true}, {"about.plexidon", true},  {"a.b.pxd", true},
      {".pxd", true},      {"page.PXD", false},       {"page.pxd~", false},
      {"pxd", false},      {"a.pxd.bak", false},      {"a.plexi", false},
      {"", false},         {".pxdtmp.Ab3xY9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_template_name(c.name), c.is_template);
  }
}

TEST(Batch, SecondTemplateForOnePageIsTold) {
  page_claims claims;
  EXPECT_EQ(claims.claim("out/a.html", "src/a.pxd"), nullptr);
  EXPECT_EQ(claims.claim("out/b.html", "src/b.pxd"), nullptr);
  // The refused claim returns the source stored by the first one; the second source is not stored,
  // so a.pxd still holds the page.
  const std::string* first = claims.claim("out/a.html", "src/a.plexidon");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, "src/a.pxd");
}

}  // namespace
}  // namespace pxd
