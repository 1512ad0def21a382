#include "workspace/derived_form.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "store/test_tmpdir.h"
#include "workspace/base_index.h"
#include "workspace/stat_cache.h"

namespace tw::workspace {
namespace {

namespace fs = std::filesystem;

void putFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string getFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Flips one byte of a file in place (its size and inode stay).
void damage(const std::string& path, size_t at) {
  std::string data = getFile(path);
  ASSERT_LT(at, data.size());
  data[at] = static_cast<char>(data[at] ^ 0x5a);
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

class DerivedFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "ws";
    fs::create_directories(root_ + "/.tw");
  }
  std::string tw(const std::string& name) const { return root_ + "/.tw/" + name; }

  BaseSnapshot read() {
    auto index = BaseSnapshotIndex::Read(root_);
    EXPECT_TRUE(index.ok()) << index.error().Text();
    return index.ok() ? index->ToSnapshot() : BaseSnapshot{};
  }

  store::testing::TempDir tmp_;
  std::string root_;
};

BaseSnapshot snapshotOf(const std::string& commit, std::vector<std::string> paths) {
  BaseSnapshot s;
  s.CommitID = commit;
  for (const auto& p : paths) {
    s.Files[p] = BaseSnapshotFile{p, p.substr(1), "sha256:" + std::string(64, p.back()), 0100644, 3};
  }
  return s;
}

bool sameSnapshot(const BaseSnapshot& a, const BaseSnapshot& b) { return a.CommitID == b.CommitID && a.Files == b.Files; }

TEST_F(DerivedFormTest, BaseSnapshotFormFollowsItsSource) {
  const BaseSnapshot first = snapshotOf("c1", {"/acme/app/a", "/acme/app/b", "/acme/app/d/e"});
  ASSERT_FALSE(WriteBaseSnapshotAt(root_, first));
  // The writer leaves the form beside the file, and reads use it.
  ASSERT_TRUE(fs::exists(tw("base_snapshot.bin")));
  EXPECT_TRUE(sameSnapshot(first, read()));
  auto index = BaseSnapshotIndex::Read(root_);
  ASSERT_TRUE(index.ok());
  EXPECT_EQ("c1", index->CommitID());
  ASSERT_TRUE(index->Find("/acme/app/b"));
  EXPECT_EQ("acme/app/b", index->Find("/acme/app/b")->relPath);
  EXPECT_FALSE(index->Find("/acme/app/c"));
  EXPECT_FALSE(index->Find("/acme/app/d"));

  // A damaged form is not used; the next read makes it again.
  const std::string formBefore = getFile(tw("base_snapshot.bin"));
  damage(tw("base_snapshot.bin"), formBefore.size() - 3);
  EXPECT_TRUE(sameSnapshot(first, read()));
  EXPECT_EQ(formBefore, getFile(tw("base_snapshot.bin")));

  // The JSON file replaced by another program (same size, other content):
  // the form no longer matches it.
  std::string json = getFile(tw("base_snapshot.json"));
  std::string edited = json;
  edited.replace(edited.find("\"c1\""), 4, "\"c2\"");
  putFile(tw("base_snapshot.json") + ".new", edited);
  fs::rename(tw("base_snapshot.json") + ".new", tw("base_snapshot.json"));
  BaseSnapshot second = first;
  second.CommitID = "c2";
  EXPECT_TRUE(sameSnapshot(second, read()));

  // A form whose file is gone counts for nothing: the snapshot is missing,
  // which only the rebuild of the base reads as empty.
  fs::remove(tw("base_snapshot.json"));
  auto gone = BaseSnapshotIndex::Read(root_);
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(std::string::npos, gone.error().Text().find(tw("base_snapshot.json") + " is missing")) << gone.error().Text();
  auto rebuilt = BaseSnapshotIndex::Read(root_, true);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().Text();
  EXPECT_TRUE(sameSnapshot(BaseSnapshot{}, rebuilt->ToSnapshot()));

  // A file that does not decode fails naming it, whatever form lies beside.
  putFile(tw("base_snapshot.json"), "{\"files\": 3}");
  auto bad = BaseSnapshotIndex::Read(root_);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(std::string::npos, bad.error().Text().find("decoding " + tw("base_snapshot.json")));
}

TEST_F(DerivedFormTest, BaseSnapshotFormKeepsWhatTheFileSays) {
  // A key that differs from its entry's path, escapes, an empty snapshot.
  putFile(tw("base_snapshot.json"),
          R"({"commit_id":"c","files":{"/k":{"path":"/other","rel_path":"r\u00e9","content_hash":"h","mode":33261,"size":-1},"/z":{}}})");
  BaseSnapshot want;
  want.CommitID = "c";
  want.Files["/k"] = BaseSnapshotFile{"/other", "r\xc3\xa9", "h", 0100755, -1};
  want.Files["/z"] = BaseSnapshotFile{};
  EXPECT_TRUE(sameSnapshot(want, read()));
  EXPECT_TRUE(sameSnapshot(want, read()));  // the second time from the form
  ASSERT_TRUE(fs::exists(tw("base_snapshot.bin")));

  // One that names no base commit is damage, from the file and from its
  // form alike; the rebuild reads it as empty.
  putFile(tw("base_snapshot.json"), R"({"commit_id":"","files":{}})");
  for (int pass = 0; pass < 2; pass++) {
    SCOPED_TRACE(pass);
    auto empty = BaseSnapshotIndex::Read(root_);
    ASSERT_FALSE(empty.ok());
    EXPECT_NE(std::string::npos, empty.error().Text().find("names no base commit")) << empty.error().Text();
    auto rebuilt = BaseSnapshotIndex::Read(root_, true);
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().Text();
    EXPECT_TRUE(sameSnapshot(BaseSnapshot{}, rebuilt->ToSnapshot()));
  }
}

TEST_F(DerivedFormTest, StatCacheFormFollowsItsSource) {
  const std::map<std::string, StatCacheEntry> first = {
      {"a/x", StatCacheEntry{5, 100, 0100644, "sha256:ab", 101, 7}},
      {"b", StatCacheEntry{1, 2, 0100755, "sha256:cd", 3, 4}},
  };
  WriteStatCache(root_, first);
  ASSERT_TRUE(fs::exists(tw("stat_cache.bin")));
  struct stat st;
  ASSERT_EQ(0, ::stat(tw("stat_cache.json").c_str(), &st));
  StatCache got = ReadStatCache(root_);
  EXPECT_EQ(first, got.Files);
  EXPECT_EQ(ModTimeNs(st), got.writtenAtNs);
  StatCacheIndex index = StatCacheIndex::Read(root_);
  ASSERT_TRUE(index.Find("b"));
  EXPECT_EQ("sha256:cd", index.Find("b")->hash);
  EXPECT_FALSE(index.Find("a"));

  // Damaged: read from the JSON file, and made again.
  const std::string formBefore = getFile(tw("stat_cache.bin"));
  damage(tw("stat_cache.bin"), formBefore.size() - 1);
  EXPECT_EQ(first, ReadStatCache(root_).Files);
  EXPECT_EQ(formBefore, getFile(tw("stat_cache.bin")));

  // Rewritten by hand in place: the form is stale.
  putFile(tw("stat_cache.json"), R"({"files":{"c":{"size":9}}})");
  EXPECT_EQ((std::map<std::string, StatCacheEntry>{{"c", StatCacheEntry{9, 0, 0, "", 0, 0}}}),
            ReadStatCache(root_).Files);

  // Removed: nothing is vouched for, whatever form lies beside.
  fs::remove(tw("stat_cache.json"));
  StatCache none = ReadStatCache(root_);
  EXPECT_TRUE(none.Files.empty());
  EXPECT_EQ(0, none.writtenAtNs);
}

TEST(DerivedFormChecksumTest, EveryByteCounts) {
  std::string data(100, 'x');
  const uint64_t whole = formChecksum(data);
  for (size_t i = 0; i < data.size(); ++i) {
    std::string changed = data;
    changed[i] = 'y';
    EXPECT_NE(whole, formChecksum(changed)) << i;
  }
  EXPECT_NE(formChecksum(data), formChecksum(data + '\0'));
}

}  // namespace
}  // namespace tw::workspace
