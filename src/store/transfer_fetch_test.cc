// Fetching into the cache against the test server: batch rules, fallbacks,
// pairing of batch answers, verification.
#include <fcntl.h>
#include <unistd.h>

#include "base/coded_error.h"
#include "store/content_hash.h"
#include "store/transfer_fixture.h"
#include "store/transfer_manager.h"

namespace tw::store {
namespace {

using testing::Noise;
using testing::TempDir;
using testing::TransferTest;

// Runs FetchFilesToCache against the fixture's test server and judges each fetch by its error, its
// counts, what the cache holds and which requests the server journaled. A test commits its files
// first, then puts any fault or server behaviour in place, and only then fetches. FetchTest
// supplies managers wired to the fixture's clients and cache. Where one test fetches the same
// content twice, it may swap cache_ for an empty one in a new directory, since cached content
// would not be asked for again.
TransferFetchRequest fetchReq(std::string commitID, std::vector<remoteReadTarget> targets, bool verify = false,
                              int workers = 0) {
  TransferFetchRequest r;
  r.CommitID = std::move(commitID);
  r.Targets = std::move(targets);
  r.VerifyExistingHashes = verify;
  r.Workers = workers;
  return r;
}

class FetchTest : public TransferTest {
 protected:
  // The manager only points at fixture members, so it sees a later change of cache_ and must not
  // outlive the test. Without the blob client, large hashed files are batched as well.
  TransferManager manager(bool withBlob = true) {
    TransferManager tm;
    tm.Repo = &*repo_;
    tm.Blob = withBlob ? &*blob_ : nullptr;
    tm.SliceRef = &ref_;
    tm.Cache = &cache_;
    return tm;
  }
  // Commits n small files and returns targets for them.
  std::vector<remoteReadTarget> smallFiles(int n, bool knownSize, std::string* commitID) {
    std::map<std::string, std::string> files;
    std::vector<remoteReadTarget> targets;
    for (int i = 0; i < n; i++) {
      std::string p = "/alice/f" + std::to_string(i);
      // Each file has its own content, so no two targets share a hash and none is dropped as a
      // duplicate.
      files[p] = "file " + std::to_string(i);
      targets.push_back({p, RawContentHash(files[p]), knownSize ? static_cast<int64_t>(files[p].size()) : 0});
    }
    *commitID = commit(files);
    return targets;
  }
  // Batches run on several workers and may be journaled in either order, so the sizes are sorted,
  // largest first, to compare the same way on every run.
  std::vector<size_t> readFilesBatchSizes() {
    std::vector<size_t> out;
    for (const auto& c : calls("RepositoryService/ReadFiles")) out.push_back(c.Request<v1::ReadFilesRequest>().paths_size());
    std::sort(out.rbegin(), out.rend());
    return out;
  }
};

// With a stall limit, a batch read the server does not answer ends at the
// limit for each MiB it asks for, named as a stall; one that answers within
// its allowance is waited for, however much longer than one limit it takes.
TEST_F(FetchTest, AStallLimitEndsAnUnansweredBatchReadButWaitsForASlowOne) {
  using namespace std::chrono_literals;
  std::string commitID;
  auto targets = smallFiles(2, true, &commitID);
  TransferManager tm = manager();
  tm.StallLimit = 500ms;

  // The file has 6 bytes, which count as one MiB and allow 500 ms, far less than this delay.
  server_.faults().Add("RepositoryService/ReadFiles", testserver::Fault{.delay = 10s});
  TransferFetchResult res;
  Err err = tm.FetchFilesToCache(ctx(), fetchReq(commitID, {targets[0]}), res);
  ASSERT_TRUE(err);
  EXPECT_EQ(StatusCodeOf(err), StatusCode::DeadlineExceeded) << err.Text();
  EXPECT_NE(err.Text().find("the server did not answer RepositoryService/ReadFiles within 0.5s"), std::string::npos)
      << err.Text();
  EXPECT_FALSE(cache_.Exists(targets[0].ContentHash));

  // Asked as 3 MiB: 1.5 s allowed, answered after 0.6 s.
  server_.faults().Clear();
  server_.faults().Add("RepositoryService/ReadFiles", testserver::Fault{.delay = 600ms});
  remoteReadTarget large = targets[1];
  // Only the claimed size grows; the content is still 6 bytes. The size sets the allowance and the
  // route but is not compared with what arrives, and 3 MiB is small enough to stay a batch read.
  large.Size = 3 << 20;
  EXPECT_FALSE(tm.FetchFilesToCache(ctx(), fetchReq(commitID, {large}), res));
  EXPECT_TRUE(cache_.Exists(large.ContentHash));
}

// Takes the three early returns in turn: neither commit nor root tree, no targets, and no client.
// Each is a success, not an error.
TEST_F(FetchTest, NothingToDoMakesNoRequest) {
  TransferFetchResult res;
  EXPECT_FALSE(manager().FetchFilesToCache(ctx(), fetchReq("", {{"/alice/a", "", 0}}), res));
  EXPECT_FALSE(manager().FetchFilesToCache(ctx(), fetchReq("c", {}), res));
  TransferManager none;
  EXPECT_FALSE(none.FetchFilesToCache(ctx(), fetchReq("c", {{"/alice/a", "", 0}}), res));
  EXPECT_EQ(server_.journal().Count(), 0u);
}

// With unknown sizes, 256 files are estimated at 256 times 16 KiB, exactly 4 MiB and not over it,
// so the count makes the cut. With known sizes of a few bytes the byte limit is never near. Both
// rounds give 256 and 1.
TEST_F(FetchTest, BatchesOf256ByCountWhateverTheSizeKnowledge) {
  for (bool known : {true, false}) {
    SCOPED_TRACE(known);
    server_.journal().Clear();
    TempDir other;
    // Both rounds commit the same contents, so the second would find everything cached and send no
    // request.
    cache_ = ObjectCache::New(other / "c").value();
    std::string commitID;
    auto targets = smallFiles(257, known, &commitID);
    TransferFetchResult res;
    ASSERT_FALSE(manager().FetchFilesToCache(ctx(), fetchReq(commitID, targets), res));
    EXPECT_EQ(readFilesBatchSizes(), (std::vector<size_t>{256, 1}));
    EXPECT_EQ(res.FetchedFiles, 257);
    for (const auto& c : calls("RepositoryService/ReadFiles")) {
      EXPECT_EQ(c.compression, "gzip");
      EXPECT_EQ(c.Request<v1::ReadFilesRequest>().slice().account(), "alice");
    }
    for (const auto& t : targets) EXPECT_TRUE(cache_.Exists(t.ContentHash));
  }
}

TEST_F(FetchTest, DuplicateContentIsFetchedOnceAndCachedContentNotAtAll) {
  std::string commitID = commit({{"/alice/a", "same"}, {"/alice/b", "same"}, {"/alice/c", "cached"}});
  // Put in the cache before the fetch, so the third target is dropped while planning and never
  // reaches a batch.
  ASSERT_TRUE(cache_.PutBytes("cached").ok());
  TransferFetchResult res;
  ASSERT_FALSE(manager().FetchFilesToCache(
      ctx(),
      fetchReq(commitID, {{"/alice/a", RawContentHash("same"), 4}, {"/alice/b", RawContentHash("same"), 4},
                   {"/alice/c", RawContentHash("cached"), 6}}),
      res));
  auto c = calls("RepositoryService/ReadFiles");
  ASSERT_EQ(c.size(), 1u);
  auto req = c[0].Request<v1::ReadFilesRequest>();
  ASSERT_EQ(req.paths_size(), 1);
  // Both paths have the same hash, and the target listed first is the one asked for.
  EXPECT_EQ(req.paths(0), "/alice/a");
  EXPECT_EQ(res.FetchedFiles, 1);
}

// Up to 4 MiB a file travels in a batch; one byte more and it is streamed
// into the cache. The batch of exactly 4 MiB needs the connection's raised
// message limit (gRPC's default would refuse it with its framing).
TEST_F(FetchTest, FourMiBBoundaryBetweenBatchAndStream) {
  // Noise does not shrink under gzip, so the messages really have these sizes. The two seeds give
  // different contents and so different hashes.
  std::string exact = Noise(4 << 20, 1), over = Noise((4 << 20) + 1, 2);
  std::string commitID = commit({{"/alice/exact", exact}, {"/alice/over", over}});
  TransferFetchResult res;
  ASSERT_FALSE(manager().FetchFilesToCache(ctx(),
                                           fetchReq(commitID, {{"/alice/exact", RawContentHash(exact), 4 << 20},
                                                        {"/alice/over", RawContentHash(over), (4 << 20) + 1}}),
                                           res));
  auto batch = calls("RepositoryService/ReadFiles");
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].Request<v1::ReadFilesRequest>().paths(0), "/alice/exact");
  auto streams = calls("BlobService/ReadBlobStream");
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].Request<v1::ReadBlobStreamRequest>().content_hash(), RawContentHash(over));
  EXPECT_EQ(streams[0].responseSizes.size(), 5u);  // four 1 MiB chunks and one byte
  EXPECT_EQ(cache_.Read(RawContentHash(over)).value(), over);
  EXPECT_EQ(res.FetchedFiles, 2);
  // 4 MiB from the batch and 4 MiB and one byte from the stream: both routes add to the same
  // counters.
  EXPECT_EQ(res.FetchedBytes, (8 << 20) + 1);
}

