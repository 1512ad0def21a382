/*
 * Tests the mark of an unfinished fork in two parts. The first takes one mark through its life on
 * disk: absent, written, read, cleared, cleared again, then replaced by broken text. The second
 * needs no files: it builds the refusal straight from UnfinishedFork values and compares code,
 * message and hint in full.
 */
#include "mountd/unfinished_fork.h"

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/test_tmpdir.h"
#include "mountd/records.h"

namespace tw::mountd {
namespace {

// Has the form of a valid id, which each function that touches the mark checks first.
constexpr const char* kForkID = "0123456789abcdef";

// Written, read back, refused with the fork that finishes it, cleared; a
// mark that does not decode still marks the workspace unfinished.
TEST(UnfinishedFork, MarkReadBackAndCleared) {
  testing::TempDir root;
  // ClearUnfinishedFork opens and syncs this folder even when the mark is already gone, so it has
  // to exist.
  ASSERT_FALSE(MakeDirAll(StateDir(root.path(), kForkID), 0700));
  auto none = ReadUnfinishedFork(root.path(), kForkID);
  ASSERT_TRUE(none);
  // Two layers: the Result succeeded, and the optional inside it is empty because there is no
  // mark.
  EXPECT_FALSE(*none);

  ASSERT_FALSE(WriteUnfinishedFork(root.path(), kForkID, {"fedcba9876543210", "/w/src", 3, "/w/my fork"}));
  auto got = ReadUnfinishedFork(root.path(), kForkID);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->SourceID, "fedcba9876543210");
  EXPECT_EQ((*got)->Checkpoint, 3);

  ASSERT_FALSE(ClearUnfinishedFork(root.path(), kForkID));
  got = ReadUnfinishedFork(root.path(), kForkID);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_FALSE(ClearUnfinishedFork(root.path(), kForkID)) << "clearing twice is no error";

  // JSON cut off after the key. The root has no records to find a source by, so the mark comes
  // back with empty details.
  ASSERT_FALSE(WriteAtomicFile(StateDir(root.path(), kForkID) + "/fork.json", "{\"checkpoint\": ", 0600));
  got = ReadUnfinishedFork(root.path(), kForkID);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got) << "a damaged mark is still unfinished";
}

TEST(UnfinishedFork, TheRefusalNamesTheForkThatFinishesIt) {
  // `fork` is the mark as read; an empty one stands for a mark that did not decode.
  struct Case {
    const char* name;
    UnfinishedFork fork;
    std::string message, hint;
  } cases[] = {
      {"plain paths", {"fedcba9876543210", "/w/src", 3, "/w/dst"},
       "the fork of checkpoint 3 into /w/dst did not finish",
       "Run tw -C /w/src fork 3 /w/dst again: it finishes the fork."},
      {"paths a shell splits or expands", {"fedcba9876543210", "/w/my src", 12, "/w/it's $HOME"},
       "the fork of checkpoint 12 into /w/it's $HOME did not finish",
       "Run tw -C '/w/my src' fork 12 '/w/it'\\''s $HOME' again: it finishes the fork."},
      {"a mark whose details are lost", {}, "the fork into /w/dst did not finish",
       "Run tw -C <source> fork <checkpoint> /w/dst again: it finishes the fork. <source> is the lazy workspace the "
       "fork was taken from (tw mount list shows them); tw -C <source> checkpoint list shows its checkpoints."},
      {"a lost mark whose source is known", {"", "/w/src", 0, ""}, "the fork into /w/dst did not finish",
       "Run tw -C /w/src fork <checkpoint> /w/dst again: it finishes the fork. The fork was taken from /w/src; tw -C "
       "/w/src checkpoint list shows its checkpoints."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder given here is used only when the mark has no Dir of its own, as in the last two
    // cases. In the second, the hint quotes /w/it's $HOME for a shell while the message shows it
    // plain.
    Err e = UnfinishedForkError(c.fork, "/w/dst");
    auto coded = AsError(e);
    ASSERT_TRUE(coded);
    EXPECT_EQ(coded->Code, "fork_unfinished");
    EXPECT_EQ(coded->Message, c.message);
    EXPECT_EQ(coded->Hint, c.hint);
  }
}

}  // namespace
}  // namespace tw::mountd
