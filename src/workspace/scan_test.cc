#include "workspace/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "base/files.h"
#include "store/content_hash.h"
#include "store/test_tmpdir.h"
#include "workspace/edit_source.h"
#include "workspace/metadata.h"
#include "workspace/status.h"

namespace tw::workspace {
namespace {

namespace fs = std::filesystem;

void put(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Sets a file's modification time without touching anything else.
void setMtime(const std::string& path, int64_t ns) {
  struct timespec ts[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW));
}

int64_t mtimeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(0, ::lstat(path.c_str(), &st));
  return ModTimeNs(st);
}

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "ws";
    ws_.Account = "acct";
    ws_.Slice = "p";
    ws_.IncludedPaths = std::vector<std::string>{"/acct/p"};
    fs::create_directories(root_ + "/.tw");
    ASSERT_FALSE(WriteJSONFile(root_ + "/.tw/slice.json", ws_.ToJSON(), 0644));
    // A workspace's base, as init leaves it for a slice with no files yet.
    BaseSnapshot base;
    base.CommitID = "sha256:c0";
    ASSERT_FALSE(WriteBaseSnapshotAt(root_, base));
    r_.Dir = root_;
    r_.Home = tmp_ / "home";
    r_.Stderr = &err_;
  }

  std::string at(const std::string& rel) const { return root_ + "/" + rel; }

  // stat_cache.json as the compact encoder (HTML escaped) writes `files`.
  static std::string encodedStatCache(const std::map<std::string, StatCacheEntry>& files) {
    Json entries = Json::object();
    for (const auto& [path, e] : files) AppendMember(entries, path, e.ToJSON());
    JSONWriteOptions opts;
    opts.indent = -1;
    opts.escapeHTML = true;
    opts.trailingNewline = false;
    return EncodeJSON(Json{{"files", std::move(entries)}}, opts);
  }

  std::pair<WorkingFiles, workspaceScanStats> scan(int workers = 0) {
    auto res = scanWorkspaceFilesWithStats(r_, ws_, Context::Background(), workers, {});
    EXPECT_TRUE(res.ok()) << res.error().Text();
    return res.ok() ? *res : std::pair<WorkingFiles, workspaceScanStats>{};
  }

  // Lets the clock move past the 10 ms window in which new files are not
  // recorded.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(25)); }

  store::testing::TempDir tmp_;
  std::string root_;
  Config ws_;
  cli::Runner r_;
  std::ostringstream err_;
};

TEST_F(ScanTest, FindsFilesAndLinksAndLeavesOutTheRest) {
  put(at("acct/p/a.txt"), "alpha");
  put(at("acct/p/bin/run"), "#!/bin/sh\n");
  ::chmod(at("acct/p/bin/run").c_str(), 0755);
  fs::create_symlink("../a.txt", at("acct/p/bin/link"));
  put(at("acct/p/sub/.tw"), "a stray .tw file");
  put(at("acct/p/.git/config"), "deep .git stays");
  put(at(".git/config"), "top .git is skipped");
  put(at(".agent-meta.json"), "{}");
  put(at(".agent-meta-123.tmp"), "{}");
  put(at("acct/p/.gitignore"), "*.o\n");
  put(at("acct/p/x.o"), "object");
  ASSERT_EQ(0, ::mkfifo(at("acct/p/pipe").c_str(), 0644));

  auto [files, stats] = scan();
  std::vector<std::string> paths;
  for (const auto& [p, f] : files) paths.push_back(p);
  EXPECT_EQ((std::vector<std::string>{"/acct/p/.git/config", "/acct/p/.gitignore", "/acct/p/a.txt",
                                      "/acct/p/bin/link", "/acct/p/bin/run"}),
            paths);
  const workingFile& link = files["/acct/p/bin/link"];
  EXPECT_EQ(0120000u, link.Mode);
  EXPECT_EQ(8, link.Size);
  EXPECT_EQ(store::RawContentHash("../a.txt"), link.ContentHash);
  EXPECT_EQ(0100755u, files["/acct/p/bin/run"].Mode);
  EXPECT_EQ(0100644u, files["/acct/p/a.txt"].Mode);
  EXPECT_EQ(store::RawContentHash("alpha"), files["/acct/p/a.txt"].ContentHash);
  EXPECT_EQ("acct/p/a.txt", files["/acct/p/a.txt"].RelPath);
  EXPECT_EQ(at("acct/p/a.txt"), files["/acct/p/a.txt"].AbsPath);
  EXPECT_EQ(5, stats.FileCount);
  // The link's target is in the object cache as its content.
  auto cache = store::ObjectCache::New(tmp_ / "home/.cache/tarnwick");
  ASSERT_TRUE(cache.ok());
  EXPECT_EQ("../a.txt", *cache->Read(link.ContentHash));
}

