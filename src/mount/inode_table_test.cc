#include "mount/inode_table.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tw::mount {
namespace {

TEST(InodeTable, ReferencesKeepANodeUntilAllAreForgotten) {
  InodeTable t;
  uint64_t a = t.Ref("/a");
  EXPECT_NE(a, InodeTable::kRoot);
  EXPECT_EQ(t.Ref("/a"), a);
  EXPECT_EQ(t.Path(a), "/a");
  t.Forget(a, 1);
  EXPECT_EQ(t.Find("/a"), a);
  t.Forget(a, 1);
  EXPECT_EQ(t.Find("/a"), 0u);
  EXPECT_EQ(t.Path(a), std::nullopt);
  uint64_t again = t.Ref("/a");
  EXPECT_NE(again, a);  // an id the kernel forgot is not handed out again
  EXPECT_EQ(t.Size(), 1u);
  EXPECT_EQ(t.Path(InodeTable::kRoot), "/");
}

TEST(InodeTable, RenameMovesTheSubtreeAndNothingBeside) {
  InodeTable t;
  uint64_t a = t.Ref("/a"), ab = t.Ref("/a/b"), abc = t.Ref("/a/b/c"), sibling = t.Ref("/ab");
  t.Renamed("/a", "/z");
  EXPECT_EQ(t.Path(a), "/z");
  EXPECT_EQ(t.Path(ab), "/z/b");
  EXPECT_EQ(t.Path(abc), "/z/b/c");
  EXPECT_EQ(t.Path(sibling), "/ab");
  EXPECT_EQ(t.Find("/a/b"), 0u);
  EXPECT_EQ(t.Find("/z/b/c"), abc);
  auto under = t.Under("/z");
  std::sort(under.begin(), under.end());
  EXPECT_EQ(under, (std::vector<std::pair<std::string, uint64_t>>{{"/z", a}, {"/z/b", ab}, {"/z/b/c", abc}}));
  // Renamed nodes usually sit in another shard than their new path: they
  // are still found, referenced and forgotten.
  EXPECT_EQ(t.Ref("/z/b"), ab);
  t.Forget(ab, 2);
  EXPECT_EQ(t.Find("/z/b"), 0u);
  t.Forget(a, 1);
  t.Forget(abc, 1);
  t.Forget(sibling, 1);
  EXPECT_EQ(t.Size(), 0u);
  EXPECT_TRUE(t.All().empty());
}

TEST(InodeTable, AReplacedOrDroppedPathLeavesTheNewNodeAlone) {
  InodeTable t;
  uint64_t x = t.Ref("/x"), y = t.Ref("/y");
  t.Renamed("/x", "/y");
  EXPECT_EQ(t.Find("/y"), x);
  EXPECT_EQ(t.Path(y), "/y");  // the replaced node keeps its last path
  t.Forget(y, 1);
  EXPECT_EQ(t.Find("/y"), x);
  EXPECT_EQ(t.Ref("/y"), x);

  uint64_t f = t.Ref("/f");
  t.Dropped("/f");
  uint64_t g = t.Ref("/f");
  EXPECT_NE(g, f);
  t.Forget(f, 1);
  EXPECT_EQ(t.Find("/f"), g);
  // A drop meant for the old node (a stale open of it) keeps the new one.
  t.Dropped("/f", f);
  EXPECT_EQ(t.Find("/f"), g);
  t.Dropped("/f", g);
  EXPECT_EQ(t.Find("/f"), 0u);
}

TEST(InodeTable, FlagsOfNodesAndTheRoot) {
  InodeTable t;
  uint64_t d = t.Ref("/d");
  std::string p = "something longer than the path, kept as a buffer";
  bool bare = true;
  ASSERT_TRUE(t.PathInto(d, p, &bare));
  EXPECT_EQ(p, "/d");
  EXPECT_FALSE(bare);
  t.SetListedBare(d, true);
  t.SetListedBare(InodeTable::kRoot, true);
  ASSERT_TRUE(t.PathInto(d, p, &bare));
  EXPECT_TRUE(bare);
  ASSERT_TRUE(t.PathInto(InodeTable::kRoot, p, &bare));
  EXPECT_TRUE(bare);
  EXPECT_FALSE(t.PathInto(d + 1, p, &bare));

  EXPECT_TRUE(t.MarkStored(d));
  EXPECT_FALSE(t.MarkStored(d));
  t.Unstored(d);
  EXPECT_TRUE(t.MarkStored(d));
  EXPECT_FALSE(t.MarkStored(d + 1));
}

// The kind is the last one the kernel was given: a path made a folder
// after it was a file is one from its next reference on.
TEST(InodeTable, AFolderIsTheKindOfTheLastReference) {
  InodeTable t;
  uint64_t f = t.Ref("/x");
  EXPECT_FALSE(t.Folder(f));
  EXPECT_EQ(t.Ref("/x", true), f);
  EXPECT_TRUE(t.Folder(f));
  EXPECT_EQ(t.Ref("/x", false), f);
  EXPECT_FALSE(t.Folder(f));
  EXPECT_TRUE(t.Folder(InodeTable::kRoot));
  EXPECT_FALSE(t.Folder(f + 1));
}

TEST(InodeTable, AFolderIsListedAheadOnceAtTheNthLookupBelowIt) {
  InodeTable t;
  uint64_t d = t.Ref("/d");
  std::vector<bool> got;
  for (int i = 0; i < 6; i++) got.push_back(t.LookedUpBelow(d, 3));
  EXPECT_EQ(got, (std::vector<bool>{false, false, true, false, false, false}));
  EXPECT_FALSE(t.LookedUpBelow(InodeTable::kRoot, 1));
  EXPECT_FALSE(t.LookedUpBelow(d + 1, 1));
  // A folder the kernel forgot and looked up again is a new node.
  t.Forget(d, 1);
  uint64_t again = t.Ref("/d");
  EXPECT_FALSE(t.LookedUpBelow(again, 2));
  EXPECT_TRUE(t.LookedUpBelow(again, 2));
}

TEST(InodeTable, AFolderListedAheadStartsNoListingBelowIt) {
  InodeTable t;
  EXPECT_TRUE(t.ListAheadDue("/d"));  // no node: nothing of it in the kernel
  t.ListedAhead("/d");                // no node to mark
  uint64_t d = t.Ref("/d");
  EXPECT_TRUE(t.ListAheadDue("/d"));
  t.ListedAhead("/d");
  EXPECT_FALSE(t.ListAheadDue("/d"));
  EXPECT_FALSE(t.LookedUpBelow(d, 1));
  EXPECT_FALSE(t.ListAheadDue("/"));
  // Forgotten by the kernel: due again.
  t.Forget(d, 1);
  EXPECT_TRUE(t.ListAheadDue("/d"));
}

// Lookups of the same and of different paths from many threads, with
// renames among them, balance out to an empty table.
TEST(InodeTable, ConcurrentReferencesBalance) {
  InodeTable t;
  constexpr int kThreads = 8, kPaths = 2000;
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; w++) {
    threads.emplace_back([&t, w] {
      std::vector<uint64_t> ids;
      for (int i = 0; i < kPaths; i++) {
        ids.push_back(t.Ref("/d" + std::to_string(i % 16) + "/f" + std::to_string(i)));
        if (w == 0 && i % 500 == 0) t.Renamed("/d3", "/d3");
      }
      for (int i = 0; i < kPaths; i++) {
        EXPECT_TRUE(t.Path(ids[i]).has_value());
        t.Forget(ids[i], 1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(t.Size(), 0u);
}

}  // namespace
}  // namespace tw::mount
