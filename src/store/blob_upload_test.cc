// Uploading blobs against the test server: status slices, groups, streams,
// fallbacks, pairing of answers, and the checks on what is sent.
#include "store/blob_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/coded_error.h"
#include "proto/core/v1/changeset.pb.h"
#include "store/blob_stream.h"
#include "store/content_hash.h"
#include "store/transfer_fixture.h"

namespace tw::store {
namespace {

using testing::Noise;
using testing::TransferTest;

// Runs blob uploads against the fixture's server and checks both the recorded requests and the
// blob ids written into the edits. A typical test fills edits_ through cachedEdits, which puts the
// contents in cache_, then calls upload() and reads the journal with requestCounts or calls.
// expectIDsMatchContents closes the loop by looking up each edit's hash on the server. edits_,
// stats_ and the journal live on between upload() calls of one test, so a test with several rounds
// clears what the next round must not see.
class UploadTest : public TransferTest {
 protected:
  // An upsert edit per content, each stored in the cache.
  void cachedEdits(const std::vector<std::string>& contents) {
    for (size_t i = 0; i < contents.size(); i++) {
      auto obj = cache_.PutBytes(contents[i]).value();
      v1::FileEdit e;
      e.set_op("upsert");
      // Numbering starts at f0 on each call while edits_ is only appended to, so a second call
      // without clearing edits_ would give two edits the same path.
      e.set_path("/alice/f" + std::to_string(i));
      e.set_content_hash(obj.ContentHash);
      edits_.push_back(e);
    }
  }
  Err upload(const WorkingFiles* files = nullptr, int workers = 0) {
    std::vector<v1::FileEdit*> ptrs;
    // The pointers lead into edits_, so the blob ids land in the fixture's own edits; the vector
    // must not grow while they are in use.
    for (auto& e : edits_) ptrs.push_back(&e);
    return attachBlobIDsFromFilesWithStats(ctx(), *blob_, &ref_, &cache_, ptrs, files, workers, stats_);
  }
  std::vector<size_t> requestCounts(std::string_view method) {
    std::vector<size_t> out;
    for (const auto& c : calls(method)) {
      if (method == "BlobService/GetBlobStatus") out.push_back(c.Request<v1::GetBlobStatusRequest>().content_hashes_size());
      if (method == "BlobService/UploadBlobs") out.push_back(c.Request<v1::UploadBlobsRequest>().blobs_size());
    }
    // Workers send at the same time, so arrival order is not fixed. Sorting the reversed range
    // puts the largest count first: 489 and 512 become {512, 489}.
    std::sort(out.rbegin(), out.rend());
    return out;
  }
  void damage(const std::string& hash, const std::string& bytes) {
    std::string p = cache_.Path(hash).value();
    ::chmod(p.c_str(), 0600);
    // Opening for writing needs the owner's write permission, hence the chmod before it.
    // Truncating in place keeps the path derived from the old hash, so the object's name and its
    // bytes now disagree.
    int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  // A failed ASSERT leaves only this helper, not the test that called it.
  void expectIDsMatchContents() {
    for (const auto& e : edits_) {
      auto b = content().FindBlob(e.content_hash());
      ASSERT_TRUE(b) << e.path();
      EXPECT_EQ(e.blob_id(), b->id) << e.path();
    }
  }

  std::vector<v1::FileEdit> edits_;
  blobUploadStats stats_;
};

// Delete and rename edits carry a hash here and still need no id, and the upsert already has one,
// so not even a status request goes out.
TEST_F(UploadTest, NothingNeedsAnIDMakesNoRequest) {
  v1::FileEdit del, ren, has;
  del.set_op("delete");
  del.set_content_hash("sha256:x");
  ren.set_op("rename");
  ren.set_content_hash("sha256:y");
  has.set_op("upsert");
  has.set_blob_id("b");
  has.set_content_hash("sha256:z");
  edits_ = {del, ren, has};
  ASSERT_FALSE(upload());
  EXPECT_EQ(server_.journal().Count(), 0u);
  EXPECT_EQ(stats_.UniqueBlobs, 0);
}

TEST_F(UploadTest, StatusSlicesOf512AndGroupsOf1000) {
  std::vector<std::string> contents;
  for (int i = 0; i < 1001; i++) contents.push_back("blob " + std::to_string(i));
  cachedEdits(contents);
  edits_.push_back(edits_[0]);  // the same content twice: sent once
  edits_.back().set_path("/alice/copy");
  ASSERT_FALSE(upload());
  // 1002 edits hold 1001 distinct contents: 512 + 489 hashes are asked for, and 1000 + 1 blobs are
  // sent.
  EXPECT_EQ(requestCounts("BlobService/GetBlobStatus"), (std::vector<size_t>{512, 489}));
  EXPECT_EQ(requestCounts("BlobService/UploadBlobs"), (std::vector<size_t>{1000, 1}));
  for (const auto& c : calls("BlobService/UploadBlobs")) EXPECT_EQ(c.compression, "gzip");
  EXPECT_EQ(stats_.UniqueBlobs, 1001);
  EXPECT_EQ(stats_.RemoteHits, 0);
  EXPECT_EQ(stats_.UploadedBlobs, 1001);
  expectIDsMatchContents();
  EXPECT_EQ(edits_.back().blob_id(), edits_[0].blob_id());
}

TEST_F(UploadTest, GroupsCloseBeforeFourMiB) {
  // Five blobs of exactly 1 MiB: four fill a group, the fifth starts one.
  std::vector<std::string> contents;
  for (int i = 0; i < 5; i++) contents.push_back(Noise(1 << 20, i));
  cachedEdits(contents);
  ASSERT_FALSE(upload());
  // Four times 1048576 is 4194304, exactly kUploadGroupMaxBytes, so a group may reach the limit
  // but not pass it; the fifth blob would bring it to 5 MiB.
  EXPECT_EQ(requestCounts("BlobService/UploadBlobs"), (std::vector<size_t>{4, 1}));
  EXPECT_EQ(calls("BlobService/UploadBlobStream").size(), 0u);
  expectIDsMatchContents();
}

TEST_F(UploadTest, GroupsAreCompressedOnlyWhenItPays) {
  // A group of random contents goes as it is; one of text goes gzipped, and
  // so does one too small to judge.
  struct Case {
    std::string name;
    std::vector<std::string> contents;
    std::string compression;
  };
  std::string text;
  for (int i = 0; text.size() < (200 << 10); i++) text += "line " + std::to_string(i) + " of a source file\n";
  std::vector<Case> cases = {
      {"random", {Noise(100 << 10, 1), Noise(30 << 10, 2)}, "identity"},
      {"text", {text, text + "x"}, "gzip"},
      {"too small to judge", {"a few bytes"}, "gzip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the journal and the edits for each case makes the single expected request this
    // case's own. Blobs from earlier cases stay on the server, so the cases must not share
    // contents, or those would count as already there.
    server_.journal().Clear();
    edits_.clear();
    cachedEdits(c.contents);
    ASSERT_FALSE(upload());
    auto sent = calls("BlobService/UploadBlobs");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].compression, c.compression);
    expectIDsMatchContents();
  }
}

TEST_F(UploadTest, AboveFourMiBGoesByStreamInOneMiBChunks) {
  cachedEdits({Noise((4 << 20) + 1, 9)});
  server_.RemoveHandler("BlobService/UploadBlobs");  // the stream does not need it
  ASSERT_FALSE(upload());
  auto streams = calls("BlobService/UploadBlobStream");
  ASSERT_EQ(streams.size(), 1u);
  const auto& s = streams[0];
  // One init message, four chunks of 1048576 bytes and a last one of 1 byte carry the 4194305
  // bytes, which makes six requests.
  ASSERT_EQ(s.requests.size(), 6u);
  auto init = s.Request<v1::UploadBlobChunk>(0);
  ASSERT_TRUE(init.has_init());
  EXPECT_EQ(init.init().size(), (4 << 20) + 1);
  EXPECT_EQ(init.init().slice().account(), "alice");
  for (size_t i = 1; i <= 4; i++) EXPECT_EQ(s.Request<v1::UploadBlobChunk>(i).data().size(), 1u << 20);
  EXPECT_EQ(s.Request<v1::UploadBlobChunk>(5).data().size(), 1u);
  expectIDsMatchContents();
}

TEST_F(UploadTest, AvailableContentIsNotSentOtherStatesAre) {
  cachedEdits({"on server", "pending on server", "new"});
  content().PutBlob("on server");
  content().PutBlob("pending on server");
  // A blob the server knows but holds in state "uploading" counts as lacking, so it is sent again
  // along with "new"; only "on server" is a hit.
  content().SetBlobState(RawContentHash("pending on server"), "uploading");
  ASSERT_FALSE(upload());
  ASSERT_EQ(requestCounts("BlobService/UploadBlobs"), std::vector<size_t>{2});
  EXPECT_EQ(stats_.RemoteHits, 1);
  EXPECT_EQ(stats_.UploadedBlobs, 2);
  // Both blobs travel in one request, yet two workers are counted: the number follows the blobs
  // here, not the groups.
  EXPECT_EQ(stats_.UploadWorkers, 2);
  expectIDsMatchContents();

  server_.journal().Clear();
  // Without its id an edit needs one again, which sends the second round back to the status
  // request.
  for (auto& e : edits_) e.clear_blob_id();
  ASSERT_FALSE(upload());
  EXPECT_EQ(calls("BlobService/UploadBlobs").size(), 0u);
  // The same stats_ went in with RemoteHits at 1; getting 3 and not 4 shows that a call starts its
  // counts afresh.
  EXPECT_EQ(stats_.RemoteHits, 3);
  EXPECT_EQ(stats_.UploadWorkers, 0);
}

// With no status answer both contents are treated as lacking, and with no batch method each one
// goes in its own UploadBlob call.
TEST_F(UploadTest, ServerWithoutStatusOrBatchesGetsSingleUploads) {
  cachedEdits({"a", "b"});
  server_.RemoveHandler("BlobService/GetBlobStatus");
  server_.RemoveHandler("BlobService/UploadBlobs");
  ASSERT_FALSE(upload());
  EXPECT_EQ(calls("BlobService/UploadBlob").size(), 2u);
  expectIDsMatchContents();
}

TEST_F(UploadTest, MissingResponsesFailTheUpload) {
  cachedEdits({"a", "b"});
  behave([](auto& b) { b.uploadBlobsResponses = "drop_last"; });
  EXPECT_EQ(upload().Text(), "server recorded 1 of 2 blobs");
  // One of the two blobs was answered for, but the count is checked before ids are handed out, so
  // neither edit gets one.
  for (const auto& e : edits_) EXPECT_EQ(e.blob_id(), "");
}

// Answers in another order are paired by the hashes they name, so that no
// edit gets the blob id of another content.
TEST_F(UploadTest, ReorderedResponsesArePairedByHash) {
  // Reversing three answers leaves the middle one in place; pairing by position would swap the ids
  // of "first" and "third".
  cachedEdits({"first", "second", "third"});
  behave([](auto& b) { b.uploadBlobsResponses = "reverse"; });
  ASSERT_FALSE(upload());
  expectIDsMatchContents();
}

// Cached bytes are checked before they leave: a damaged object is stored
// again from its working file when there is one, and never sent as it is.
TEST_F(UploadTest, DamagedCachedObjectIsRepairedFromWorkingFileOrRefused) {
  // 100 bytes goes the batch way and 5 MiB, above the 4 MiB limit, goes by stream, so the hash
  // check is exercised on both paths.
  for (size_t size : {size_t{100}, size_t{5} << 20}) {
    SCOPED_TRACE(size);
    edits_.clear();
    server_.journal().Clear();
    std::string good = Noise(size, size);
    cachedEdits({good});
    std::string hash = edits_[0].content_hash();
    damage(hash, "rotten");

    // The server may already hold blobs from the earlier size, so the refused upload is judged by
    // an unchanged count, not by zero.
    size_t before = content().BlobCount();
    Err e = upload();
    EXPECT_EQ(e.Text(), "cached content hash mismatch: got " + RawContentHash("rotten") + ", want " + hash);
    EXPECT_EQ(content().BlobCount(), before);
    EXPECT_FALSE(content().FindBlob(hash));

    std::string file = tmp_ / "work";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(::write(fd, good.data(), good.size()), static_cast<ssize_t>(good.size()));
    ::close(fd);
    WorkingFiles files;
    // The map key has to equal the edit's path, which cachedEdits made "/alice/f0"; the recorded
    // hash is that of the good bytes.
    files["/alice/f0"] = workingFile{"/alice/f0", "f0", hash, 0100644, static_cast<int64_t>(size), file};
    ASSERT_FALSE(upload(&files));
    // The repair has to reach the cache as well as the server, so the object is read back under
    // its old hash.
    EXPECT_EQ(cache_.Read(hash).value(), good);
    expectIDsMatchContents();
  }
}

TEST_F(UploadTest, WorkingFilesAreCachedAndCheckedBeforeUpload) {
  std::string file = tmp_ / "changed";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_EQ(::write(fd, "new text", 8), 8);
  ::close(fd);
  // The link's content is its target text, 11 bytes. The target does not exist, so an upload that
  // followed the link would find nothing to read.
  ASSERT_EQ(::symlink("target/text", (tmp_ / "link").c_str()), 0);
  v1::FileEdit changed, link;
  changed.set_path("/alice/changed");
  changed.set_content_hash(RawContentHash("old text"));
  link.set_path("/alice/link");
  link.set_content_hash(RawContentHash("target/text"));
  WorkingFiles files;
  // "old text" and "new text" are both 8 bytes long, so the size gives nothing away and only the
  // hash shows the change.
  files["/alice/changed"] = workingFile{"/alice/changed", "changed", changed.content_hash(), 0100644, 8, file};
  files["/alice/link"] = workingFile{"/alice/link", "link", link.content_hash(), 0120000, 11, tmp_ / "link"};

  // The link goes in a call of its own because the changed file makes its whole upload fail.
  edits_ = {link};
  ASSERT_FALSE(upload(&files));
  EXPECT_EQ(content().FindBlob(link.content_hash())->data, "target/text");

  edits_ = {changed};
  EXPECT_EQ(upload(&files).Text(), "workspace file /alice/changed changed before upload: got hash " +
                                       RawContentHash("new text") + ", want " + RawContentHash("old text"));
}

TEST_F(UploadTest, EditWithoutHashGetsNoID) {
  cachedEdits({"x"});
  v1::FileEdit bare;
  bare.set_op("upsert");
  bare.set_path("/alice/bare");
  edits_.push_back(bare);
  EXPECT_EQ(upload().Text(), "blob upload did not return blob id for /alice/bare");
  // The failure over the bare edit comes after the other edit received its id, so an error does
  // not mean that the edits are untouched.
  EXPECT_NE(edits_[0].blob_id(), "");
}

TEST_F(UploadTest, LocalFileSourcesStreamLargeFiles) {
  std::string big = Noise((4 << 20) + 10, 77);
  std::string file = tmp_ / "big";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_EQ(::write(fd, big.data(), big.size()), static_cast<ssize_t>(big.size()));
  ::close(fd);
  localUploadFile f{file, "/alice/big", 0100644, static_cast<int64_t>(big.size()), RawContentHash(big), ""};
  // Sources are keyed by content hash, so listing the same file twice yields one entry.
  auto sources = BlobLocalFileSources({f, f});
  ASSERT_EQ(sources.size(), 1u);
  v1::FileEdit e;
  e.set_path("/alice/big");
  e.set_content_hash(f.ContentHash);
  edits_ = {e};
  TransferManager tm;
  // Only the client and the slice are set, with no object cache, so the content can come from the
  // sources alone.
  tm.Blob = &*blob_;
  tm.SliceRef = &ref_;
  std::vector<v1::FileEdit*> ptrs{&edits_[0]};
  ASSERT_FALSE(AttachAndUploadBlobs(tm, ctx(), ptrs, &sources, nullptr, 0, stats_));
  EXPECT_EQ(calls("BlobService/UploadBlobStream").size(), 1u);
  expectIDsMatchContents();

  // Without a source or a cache there is nothing to read from.
  edits_[0].clear_blob_id();
  // The hash has to be new to the server; the earlier one would be a hit and need no source at
  // all.
  edits_[0].set_content_hash(RawContentHash("elsewhere"));
  EXPECT_EQ(AttachAndUploadBlobs(tm, ctx(), ptrs, nullptr, nullptr, 0, stats_).Text(),
            "missing blob upload source and object cache for hash " + RawContentHash("elsewhere"));
}

TEST_F(UploadTest, BlobStreamEdges) {
  // Exactly 4 MiB goes in one UploadBlob.
  std::string exact = Noise(4 << 20, 5);
  // The limit is inclusive: 4194304 bytes still fit in one message.
  ASSERT_TRUE(uploadBlobBytes(ctx(), *blob_, nullptr, RawContentHash(exact), exact).ok());
  EXPECT_EQ(calls("BlobService/UploadBlob").size(), 1u);
  // An empty reader: only the init message; a zero size is present.
  StringReader empty("");
  // Zero and unknown are different sizes on the wire: 0 is sent as a present field, while a
  // negative size leaves the field unset.
  ASSERT_TRUE(uploadBlobReader(ctx(), *blob_, nullptr, RawContentHash(""), 0, empty).ok());
  auto s = calls("BlobService/UploadBlobStream").back();
  ASSERT_EQ(s.requests.size(), 1u);
  EXPECT_TRUE(s.Request<v1::UploadBlobChunk>(0).init().has_size());
  // A negative size is left out.
  StringReader some("abc");
  ASSERT_TRUE(uploadBlobReader(ctx(), *blob_, nullptr, RawContentHash("abc"), -1, some).ok());
  EXPECT_FALSE(calls("BlobService/UploadBlobStream").back().Request<v1::UploadBlobChunk>(0).init().has_size());

  // A reader with a buffer shorter than the chunk keeps the rest.
  behave([](auto& b) { b.readChunkBytes = 5; });
  content().PutBlob("0123456789ab");
  auto r = blobStreamReader::Open(ctx(), *blob_, nullptr, RawContentHash("0123456789ab"));
  ASSERT_TRUE(r.ok());
  char buf[3];
  std::string got;
  std::vector<size_t> reads;
  for (;;) {
    ReadResult rr = (*r)->Read(buf, 3);
    ASSERT_FALSE(rr.err);
    got.append(buf, rr.n);
    // The count is recorded before the end is tested, so the closing read of 0 bytes is in the
    // list too.
    reads.push_back(rr.n);
    if (rr.eof) break;
  }
  EXPECT_EQ(got, "0123456789ab");
  // The 12 bytes arrive as chunks of 5, 5 and 2. A read of 3 takes 3 and then the 2 left over,
  // without filling up from the next chunk, which gives 3, 2, 3, 2, 2 and then 0 at the end.
  EXPECT_EQ(reads, (std::vector<size_t>{3, 2, 3, 2, 2, 0}));
  // This reads back the empty content that the empty reader uploaded earlier in this test.
  auto whole = readBlobStreamBytes(ctx(), *blob_, nullptr, RawContentHash(""), 0, 0);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, "");
  auto missing = readBlobStreamBytes(ctx(), *blob_, nullptr, RawContentHash("nope"), 0, 0);
  EXPECT_EQ(StatusCodeOf(missing.error()), StatusCode::NotFound);
}

}  // namespace
}  // namespace tw::store