// A file at the workspace root, or anywhere outside the included paths,
// is no file of the slice: it is left out, and never stands in for one.
TEST_F(ScanTest, FilesOutsideTheSliceAreLeftOut) {
  put(at("acct/p/README"), "real");
  put(at("README"), "impostor");
  put(at(".gitignore"), "*.log\n");
  put(at("acct/other/x"), "beside");
  put(at("notes/deep/y"), "elsewhere");
  put(at("acct/p/run.log"), "ignored by the top's rules");
  auto [files, stats] = scan();
  EXPECT_EQ(1u, files.size());
  EXPECT_EQ(store::RawContentHash("real"), files["/acct/p/README"].ContentHash);
}

TEST_F(ScanTest, NestedWorkspacesAreLeftOutUnlessTracked) {
  put(at("acct/p/a"), "a");
  put(at("acct/p/inner/.tw/slice.json"), "{}");
  put(at("acct/p/inner/f"), "inner");
  put(at("acct/p/linked/x"), "x");
  fs::create_directory_symlink(at("acct/p/inner/.tw"), at("acct/p/linked/.tw"));
  auto [files, stats] = scan();
  EXPECT_EQ(0u, files.count("/acct/p/inner/f"));
  EXPECT_EQ(1u, files.count("/acct/p/linked/x"));
  EXPECT_EQ(0u, files.count("/acct/p/linked/.tw"));
  EXPECT_EQ(1u, files.count("/acct/p/a"));
  EXPECT_EQ("warning: skipping acct/p/inner: it is another tw workspace (it has its own .tw); its files are not part "
            "of this one\n",
            err_.str());

  // With a base file inside, it is an ordinary folder.
  FileMap base = {{"/acct/p/inner/f", BaseSnapshotFile{"/acct/p/inner/f", "acct/p/inner/f", "", 0100644, 5}}};
  err_.str("");
  auto res = scanWorkspaceFilesWithStats(r_, ws_, Context::Background(), 0, {&base});
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(1u, res->first.count("/acct/p/inner/f"));
  EXPECT_EQ("", err_.str());
}

