/*
 * Checks the listing of a layer's edits and the merge decision against expected results. The
 * fixture tests write an index and its content files into a temporary folder, open a layer over a
 * small base and compare what Edits() returns. A count of hashed files, kept by the content
 * source, shows whether a hash was computed or remembered. Later tests change contents on disk or
 * through the layer between listings, or in the hook that runs after the snapshot, to force a
 * restart. The merge table needs two manifests and no layer.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/test_tmpdir.h"
#include "lazyfs/layer.h"
#include "lazyfs/testing.h"

namespace tw::lazyfs {
namespace {

using testing::Dir;
using testing::FakeHash;
using testing::File;
using testing::Link;
using testing::MemContent;

// Hash, mode and local path stay empty as in the listing's own deletes, because Edit's equality
// compares every field.
Edit del(std::string p) { return Edit{"delete", std::move(p), "", 0, ""}; }
// The defaults suit a plain 0644 file without a local content, as a "ref" entry gives; edits
// backed by a local file must pass its path.
Edit up(std::string p, std::string hash, uint32_t mode = 0100644, std::string local = "") {
  return Edit{"upsert", std::move(p), std::move(hash), mode, std::move(local)};
}

// The index plus one as 32 hex digits padded with zeros, so 0 ends in 1 and 9 ends in 0a.
std::string localName(int i) {
  std::string s = fmt::format("{:032x}", i + 1);
  return s;
}

class EditsTest : public ::testing::Test {
 protected:
  std::string dir() const { return tmp / "local"; }
  std::string localPath(int i) const { return dir() + "/files/" + localName(i); }
  // A layer whose snapshot holds `set`; local contents i get `data[i]`.
  std::unique_ptr<FS> openWith(const std::vector<BaseEntry>& base, const std::string& set,
                               const std::vector<std::string>& data = {}) {
    // Tables and loops open several layers in one test, and each must start without the index and
    // contents of the one before.
    std::filesystem::remove_all(dir());
    EXPECT_FALSE(MakeDirAll(dir() + "/files", 0700));
    // `set` is spliced in as raw JSON members, so callers put the commas between entries
    // themselves; an empty string gives an empty set.
    EXPECT_FALSE(WriteAtomicFile(dir() + "/index", "{\"snapshot\":true,\"base\":\"c1\",\"set\":{" + set + "}}\n", 0600));
    for (size_t i = 0; i < data.size(); ++i) EXPECT_FALSE(WriteAtomicFile(localPath(i), data[i], 0600));
    // The options are handed over here, so a test that needs other limits sets `opts` before this
    // call.
    auto l = lazyfs::Open(dir(), testing::MustManifest("c1", base), content, opts);
    // ASSERT macros need a void function, so a failed open is recorded here and null is returned
    // for the caller to check.
    EXPECT_TRUE(l) << l.error().Text();
    return l ? std::move(*l) : nullptr;
  }
  // The mode is printed in decimal: 0100644 becomes 33188, the number written out in the "ref"
  // cases.
  static std::string file(const std::string& p, int i, uint32_t mode = 0100644) {
    return fmt::format("\"{}\":{{\"k\":\"file\",\"m\":{},\"l\":\"{}\"}}", p, mode, localName(i));
  }

  tw::testing::TempDir tmp;
  std::shared_ptr<MemContent> content = std::make_shared<MemContent>();
  Options opts;
  const std::string h1 = FakeHash("one"), h2 = FakeHash("two");
};

TEST_F(EditsTest, Cases) {
  // The base has a nested folder and a link below /d, so hiding /d must list deletes for files at
  // every depth but none for /d/sub itself. In the opaque case /d/x comes back with "one" and the
  // same mode and drops out, /d/y comes back changed as an upsert, and /d/l and /d/sub/z stay
  // deleted.
  const std::vector<BaseEntry> base{File("/f", h1), File("/d/x", h1), File("/d/y", h2), Link("/d/l", "t"),
                                    Dir("/d/sub"), File("/d/sub/z", h1), File("/g", h1), Link("/l", "old")};
  struct Case {
    const char* name;
    std::string set;
    std::vector<std::string> data;
    std::vector<Edit> want;
  } cases[] = {
      {"nothing", "", {}, {}},
      {"same content and mode", file("/f", 0), {"one"}, {}},
      {"same content, executable", file("/f", 0, 0100755), {"one"}, {up("/f", h1, 0100755, localPath(0))}},
      {"new local file", file("/n", 0), {"new"}, {up("/n", FakeHash("new"), 0100644, localPath(0))}},
      {"ref", "\"/n\":{\"k\":\"ref\",\"m\":33188,\"h\":\"" + h2 + "\",\"s\":3}", {}, {up("/n", h2)}},
      {"ref equal to base", "\"/f\":{\"k\":\"ref\",\"m\":33188,\"h\":\"" + h1 + "\",\"s\":3}", {}, {}},
      {"whiteout over file", "\"/f\":{\"k\":\"whiteout\"}", {}, {del("/f")}},
      {"whiteout over folder",
       "\"/d\":{\"k\":\"whiteout\"}",
       {},
       {del("/d/l"), del("/d/sub/z"), del("/d/x"), del("/d/y")}},
      {"opaque folder",
       "\"/d\":{\"k\":\"dir\",\"o\":true}," + file("/d/x", 0) + "," + file("/d/y", 1),
       {"one", "changed"},
       {del("/d/l"), del("/d/sub/z"), up("/d/y", FakeHash("changed"), 0100644, localPath(1))}},
      {"file over folder", file("/d", 0), {"x"}, {up("/d", FakeHash("x"), 0100644, localPath(0)), del("/d/l"),
                                                   del("/d/sub/z"), del("/d/x"), del("/d/y")}},
      {"folder over file", "\"/f\":{\"k\":\"dir\"}", {}, {del("/f")}},
      {"symlink unchanged", "\"/l\":{\"k\":\"symlink\",\"t\":\"old\"}", {}, {}},
      {"symlink changed", "\"/l\":{\"k\":\"symlink\",\"t\":\"new\"}", {}, {up("/l", FakeHash("new"), 0120000)}},
      {"byte order", file("/B", 0) + ",\"/g\":{\"k\":\"whiteout\"}," + file("/a", 1), {"b", "a"},
       {up("/B", FakeHash("b"), 0100644, localPath(0)), up("/a", FakeHash("a"), 0100644, localPath(1)), del("/g")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = openWith(base, c.set, c.data);
    ASSERT_TRUE(l);
    auto got = l->Edits();
    ASSERT_TRUE(got) << got.error().Text();
    // Order counts as well: paths compare as bytes, so /B comes before /a.
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(EditsTest, SharedOutAboveEightAndMemoised) {
  // Eight items are the most the caller handles alone, nine the fewest that go to workers.
  for (int n : {8, 9, 40}) {
    SCOPED_TRACE(n);
    std::string set;
    std::vector<std::string> data;
    std::vector<Edit> want;
    for (int i = 0; i < n; ++i) {
      // Padding keeps number order and byte order alike; unpadded, /p10 would sort before /p2 and
      // `want` would be out of order.
      std::string p = fmt::format("/p{:03}", i);
      set += (i ? "," : "") + file(p, i);
      data.push_back("content " + std::to_string(i));
      want.push_back(up(p, FakeHash(data.back()), 0100644, localPath(i)));
    }
    auto l = openWith({}, set, data);
    // The content source outlives each round's layer, so its count has to start again.
    content->hashedFiles = 0;
    auto first = l->Edits();
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_EQ(*first, want);
    // An exact count shows that the workers neither skip an index nor take one twice.
    EXPECT_EQ(content->hashedFiles.load(), n);
    auto second = l->Edits();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, want);
    EXPECT_EQ(content->hashedFiles.load(), n) << "nothing hashed the second time";
  }
}

TEST_F(EditsTest, RepeatedListingFollowsEveryChange) {
  std::string set = "\"/l\":{\"k\":\"symlink\",\"t\":\"t\"}";
  std::vector<std::string> data;
  // Nine contents exceed the serial limit, so the checks of size and time run on workers here too.
  for (int i = 0; i < 9; ++i) {
    set += "," + file(fmt::format("/p{}", i), i);
    data.push_back("content " + std::to_string(i));
  }
  auto l = openWith({}, set, data);
  auto hashOf = [&](const std::vector<Edit>& edits, const std::string& path) {
    for (const auto& e : edits) {
      if (e.Path == path) return e.ContentHash;
    }
    return std::string("none");
  };
  auto first = l->Edits();
  ASSERT_TRUE(first) << first.error().Text();
  // Nine files and the link.
  ASSERT_EQ(first->size(), 10u);

  // Written in place (as through an open file): another size.
  content->hashedFiles = 0;
  // The size goes from 9 to 16 bytes, which is enough to reject both the kept listing and this
  // file's remembered hash.
  ASSERT_FALSE(WriteAtomicFile(localPath(0), "longer content 0", 0600));
  auto second = l->Edits();
  ASSERT_TRUE(second);
  EXPECT_EQ(hashOf(*second, "/p0"), FakeHash("longer content 0"));
  // The other eight files still match their remembered size and time, so the full pass hashes just
  // this one.
  EXPECT_EQ(content->hashedFiles.load(), 1);

  // The same size, another modification time.
  {
    // Opened without truncation: the new text has the same 9 bytes as the old, so the size cannot
    // give the change away.
    UniqueFd fd(::open(localPath(1).c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_FALSE(WriteAll(fd.get(), "CONTENT 1", localPath(1)));
    // The access time is left alone and the modification time set to a fixed past value, since two
    // quick writes could otherwise carry the same timestamp.
    struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
    ASSERT_EQ(::futimens(fd.get(), times), 0);
  }
  auto third = l->Edits();
  ASSERT_TRUE(third);
  EXPECT_EQ(hashOf(*third, "/p1"), FakeHash("CONTENT 1"));
  EXPECT_EQ(content->hashedFiles.load(), 2);

  // Changes through the layer that leave every local content as it was.
  ASSERT_FALSE(l->Unlink("/l"));
  // No local content changes size or time here, so only the layer's generation can tell that the
  // kept listing is out of date.
  ASSERT_FALSE(l->Symlink("u", "/l"));
  ASSERT_FALSE(l->Chmod("/p3", 0755));
  auto fourth = l->Edits();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(hashOf(*fourth, "/l"), FakeHash("u"));
  ASSERT_EQ(fourth->size(), 10u);
  // The order is /l, /p0, /p1, /p2, /p3, which puts /p3 at index 4.
  EXPECT_EQ((*fourth)[4].Path, "/p3");
  EXPECT_EQ((*fourth)[4].Mode, 0100755u);
  ASSERT_FALSE(l->Unlink("/p2"));
  fourth = l->Edits();
  ASSERT_TRUE(fourth);
  // /p2 has no base file, so removing it drops its upsert and leaves no delete behind: ten become
  // nine.
  EXPECT_EQ(fourth->size(), 9u);
  EXPECT_EQ(hashOf(*fourth, "/p2"), "none");

  // Nothing changed: the same list, nothing read.
  auto fifth = l->Edits();
  ASSERT_TRUE(fifth);
  EXPECT_EQ(*fifth, *fourth);
  // Still the two hashes from the rewritten files: a new mode, a removal or a link target causes
  // no file to be hashed.
  EXPECT_EQ(content->hashedFiles.load(), 2);
}

TEST_F(EditsTest, RebindBetweenSnapshotAndHashingRestarts) {
  auto l = openWith({}, file("/a", 0), {"old"});
  int calls = 0;
  l->SetEditsHookForTest([&] {
    // Only the first pass is disturbed. The write binds /a to another local content, so that pass
    // is stale and the second, which calls the hook again, succeeds.
    if (++calls == 1) {
      ASSERT_FALSE(l->WriteFile("/a", "new", 0644));
    }
  });
  auto got = l->Edits();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ContentHash, FakeHash("new"));
  EXPECT_NE((*got)[0].LocalPath, localPath(0));
}

TEST_F(EditsTest, RestartsAreBounded) {
  opts.MaxEditRestarts = 3;
  auto l = openWith({}, file("/a", 0), {"v0"});
  int calls = 0;
  // Every call rebinds /a, so no pass that runs the hook can finish. Attempts 0, 1 and 2 write v1,
  // v2 and v3; attempt 3 holds the locks and lists v3.
  l->SetEditsHookForTest([&] { ASSERT_FALSE(l->WriteFile("/a", "v" + std::to_string(++calls), 0644)); });
  auto got = l->Edits();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(calls, 3) << "the last pass holds the layer still and calls no hook";
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ContentHash, FakeHash("v3"));
}

TEST_F(EditsTest, MissingLocalContentStillNamedIsAnError) {
  auto l = openWith({}, file("/a", 0), {"x"});
  // The entry still names the removed content, so the listing reports a lost edit where a rebound
  // path would make it start over.
  std::filesystem::remove(localPath(0));
  auto got = l->Edits();
  ASSERT_FALSE(got);
  // The error keeps the failed stat as its cause, and the not-found condition must still be
  // recognised through it.
  EXPECT_TRUE(IsNotExist(got.error())) << got.error().Text();
}

TEST(NeedsMerge, Cases) {
  const std::string h = "sha256:h", o = "sha256:o";
  // /dir is a folder here and a file in the next manifest. A current folder counts as no entry, so
  // the path looks newly added and an upsert with other content needs a merge.
  auto cur = testing::MustManifest("c1", {File("/same", h), File("/changed", h), File("/removed", h), Dir("/dir")});
  auto next = testing::MustManifest("c2", {File("/same", h), File("/changed", o), File("/added", h),
                                           File("/addedx", h, 0100755), Dir("/dirnew"), File("/dir", h)});
  struct Case {
    const char* name;
    Edit edit;
    bool want;
  } cases[] = {
      {"neither base", up("/none", h), false},
      {"unchanged", up("/same", o), false},
      {"added same content and mode", up("/added", h), false},
      {"added same content other mode", up("/addedx", h), true},
      {"added other content", up("/added", o), true},
      {"delete removed too", del("/removed"), false},
      {"delete changed", del("/changed"), true},
      {"upsert over new folder", up("/dirnew", h), true},
      {"folder became file", up("/dir", o), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For /same the edit's hash differs from both manifests, yet the answer is false: a path the
    // two bases agree on needs no merge whatever the edit holds.
    EXPECT_EQ(NeedsMerge(c.edit, *cur, *next), c.want);
  }
}

}  // namespace
}  // namespace tw::lazyfs
