/*
 * Checks the records that summarizeChanges builds from edits, and the JSON text of single records.
 * Most tests fill a fakeWorkspace with in-memory maps, turn it into the two reader callbacks with
 * versions(), and compare the returned records with ones built by rec(). One test supplies its own
 * callbacks instead, to count how often each path is read. The fake's maps decide which state a
 * reader reports: no hash entry means absent, and a hash without bytes means unreadable.
 */
#include "diffutil/change_summary.h"

#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "diffutil/testing.h"

namespace tw::diffutil {
namespace {

// A workspace as status sees it: base files and working files by content
// hash, an object cache that may be missing or lack objects, and files on
// disk read by their absolute path.
struct fakeWorkspace {
  std::map<std::string, std::string> baseHashes;     // path -> content hash
  std::map<std::string, std::string> workingHashes;  // path -> content hash
  std::map<std::string, std::string> onDisk;         // path -> bytes, for working entries with an absolute path
  std::optional<std::map<std::string, std::string>> cache;  // hash -> bytes; none: no object cache

  // A missing cache and a missing object give the same answer, unreadable, which is what makes a
  // record uncounted. Absent would be wrong here: it would count as a known empty version.
  versionRead fromCache(const std::string& hash) const {
    if (!cache) return versionRead::Unreadable();
    auto it = cache->find(hash);
    return it == cache->end() ? versionRead::Unreadable() : versionRead::Read(it->second);
  }

