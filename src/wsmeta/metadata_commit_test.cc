#include "cli/metadata_commit.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/test_tmpdir.h"
#include "cli/workspace_meta.h"

namespace tw::cli {
namespace {

std::vector<std::string> namesIn(const std::string& dir) {
  auto names = ReadDirNames(dir);
  EXPECT_TRUE(names);
  std::vector<std::string> out = names ? *names : std::vector<std::string>{};
  std::sort(out.begin(), out.end());
  return out;
}

// What commits killed before their list was complete left goes; the
// metadata files, and the hidden files of other writes, stay. A complete
// list is finished first.
TEST(FinishMetadataCommit, FinishesTheListAndRemovesWhatCommitsLeftHalfWritten) {
  struct Case {
    const char* name;
    bool list;  // a complete list of steps was written
  } cases[] = {{"no list", false}, {"a list", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tw::testing::TempDir tmp;
    const std::string root = tmp.path();
    ASSERT_FALSE(MakeDirAll(twDirOf(root), 0755));
    for (const char* n : {"state.json", "slice.json", "state.json.staged", "conflicts.json.staged",
                          ".state.json.staged.tmp-ab12", ".commit.json.tmp-cd34", ".operation.json.tmp-ef56",
                          ".dependency-tree.json.tmp-0000", "lock"}) {
      ASSERT_FALSE(WriteAtomicFile(twFileOf(root, n), std::string(n) + "\n", 0644));
    }
    if (c.list) {
      ASSERT_FALSE(WriteAtomicFile(twFileOf(root, "commit.json"),
                                   R"({"steps": [{"name": "state.json", "remove": false}]})", 0644));
    }
    ASSERT_FALSE(finishMetadataCommit(root));
    EXPECT_EQ(namesIn(twDirOf(root)),
              (std::vector<std::string>{".dependency-tree.json.tmp-0000", "lock", "slice.json", "state.json"}));
    EXPECT_EQ(*ReadFile(twFileOf(root, "state.json")), c.list ? "state.json.staged\n" : "state.json\n");
  }
}

}  // namespace
}  // namespace tw::cli