TEST_F(ScanTest, StatCacheVouchesOnlyForUnchangedFiles) {
  put(at("acct/p/a"), "aaaa");
  put(at("acct/p/b"), "bbbb");
  put(at("acct/p/c"), "cccc");
  settle();
  auto first = scan();
  EXPECT_EQ(3, first.second.HashWorkers);
  StatCache sc = ReadStatCache(root_);
  ASSERT_EQ(3u, sc.Files.size());
  EXPECT_EQ(store::RawContentHash("aaaa"), sc.Files["acct/p/a"].ContentHash);
  EXPECT_NE(0u, sc.Files["acct/p/a"].Inode);
  struct stat st;
  ASSERT_EQ(0, ::stat((root_ + "/.tw/stat_cache.json").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  // Nothing changed: nothing hashed.
  auto second = scan();
  EXPECT_EQ(0, second.second.HashWorkers);

  // Same size, old modification time put back (as cp -p, rsync -a or
  // touch -r do): the change time gives it away.
  int64_t old = mtimeOf(at("acct/p/a"));
  put(at("acct/p/a"), "AAAA");
  setMtime(at("acct/p/a"), old);
  // Replaced by a new file under the old times: a new inode.
  int64_t oldB = mtimeOf(at("acct/p/b"));
  put(at("acct/p/b.new"), "BBBB");
  setMtime(at("acct/p/b.new"), oldB);
  fs::rename(at("acct/p/b.new"), at("acct/p/b"));
  // Only the modification time moved: hashed again, same content.
  setMtime(at("acct/p/c"), mtimeOf(at("acct/p/c")) - 1000000000);
  auto third = scan(8);
  EXPECT_EQ(3, third.second.HashWorkers);
  EXPECT_EQ(store::RawContentHash("AAAA"), third.first["/acct/p/a"].ContentHash);
  EXPECT_EQ(store::RawContentHash("BBBB"), third.first["/acct/p/b"].ContentHash);
  EXPECT_EQ(store::RawContentHash("cccc"), third.first["/acct/p/c"].ContentHash);
}

TEST_F(ScanTest, StatCacheRecordRules) {
  put(at("acct/p/old"), "o");
  put(at("acct/p/gone"), "g");
  settle();
  scan();
  ASSERT_EQ(2u, ReadStatCache(root_).Files.size());

  // A file changed within 10 ms of the scan start gets no entry (and is
  // hashed again next time); a removed file leaves the cache.
  fs::remove(at("acct/p/gone"));
  put(at("acct/p/fresh"), "f");
  setMtime(at("acct/p/fresh"), mtimeOf(at("acct/p/old")) + 3600'000'000'000);
  scan();
  StatCache sc = ReadStatCache(root_);
  EXPECT_EQ(1u, sc.Files.count("acct/p/old"));
  EXPECT_EQ(0u, sc.Files.count("acct/p/gone"));
  EXPECT_EQ(0u, sc.Files.count("acct/p/fresh"));
  EXPECT_EQ(1, scan().second.HashWorkers);

  // A damaged cache hashes everything and is rewritten valid.
  setMtime(at("acct/p/fresh"), mtimeOf(at("acct/p/old")));
  put(root_ + "/.tw/stat_cache.json", "{\"files\": [");
  settle();
  auto again = scan();
  EXPECT_EQ(2, again.second.HashWorkers);
  EXPECT_EQ(2u, ReadStatCache(root_).Files.size());
}

TEST_F(ScanTest, EmptyWorkspaceAndWorkerCounts) {
  auto [files, stats] = scan(8);
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(0, stats.HashWorkers);
  EXPECT_FALSE(fs::exists(root_ + "/.tw/stat_cache.json"));  // nothing before, nothing now
  put(at("acct/p/one"), "1");
  EXPECT_EQ(1, scan(8).second.HashWorkers);
}

TEST(RecordStatCacheTest, CutOffAndChanges) {
  store::testing::TempDir tmp;
  int64_t start = 1'000'000'000'000;
  auto cand = [](std::string rel, int64_t mtime, int64_t ctime, bool link = false) {
    workspaceScanCandidate c;
    c.relPath = rel;
    c.size = 1;
    c.mode = link ? 0120000 : 0100644;
    c.stat = FileStat{1, mtime, c.mode, ctime, 7};
    if (link) c.linkTarget = "t";
    return c;
  };
  ScanCandidates cands = {
      cand("old", start - 20'000'000, start - 20'000'000),
      cand("edge", start - 10'000'000, start - 20'000'000),    // at the cut-off: no entry
      cand("chmod", start - 20'000'000, start - 5'000'000),    // metadata changed just now: no entry
      cand("link", start - 20'000'000, start - 20'000'000, true),
  };
  std::string hash = "sha256:x";
  std::vector<std::string*> objs(4, &hash);
  recordStatCache(tmp.path(), StatCache{}, cands, objs, start);
  StatCache sc = ReadStatCache(tmp.path());
  ASSERT_EQ(1u, sc.Files.size());
  EXPECT_EQ(start - 20'000'000, sc.Files["old"].ModTimeNs);

  // Unchanged: the file is not rewritten.
  int64_t written = mtimeOf(tmp / ".tw/stat_cache.json");
  setMtime(tmp / ".tw/stat_cache.json", written - 5'000'000'000);
  recordStatCache(tmp.path(), sc, cands, objs, start);
  EXPECT_EQ(written - 5'000'000'000, mtimeOf(tmp / ".tw/stat_cache.json"));
}

TEST(HashWorkspaceFilesTest, OrderWorkersAndFirstError) {
  std::vector<std::string> paths;
  for (int i = 0; i < 50; i++) paths.push_back("p" + std::to_string(i));
  std::atomic<int> calls{0};
  auto res = hashWorkspaceFiles(Context::Background(), paths, 3, [&](const std::string& p) -> Result<store::Object> {
    calls++;
    return store::Object{"h-" + p, 1};
  });
  ASSERT_TRUE(res.ok());
  for (size_t i = 0; i < paths.size(); i++) EXPECT_EQ("h-" + paths[i], (*res)[i].ContentHash);
  EXPECT_EQ(50, calls.load());

  auto bad = hashWorkspaceFiles(Context::Background(), paths, 4, [&](const std::string& p) -> Result<store::Object> {
    if (p == "p7") return MakeError("disk on fire");
    return store::Object{"h", 1};
  });
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ("hash workspace file p7: disk on fire", bad.error().Text());

  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  auto cancelled = hashWorkspaceFiles(ctx, paths, 2, [](const std::string&) -> Result<store::Object> {
    return store::Object{"h", 1};
  });
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(Canceled()));
  EXPECT_TRUE(hashWorkspaceFiles(ctx, {}, 2, nullptr)->empty());
}

TEST(ShouldSkipTest, Table) {
  struct Case {
    const char* rel;
    bool skip;
  } cases[] = {
      {".tw", true}, {"a/.tw", true}, {".tw/x", true}, {".git", true}, {".git/config", true}, {"a/.git", false},
      {".tarnwick/x", true}, {"a/.tarnwick", false}, {".agent-meta.json", true}, {".agent-meta-1.tmp", true},
      {".agent-meta-.tmp", true}, {"a/.agent-meta.json", false}, {".agent-meta-x", false}, {"src/a.go", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(c.skip, shouldSkip(c.rel));
  }
}

}  // namespace
}  // namespace tw::workspace

namespace tw::workspace {
namespace {

// The stat cache's usual form is read without a document tree; anything else
// goes through the general decoder, which drops a damaged cache whole.
TEST_F(ScanTest, StatCacheForms) {
  struct Case {
    const char* name;
    const char* text;
    std::map<std::string, StatCacheEntry> want;
  };
  const StatCacheEntry full{5, 100, 0100644, "sha256:ab", 101, 7};
  const Case cases[] = {
      {"usual", R"({"files":{"a/x":{"size":5,"mtime_ns":100,"mode":33188,"content_hash":"sha256:ab","ctime_ns":101,"ino":7}}})",
       {{"a/x", full}}},
      {"spaces, other order, unknown members",
       R"( { "v" : [1.5, null], "files" : { "a/x" : { "ino":7, "ctime_ns":101, "content_hash":"sha256:ab", "new":{}, "mode":33188, "mtime_ns":100, "size":5 } } } )",
       {{"a/x", full}}},
      {"a null member reads as absent", R"({"files":{"a/x":{"size":5,"content_hash":null}}})",
       {{"a/x", StatCacheEntry{5, 0, 0, "", 0, 0}}}},
      {"a repeated path: the last", R"({"files":{"a/x":{"size":1},"a/x":{"size":2}}})",
       {{"a/x", StatCacheEntry{2, 0, 0, "", 0, 0}}}},
      {"a float drops the cache", R"({"files":{"a/x":{"size":1.5},"a/y":{"size":1}}})", {}},
      {"a string size drops the cache", R"({"files":{"a/x":{"size":"1"}}})", {}},
      {"an entry that is no object drops the cache", R"({"files":{"a/x":[]}})", {}},
      {"no files", R"({"other":{}})", {}},
      {"truncated", R"({"files":{"a/x":{"size":1)", {}},
      {"an escaped path", R"({"files":{"a\u003cb":{"size":5,"content_hash":"sha256:a\u0062"},"a/x":{"size":1}}})",
       {{"a<b", StatCacheEntry{5, 0, 0, "sha256:ab", 0, 0}}, {"a/x", StatCacheEntry{1, 0, 0, "", 0, 0}}}},
      {"line counts, binary, none",
       R"({"files":{"a":{"size":5,"lines":3},"b":{"size":5,"lines":-2},"c":{"size":5,"lines":0},"d":{"size":5}}})",
       {{"a", StatCacheEntry{5, 0, 0, "", 0, 0, 3}},
        {"b", StatCacheEntry{5, 0, 0, "", 0, 0, kLinesBinary}},
        {"c", StatCacheEntry{5, 0, 0, "", 0, 0, 0}},
        {"d", StatCacheEntry{5, 0, 0, "", 0, 0, kLinesUnknown}}}},
      {"lines given twice: the last", R"({"files":{"a":{"size":5,"lines":3,"lines":4}}})",
       {{"a", StatCacheEntry{5, 0, 0, "", 0, 0, 4}}}},
      {"paths out of order", R"({"files":{"b":{"size":1},"a":{"size":2}}})",
       {{"a", StatCacheEntry{2, 0, 0, "", 0, 0}}, {"b", StatCacheEntry{1, 0, 0, "", 0, 0}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(root_ + "/.tw/stat_cache.json", c.text);
    EXPECT_EQ(ReadStatCache(root_).Files, c.want);
    // The index a scan reads holds the same, in path order.
    StatCacheIndex index = StatCacheIndex::Read(root_);
    std::map<std::string, StatCacheEntry> got;
    std::vector<std::string> order;
    for (size_t i = 0; i < index.size(); ++i) {
      StatCacheRecord rec = index.at(i);
      got[std::string(rec.path)] = rec.Entry();
      order.emplace_back(rec.path);
    }
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(index.writtenAtNs() != 0, !c.want.empty());
  }
}

// The cache is written piece by piece, byte for byte as the encoder writes
// its document, and reads back as it was.
TEST_F(ScanTest, StatCacheWrittenAsTheEncoderWritesIt) {
  std::map<std::string, StatCacheEntry> files = {
      {"a/<b>&\"q\"", StatCacheEntry{5, 100, 0100644, "sha256:ab", 101, 7}},
      {"a/\xc3\xa9t\xc3\xa9\x01", StatCacheEntry{0, -1, 0100755, "", 0, UINT64_MAX}},
      {"z", StatCacheEntry{1LL << 40, 2, 0100644, "sha256:\u2028", 3, 4}},
      {"z/counted", StatCacheEntry{6, 2, 0100644, "sha256:cd", 3, 5, 12}},
      {"z/binary", StatCacheEntry{6, 2, 0100644, "sha256:ef", 3, 6, kLinesBinary}},
  };
  WriteStatCache(root_, files);
  auto text = ReadFile(root_ + "/.tw/stat_cache.json");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(encodedStatCache(files), *text);
  EXPECT_EQ(files, ReadStatCache(root_).Files);
  struct stat st;
  ASSERT_EQ(0, ::stat((root_ + "/.tw/stat_cache.json").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

// A large cache is formatted in pieces side by side and still written as
// the encoder writes it. Few changes to it go to the delta beside it, which
// amends only the file it was made for; many rewrite the file.
TEST_F(ScanTest, LargeCacheKeepsFewChangesInADelta) {
  const std::string json = root_ + "/.tw/stat_cache.json", delta = root_ + "/.tw/stat_cache.delta";
  auto bytesOf = [](const std::string& path) {
    auto text = ReadFile(path);
    return text.ok() ? *text : std::string();
  };
  std::map<std::string, StatCacheEntry> files;
  for (int i = 0; i < 9000; ++i) {
    std::string path = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
    files[path] = StatCacheEntry{i, 1000 + i, 0100644, "sha256:" + std::to_string(i), 2000 + i, 10u + i};
  }
  WriteStatCache(root_, files);
  EXPECT_EQ(encodedStatCache(files), bytesOf(json));
  EXPECT_EQ(files, ReadStatCache(root_).Files);

  auto viewOf = [](const std::map<std::string, StatCacheEntry>& m) {
    std::vector<StatCacheRecord> view;
    for (const auto& [path, e] : m) {
      view.push_back(StatCacheRecord{path, e.ContentHash, e.Size, e.ModTimeNs, e.ChangeTimeNs, e.Inode, e.Mode});
    }
    return view;
  };
  // One file changed, one gone, one new (first of all), one past the last.
  std::map<std::string, StatCacheEntry> next = files;
  next["d3/f10"].ModTimeNs += 5;
  next.erase("d0/f7");
  next["a/new"] = StatCacheEntry{1, 2, 0100755, "sha256:new", 3, 4};
  next["z/last"] = StatCacheEntry{5, 6, 0100644, "sha256:last", 7, 8};
  const std::string before = bytesOf(json);
  const int64_t jsonTime = mtimeOf(json);
  StatCacheIndex::Read(root_).Record(root_, viewOf(next));
  EXPECT_EQ(before, bytesOf(json));
  ASSERT_TRUE(fs::exists(delta));
  EXPECT_EQ(next, ReadStatCache(root_).Files);
  StatCacheIndex index = StatCacheIndex::Read(root_);
  EXPECT_EQ(index.size(), next.size());
  ASSERT_TRUE(index.Find("d3/f10"));
  EXPECT_EQ(index.Find("d3/f10")->WrittenAtNs, mtimeOf(delta));
  ASSERT_TRUE(index.Find("d4/f11"));
  EXPECT_EQ(index.Find("d4/f11")->WrittenAtNs, jsonTime);
  EXPECT_FALSE(index.Find("d0/f7"));
  EXPECT_EQ(index.Find("a/new")->hash, "sha256:new");
  // The same view again writes nothing.
  const std::string deltaBytes = bytesOf(delta);
  setMtime(delta, mtimeOf(delta) - 1'000'000'000);
  const int64_t deltaTime = mtimeOf(delta);
  index.Record(root_, viewOf(next));
  EXPECT_EQ(deltaTime, mtimeOf(delta));

  // A damaged delta is not used: those files are hashed again.
  std::string damaged = deltaBytes;
  damaged.back() ^= 1;
  put(delta, damaged);
  EXPECT_EQ(files, ReadStatCache(root_).Files);

  // Many changes rewrite the file, and the delta goes.
  std::map<std::string, StatCacheEntry> many = next;
  for (int i = 0; i < 200; ++i) many["d1/f" + std::to_string(i * 7 + 1)].Size += 1;
  put(delta, deltaBytes);
  StatCacheIndex::Read(root_).Record(root_, viewOf(many));
  EXPECT_NE(before, bytesOf(json));
  EXPECT_FALSE(fs::exists(delta));
  EXPECT_EQ(many, ReadStatCache(root_).Files);

  // A delta made for an earlier file amends nothing.
  put(delta, deltaBytes);
  EXPECT_EQ(many, ReadStatCache(root_).Files);

  // A small cache is always written whole.
  std::map<std::string, StatCacheEntry> small = {{"a", StatCacheEntry{1, 2, 0100644, "sha256:a", 3, 4}},
                                                 {"b", StatCacheEntry{1, 2, 0100644, "sha256:b", 3, 5}}};
  WriteStatCache(root_, small);
  small["b"].Size = 9;
  StatCacheIndex::Read(root_).Record(root_, viewOf(small));
  EXPECT_FALSE(fs::exists(delta));
  EXPECT_EQ(small, ReadStatCache(root_).Files);
}

// In a large workspace a scan that finds a few files changed records them
// in the delta, and the next scan takes their hashes from it.
TEST_F(ScanTest, ChangedFilesOfALargeWorkspaceAreVouchedForFromTheDelta) {
  for (int i = 0; i < 4200; ++i) put(at("acct/p/d" + std::to_string(i % 10) + "/f" + std::to_string(i)), "x");
  settle();
  scan();
  const std::string json = root_ + "/.tw/stat_cache.json";
  const int64_t jsonTime = mtimeOf(json);
  put(at("acct/p/d3/f3"), "changed");
  put(at("acct/p/d0/new"), "new");
  settle();
  auto second = scan();
  EXPECT_GT(second.second.HashWorkers, 0);
  EXPECT_EQ(jsonTime, mtimeOf(json));
  EXPECT_TRUE(fs::exists(root_ + "/.tw/stat_cache.delta"));
  auto third = scan();
  EXPECT_EQ(third.second.HashWorkers, 0);
  EXPECT_EQ(third.first.at("/acct/p/d3/f3").ContentHash, store::RawContentHash("changed"));
  EXPECT_EQ(third.first.size(), 4201u);
}

// Enough files for the pool's threads: the result is the same as one
// thread's, in the order of the paths, with every hash right, and a second
// scan hashes nothing but the link.
TEST_F(ScanTest, ManyFoldersScannedByThePool) {
  std::map<std::string, std::string> want;  // global path -> content
  for (int d = 0; d < 30; ++d) {
    for (int f = 0; f < 60; ++f) {
      // Names that sort before "/" next to folders of the same stem.
      std::string rel = "acct/p/d" + std::to_string(d) + (f % 7 == 0 ? "-x" : "/s" + std::to_string(f % 3)) + "/f" +
                        std::to_string(f);
      std::string data = "file " + rel + std::string(static_cast<size_t>(f), '.');
      put(at(rel), data);
      want["/" + rel] = data;
    }
  }
  fs::create_symlink("../d0-x/f0", at("acct/p/d1/lnk"));
  want["/acct/p/d1/lnk"] = "../d0-x/f0";
  settle();
  auto first = scan();
  ASSERT_EQ(want.size(), first.first.size());
  EXPECT_GT(first.second.HashWorkers, 1);
  auto w = want.begin();
  for (const auto& [path, f] : first.first) {
    ASSERT_EQ(w->first, path);
    EXPECT_EQ(store::RawContentHash(w->second), f.ContentHash) << path;
    EXPECT_EQ(root_ + path, f.AbsPath);
    ++w;
  }
  EXPECT_EQ(0120000u, first.first["/acct/p/d1/lnk"].Mode);
  auto second = scan();
  EXPECT_EQ(1, second.second.HashWorkers);  // the link, never vouched for
  EXPECT_EQ(static_cast<int>(want.size()), second.second.FileCount);
  for (const auto& [path, f] : second.first) {
    if (path == "/acct/p/d1/lnk") continue;
    EXPECT_EQ(first.first[path].ContentHash, f.ContentHash) << path;
  }
}

// The scan that compares with a base on its way finds what the full scan
// and diffWorkingFiles find, keeps only the files that differ, and keeps the
// stat cache as the full scan does.
TEST_F(ScanTest, ScanAgainstBaseAgreesWithTheFullScan) {
  put(at("acct/p/same"), "same");
  put(at("acct/p/edited"), "before");
  put(at("acct/p/gone"), "gone");
  put(at("acct/p/run"), "#!/bin/sh\n");
  put(at("acct/p/a/x"), "under a");
  put(at("acct/p/a-b"), "sorts before a/x");
  put(at("acct/p/link"), "../same");
  settle();
  FileMap base;
  for (const auto& [path, f] : scan().first) {
    base[path] = BaseSnapshotFile{path, f.RelPath, f.ContentHash, f.Mode, f.Size};
  }
  base["/acct/p/link"].Mode = 0120000;         // a base link held as a plain file with its target
  base["/acct/p/a.c"] = base["/acct/p/a-b"];    // in the base only, between a-b and a/x
  base["/acct/p/zz"] = base["/acct/p/same"];    // in the base only, after every file

  put(at("acct/p/edited"), "after!");
  fs::remove(at("acct/p/gone"));
  ::chmod(at("acct/p/run").c_str(), 0755);
  put(at("acct/p/a/new"), "new");
  put(at("acct/p/a0"), "new after a/");
  settle();
  auto full = scan();
  FileEdits want = diffWorkingFiles(base, full.first);
  auto res = scanWorkspaceAgainstBase(r_, ws_, Context::Background(), 0, base);
  ASSERT_TRUE(res.ok()) << res.error().Text();
  std::vector<std::string> wantChanged, wantMissing;
  for (const auto& e : want) (e.op() == "delete" ? wantMissing : wantChanged).push_back(e.path());
  EXPECT_EQ((std::vector<std::string>{"/acct/p/a.c", "/acct/p/gone", "/acct/p/zz"}), wantMissing);
  EXPECT_EQ(wantMissing, res->missing);
  std::vector<std::string> changed;
  for (const auto& [path, f] : res->changed) {
    changed.push_back(path);
    EXPECT_EQ(full.first[path].ContentHash, f.ContentHash) << path;
    EXPECT_EQ(full.first[path].Mode, f.Mode) << path;
    EXPECT_EQ(full.first[path].AbsPath, f.AbsPath) << path;
    EXPECT_EQ(full.first[path].RelPath, f.RelPath) << path;
    EXPECT_EQ(full.first[path].Size, f.Size) << path;
  }
  EXPECT_EQ((std::vector<std::string>{"/acct/p/a/new", "/acct/p/a0", "/acct/p/edited", "/acct/p/run"}), changed);
  EXPECT_EQ(wantChanged, changed);
  EXPECT_EQ(8, res->stats.FileCount);
  // The base read in place from its binary form compares the same.
  auto viaIndex = scanWorkspaceAgainstBase(r_, ws_, Context::Background(), 0, BaseSnapshotIndex::Of("", base));
  ASSERT_TRUE(viaIndex.ok()) << viaIndex.error().Text();
  EXPECT_EQ(res->missing, viaIndex->missing);
  std::vector<std::string> changedViaIndex;
  for (const auto& [path, f] : viaIndex->changed) changedViaIndex.push_back(path);
  EXPECT_EQ(changed, changedViaIndex);
  EXPECT_EQ(res->base.size(), viaIndex->base.size());

  // The full scan recorded every file: nothing is hashed, nothing rewritten.
  int64_t written = mtimeOf(root_ + "/.tw/stat_cache.json");
  EXPECT_EQ(0, res->stats.HashWorkers);
  // An edit is hashed again and recorded as the full scan records it.
  int64_t old = mtimeOf(at("acct/p/same"));
  put(at("acct/p/same"), "SAME");
  setMtime(at("acct/p/same"), old);
  settle();
  auto again = scanWorkspaceAgainstBase(r_, ws_, Context::Background(), 0, base);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(1, again->stats.HashWorkers);
  ASSERT_EQ(1u, again->changed.count("/acct/p/same"));
  EXPECT_EQ(store::RawContentHash("SAME"), again->changed["/acct/p/same"].ContentHash);
  StatCache sc = ReadStatCache(root_);
  EXPECT_EQ(8u, sc.Files.size());
  EXPECT_EQ(store::RawContentHash("SAME"), sc.Files["acct/p/same"].ContentHash);
  EXPECT_NE(written, 0);
}

// What status shows of new files comes from the cache with their hash, and
// no later than the hash stops vouching for them.
TEST_F(ScanTest, NewFilesKeepTheirLineCountsInTheCache) {
  put(at("acct/p/tracked"), "t\n");
  settle();
  FileMap base;
  for (const auto& [path, f] : scan().first) base[path] = BaseSnapshotFile{path, f.RelPath, f.ContentHash, f.Mode, f.Size};
  put(at("acct/p/text"), "a\nb\nc");
  put(at("acct/p/bin"), std::string("x\0y\n", 4));
  put(at("acct/p/empty"), "");
  put(at("acct/p/swap"), "1\n2\n");
  settle();
  auto cache = store::ObjectCache::New(tmp_ / "home/cache");
  ASSERT_TRUE(cache.ok());
  struct shown {
    int64_t added;
    bool counted, binary;
    bool operator==(const shown&) const = default;
  };
  // The changes as status shows them; `unread`: the summary may not read a
  // working file (their paths lead nowhere), only take what the scan knew.
  auto status = [&](bool unread, int* hashed) {
    auto res = scanWorkspaceAgainstBase(r_, ws_, Context::Background(), 0, base);
    EXPECT_TRUE(res.ok()) << res.error().Text();
    if (!res.ok()) return std::map<std::string, shown>{};
    *hashed = res->stats.HashWorkers;
    workspaceEdits edits = editsFromScan(std::move(*res));
    if (unread) {
      for (auto& [path, f] : edits.files) f.AbsPath = root_ + "/nowhere" + path;
    }
    std::map<std::string, shown> out;
    for (const auto& c : summarizeWorkspaceChanges(edits.edits, edits.baseFiles, edits.files, &*cache)) {
      EXPECT_EQ("added", c.Kind) << c.Path;
      out[c.Path] = shown{c.Added, c.Counted, c.Binary};
    }
    return out;
  };
  std::map<std::string, shown> want = {{"/acct/p/bin", {0, false, true}},
                                       {"/acct/p/empty", {0, true, false}},
                                       {"/acct/p/swap", {2, true, false}},
                                       {"/acct/p/text", {3, true, false}}};
  int hashed = 0;
  EXPECT_EQ(want, status(false, &hashed));
  EXPECT_EQ(4, hashed);
  StatCache sc = ReadStatCache(root_);
  EXPECT_EQ(3, sc.Files["acct/p/text"].Lines);
  EXPECT_EQ(kLinesBinary, sc.Files["acct/p/bin"].Lines);
  EXPECT_EQ(0, sc.Files["acct/p/empty"].Lines);
  // Vouched for: neither hashed nor read.
  EXPECT_EQ(want, status(true, &hashed));
  EXPECT_EQ(0, hashed);

  // Edited in place to the same size under the same modification time, and
  // replaced by a rename under the old size and times: read again.
  int64_t textTime = mtimeOf(at("acct/p/text")), swapTime = mtimeOf(at("acct/p/swap"));
  put(at("acct/p/text"), "abcd\n");
  setMtime(at("acct/p/text"), textTime);
  put(at("acct/p/swap.new"), "1234");
  setMtime(at("acct/p/swap.new"), swapTime);
  fs::rename(at("acct/p/swap.new"), at("acct/p/swap"));
  want["/acct/p/text"] = {1, true, false};
  want["/acct/p/swap"] = {1, true, false};
  settle();
  EXPECT_EQ(want, status(false, &hashed));
  EXPECT_EQ(2, hashed);
  EXPECT_EQ(want, status(true, &hashed));

  // A cache whose entries vouch for the hashes but hold no counts (as one
  // written before they were kept): each new file is read once more, and
  // its counts recorded.
  sc = ReadStatCache(root_);
  for (auto& [path, e] : sc.Files) e.Lines = kLinesUnknown;
  WriteStatCache(root_, sc.Files);
  settle();
  EXPECT_EQ(want, status(false, &hashed));
  EXPECT_EQ(0, hashed);
  EXPECT_EQ(1, ReadStatCache(root_).Files["acct/p/text"].Lines);
  EXPECT_EQ(want, status(true, &hashed));

  // A damaged binary form beside the cache is ignored, and made again from
  // the JSON file.
  for (const char* damage : {"twstat02 garbage", ""}) {
    put(root_ + "/.tw/stat_cache.bin", damage);
    EXPECT_EQ(want, status(true, &hashed));
    EXPECT_EQ(0, hashed);
  }
}

}  // namespace
}  // namespace tw::workspace
