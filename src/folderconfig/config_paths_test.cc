/*
 * Table tests for the path arithmetic that locates configuration files, from cleaning a name to
 * listing candidates. The name cases come first because the other two functions build on that
 * normalization and share its refusals. The later tables then check that removing the
 * configuration suffix gives back the configured folder, and that climbing from a file stops at
 * its account. Plain strings go in and out; no file is read.
 */
#include "folderconfig/config_paths.h"

#include <gtest/gtest.h>

namespace tw::tarnwickcfg {
namespace {

// The backslash row passes through every step: spaces trimmed, slashes turned, the leading slash
// and the folder prefix dropped, and the prefix put back. Refused names come out as "".
TEST(ConfigPathsTest, NormalizeConfigRel) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"checks.yaml", ".tarnwick/checks.yaml"},
      {".tarnwick/checks.yaml", ".tarnwick/checks.yaml"},
      {"/.tarnwick/checks.yaml", ".tarnwick/checks.yaml"},
      {"  \\.tarnwick\\merge.yaml ", ".tarnwick/merge.yaml"},
      {"sub/x.yaml", ".tarnwick/sub/x.yaml"},
      {"//x.yaml", ".tarnwick/x.yaml"},
      {"", ""},
      {".tarnwick/", ""},
      {"../x.yaml", ""},
      {"a..b.yaml", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeConfigRel(c.in), c.want);
  }
}

// The file of the root folder gives "" rather than "/", since cutting the suffix leaves nothing.
// The rows with an empty or ".." name reach /acme/a by going up two parents instead of cutting a
// suffix.
TEST(ConfigPathsTest, ConfigDir) {
  struct Case {
    const char* path;
    const char* name;
    const char* want;
  } cases[] = {
      {"/acme/a/.tarnwick/merge.yaml", "merge.yaml", "/acme/a"},
      {"/acme/a/.tarnwick/merge.yaml", ".tarnwick/merge.yaml", "/acme/a"},
      {"/.tarnwick/merge.yaml", "merge.yaml", ""},
      {"/acme/x.yaml", "merge.yaml", "/acme/x.yaml"},
      {"/acme/a/.tarnwick/merge.yaml", "", "/acme/a"},
      {"/acme/a/.tarnwick/merge.yaml", "../merge.yaml", "/acme/a"},
      {"/acme/b/.tarnwick/sub/x.yaml", "sub/x.yaml", "/acme/b"},
  };
  for (const auto& c : cases) {
    // Several rows share one path, so the trace shows the name as well.
    SCOPED_TRACE(std::string(c.path) + " " + c.name);
    EXPECT_EQ(ConfigDir(c.path, c.name), c.want);
  }
}

TEST(ConfigPathsTest, Candidates) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    const char* account;
    const char* path;
    // The configuration name passed as the last argument, not the repository file, which is in
    // path.
    const char* file;
    V want;
  } cases[] = {
      {"nearest first up to the account", "", "/acme/a/b/f", "merge.yaml",
       {"/acme/a/b/.tarnwick/merge.yaml", "/acme/a/.tarnwick/merge.yaml", "/acme/.tarnwick/merge.yaml"}},
      {"file in the account folder", "", "/acme/f", "checks.yaml", {"/acme/.tarnwick/checks.yaml"}},
      {"account folder alone", "", "/acme", "checks.yaml", {}},
      {"root", "", "/", "checks.yaml", {}},
      {"empty path", "", " ", "checks.yaml", {}},
      {"other account", "other", "/acme/a/f", "merge.yaml", {}},
      {"account with an inner slash", "ac/me", "/acme/a/f", "merge.yaml", {}},
      {"account given with slashes", "/acme/", "/acme/a/f", "merge.yaml",
       {"/acme/a/.tarnwick/merge.yaml", "/acme/.tarnwick/merge.yaml"}},
      {"backslashes, no leading slash", "", "acme\\a\\f", "merge.yaml",
       {"/acme/a/.tarnwick/merge.yaml", "/acme/.tarnwick/merge.yaml"}},
      {"cleaned first", "", "/acme/a/../b/f", "merge.yaml",
       {"/acme/b/.tarnwick/merge.yaml", "/acme/.tarnwick/merge.yaml"}},
      {"name with ..", "", "/acme/a/f", "x..yaml", {}},
      {"empty name", "", "/acme/a/f", "", {}},
      {"climbing out of the account", "acme", "/acme/../other/f", "merge.yaml", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConfigPaths(c.account, c.path, c.file), c.want);
  }
}

}  // namespace
}  // namespace tw::tarnwickcfg
