/*
 * Tests manifest files from writing to reading, the sharing of parsed manifests, the conversion of
 * listings, the digests and the applying of deltas. File tests work in a temporary folder of their
 * own and write either through WriteManifest or, for damaged or oddly spaced content, as raw text.
 * Sharing is judged by comparing manifest pointers, content by looking up paths. Digest tests use
 * fixed values, so a change to the hashing shows up even when it is consistent with itself.
 */
#include "mountd/manifest_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/test_tmpdir.h"
#include "proto/core/v1/common.pb.h"

namespace tw::mountd {
namespace {

namespace v1 = tarnwick::core::v1;
using lazyfs::BaseEntry;
using lazyfs::Kind;

constexpr char kID[] = "0123456789abcdef";

TEST(ManifestFile, PathOfACommit) {
  // The colon becomes '_'; in the second id the slash and the space do, while '.' and '-' stay.
  EXPECT_EQ(ManifestPath("/r", kID, "sha256:0a1b"), fmt::format("/r/{}/manifest-sha256_0a1b", kID));
  EXPECT_EQ(ManifestPath("/r", kID, "a/b.c-d e"), fmt::format("/r/{}/manifest-a_b.c-d_e", kID));
}

TEST(ManifestFile, WriteAndRead) {
  tw::testing::TempDir tmp;
  const std::string path = tmp / "m";
  std::vector<BaseEntry> entries{
      {"/a/<x>&y", Kind::File, 0100755, 3, "sha256:aa", ""},
      {"/a/l", Kind::Symlink, 0120777, 1, "sha256:bb", "<x>&y"},
      {"/d", Kind::Directory, 040755, 0, "", ""},
  };
  ASSERT_FALSE(WriteManifest(path, entries));
  auto text = ReadFile(path).value_or("");
  EXPECT_EQ(text.substr(0, text.find('\n') + 1),
            "{\"Path\":\"/a/\\u003cx\\u003e\\u0026y\",\"Kind\":1,\"Mode\":33261,\"Size\":3,\"ContentHash\":\"sha256:aa\","
            "\"Target\":\"\"}\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Counts the folder's entries; the manifest itself is the one expected.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1) << "no temporary file left";

  auto m = ReadManifest(path, "c1");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ((*m)->CommitID(), "c1");
  EXPECT_EQ((*m)->Lookup("/a/l")->Target, "<x>&y");
  // Written as 040755 and read back as 040000: building the manifest drops a folder's permission
  // bits.
  EXPECT_EQ((*m)->Lookup("/d")->Mode, 040000u);
  // Three entries less the folder; the link counts as a file.
  EXPECT_EQ(ManifestFileCount(**m), 2);
}

TEST(ManifestFile, ReadLinesAndErrors) {
  tw::testing::TempDir tmp;
  const std::string path = tmp / "m";
  const std::string a = R"({"Path":"/a","Kind":1,"Mode":420,"Size":1,"ContentHash":"h","Target":""})";
  const std::string b = R"({"Path":"/b","Kind":1,"Mode":420,"Size":1,"ContentHash":"h","Target":""})";
  // Covers a leading blank line, spaces and a carriage return around an entry, and a last line
  // without a line feed.
  ASSERT_FALSE(WriteAtomicFile(path, "\n  " + a + "  \r\n\n" + b, 0600));
  auto m = ReadManifest(path, "c");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_TRUE((*m)->Lookup("/a"));
  EXPECT_TRUE((*m)->Lookup("/b"));

  // The lone brace on the second line fails the whole read, although the entries around it are
  // good.
  ASSERT_FALSE(WriteAtomicFile(path, a + "\n{\n" + b + "\n", 0600));
  m = ReadManifest(path, "c");
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Text().find("line 2"), std::string::npos) << m.error().Text();

  ASSERT_FALSE(WriteAtomicFile(path, a + "\n" + a + "\n", 0600));
  m = ReadManifest(path, "c");
  ASSERT_FALSE(m);
  // The exact text shows that this error comes from building the manifest, after all lines were
  // decoded, and so has no line number.
  EXPECT_EQ(m.error().Text(), "lazyfs: /a is listed twice");

  ASSERT_FALSE(WriteAtomicFile(path, R"({"Path":"/.tw/x","Kind":1})", 0600));
  EXPECT_FALSE(ReadManifest(path, "c"));
  EXPECT_TRUE(IsNotExist(ReadManifest(tmp / "missing", "c").error()));
}

TEST(ManifestFile, LoadFallsBackOnlyWhenMissing) {
  tw::testing::TempDir tmp;
  const std::string root = tmp.path();
  Record r;
  r.ID = kID;
  r.BaseCommit = "sha256:01";
  // Writes the older file name first, with no file for the commit, so that the load has to fall
  // back.
  ASSERT_FALSE(WriteManifest(root + "/" + kID + "/manifest", {{"/old", Kind::File, 0644, 1, "h", ""}}));
  auto m = LoadManifest(root, r);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_TRUE((*m)->Lookup("/old"));
  // The commit id comes from the record, as the file does not hold one.
  EXPECT_EQ((*m)->CommitID(), "sha256:01");

  // The commit's file now exists but cannot be decoded, while the readable older file is still
  // beside it.
  ASSERT_FALSE(WriteAtomicFile(ManifestPath(root, kID, r.BaseCommit), "{\n", 0600));
  EXPECT_FALSE(LoadManifest(root, r)) << "a damaged file is no reason to read the old one";
  ASSERT_FALSE(WriteManifest(ManifestPath(root, kID, r.BaseCommit), {{"/new", Kind::File, 0644, 1, "h", ""}}));
  EXPECT_TRUE((*LoadManifest(root, r))->Lookup("/new"));
}

TEST(ManifestFile, SharedReadsOfOneFile) {
  tw::testing::TempDir tmp;
  const std::string a = tmp / "a", b = tmp / "b";
  ASSERT_FALSE(WriteManifest(a, {{"/x", Kind::File, 0644, 1, "h1", ""}}));
  // A hard link gives a second path with the same device, inode, size and modification time, which
  // is what the sharing goes by.
  ASSERT_EQ(::link(a.c_str(), b.c_str()), 0);
  auto first = ReadManifestShared(a, "c");
  ASSERT_TRUE(first) << first.error().Text();
  auto linked = ReadManifestShared(b, "c");
  ASSERT_TRUE(linked);
  EXPECT_EQ(first->get(), linked->get()) << "a link of the same file is parsed once";
  EXPECT_NE(ReadManifestShared(b, "other")->get(), first->get()) << "another commit is another manifest";
  // ReadManifest neither looks in the shared table nor adds to it, so it parses a manifest of its
  // own.
  EXPECT_NE(ReadManifest(b, "c")->get(), first->get());

  // A replaced file is read again; the holder of the old one keeps it.
  ASSERT_FALSE(WriteManifest(b, {{"/y", Kind::File, 0644, 1, "h2", ""}}));
  auto replaced = ReadManifestShared(b, "c");
  ASSERT_TRUE(replaced);
  EXPECT_TRUE((*replaced)->Lookup("/y"));
  EXPECT_TRUE((*first)->Lookup("/x"));
  // `replaced` is still held here, so a lookup by path or commit alone would wrongly return it.
  ASSERT_FALSE(WriteAtomicFile(b, "{\n", 0600));
  EXPECT_FALSE(ReadManifestShared(b, "c")) << "a damaged file fails however the last one read";
}

TEST(ManifestFile, EntriesFromAListing) {
  std::vector<v1::TreeEntry> list(4);
  list[0].set_path("/d");
  list[0].set_kind(v1::ENTRY_KIND_DIRECTORY);
  // No kind is set, so the mode alone must make this entry a link.
  list[1].set_path("/d/l");
  list[1].set_mode(0120777);
  list[1].set_symlink_target("x");
  list[2].set_path("/d/f");
  list[2].set_mode(0100644);
  list[2].set_size(5);
  list[2].set_content_hash("sha256:f");
  // The reverse case: the kind says link while the mode stays 0.
  list[3].set_path("/d/s");
  list[3].set_kind(v1::ENTRY_KIND_SYMLINK);
  auto e = ManifestEntries(list);
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].Kind, Kind::Directory);
  EXPECT_EQ(e[1], (BaseEntry{"/d/l", Kind::Symlink, 0120777, 0, "", "x"}));
  EXPECT_EQ(e[2], (BaseEntry{"/d/f", Kind::File, 0100644, 5, "sha256:f", ""}));
  EXPECT_EQ(e[3].Kind, Kind::Symlink);
}

