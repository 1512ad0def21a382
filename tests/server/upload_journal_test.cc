// Uploads in the journal: the contents are held once, by the blob store,
// while every request still reads back byte for byte (typed, by size and
// in the journal op's JSON), also for an upload the server refused.
#include <absl/strings/escaping.h>
#include <gtest/gtest.h>

#include "proto/core/v1/blob.grpc.pb.h"
#include "server/content_model.h"
#include "server/test_server.h"
#include "server/test_util.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;

std::string bytesOfSize(size_t n, char seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i++) out[i] = static_cast<char>(seed + i * 7 + (i >> 9));
  return out;
}

class UploadJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UserSeed alice;
    alice.username = "alice";
    alice.token = "tok-alice";
    server_.model().AddUser(alice);
    ASSERT_FALSE(server_.Start());
    channel_ = DialInsecure(server_.address());
  }

  // The one journal entry of the method, checked against what was sent.
  JournalEntry readBack(const std::string& method, const std::vector<std::string>& sent) {
    auto entries = server_.journal().Entries(method);
    EXPECT_EQ(entries.size(), 1u);
    if (entries.empty()) return {};
    const JournalEntry& e = entries[0];
    EXPECT_EQ(e.requests.size(), sent.size());
    auto json = server_.Control("journal", Json{{"method", method}});
    EXPECT_TRUE(json.ok());
    for (size_t i = 0; i < sent.size(); i++) {
      SCOPED_TRACE("request " + std::to_string(i));
      EXPECT_TRUE(e.RequestBytes(i) == sent[i]);
      EXPECT_EQ(e.RequestSize(i), sent[i].size());
      std::string raw;
      EXPECT_TRUE(absl::Base64Unescape((*json)[0]["requests_b64"][i].get<std::string>(), &raw));
      EXPECT_TRUE(raw == sent[i]);
    }
    return e;
  }
  // Bytes the journal holds of its own, outside the blob store.
  static size_t ownBytes(const JournalEntry& e) {
    size_t n = 0;
    for (const auto& r : e.requests) n += r.size();
    return n;
  }
  // Whether every shared piece of the entry is the stored blob's bytes.
  bool sharesStoredBytes(const JournalEntry& e) {
    if (e.shared.empty()) return false;
    for (const auto& s : e.shared) {
      bool stored = false;
      for (const auto& h : hashes_) {
        auto b = Content(server_).FindBlob(h);
        stored = stored || (b && s.content.get() == &b->data);
      }
      if (!stored) return false;
    }
    return true;
  }

  // Streams `data` in chunks of `chunk` bytes under `claimed`.
  grpc::Status stream(const std::string& claimed, const std::string& data, size_t chunk,
                      std::vector<std::string>* sent) {
    auto ctx = CallContext("tok-alice");
    api::UploadBlobResponse resp;
    auto writer = api::BlobService::NewStub(channel_)->UploadBlobStream(ctx.get(), &resp);
    api::UploadBlobChunk init;
    init.mutable_init()->set_content_hash(claimed);
    init.mutable_init()->set_size(static_cast<int64_t>(data.size()));
    sent->push_back(init.SerializeAsString());
    EXPECT_TRUE(writer->Write(init));
    for (size_t at = 0; at < data.size(); at += chunk) {
      api::UploadBlobChunk c;
      c.set_data(data.substr(at, chunk));
      sent->push_back(c.SerializeAsString());
      EXPECT_TRUE(writer->Write(c));
    }
    writer->WritesDone();
    return writer->Finish();
  }

  TestServer server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::vector<std::string> hashes_;
};

