/*
 * Checks the id shortening functions against one table of inputs and expected texts. Each row
 * carries a pointer to the function it exercises, so a single loop serves them all. The rows cover
 * ids with and without their prefix, ids shorter than the cut, a bare prefix and empty text.
 */
#include "base/ids.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(ShortIDs, Table) {
  // 64 characters follow the prefix: 16 distinct ones, then 48 times 'e'.
  const std::string full = "sha256:0123456789abcdef" + std::string(48, 'e');
  struct Case {
    const char* name;
    std::string (*shorten)(std::string_view);
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"full commit", ShortCommitID, full, "0123456789ab"},
      {"commit with prefix", ShortCommitID, "sha256:0123456789abcdef", "0123456789ab"},
      {"commit without prefix", ShortCommitID, "0123456789abcdef", "0123456789ab"},
      {"short commit kept whole", ShortCommitID, "abcdef01", "abcdef01"},
      {"short commit with prefix", ShortCommitID, "sha256:abc", "abc"},
      {"commit prefix alone", ShortCommitID, "sha256:", ""},
      {"changeset with prefix", ShortChangesetID, "cs_0123456789abcdef", "0123456789"},
      {"changeset without prefix", ShortChangesetID, "xyzxyzxyzxyz", "xyzxyzxyzx"},
      {"short changeset kept whole", ShortChangesetID, "abc123", "abc123"},
      {"changeset prefix alone", ShortChangesetID, "cs_", ""},
      {"empty changeset", ShortChangesetID, "", ""},
      {"label", ChangesetLabel, "cs_k7m2q9x4w8z1", "k7m2q9x4w8"},
      {"label of a bare word", ChangesetLabel, "xyz", "xyz"},
      {"label of the prefix alone", ChangesetLabel, "cs_", "cs_"},
      {"empty label", ChangesetLabel, "", ""},
  };
  for (const auto& c : kCases) {
    // Names the row in a failure message, which would otherwise show only the loop's line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, c.shorten(c.in));
  }
}

}  // namespace
}  // namespace tw