// Size 0 means unknown and so does not exceed the stream limit. The file is planned at 16 KiB
// though it holds 5 MiB, and the one batch read has to carry it.
TEST_F(FetchTest, UnknownSizeIsBatchedEvenWhenLarge) {
  std::string big = Noise(5 << 20, 3);
  std::string commitID = commit({{"/alice/big", big}});
  TransferFetchResult res;
  ASSERT_FALSE(manager().FetchFilesToCache(ctx(), fetchReq(commitID, {{"/alice/big", RawContentHash(big), 0}}), res));
  EXPECT_EQ(calls("RepositoryService/ReadFiles").size(), 1u);
  EXPECT_EQ(calls("BlobService/ReadBlobStream").size(), 0u);
}

TEST_F(FetchTest, HashOnlyTargetIsStreamedAndNeedsTheBlobClient) {
  std::string commitID = commit({{"/alice/a", "tiny"}});
  TransferFetchResult res;
  ASSERT_FALSE(manager().FetchFilesToCache(ctx(), fetchReq(commitID, {{"", RawContentHash("tiny"), 4}}), res));
  EXPECT_EQ(calls("BlobService/ReadBlobStream").size(), 1u);
  TempDir other;
  // The first fetch cached "tiny"; with the old cache the target would be skipped and the missing
  // client never noticed.
  cache_ = ObjectCache::New(other / "c").value();
  Err e = manager(false).FetchFilesToCache(ctx(), fetchReq(commitID, {{"", RawContentHash("tiny"), 4}}), res);
  EXPECT_EQ(e.Text(), "cannot fetch hash-only target " + RawContentHash("tiny") + " without BlobServiceClient");
}