TEST_F(UploadJournalTest, AStreamedUploadIsHeldOnceAndReadsBackWhole) {
  // Three full chunks and a short last one, which stays a copy.
  std::string data = bytesOfSize(3 * 65536 + 100, 'a');
  hashes_ = {ContentModel::ContentHash(data)};
  std::vector<std::string> sent;
  ASSERT_TRUE(stream(hashes_[0], data, 65536, &sent).ok());
  ASSERT_EQ(Content(server_).FindBlob(hashes_[0])->data, data);
  JournalEntry e = readBack("BlobService/UploadBlobStream", sent);
  EXPECT_LT(ownBytes(e), 1024u);
  EXPECT_TRUE(sharesStoredBytes(e));
  EXPECT_EQ(e.Request<api::UploadBlobChunk>(2).data(), data.substr(65536, 65536));

  // The same content again: the journal shares the bytes stored before.
  server_.journal().Clear();
  sent.clear();
  ASSERT_TRUE(stream(hashes_[0], data, 100000, &sent).ok());
  e = readBack("BlobService/UploadBlobStream", sent);
  EXPECT_LT(ownBytes(e), 1024u);
  EXPECT_TRUE(sharesStoredBytes(e));
}

TEST_F(UploadJournalTest, ARefusedStreamKeepsItsBytesInTheJournal) {
  std::string data = bytesOfSize(200000, 'b');
  std::vector<std::string> sent;
  auto st = stream(ContentModel::ContentHash("something else"), data, 65536, &sent);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_FALSE(Content(server_).FindBlob(ContentModel::ContentHash(data)));
  readBack("BlobService/UploadBlobStream", sent);
}

TEST_F(UploadJournalTest, SingleAndBatchedUploadsAreHeldOnce) {
  std::string one = bytesOfSize(150000, 'c');
  std::string two = bytesOfSize(90000, 'd');
  std::string small = "small";
  hashes_ = {ContentModel::ContentHash(one), ContentModel::ContentHash(two), ContentModel::ContentHash(small)};

  api::UploadBlobRequest single;
  single.set_content_hash(hashes_[0]);
  single.set_data(one);
  api::UploadBlobResponse resp;
  auto ctx = CallContext("tok-alice");
  ASSERT_TRUE(api::BlobService::NewStub(channel_)->UploadBlob(ctx.get(), single, &resp).ok());
  JournalEntry e = readBack("BlobService/UploadBlob", {single.SerializeAsString()});
  EXPECT_LT(ownBytes(e), 1024u);
  EXPECT_TRUE(sharesStoredBytes(e));

  api::UploadBlobsRequest batch;
  for (const auto* d : {&two, &small, &one}) {
    auto* b = batch.add_blobs();
    b->set_content_hash(ContentModel::ContentHash(*d));
    b->set_data(*d);
  }
  api::UploadBlobsResponse batchResp;
  auto ctx2 = CallContext("tok-alice");
  ASSERT_TRUE(api::BlobService::NewStub(channel_)->UploadBlobs(ctx2.get(), batch, &batchResp).ok());
  e = readBack("BlobService/UploadBlobs", {batch.SerializeAsString()});
  EXPECT_LT(ownBytes(e), 1024u);
  EXPECT_EQ(e.shared.size(), 2u);
  EXPECT_TRUE(sharesStoredBytes(e));
  EXPECT_EQ(e.Request<api::UploadBlobsRequest>().blobs(2).data(), one);
}

// The request's own bytes that remain once the content is cut out are few:
// the cut string must not keep the room the whole message took (a short
// rest assigned into it kept every chunk of a streamed upload allocated, a
// second copy of the upload).
TEST(UploadJournalEntryTest, ACutRequestKeepsNoRoomForTheSharedBytes) {
  auto content = std::make_shared<const std::string>(bytesOfSize(1 << 20, 'e'));
  api::UploadBlobChunk chunk;
  chunk.set_data(*content);
  const std::string whole = chunk.SerializeAsString();
  JournalEntry e;
  e.requests = {whole};
  e.ShareRequestBytes(0, {{content, 0, content->size()}});
  ASSERT_EQ(e.shared.size(), 1u);
  EXPECT_LT(e.requests[0].capacity(), 1024u);
  EXPECT_TRUE(e.RequestBytes(0) == whole);
}

}  // namespace
}  // namespace tw::testserver