// Pins the hash values themselves. Stored digests are compared as text, so a difference here means
// that they would no longer match.
TEST(Digest, KnownValues) {
  auto [a, b] = MultisetFileHash("/a", "abc", 0100644);
  EXPECT_EQ(a, 0x79fbbfad2e62cc80ull);
  EXPECT_EQ(b, 0x6e593bc20089a213ull);
  FileDigest one;
  one.Add("/a", "abc", 0100644);
  // With a single file, the first sum and the xor are both its first hash, so the first and last
  // fields agree.
  EXPECT_EQ(one.Text(), "1:79fbbfad2e62cc80:6e593bc20089a213:79fbbfad2e62cc80");
  EXPECT_EQ(FileDigest().Text(), "0:0000000000000000:0000000000000000:0000000000000000");
  FileDigest x, y;
  x.Add("/a", "h1", 0100644);
  x.Add("/b", "h2", 0100755);
  y.Add("/b", "h2", 0100755);
  y.Add("/a", "h1", 0100644);
  EXPECT_EQ(x.Text(), y.Text()) << "order does not matter";
  EXPECT_EQ(MultisetFileHash("/a", "h", 0).first, MultisetFileHash("/a", "h", 0).first);
}

TEST(Digest, OfAManifestIsItsFiles) {
  // Each round's manifest is freed at its end, so the next may get the same address. The hash
  // differs per round, which makes a digest remembered for the old one fail the comparison.
  for (int round = 0; round < 3; round++) {
    std::string h = "h" + std::to_string(round);
    auto m = lazyfs::NewManifest("c", {{"/d", Kind::Directory, 040755, 0, "", ""},
                                       {"/d/f", Kind::File, 0100644, 1, h, ""},
                                       {"/d/x", Kind::File, 0100755, 1, "hx", ""}});
    ASSERT_TRUE(m) << m.error().Text();
    FileDigest want;
    // The modes are taken from the manifest, since building it may change the ones given above.
    // The folder "/d" is left out of the expected digest.
    want.Add("/d/f", h, (*m)->Lookup("/d/f")->Mode);
    want.Add("/d/x", "hx", (*m)->Lookup("/d/x")->Mode);
    // Asked twice, and for manifests that may take the place of a freed one.
    EXPECT_EQ(ManifestDigest(*m), want.Text()) << round;
    EXPECT_EQ(ManifestDigest(*m), want.Text()) << round;
  }
}

