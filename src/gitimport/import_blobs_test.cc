// The blob upload of the local import against the test server, over a
// repository whose objects git writes at test time: chunk edges, the 4 MiB
// line between a batch upload and a stream, the 100 MiB limit, a missing
// object, a server without status lookups, progress lines.
#include "gitimport/import_blobs.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/strings.h"
#include "base/test_tmpdir.h"
#include "proto/core/v1/blob.pb.h"
#include "rpc/conn.h"
#include "server/content_model.h"
#include "server/test_server.h"
#include "store/clients.h"
#include "store/content_hash.h"

namespace tw::gitimport {
namespace {

namespace v1 = tarnwick::core::v1;

// Each test gets its own server, bare repository and empty meta_. Helpers write objects with git,
// run the upload against the server and read its journal to see which requests were made.
class ImportBlobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testserver::UserSeed zorn;
    zorn.username = "zorn";
    // The same token upload puts into its context; the two must be changed together.
    zorn.token = "tok-z";
    server_.model().AddUser(zorn);
    ASSERT_FALSE(server_.Start());
    auto conn = rpc::dial(Context::Background(), server_.address());
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    conn_ = *conn;
    blob_.emplace(conn_);
    ref_.set_account("zorn");
    ref_.set_slice("home");
    git({"init", "-q", "--bare", repo()});
  }
  void TearDown() override { server_.Stop(); }

