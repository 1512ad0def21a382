#include "checkexec/build_context.h"

#include <gtest/gtest.h>

#include "store/content_hash.h"

namespace tw::checkexec {
namespace {

TEST(BuildContextTest, CleanContextRel) {
  struct Case {
    std::string path;
    bool allowDot;
    std::string want;  // the clean path, or the error text
  };
  const Case cases[] = {
      {"Dockerfile", false, "Dockerfile"},
      {"  ci//./docker/Dockerfile ", false, "ci/docker/Dockerfile"},
      {"ci\\Dockerfile", false, "ci/Dockerfile"},
      {"a/b/../c", true, "build path \"a/b/../c\" escapes build context"},
      {".", true, "."},
      {"./", true, "."},
      {".", false, "build path \".\" must name a file"},
      {"a/..", false, "build path \"a/..\" escapes build context"},
      {"../x", true, "build path \"../x\" escapes build context"},
      {"a\\..\\..\\x", true, "build path \"a\\\\..\\\\..\\\\x\" escapes build context"},
      {"/etc/passwd", true, "build path \"/etc/passwd\" must be relative to build context"},
      {"\\abs", true, "build path \"\\\\abs\" must be relative to build context"},
      {"   ", true, "build path is empty"},
      {"a\nb", true, "build path \"a\\nb\" contains control characters"},
      {"a\rb", true, "build path \"a\\rb\" contains control characters"},
      {std::string("a\0b", 3), true, "build path \"a\\x00b\" contains control characters"},
  };
  for (const Case& c : cases) {
    auto got = cleanContextRel(c.path, c.allowDot);
    EXPECT_EQ(got.ok() ? *got : got.error().Text(), c.want) << c.path;
  }
}

TEST(BuildContextTest, FamilyChangesWithScopePlaceAndDockerfileOnly) {
  std::string base = builtImageFamily("slice-1", "/ci/img", "Dockerfile");
  ASSERT_EQ(base.size(), 16u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(base, store::RawContentHash(std::string("slice-1\0ci/img\0Dockerfile", 25)).substr(7, 16));
  // The logical folder's spellings of one place give one family.
  EXPECT_EQ(builtImageFamily("slice-1", "ci/img/", "Dockerfile"), base);
  EXPECT_EQ(builtImageFamily("", "/", "Dockerfile"), builtImageFamily("", ".", "Dockerfile"));
  for (const auto& other : {builtImageFamily("slice-2", "/ci/img", "Dockerfile"),
                            builtImageFamily("slice-1", "/ci", "img/Dockerfile"),
                            builtImageFamily("slice-1", "/ci/img", "build/Dockerfile"),
                            builtImageFamily("slice-1ci", "img", "Dockerfile")}) {
    EXPECT_NE(other, base);
  }
}

}  // namespace
}  // namespace tw::checkexec