// A delta against a manifest gives what the listing at the new commit
// holds: implied folders stay implied, listed ones (even when listed after
// what is inside them) stay listed unless removed.
TEST(ManifestFile, DeltaAppliedToAManifest) {
  auto f = [](std::string p, std::string h) { return BaseEntry{std::move(p), Kind::File, 0100644, 1, std::move(h), ""}; };
  auto d = [](std::string p) { return BaseEntry{std::move(p), Kind::Directory, 040000, 0, "", ""}; };
  // "/b" is listed after "/b/z", and "/e" is listed but empty, while "/a" and "/g" exist only
  // through the files in them.
  auto base = lazyfs::NewManifest("c1", {f("/a/x", "h1"), f("/a/y", "h1"), f("/b/z", "h1"), d("/b"), d("/e"),
                                         f("/g/old/1", "h1"), f("/g/old/2", "h1"), f("/k", "h1")});
  ASSERT_TRUE(base) << base.error().Text();
  auto paths = [](const std::vector<BaseEntry>& es) {
    std::vector<std::string> out;
    // Folders are shown as "/b/" and files as "/k=h1", so one text tells path, kind and content.
    for (const auto& e : es) out.push_back(e.Path + (e.IsDir() ? "/" : "=" + e.ContentHash));
    return out;
  };
  struct Case {
    std::string name;
    std::vector<std::string> removed;
    std::vector<BaseEntry> changed;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      {"nothing", {}, {}, {"/a/x=h1", "/a/y=h1", "/b/", "/b/z=h1", "/e/", "/g/old/1=h1", "/g/old/2=h1", "/k=h1"}},
      {"changed, added, the last of a path winning",
       {},
       {f("/k", "h2"), f("/a/new", "h2"), f("/k", "h3")},
       {"/a/new=h2", "/a/x=h1", "/a/y=h1", "/b/", "/b/z=h1", "/e/", "/g/old/1=h1", "/g/old/2=h1", "/k=h3"}},
      {"a removed folder takes its subtree, an emptied implied one goes, a listed one stays",
       {"/g/old", "/b/z", "/a/x", "/a/y"},
       {},
       {"/b/", "/e/", "/k=h1"}},
      {"a file becomes a folder", {"/k"}, {f("/k/in", "h2")}, {"/a/x=h1", "/a/y=h1", "/b/", "/b/z=h1", "/e/",
                                                               "/g/old/1=h1", "/g/old/2=h1", "/k/in=h2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The base is shared by the cases and passed as const, so each starts from the same entries.
    auto got = ApplyManifestDelta(**base, c.removed, c.changed);
    EXPECT_EQ(paths(got), c.want);
    // Building a manifest refuses a path listed twice, so this also checks that the merge left no
    // duplicates.
    auto moved = lazyfs::NewManifest("c2", got);
    ASSERT_TRUE(moved) << moved.error().Text();
  }
}

}  // namespace
}  // namespace tw::mountd