// Without its handler ReadFiles is unimplemented, one of the codes that lead to single reads.
// /alice/a has a hash and takes one blob stream. /alice/b takes one ReadFile. /alice/big takes a
// ReadFile that is refused, a ResolvePath and a blob stream. That makes two streams, two ReadFile
// calls and one ResolvePath.
TEST_F(FetchTest, BatchRefusedIsReadFileByFile) {
  std::string big = Noise(5 << 20, 4);
  std::string commitID = commit({{"/alice/a", "aa"}, {"/alice/b", "bb"}, {"/alice/big", big}});
  server_.RemoveHandler("RepositoryService/ReadFiles");
  TransferFetchResult res;
  // With hashes: blob streams. Without a hash, too large for ReadFile: the
  // path is resolved and the blob read by the resolved hash.
  ASSERT_FALSE(manager().FetchFilesToCache(
      ctx(), fetchReq(commitID, {{"/alice/a", RawContentHash("aa"), 2}, {"/alice/b", "", 0}, {"/alice/big", "", 0}}),
      res));
  EXPECT_EQ(calls("BlobService/ReadBlobStream").size(), 2u);
  EXPECT_EQ(calls("RepositoryService/ReadFile").size(), 2u);
  EXPECT_EQ(calls("RepositoryService/ResolvePath").size(), 1u);
  EXPECT_EQ(res.UnhashedData.at("/alice/b"), "bb");
  EXPECT_EQ(res.UnhashedData.at("/alice/big"), big);
  EXPECT_EQ(res.FetchedFiles, 3);
}

TEST_F(FetchTest, FileMissingInSingleReadsIsSkipped) {
  std::string commitID = commit({{"/alice/a", "aa"}});
  // The fault hits once, on the batch. The single reads that follow get real answers, and only
  // /alice/gone is truly missing.
  fault("RepositoryService/ReadFiles", grpc::StatusCode::NOT_FOUND);
  TransferFetchResult res;
  ASSERT_FALSE(manager().FetchFilesToCache(ctx(), fetchReq(commitID, {{"/alice/a", "", 0}, {"/alice/gone", "", 0}}), res));
  EXPECT_EQ(res.FetchedFiles, 1);
  EXPECT_EQ(res.UnhashedData.count("/alice/gone"), 0u);
}