  std::string repo() { return tmp_ / "repo.git"; }
  std::string git(std::vector<std::string> args, const std::string& input = "") {
    ProcessOptions o;
    o.argv = {"git"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    if (!input.empty()) {
      o.in = Stdio::Pipe;
      o.input = input;
    }
    auto r = RunProcess(o);
    // A failing git command marks the test as failed but does not stop it; the caller gets an
    // empty string.
    EXPECT_TRUE(r.ok() && r->status.Success()) << (r ? r->err : r.error().Text());
    return r ? TrimSpace(r->out) : "";
  }
  // Writes objects into a pack of the repository (loose objects are slow to
  // write on some file systems); their Git ids.
  std::vector<std::string> objects(const std::vector<std::string>& datas) {
    std::string stream;
    for (size_t i = 0; i < datas.size(); i++) {
      // Marks count from 1, and the data line gives the exact length, so contents may hold
      // newlines or zero bytes. "hello" as the first object becomes mark :1 and data 5.
      stream += "blob\nmark :" + std::to_string(i + 1) + "\ndata " + std::to_string(datas[i].size()) + "\n";
      stream += datas[i];
      stream += "\n";
    }
    std::string marks = tmp_ / "marks";
    git({"-C", repo(), "fast-import", "--quiet", "--export-marks=" + marks}, stream);
    // The marks file pairs each mark with an id, and each id is placed by its number, not by its
    // line: ":2" goes to index 1. The result is therefore in the order of datas.
    std::vector<std::string> ids(datas.size());
    std::ifstream in(marks);
    std::string mark, id;
    while (in >> mark >> id) ids[std::stoul(mark.substr(1)) - 1] = id;
    return ids;
  }
  std::string object(const std::string& data) { return objects({data})[0]; }
  // Runs with 0 retries. Results pile up in meta_, so a second upload within one test adds to
  // those of the first.
  Err upload(const std::vector<std::string>& ids, std::vector<std::string>* notes = nullptr) {
    blobUploadTarget target{&*blob_, &ref_};
    notePrinter note = [notes](const std::string& s) {
      if (notes) notes->push_back(s);
    };
    return uploadLocalImportBlobs(Context::Background().WithToken("tok-z"), repo(), ids, meta_, target, 0, note,
                                  importTiming{});
  }
  std::vector<size_t> statusSizes() {
    std::vector<size_t> out;
    for (const auto& e : server_.journal().Entries("BlobService/GetBlobStatus")) {
      out.push_back(static_cast<size_t>(e.Request<v1::GetBlobStatusRequest>().content_hashes_size()));
    }
    // Three tasks send their requests in no fixed order, so the sizes are sorted before a test
    // compares them.
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempDir tmp_;
  testserver::TestServer server_;
  rpc::Conn conn_;
  // Optional because the client can only be built once SetUp has dialled the server.
  std::optional<store::BlobServiceClient> blob_;
  v1::SliceRef ref_;
  blobMetaMap meta_;
};

TEST_F(ImportBlobsTest, ChunksAtEightMiBAndStreamsOnlyAboveFourMiB) {
  const std::string four(4 << 20, 'a');
  // Another letter than the first blob, because equal contents in a chunk share one hash and the
  // status request would then carry 1 hash instead of 2.
  const std::string otherFour(4 << 20, 'b');
  const std::string big(9 << 20, 'c');
  std::vector<std::string> ids = objects({four, otherFour, "x", big});
  ASSERT_FALSE(upload(ids));
  // 4 + 4 MiB fill one chunk exactly; "x" starts the next; 9 MiB travels
  // alone.
  EXPECT_EQ((std::vector<size_t>{1, 1, 2}), statusSizes());
  // Only the 9 MiB blob is above the inline limit; the two of exactly 4 MiB must not be streamed.
  EXPECT_EQ(1u, server_.journal().Count("BlobService/UploadBlobStream"));
  size_t inline4 = 0;
  for (const auto& e : server_.journal().Entries("BlobService/UploadBlobs")) {
    auto req = e.Request<v1::UploadBlobsRequest>();
    // Counts only entries of exactly 4 MiB, since "x" travels in a batch request as well.
    for (const auto& b : req.blobs()) inline4 += b.data().size() == (4u << 20);
  }
  EXPECT_EQ(2u, inline4);
  EXPECT_EQ(store::RawContentHash(big), meta_.at(ids[3]).ContentHash);
  EXPECT_EQ(static_cast<int64_t>(big.size()), meta_.at(ids[3]).Size);
  EXPECT_TRUE(testserver::Content(server_).FindBlob(store::RawContentHash(big)));
}

TEST_F(ImportBlobsTest, ThousandBlobsAChunkAndProgressAboveFourThousand) {
  std::vector<std::string> datas;
  // 4097 is the smallest count that prints progress, and the numbers as text are all distinct, so
  // no two blobs share an id.
  for (int i = 0; i < 4097; i++) datas.push_back(std::to_string(i));
  std::vector<std::string> ids = objects(datas);
  ASSERT_EQ(4097u, ids.size());
  std::vector<std::string> notes;
  ASSERT_FALSE(upload(std::vector<std::string>(ids.begin(), ids.begin() + 1001), &notes));
  // 1001 blobs make one chunk of 1000 and one of 1. This is checked before the second upload,
  // which adds status requests of its own to the journal.
  EXPECT_EQ((std::vector<size_t>{1, 1000}), statusSizes());
  EXPECT_TRUE(notes.empty());
  ASSERT_FALSE(upload(ids, &notes));
  ASSERT_FALSE(notes.empty());
  // The last line does not depend on how fast the upload ran, as the full count is printed without
  // waiting for the two seconds. Earlier lines may or may not be there, so only the last is
  // compared.
  EXPECT_EQ("  uploaded 4097/4097 blobs", notes.back());
  EXPECT_EQ(4097u, meta_.size());
}

TEST_F(ImportBlobsTest, ServerWithoutStatusLookupsGetsEverything) {
  testserver::Fault f;
  f.code = grpc::StatusCode::UNIMPLEMENTED;
  f.times = testserver::Fault::kAlways;
  server_.faults().Add("BlobService/GetBlobStatus", f);
  std::string id = object("already there");
  // The server already holds the contents, so the one upload counted below shows that a failed
  // lookup leads to sending and not to skipping.
  testserver::Content(server_).PutBlob("already there");
  ASSERT_FALSE(upload({id}));
  EXPECT_EQ(1u, server_.journal().Count("BlobService/UploadBlobs"));
  EXPECT_EQ(store::RawContentHash("already there"), meta_.at(id).ContentHash);
}

TEST_F(ImportBlobsTest, MissingObjectAndSizeLimit) {
  // Forty hex digits make a well-formed object name, so git answers "missing" for it instead of
  // failing to parse the request.
  const std::string absent(40, 'e');
  Err e = upload({object("fine"), absent});
  ASSERT_TRUE(e);
  EXPECT_EQ("unexpected git cat-file header \"" + absent + " missing\"", e.Text());

  // Zero-filled files compress to nothing in git: the edge is cheap to make.
  std::string atPath = tmp_ / "at", overPath = tmp_ / "over";
  // resize_file works only on an existing file, hence the empty one made first; the added length
  // reads as zeros.
  auto zeros = [](const std::string& path, int64_t size) {
    { std::ofstream create(path); }
    std::filesystem::resize_file(path, static_cast<uintmax_t>(size));
  };
  zeros(atPath, kMaxImportBlob);
  zeros(overPath, kMaxImportBlob + 1);
  // hash-object prints one id per line in the order of its arguments, so the first is the file at
  // the limit and the second the one a byte over it.
  auto edge = Split(git({"-C", repo(), "hash-object", "-w", atPath, overPath}), "\n");
  ASSERT_EQ(2u, edge.size());
  const std::string& at = edge[0];
  const std::string& over = edge[1];
  int64_t seen = 0;
  // Calls the git reader directly, with no chunks or server involved, so the 100 MiB contents are
  // read but never uploaded.
  auto read = [&](const std::string& id) {
    return streamLocalGitBlobs(Context::Background(), repo(), {id}, [](int64_t) { return Err(); },
                               [&](const std::string&, std::string data) {
                                 seen = static_cast<int64_t>(data.size());
                                 return Err();
                               });
  };
  EXPECT_FALSE(read(at));
  EXPECT_EQ(kMaxImportBlob, seen);
  e = read(over);
  ASSERT_TRUE(e);
  // 100 MiB is 104857600 bytes. The size in the header decides, so the refusal comes before the
  // contents are read.
  EXPECT_EQ("git blob " + over + " is 104857601 bytes, exceeds 104857600 byte limit", e.Text());
}

}  // namespace
}  // namespace tw::gitimport
