/*
 * Tests the parts of landing that need neither a server nor a mount: building one entry,
 * fingerprinting the landed edits, and applying a patchset to a base manifest. Where contents
 * matter, a real object cache in a temporary folder holds a few short strings, and hashes such as
 * "sha256:known" are deliberately not stored in it. That separates a size taken from the map or
 * the base from one read out of the cache. The tests share no state and can run in any order.
 */
#include "mount/lazy_changesets.h"

#include <gtest/gtest.h>

#include "base/test_tmpdir.h"
#include "mountd/protocol.h"

namespace tw::mount {
namespace {

namespace v1 = ::tarnwick::core::v1;

TEST(LazyLanding, BuildPatchedBaseEntry) {
  tw::testing::TempDir dir;
  auto cache = store::ObjectCache::New(dir / "objects").value();
  std::string text = cache.PutBytes("twelve bytes").value().ContentHash;
  std::string target = cache.PutBytes("../a.txt").value().ContentHash;
  // This hash is not in the cache, so the size of 42 checked below can come only from the map.
  std::map<std::string, int64_t> sizes{{"sha256:known", 42}};

  auto known = buildPatchedBaseEntry("/a/k", "sha256:known", 0, sizes, cache);
  ASSERT_TRUE(known);
  EXPECT_EQ(known->Kind, lazyfs::Kind::File);
  EXPECT_EQ(known->Mode, 0100644u);  // a mode of 0 is a plain file
  EXPECT_EQ(known->Size, 42);

  auto cached = buildPatchedBaseEntry("/a/c", text, 0100755, sizes, cache);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Size, 12);
  EXPECT_EQ(cached->Mode, 0100755u);
  EXPECT_EQ(sizes[text], 12);  // remembered for the next edit

  // The permission bits given here must be gone from the stored mode, and the size is the 8
  // characters of "../a.txt".
  auto link = buildPatchedBaseEntry("/a/l", target, 0120777, sizes, cache);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->Kind, lazyfs::Kind::Symlink);
  EXPECT_EQ(link->Mode, 0120000u);
  EXPECT_EQ(link->Target, "../a.txt");
  EXPECT_EQ(link->Size, 8);

  EXPECT_FALSE(buildPatchedBaseEntry("/a/x", "", 0100644, sizes, cache));
  // The hash is in neither the sizes nor the cache, so no size can be found.
  EXPECT_FALSE(buildPatchedBaseEntry("/a/x", "sha256:unknown", 0100644, sizes, cache));
  // A link's target must be read, not only sized.
  EXPECT_FALSE(buildPatchedBaseEntry("/a/x", "sha256:known", 0120000, sizes, cache));
}

TEST(LazyLanding, ExpectedFingerprints) {
  v1::Patchset ps;
  auto add = [&](const char* op, const char* path, const char* old, const char* hash, uint32_t mode) {
    auto* e = ps.add_file_edits();
    e->set_op(op);
    e->set_path(path);
    e->set_old_path(old);
    e->set_content_hash(hash);
    e->set_mode(mode);
  };
  add("upsert", "/a/x", "", "sha256:1", 0);
  // The group bits differ from the usual ones on purpose: 0100750 is expected to fingerprint as
  // 100755, so such a difference cannot keep a local edit from matching.
  add("upsert", "/a/run", "", "sha256:2", 0100750);
  add("delete", "/a/gone", "", "", 0);
  add("rename", "/a/to", "/a/from", "sha256:3", 0100644);
  // Without a hash, this rename yields a "delete" for "/a/dir" and nothing for "/a/dir2".
  add("rename", "/a/dir2", "/a/dir", "", 0);
  add("mkdir", "/a/m", "", "", 0);
  add("upsert", "/a/x", "", "sha256:4", 0120000);  // a later edit of a path wins
  // "/a/x" appears once, with the last hash and the link mode, and "/a/m" is absent because a new
  // folder has no fingerprint.
  std::map<std::string, std::string> want = {
      {"/a/x", "sha256:4:120000"}, {"/a/run", "sha256:2:100755"}, {"/a/gone", "delete"},
      {"/a/from", "delete"},       {"/a/to", "sha256:3:100644"},  {"/a/dir", "delete"},
  };
  EXPECT_EQ(expectedLandedFingerprints(&ps), want);
  EXPECT_TRUE(expectedLandedFingerprints(nullptr).empty());
  // They match what the layer's edits fingerprint to.
  EXPECT_EQ(want["/a/run"], mountd::EditFingerprint(lazyfs::Edit{"upsert", "/a/run", "sha256:2", 0100700, ""}));
}