  summaryVersions versions() const {
    // Both callbacks capture this, so the workspace must outlive the returned versions. The third
    // member, addedCounts, stays empty, so added files are counted through the working callback.
    return {
        [this](const std::string& path) {
          auto it = baseHashes.find(path);
          return it == baseHashes.end() ? versionRead::Absent() : fromCache(it->second);
        },
        [this](const std::string& path) {
          auto it = workingHashes.find(path);
          // The hash map alone decides whether a working file exists; bytes in onDisk without a
          // hash entry are not seen. Disk bytes then win over the cache, so an added file can be
          // counted with no cache at all.
          if (it == workingHashes.end()) return versionRead::Absent();
          if (auto disk = onDisk.find(path); disk != onDisk.end()) return versionRead::Read(disk->second);
          return fromCache(it->second);
        },
    };
  }
};

// The arguments follow the member order of pathChange, as the aggregate return needs. The two
// modes are not passed and stay 0, just as summarizeChanges leaves them.
pathChange rec(std::string path, std::string kind, int64_t added, int64_t removed, bool counted, bool binary = false,
               std::string oldPath = "") {
  return {std::move(path), std::move(kind), std::move(oldPath), added, removed, counted, binary};
}

TEST(SummarizeChangesTest, Cases) {
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "line\n";
  struct Case {
    const char* name;
    fakeWorkspace ws;
    std::vector<summaryEdit> edits;
    std::vector<pathChange> want;
  };
  // Each workspace lists base hashes, working hashes, disk bytes and cache, in that order. In the
  // rename case the base "a\nb\n" is found under /acme/old and the new text adds "c\n", hence 1
  // added and 0 removed. The binary bytes are built with an explicit length of 2, because a plain
  // C string would end at the leading zero byte and come out empty.
  const Case cases[] = {
      {"only a directory creation", {}, {{"mkdir", "/acme/d", ""}}, {}},
      {"added text file of ten lines",
       {{}, {{"/acme/a", "h1"}}, {{"/acme/a", ten}}, std::map<std::string, std::string>{}},
       {{"upsert", "/acme/a", ""}},
       {rec("/acme/a", "added", 10, 0, true)}},
      {"deleted file whose base object is not in the cache",
       {{{"/acme/d", "h1"}}, {}, {}, std::map<std::string, std::string>{}},
       {{"delete", "/acme/d", ""}},
       {rec("/acme/d", "deleted", 0, 0, false)}},
      {"deleted file counted from the cache, whatever the working tree holds",
       {{{"/acme/d", "h1"}}, {{"/acme/d", "h2"}}, {{"/acme/d", "still here\n"}},
        std::map<std::string, std::string>{{"h1", "a\nb\n"}}},
       {{"delete", "/acme/d", ""}},
       {rec("/acme/d", "deleted", 0, 2, true)}},
      {"no object cache: a modified file is uncounted, an added one counted",
       {{{"/acme/m", "h1"}}, {{"/acme/m", "h2"}, {"/acme/n", "h3"}}, {{"/acme/m", "x\n"}, {"/acme/n", "y\n"}}, std::nullopt},
       {{"upsert", "/acme/m", ""}, {"upsert", "/acme/n", ""}},
       {rec("/acme/m", "modified", 0, 0, false), rec("/acme/n", "added", 1, 0, true)}},
      {"working entry without a path on disk is read from the cache",
       {{{"/acme/m", "h1"}}, {{"/acme/m", "h2"}}, {}, std::map<std::string, std::string>{{"h1", "a\n"}, {"h2", "b\n"}}},
       {{"upsert", "/acme/m", ""}},
       {rec("/acme/m", "modified", 1, 1, true)}},
      {"rename reads the old version under the old path",
       {{{"/acme/old", "h1"}}, {{"/acme/new", "h2"}}, {{"/acme/new", "a\nb\nc\n"}},
        std::map<std::string, std::string>{{"h1", "a\nb\n"}}},
       {{"rename", "/acme/new", "/acme/old"}},
       {rec("/acme/new", "renamed", 1, 0, true, false, "/acme/old")}},
      {"binary on one side",
       {{{"/acme/img", "h1"}}, {{"/acme/img", "h2"}}, {{"/acme/img", std::string("\0\1", 2)}},
        std::map<std::string, std::string>{{"h1", "text\n"}}},
       {{"upsert", "/acme/img", ""}},
       {rec("/acme/img", "modified", 0, 0, false, true)}},
      {"mode change only: counted, no counts",
       {{{"/acme/x", "h1"}}, {{"/acme/x", "h1"}}, {}, std::map<std::string, std::string>{{"h1", "same\n"}}},
       {{"upsert", "/acme/x", ""}},
       {rec("/acme/x", "modified", 0, 0, true)}},
      {"sorted by path whatever the edit order",
       {{}, {{"/acme/b", "h"}, {"/acme/a", "h"}, {"/acme/B", "h"}}, {}, std::map<std::string, std::string>{{"h", "x\n"}}},
       {{"upsert", "/acme/b", ""}, {"upsert", "/acme/a", ""}, {"upsert", "/acme/B", ""}},
       {rec("/acme/B", "added", 1, 0, true), rec("/acme/a", "added", 1, 0, true), rec("/acme/b", "added", 1, 0, true)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The defaulted equality compares every field, and the vectors compare in order, so sorting is
    // checked too.
    EXPECT_EQ(c.want, summarizeChanges(c.edits, c.ws.versions()));
  }
}

TEST(SummarizeChangesTest, ADiffPastTheWorkBudgetIsStillCounted) {
  // Two lines swap places: the search is needed, over a spent budget.
  testing::BudgetGuard budget(0, 1);
  fakeWorkspace ws{{{"/acme/m", "h1"}}, {{"/acme/m", "h2"}}, {}, std::map<std::string, std::string>{{"h1", "a\nb\n"}, {"h2", "b\na\n"}}};
  EXPECT_EQ((std::vector<pathChange>{rec("/acme/m", "modified", 1, 1, true)}),
            summarizeChanges({{"upsert", "/acme/m", ""}}, ws.versions()));
}

TEST(SummarizeChangesTest, ReadsEachVersionOnceAndNeverTheWorkingSideOfADeletion) {
  std::map<std::string, int> baseReads, workingReads;
  summaryVersions v{
      [&](const std::string& p) {
        // Indexing creates the key at zero before counting, so the maps hold exactly the paths
        // asked for. A working read of /d would add a key and fail the comparison.
        ++baseReads[p];
        return versionRead::Binary();
      },
      [&](const std::string& p) {
        ++workingReads[p];
        return versionRead::Read("x\n");
      },
  };
  std::vector<pathChange> got =
      summarizeChanges({{"upsert", "/a", ""}, {"delete", "/d", ""}, {"rename", "/n", "/o"}}, v);
  // The rename asks for its base under /o and its working version under /n; the exact maps catch a
  // second read as well as a wrong path.
  EXPECT_EQ((std::map<std::string, int>{{"/a", 1}, {"/d", 1}, {"/o", 1}}), baseReads);
  EXPECT_EQ((std::map<std::string, int>{{"/a", 1}, {"/n", 1}}), workingReads);
  // A side known binary from its beginning makes the record binary.
  EXPECT_EQ(rec("/a", "modified", 0, 0, false, true), got[0]);
}

TEST(PathChangeTest, JSON) {
  // Whole texts are compared, so key order and omissions both matter: zero counts, an empty old
  // path and a false binary leave no key, while lines_counted appears even when false.
  EXPECT_EQ(R"({"path":"/acme/a","kind":"modified","lines_counted":false})",
            rec("/acme/a", "modified", 0, 0, false).ToJSON().dump());
  EXPECT_EQ(
      R"({"path":"/acme/b","kind":"renamed","old_path":"/acme/old","lines_added":3,"lines_removed":1,"lines_counted":true})",
      rec("/acme/b", "renamed", 3, 1, true, false, "/acme/old").ToJSON().dump());
  EXPECT_EQ(R"({"path":"/acme/i","kind":"added","lines_counted":false,"binary":true})",
            rec("/acme/i", "added", 0, 0, false, true).ToJSON().dump());
}

}  // namespace
}  // namespace tw::diffutil
