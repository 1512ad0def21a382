// Remote reads: prefetch, single files, and diff batches with halving.
#include "store/remote_read.h"

#include "base/coded_error.h"
#include "store/content_hash.h"
#include "store/transfer_fixture.h"

namespace tw::store {
namespace {

using testing::TransferTest;

// The helpers pair up: commitFiles makes a commit of known contents, and batchSizes shows how the
// read of it was cut into requests.
class RemoteReadTest : public TransferTest {
 protected:
  // Puts the new commit's id into `c` and returns the paths in index order. Index 3 becomes
  // "/alice/d/1003" holding "content 3", so a test can tell from the index which bytes belong to a
  // path.
  std::vector<std::string> commitFiles(int n, v1::Commit* c) {
    std::map<std::string, std::string> files;
    std::vector<std::string> paths;
    for (int i = 0; i < n; i++) {
      std::string p = "/alice/d/" + std::to_string(1000 + i);
      files[p] = "content " + std::to_string(i);
      paths.push_back(p);
    }
    c->set_id(commit(files));
    return paths;
  }
  // One number per ReadFiles call in the journal, refused calls included, which is how the halving
  // steps become visible.
  std::vector<int> batchSizes() {
    std::vector<int> out;
    for (const auto& c : calls("RepositoryService/ReadFiles")) out.push_back(c.Request<v1::ReadFilesRequest>().paths_size());
    return out;
  }
};

// 257 paths are one more than kDiffChunkPaths, so they need a full request of 256 and a second one
// of 1.
TEST_F(RemoteReadTest, ChunksOf256AndMissingFiles) {
  v1::Commit c;
  auto paths = commitFiles(257, &c);
  auto got = batchReadCommitDiffFiles(ctx(), &*repo_, &*blob_, &cache_, &c, paths);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  auto sizes = batchSizes();
  // Sorting through reverse iterators gives descending order. Up to kDiffReadWorkers requests run
  // at once, so the order in which the two arrive is not fixed.
  std::sort(sizes.rbegin(), sizes.rend());
  EXPECT_EQ(sizes, (std::vector<int>{256, 1}));
  EXPECT_EQ(got->size(), 257u);
  EXPECT_EQ(got->at(paths[3]).Data, "content 3");
  for (const auto& call : calls("RepositoryService/ReadFiles")) {
    // A diff reads by commit alone, so the request must carry no slice.
    EXPECT_FALSE(call.Request<v1::ReadFilesRequest>().has_slice());
  }

  // A path the answer leaves out does not exist.
  behave([](auto& b) { b.readFilesEntries = "drop_last"; });
  // The server drops the last entry of its answer, here paths[1]. The result must still hold a key
  // for it, since at() is used on every requested path.
  auto two = batchReadCommitDiffFiles(ctx(), &*repo_, &*blob_, &cache_, &c, {paths[0], paths[1]});
  ASSERT_TRUE(two.ok());
  EXPECT_TRUE(two->at(paths[0]).Exists);
  EXPECT_FALSE(two->at(paths[1]).Exists);
}

TEST_F(RemoteReadTest, RefusedChunksAreHalvedThenReadSingly) {
  v1::Commit c;
  auto paths = commitFiles(9, &c);
  // Three refusals cover the whole descent: 9 paths are above kDiffSingleReadMax (8) and split
  // into 4 and 5. Both halves are refused too but are small enough to be read file by file, which
  // makes 4 + 5 = 9 ReadFile calls.
  fault("RepositoryService/ReadFiles", grpc::StatusCode::RESOURCE_EXHAUSTED, 3);
  auto got = batchReadCommitDiffFiles(ctx(), &*repo_, &*blob_, &cache_, &c, paths);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(batchSizes(), (std::vector<int>{9, 4, 5}));
  EXPECT_EQ(calls("RepositoryService/ReadFile").size(), 9u);
  for (const auto& p : paths) EXPECT_TRUE(got->at(p).Exists);
}

TEST_F(RemoteReadTest, UnimplementedChunkIsReadSinglyAtOnce) {
  v1::Commit c;
  auto paths = commitFiles(20, &c);
  paths.push_back("/alice/d/missing");
  // UNIMPLEMENTED says the call itself is not there, so smaller chunks would not help. The 21
  // paths are above the limit of 8, yet no halving follows the one refused request.
  fault("RepositoryService/ReadFiles", grpc::StatusCode::UNIMPLEMENTED, 1);
  auto got = batchReadCommitDiffFiles(ctx(), &*repo_, &*blob_, &cache_, &c, paths);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(batchSizes(), (std::vector<int>{21}));
  EXPECT_EQ(calls("RepositoryService/ReadFile").size(), 21u);
  // The missing file is one of the 21 single reads; its absence becomes Exists = false and does
  // not fail the batch.
  EXPECT_FALSE(got->at("/alice/d/missing").Exists);
  EXPECT_EQ(got->at(paths[0]).Data, "content 0");
}

// Knowing the entries: a path missing at the commit is not asked for,
// batches stop at 4 MiB, and what was read comes from the cache next time.
TEST_F(RemoteReadTest, EntriesSkipMissingPathsCutBatchesByBytesAndFillTheCache) {
  v1::Commit c;
  auto paths = commitFiles(300, &c);
  paths.push_back("/alice/d/missing");
  paths.push_back("/alice/gone/missing");
  auto entries = readCommitPathEntries(ctx(), *repo_, c.id(), paths);
  ASSERT_TRUE(entries.ok()) << entries.error().Text();
  // The two missing paths get no entry, and Unknown stays empty even for the folder that does not
  // exist: both are known to be absent, not undecided.
  EXPECT_EQ(entries->Entries.size(), 300u);
  EXPECT_TRUE(entries->Unknown.empty());
  auto got = batchReadCommitDiffFiles(ctx(), &*repo_, &*blob_, &cache_, &c, paths, *entries);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  auto sizes = batchSizes();
  std::sort(sizes.rbegin(), sizes.rend());
  // Only the 300 paths with entries are asked for, 256 + 44. Had the two missing ones been sent,
  // the second batch would hold 46.
  EXPECT_EQ(sizes, (std::vector<int>{256, 44}));
  EXPECT_FALSE(got->at("/alice/d/missing").Exists);
  EXPECT_FALSE(got->at("/alice/gone/missing").Exists);
  EXPECT_EQ(got->at(paths[3]).Data, "content 3");

  // Emptied so that the count below covers the second read alone; it must be zero for calls of
  // every kind, not just ReadFiles.
  server_.journal().Clear();
  auto again = batchReadCommitDiffFiles(ctx(), &*repo_, &*blob_, &cache_, &c, paths, *entries);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(server_.journal().Count(), 0u);
  EXPECT_EQ(again->at(paths[299]).Data, "content 299");
  EXPECT_TRUE(again->at(paths[0]).Exists);

  // Three files of 3 MiB: one a batch.
  std::string big(3 << 20, 'x');
  v1::Commit b;
  // The last letter gives each file its own content and hash, so one cached content cannot answer
  // for another. Two files come to 6 MiB and 2 bytes, above kDiffChunkBytes (4 MiB), so no two fit
  // in one batch.
  b.set_id(commit({{"/alice/big/a", big + "a"}, {"/alice/big/b", big + "b"}, {"/alice/big/c", big + "c"}}));
  std::vector<std::string> bigPaths = {"/alice/big/a", "/alice/big/b", "/alice/big/c"};
  auto bigEntries = readCommitPathEntries(ctx(), *repo_, b.id(), bigPaths);
  ASSERT_TRUE(bigEntries.ok());
  server_.journal().Clear();
  auto three = batchReadCommitDiffFiles(ctx(), &*repo_, &*blob_, &cache_, &b, bigPaths, *bigEntries);
  ASSERT_TRUE(three.ok()) << three.error().Text();
  EXPECT_EQ(batchSizes(), (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(three->at("/alice/big/c").Data, big + "c");
}

// A server that will not list a folder leaves its paths unknown: they are
// read as before, and their modes are not known.
TEST_F(RemoteReadTest, UnlistedFoldersAreReadAsBefore) {
  v1::Commit c;
  auto paths = commitFiles(3, &c);
  // The three files share the folder /alice/d, so a single refused listing leaves all of them
  // unknown. The refusal is not an error of readCommitPathEntries.
  fault("RepositoryService/ListDirectory", grpc::StatusCode::UNIMPLEMENTED, 1);
  auto entries = readCommitPathEntries(ctx(), *repo_, c.id(), paths);
  ASSERT_TRUE(entries.ok()) << entries.error().Text();
  EXPECT_TRUE(entries->Entries.empty());
  EXPECT_EQ(entries->Unknown.size(), 3u);
  auto got = batchReadCommitDiffFiles(ctx(), &*repo_, &*blob_, &cache_, &c, paths, *entries);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->at(paths[1]).Data, "content 1");
}

TEST_F(RemoteReadTest, NoCommitMeansNothingExists) {
  // A null commit stands for a side of the diff that has no files. Each path still gets its entry,
  // and the server is not called.
  auto got = batchReadCommitDiffFiles(ctx(), &*repo_, &*blob_, &cache_, nullptr, {"/alice/a"});
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->at("/alice/a").Exists);
  EXPECT_EQ(server_.journal().Count(), 0u);
}

TEST_F(RemoteReadTest, PrefetchAndSingleTarget) {
  std::string commitID = commit({{"/alice/a", "alpha"}, {"/alice/b", "beta"}});
  // The hashed target ends up in the cache and is left out of the returned map; the one without a
  // hash has no cache key to be found by, so its bytes come back by path.
  auto unhashed = prefetchRemoteFilesToCache(ctx(), &*repo_, &*blob_, &ref_, &cache_, commitID,
                                             {{"/alice/a", RawContentHash("alpha"), 5}, {"/alice/b", "", 0}});
  ASSERT_TRUE(unhashed.ok()) << unhashed.error().Text();
  EXPECT_EQ(*unhashed, (std::map<std::string, std::string>{{"/alice/b", "beta"}}));
  EXPECT_TRUE(cache_.Exists(RawContentHash("alpha")));
  // Without a repository client the prefetch yields an empty map, not an error.
  EXPECT_TRUE(prefetchRemoteFilesToCache(ctx(), nullptr, &*blob_, &ref_, &cache_, commitID, {{"/alice/a", "", 0}})->empty());

  // No blob client is given: a file that ReadFile can return whole does not need one.
  auto one = fetchSingleRemoteTarget(ctx(), &*repo_, nullptr, &ref_, &cache_, commitID, "/alice/b", "", 0);
  ASSERT_TRUE(one.ok());
  EXPECT_TRUE(one->Fetched);
  EXPECT_EQ(one->Data, "beta");
  // A file missing at the commit is a successful result with Fetched false, so callers must check
  // Fetched before using Data.
  auto gone = fetchSingleRemoteTarget(ctx(), &*repo_, nullptr, &ref_, &cache_, commitID, "/alice/zz", "", 0);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->Fetched);
}

// A file too large for ReadFile is resolved by path and read as a blob. An
// answer that names no content (no entry, or an entry without hash) leaves
// the ReadFile refusal standing: the file was not read, and saying "not
// there" would turn a present file into a missing one.
TEST_F(RemoteReadTest, TooLargeForReadFileGoesThroughTheResolvedBlob) {
  std::string commitID = commit({{"/alice/big", "0123456789"}});
  struct Case {
    const char* entry;
    bool fetched;
  };
  for (const Case& c : {Case{"", true}, Case{"omit", false}, Case{"no_hash", false}}) {
    SCOPED_TRACE(c.entry);
    behave([&](auto& b) {
      // The content is 10 bytes, above this limit of 4, so ReadFile refuses it in each case and
      // only the answer to the path lookup differs.
      b.readFileMaxBytes = 4;
      b.resolvePathEntry = c.entry;
    });
    auto got = fetchSingleRemoteTarget(ctx(), &*repo_, &*blob_, &ref_, &cache_, commitID, "/alice/big", "", 0);
    if (c.fetched) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_TRUE(got->Fetched);
      EXPECT_EQ(got->Data, "0123456789");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(StatusCodeOf(got.error()), StatusCode::ResourceExhausted) << got.error().Text();
    }
  }
}

}  // namespace
}  // namespace tw::store
