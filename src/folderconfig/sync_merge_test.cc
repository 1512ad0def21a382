/*
 * Runs the sync decision on conflicts built in memory, with rule files and file versions supplied
 * as functions. A helper builds a conflict present on all three sides, and each test changes just
 * the part it is about. Between them the tests cover what each strategy decides, when a union is
 * given up, and which rule file counts.
 */
#include "folderconfig/sync_merge.h"

#include <gtest/gtest.h>

#include <map>

namespace tw::mergerules {
namespace {

using Kind = SyncMergeDecision::Kind;

// The function keeps its own copy and can be called repeatedly; nullopt plays a side that no
// longer has the file.
ReadSideFunc side(std::optional<std::string> v) {
  return [v]() -> Result<std::optional<std::string>> { return v; };
}

SyncConflict conflict(std::map<std::string, std::string> rules, std::string path = "/acme/a/go.sum") {
  SyncConflict c;
  c.path = std::move(path);
  // The rules are captured by value because the reader outlives this call inside the returned
  // conflict.
  c.readRuleFile = [rules](const std::string& p) -> Result<std::optional<std::string>> {
    auto it = rules.find(p);
    if (it == rules.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  };
  c.inBase = c.inLocal = c.inRemote = true;
  c.readBase = side("a\nb\n");
  c.readLocal = side("a\nb\nlocal\n");
  // Against the base a, b, the local side adds a line while the remote one drops b and adds
  // another.
  c.readRemote = side("a\nremote\n");
  return c;
}

std::string rule(const char* strategy) {
  return std::string("version: 1\nrules:\n  - paths: ['**/go.sum']\n    merge: ") + strategy + "\n";
}

TEST(SyncMergeTest, Strategies) {
  auto none = DecideSyncMerge(conflict({}));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->kind, Kind::NotHandled);

  auto ours = DecideSyncMerge(conflict({{"/acme/.tarnwick/merge.yaml", rule("ours")}}));
  EXPECT_EQ(ours->kind, Kind::KeepLocal);

  SyncConflict newest = conflict({{"/acme/a/.tarnwick/merge.yaml", rule("newest")}});
  EXPECT_EQ(DecideSyncMerge(newest)->kind, Kind::TakeRemote);
  // With the remote file gone, the deletion is the newer state and is what gets carried out.
  newest.inRemote = false;
  EXPECT_EQ(DecideSyncMerge(newest)->kind, Kind::DeleteRemote);

  SyncConflict u = conflict({{"/acme/.tarnwick/merge.yaml", rule("union")}});
  auto merged = DecideSyncMerge(u);
  ASSERT_TRUE(merged.ok()) << merged.error().Text();
  EXPECT_EQ(merged->kind, Kind::Merged);
  // The remote lines come first, then the lines only the local side has. The b is still in the
  // local text but is a base line the remote deleted, so it stays out.
  EXPECT_EQ(merged->data, "a\nremote\nlocal\n");
  // localMode is still 0 here, which falls back to a plain file mode; the next lines set one and
  // expect it back.
  EXPECT_EQ(merged->mode, 0100644u);
  u.localMode = 0100755;
  EXPECT_EQ(DecideSyncMerge(u)->mode, 0100755u);
}

TEST(SyncMergeTest, UnionNeedsAllThreeSides) {
  SyncConflict u = conflict({{"/acme/.tarnwick/merge.yaml", rule("union")}});
  u.inBase = false;  // added on both sides
  EXPECT_EQ(DecideSyncMerge(u)->kind, Kind::NotHandled);
  u.inBase = true;
  // The flag still says the local file exists, but the read finds nothing: the conflict goes back
  // to the user. A read error, below, fails the decision instead.
  u.readLocal = side(std::nullopt);  // gone by the time it is read
  EXPECT_EQ(DecideSyncMerge(u)->kind, Kind::NotHandled);
  u.readLocal = []() -> Result<std::optional<std::string>> { return Errorf("remote content hash mismatch for x"); };
  EXPECT_EQ(DecideSyncMerge(u).error().Text(), "remote content hash mismatch for x");
}

TEST(SyncMergeTest, NearestFileDecidesAndAnInvalidOneFails) {
  // The nearest file has no matching rule: the farther union is not used.
  auto d = DecideSyncMerge(conflict({{"/acme/a/.tarnwick/merge.yaml", "version: 1\n"},
                                     {"/acme/.tarnwick/merge.yaml", rule("union")}}));
  EXPECT_EQ(d->kind, Kind::NotHandled);
  auto bad = DecideSyncMerge(conflict({{"/acme/a/.tarnwick/merge.yaml", "version: 1\nrules: [{paths: [x], merge: theirs}]\n"},
                                       {"/acme/.tarnwick/merge.yaml", rule("union")}}));
  ASSERT_FALSE(bad.ok());
  // The valid union rule farther up does not stand in for a nearer file that fails to parse.
  EXPECT_EQ(bad.error().Text(), "rule 1: merge must be union, newest or ours, not \"theirs\"");
}

}  // namespace
}  // namespace tw::mergerules