// Two paths but one entry: the counts differ, so entries are looked up by path and /alice/b has
// none. Unlike a file missing in single reads, this is an error.
TEST_F(FetchTest, DroppedEntryFailsTheBatch) {
  std::string commitID = commit({{"/alice/a", "aa"}, {"/alice/b", "bb"}});
  behave([](auto& b) { b.readFilesEntries = "drop_last"; });
  TransferFetchResult res;
  Err e = manager().FetchFilesToCache(ctx(), fetchReq(commitID, {{"/alice/a", "", 0}, {"/alice/b", "", 0}}), res);
  EXPECT_EQ(e.Text(), "server omitted requested file /alice/b from ReadFiles response");
}

// Entries that come back in another order are paired by their paths: the
// bytes of one file never land under another's path, even without hashes.
TEST_F(FetchTest, ReorderedEntriesArePairedByPath) {
  std::string commitID = commit({{"/alice/a", "alpha"}, {"/alice/b", "beta"}, {"/alice/c", "gamma"}});
  // The counts still match here, so it is the path named in the first entry, /alice/c where
  // /alice/a was asked for, that rules out pairing by position.
  behave([](auto& b) { b.readFilesEntries = "reverse"; });
  TransferFetchResult res;
  ASSERT_FALSE(manager().FetchFilesToCache(
      ctx(), fetchReq(commitID, {{"/alice/a", "", 0}, {"/alice/b", "", 0}, {"/alice/c", RawContentHash("gamma"), 5}}),
      res));
  EXPECT_EQ(res.UnhashedData.at("/alice/a"), "alpha");
  EXPECT_EQ(res.UnhashedData.at("/alice/b"), "beta");
  EXPECT_TRUE(cache_.Exists(RawContentHash("gamma")));
}

// The bytes are stored under the hash computed from them before that hash is compared with the
// expected one. So "actual" stays cached under its own name, and nothing appears under the claimed
// hash.
TEST_F(FetchTest, WrongBytesFailAndStayUnderTheirTrueHash) {
  std::string commitID = commit({{"/alice/a", "actual"}});
  std::string claimed = RawContentHash("claimed");
  TransferFetchResult res;
  Err e = manager().FetchFilesToCache(ctx(), fetchReq(commitID, {{"/alice/a", claimed, 6}}), res);
  EXPECT_EQ(e.Text(), "content hash mismatch for /alice/a: got " + RawContentHash("actual") + ", want " + claimed);
  EXPECT_TRUE(cache_.Exists(RawContentHash("actual")));
  EXPECT_FALSE(cache_.Exists(claimed));
}

// A damaged object is found by verification, fetched again and replaced, so
// later reads of the cache get the verified bytes.
TEST_F(FetchTest, VerifiedFetchRepairsDamagedObject) {
  std::string good = "good content";
  std::string commitID = commit({{"/alice/a", good}});
  std::string hash = cache_.PutBytes(good).value().ContentHash;
  std::string p = cache_.Path(hash).value();
  ::chmod(p.c_str(), 0600);
  // Overwrites the object in place: its name is still the hash of the good content, but its bytes
  // no longer match it.
  int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_EQ(::write(fd, "bad", 3), 3);
  ::close(fd);

  TransferFetchResult res;
  ASSERT_FALSE(manager().FetchFilesToCache(ctx(), fetchReq(commitID, {{"/alice/a", hash, 12}}), res));
  EXPECT_EQ(res.FetchedFiles, 0);  // trusted without verification
  // With verification on, the bad bytes are hashed, do not match their name and count as absent,
  // so the file is fetched once more.
  ASSERT_FALSE(manager().FetchFilesToCache(
      ctx(), fetchReq(commitID, {{"/alice/a", hash, 12}}, true), res));
  EXPECT_EQ(res.FetchedFiles, 1);
  EXPECT_EQ(cache_.Read(hash).value(), good);
}

// 600 files make batches of 256, 256 and 88. Permission denied does not lead to single reads, so
// the refused batch fails at once and counts nothing; the total stays under 600 whatever the other
// batches do.
TEST_F(FetchTest, FirstFailingBatchStopsTheFetch) {
  std::string commitID;
  auto targets = smallFiles(600, true, &commitID);
  fault("RepositoryService/ReadFiles", grpc::StatusCode::PERMISSION_DENIED);
  TransferFetchResult res;
  Err e = manager().FetchFilesToCache(ctx(), fetchReq(commitID, targets, false, 1), res);
  EXPECT_EQ(StatusCodeOf(e), StatusCode::PermissionDenied);
  EXPECT_LT(res.FetchedFiles, 600);
}

}  // namespace
}  // namespace tw::store
