/*
 * Tests what a layer shows when its local entries lie over a small base: opening and reading,
 * error texts and errno values, metadata and listings. The fixture builds one manifest, and
 * openWith writes an index with the local entries a case gives as JSON, puts one content file
 * beside it and opens the layer through the public Open. Each call replaces the folder of the one
 * before, so a layer should not be used once the next is opened. Two tests run tables of cases,
 * and the listing test uses Stat as the reference for ReadDirMeta.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/test_tmpdir.h"
#include "lazyfs/errors.h"
#include "lazyfs/layer.h"
#include "lazyfs/testing.h"

namespace tw::lazyfs {
namespace {

using testing::Dir;
using testing::File;
using testing::Link;
using testing::MemContent;

// Serves both as the "l" value in the index and as the name of the file below files/, and the two
// must match for the content to be found.
constexpr char kLocal[] = "0123456789abcdef0123456789abcdef";

// A layer over a small base whose journal is written by hand, so that each
// case sets exactly the local entries it needs.
class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // All base files share this content, so reading any of them gives "base bytes".
    baseHash = content->Put("base bytes");
    manifest = testing::MustManifest("c1", {File("/a/x", baseHash), File("/a/sub/y", baseHash), File("/b", baseHash),
                                            Link("/l", "a/x"), Dir("/e")});
  }
  // The argument is the inside of a JSON object, pasted in unchecked: members parted by commas, or
  // an empty string for a layer without entries. Returns null if opening fails, so callers should
  // assert on it before use.
  std::unique_ptr<FS> openWith(const std::string& set) {
    const std::string dir = tmp / "local";
    // Clears what the previous case left, since all layers of a test use the same folder.
    std::filesystem::remove_all(dir);
    // The helpers return an error value that is true on failure, hence EXPECT_FALSE for success.
    EXPECT_FALSE(MakeDirAll(dir + "/files", 0700));
    EXPECT_FALSE(WriteAtomicFile(dir + "/index", "{\"snapshot\":true,\"base\":\"c1\",\"set\":{" + set + "}}\n", 0600));
    // Written for every layer, even when no entry names it.
    EXPECT_FALSE(WriteAtomicFile(dir + "/files/" + kLocal, "local bytes", 0600));
    auto l = lazyfs::Open(dir, manifest, content);
    EXPECT_TRUE(l) << l.error().Text();
    return l ? std::move(*l) : nullptr;
  }
  std::string read(FS& l, const std::string& path) {
    auto r = l.ReadFile(Context::Background(), path);
    return r ? *r : "error: " + r.error().Text();
  }

  tw::testing::TempDir tmp;
  std::shared_ptr<MemContent> content = std::make_shared<MemContent>();
  std::string baseHash;
  std::shared_ptr<const Manifest> manifest;
};

TEST_F(LookupTest, OpenCases) {
  // A local file placed over the base's folder "/a". It turns "/a/x" into a path below a file,
  // which must give ENOTDIR and not the base's content.
  const std::string fileA = std::string("\"/a\":{\"k\":\"file\",\"m\":33188,\"l\":\"") + kLocal + "\"}";
  struct Case {
    const char* name;
    std::string set;
    const char* path;
    const char* want;  // content, or the error text
    // 0 means the read should succeed and `want` is the content.
    int errnum;
  } cases[] = {
      {"root", "", "/", "open /: is a directory", EISDIR},
      {"base file", "", "/a/x", "base bytes", 0},
      {"trailing slash", "", "/a/x/", "base bytes", 0},
      {"below plain dir", "\"/a\":{\"k\":\"dir\"}", "/a/x", "base bytes", 0},
      {"below opaque dir", "\"/a\":{\"k\":\"dir\",\"o\":true}", "/a/x", "open /a/x: no such file or directory", ENOENT},
      {"below whiteout", "\"/a\":{\"k\":\"whiteout\"}", "/a/x", "open /a/x: no such file or directory", ENOENT},
      {"deep below whiteout", "\"/a\":{\"k\":\"whiteout\"}", "/a/sub/y", "open /a/sub/y: no such file or directory",
       ENOENT},
      {"whiteout itself", "\"/b\":{\"k\":\"whiteout\"}", "/b", "open /b: no such file or directory", ENOENT},
      {"below local file", fileA, "/a/x", "open /a/x: not a directory", ENOTDIR},
      {"deep below local file", fileA, "/a/b/c", "open /a/b/c: not a directory", ENOTDIR},
      {"local file", fileA, "/a", "local bytes", 0},
      {"ref", "\"/n\":{\"k\":\"ref\",\"m\":33188,\"h\":\"" + baseHash + "\",\"s\":10}", "/n", "base bytes", 0},
      {"local symlink", "\"/s\":{\"k\":\"symlink\",\"t\":\"abc\"}", "/s", "open /s: invalid argument", EINVAL},
      {"base symlink", "", "/l", "open /l: invalid argument", EINVAL},
      {"missing local content", "\"/m\":{\"k\":\"file\",\"m\":33188,\"l\":\"ffffffffffffffffffffffffffffffff\"}", "/m",
       "no such file or directory", ENOENT},
      {"unknown kind falls back to base", "\"/b\":{\"k\":\"strange\"}", "/b", "base bytes", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = openWith(c.set);
    ASSERT_TRUE(l);
    auto r = l->ReadFile(Context::Background(), c.path);
    if (c.errnum == 0) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      // A substring match, because the case of missing local content gives only the end of the
      // message, not the text before it.
      EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
      EXPECT_EQ(FileErrno(r.error()), c.errnum) << r.error().Text();
      // Failures after the path rule must carry the PathError type, also where it wraps an error
      // from statLocal.
      EXPECT_TRUE(r.error().Has<PathError>());
    }
  }
}

TEST_F(LookupTest, PathRuleErrorsAreNotPathErrors) {
  auto l = openWith("");
  // One path is relative and the other has an empty segment. cleanPath refuses both before the
  // layer is consulted, so no PathError is wrapped around the error. A trailing slash, by
  // contrast, is accepted in OpenCases.
  for (const char* bad : {"a/x", "/a//x"}) {
    auto r = l->Open(Context::Background(), bad);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().Has<PathError>()) << r.error().Text();
    EXPECT_TRUE(IsInvalid(r.error()));
  }
}

TEST_F(LookupTest, LocalContentThatIsAFolder) {
  auto l = openWith(std::string("\"/a\":{\"k\":\"file\",\"m\":33188,\"l\":\"") + kLocal + "\"}");
  // Swapped after the layer is open, so the check made at the time of reading has to notice it.
  std::filesystem::remove(tmp / ("local/files/" + std::string(kLocal)));
  std::filesystem::create_directory(tmp / ("local/files/" + std::string(kLocal)));
  auto r = l->Open(Context::Background(), "/a");
  ASSERT_FALSE(r);
  // The start, "open /a: ", comes from the PathError that openLocalRead or resolveLocked adds, and
  // the rest from statLocal.
  EXPECT_EQ(r.error().Text(),
            std::string("open /a: lazyfs: local content \"") + kLocal + "\" is not a regular file: invalid argument");
}

TEST_F(LookupTest, MetadataAndListing) {
  auto l = openWith("\"/s\":{\"k\":\"symlink\",\"t\":\"target\"},\"/a\":{\"k\":\"dir\",\"o\":true},"
                    "\"/a/new\":{\"k\":\"ref\",\"m\":33261,\"h\":\"h\",\"s\":4},\"/b\":{\"k\":\"whiteout\"},"
                    "\"/gone/x\":{\"k\":\"dir\"}");
  auto s = l->Lookup("/s");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kind, Kind::Symlink);
  // A symlink's size is the length of its target, and "target" has 6 bytes.
  EXPECT_EQ(s->size, 6);
  EXPECT_EQ(s->mode, 0120000u);
  EXPECT_EQ(l->Readlink("/s").value_or(""), "target");
  EXPECT_EQ(l->Readlink("/l").value_or(""), "a/x");

  auto names = [](const Result<std::vector<DirEntry>>& r) {
    std::vector<std::string> out;
    if (r) {
      for (const auto& e : *r) out.push_back(e.Name);
    }
    return out;
  };
  // "b" is dropped by its whiteout, "s" is added by the layer, and "a" is now the opaque local
  // folder. "gone" is absent because an entry at "/gone/x" does not create its parent.
  EXPECT_EQ(names(l->ReadDir("/")), (std::vector<std::string>{"a", "e", "l", "s"}));
  // The opaque folder hides the base's "x" and "sub", which leaves the one local child.
  EXPECT_EQ(names(l->ReadDir("/a")), (std::vector<std::string>{"new"}));
  EXPECT_EQ(FileErrno(l->ReadDir("/b").error()), ENOENT);
  EXPECT_EQ(FileErrno(l->ReadDir("/s").error()), ENOTDIR);

  // A local entry below a hidden folder is found by lookup, not by Stat.
  EXPECT_TRUE(l->Lookup("/gone/x"));
  // resolveParentLocked finds nothing at "/gone" and stops there.
  EXPECT_EQ(FileErrno(l->Stat("/gone/x").error()), ENOENT);

  // Replaces the folder behind `l`, which is not used from here on.
  auto local = openWith(std::string("\"/f\":{\"k\":\"file\",\"m\":33188,\"l\":\"") + kLocal + "\"}");
  auto st = local->Stat("/f");
  ASSERT_TRUE(st) << st.error().Text();
  // The index gives no size for this entry. The 11 is the length of "local bytes", read from the
  // content file.
  EXPECT_EQ(st->size, 11);
  EXPECT_GT(st->modTimeNs, 0);
  EXPECT_EQ(st->local, kLocal);
  EXPECT_FALSE(st->fromBase);
  EXPECT_TRUE(local->Stat("/a/x")->fromBase);
}

// A folder's listing with metadata tells, for every entry, what Stat of its
// path tells at the same moment (sizes and times of local contents
// included), and its generation changes with the next change.
TEST_F(LookupTest, ListingWithMetadataAgreesWithStat) {
  const std::string local = std::string("\"l\":\"") + kLocal + "\"";
  struct Case {
    const char* name;
    std::string set;
    const char* dir;
  } cases[] = {
      {"base folder", "", "/a"},
      {"root of an untouched layer", "", "/"},
      {"base folder beside edits", "\"/b\":{\"k\":\"whiteout\"},\"/ab\":{\"k\":\"dir\"}", "/a"},
      {"edit deeper below", "\"/a/sub/y\":{\"k\":\"whiteout\"}", "/a"},
      {"folder added locally", "\"/n\":{\"k\":\"dir\"},\"/n/f\":{\"k\":\"file\",\"m\":33188," + local + "}", "/n"},
      {"root", "\"/s\":{\"k\":\"symlink\",\"t\":\"a/x\"}", "/"},
      {"local file over the base", "\"/a/x\":{\"k\":\"file\",\"m\":33261," + local + "}", "/a"},
      {"whiteout", "\"/a/x\":{\"k\":\"whiteout\"}", "/a"},
      {"opaque folder", "\"/a\":{\"k\":\"dir\",\"o\":true},\"/a/n\":{\"k\":\"dir\"}", "/a"},
      {"ref", "\"/a/r\":{\"k\":\"ref\",\"m\":33188,\"h\":\"" + baseHash + "\",\"s\":10}", "/a"},
      {"local content gone", "\"/a/m\":{\"k\":\"file\",\"m\":33188,\"l\":\"ffffffffffffffffffffffffffffffff\"}",
       "/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = openWith(c.set);
    ASSERT_TRUE(l);
    // Cases without an entry at or below the folder take the direct pass over the base, and the
    // others take the merged listing. "/ab" beside "/a" must not push the listing of "/a" onto the
    // merged path, while a whiteout at "/a/sub/y" does.
    auto listed = l->ReadDirMeta(c.dir);
    ASSERT_TRUE(listed) << listed.error().Text();
    auto plain = l->ReadDir(c.dir);
    ASSERT_TRUE(plain);
    ASSERT_EQ(listed->Entries.size(), plain->size());
    for (size_t i = 0; i < plain->size(); i++) {
      const DirEntryMeta& e = listed->Entries[i];
      SCOPED_TRACE(e.Name);
      EXPECT_EQ(e.Name, (*plain)[i].Name);
      // The root already ends in a slash, and a second one would make "//s", which the path rule
      // refuses.
      auto st = l->Stat(std::string(c.dir) + (std::string_view(c.dir) == "/" ? "" : "/") + e.Name);
      // With the local content gone, Stat fails and the listing keeps the name without metadata.
      // The two must agree on that as well.
      ASSERT_EQ(bool(st), e.Meta.has_value());
      if (!st) continue;
      EXPECT_EQ(e.Meta->kind, st->kind);
      EXPECT_EQ(e.Meta->mode, st->mode);
      EXPECT_EQ(e.Meta->size, st->size);
      EXPECT_EQ(e.Meta->modTimeNs, st->modTimeNs);
      EXPECT_EQ(e.Meta->hash, st->hash);
      EXPECT_EQ(e.Meta->local, st->local);
      EXPECT_EQ(e.Meta->target, st->target);
      EXPECT_EQ(e.Meta->fromBase, st->fromBase);
      EXPECT_EQ(e.Meta->opaque, st->opaque);
    }
    // Compared before the Mkdir below, while nothing has changed since the listing.
    EXPECT_EQ(listed->Generation, l->Generation());
    // Any successful change would do. "fresh" is a name that none of the cases uses.
    ASSERT_FALSE(l->Mkdir(std::string(c.dir) + (std::string_view(c.dir) == "/" ? "" : "/") + "fresh"));
    EXPECT_NE(listed->Generation, l->Generation());
  }
  auto l = openWith("");
  // A file and a missing path must fail with different errors, not give an empty listing.
  EXPECT_EQ(FileErrno(l->ReadDirMeta("/b").error()), ENOTDIR);
  EXPECT_EQ(FileErrno(l->ReadDirMeta("/nothing").error()), ENOENT);
}

}  // namespace
}  // namespace tw::lazyfs