TEST(LazyLanding, PatchedManifestEntries) {
  tw::testing::TempDir dir;
  auto cache = store::ObjectCache::New(dir / "objects").value();
  std::string fresh = cache.PutBytes("fresh!").value().ContentHash;
  auto entry = [](const char* path, lazyfs::Kind kind, const char* hash = "", int64_t size = 0) {
    lazyfs::BaseEntry e;
    e.Path = path;
    e.Kind = kind;
    e.Mode = kind == lazyfs::Kind::Directory ? lazyfs::kModeDir : lazyfs::kModeFile;
    e.ContentHash = hash;
    e.Size = size;
    return e;
  };
  using K = lazyfs::Kind;
  // The contents of these files are not in the cache, so the cases reusing "sha256:x" prove that
  // its size of 3 is taken from the base. The empty folder must come through every successful
  // case.
  auto base = lazyfs::NewManifest("c1", {entry("/a/d/x", K::File, "sha256:x", 3), entry("/a/d/sub/y", K::File, "sha256:y", 5),
                                         entry("/a/f", K::File, "sha256:f", 7), entry("/a/empty", K::Directory)})
                  .value();
  workspace::Config ws;
  // The trailing slash checks that included paths are trimmed before they are compared.
  ws.IncludedPaths = std::vector<std::string>{"/a/"};
  // There is no mode here, so the edits carry 0 and their contents become plain files.
  struct Edit {
    const char *op, *path, *old, *hash;
  };
  struct Case {
    const char* name;
    std::vector<Edit> edits;
    std::vector<std::string> want;  // path:hash:size, or empty for a give-up
  } cases[] = {
      {"rename with content moves the subtree, then replaces its entry",
       {{"rename", "/a/e", "/a/d", ""}, {"rename", "/a/g/", "/a/f", fresh.c_str()}},
       {"/a/e/sub/y:sha256:y:5", "/a/e/x:sha256:x:3", "/a/empty::0", "/a/g:" + fresh + ":6"}},
      {"copy keeps the source; delete takes the subtree",
       {{"copy", "/a/c", "/a/d", ""}, {"delete", "/a/d/", "", ""}, {"upsert", "/a/n", "", "sha256:x"}},
       {"/a/c/sub/y:sha256:y:5", "/a/c/x:sha256:x:3", "/a/empty::0", "/a/f:sha256:f:7", "/a/n:sha256:x:3"}},
      {"mkdir gives up", {{"mkdir", "/a/m", "", ""}}, {}},
      {"a metadata path gives up", {{"upsert", "/a/.tw/x", "", "sha256:x"}}, {}},
      {"outside the slice gives up", {{"upsert", "/b/x", "", "sha256:x"}}, {}},
      {"a rename from outside gives up", {{"rename", "/a/x", "/b/x", ""}}, {}},
      {"unknown content gives up", {{"upsert", "/a/u", "", "sha256:unknown"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::Patchset ps;
    for (const auto& e : c.edits) {
      auto* fe = ps.add_file_edits();
      fe->set_op(e.op);
      fe->set_path(e.path);
      fe->set_old_path(e.old);
      fe->set_content_hash(e.hash);
    }
    auto got = patchedManifestEntries(*base, ps, ws, cache);
    // An empty list stands for a give-up, so a case cannot expect a result without entries.
    if (c.want.empty()) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    std::vector<std::string> have;
    for (const auto& e : *got) have.push_back(e.Path + ":" + e.ContentHash + ":" + std::to_string(e.Size));
    // Comparing the vectors checks the order too: "/a/e/sub/y" has to come before "/a/e/x".
    EXPECT_EQ(have, c.want);
    // patchManifest builds a manifest from this list, so the entries must also be accepted as one.
    EXPECT_TRUE(lazyfs::NewManifest("c2", *got).ok());
  }
}

}  // namespace
}  // namespace tw::mount
