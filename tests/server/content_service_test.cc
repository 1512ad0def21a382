// The repository content services of the test server: paging, slice views,
// upload checks, batch limits, edits bounded by the authoring slice and the
// content control ops.
#include <gtest/gtest.h>

#include "proto/core/v1/blob.grpc.pb.h"
#include "proto/core/v1/changeset.grpc.pb.h"
#include "proto/core/v1/repository.grpc.pb.h"
#include "server/content_model.h"
#include "server/test_server.h"
#include "server/test_util.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;

// Drives the repository, blob and changeset services over a real gRPC channel against an
// in-process server. SetUp must run in its order: the user is added, the server started, its
// address dialled, and one commit made, whose id in head_ is what later requests name. The tests
// then call generated stubs as alice, and use control ops to change limits or look at stored blobs
// directly. GoogleTest builds a new fixture for each test, so scripted limits and uploads do not
// leak from one test to the next.
class ContentServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UserSeed alice;
    alice.username = "alice";
    alice.token = "tok-alice";
    server_.model().AddUser(alice);
    // Start returns an Err, which converts to true on failure, so ASSERT_FALSE means that it
    // started.
    ASSERT_FALSE(server_.Start());
    channel_ = DialInsecure(server_.address());
    // Four files lie under /alice and one under /bob, so a request bounded by alice's slice has
    // something real to miss. The file sub/c gives size and seed instead of data: its 10 bytes are
    // generated, and are the same on each run.
    auto r = server_.Control("content.commit", Json{{"files",
                                                     {{"/alice/d/a", {{"data", "aa"}}},
                                                      {"/alice/d/b", {{"data", "bb"}}},
                                                      {"/alice/d/sub/c", {{"size", 10}, {"seed", 3}}},
                                                      {"/alice/e", {{"data", "ee"}}},
                                                      {"/bob/x", {{"data", "xx"}}}}}});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    head_ = (*r)["commit_id"].get<std::string>();
  }

  // Returns the response even when the call failed, so callers must look at *st before trusting
  // it. The status goes out by pointer because ASSERT macros cannot be used in a function that
  // returns a value.
  api::ListDirectoryResponse list(const std::string& path, const std::string& cursor, int pageSize, bool recursive,
                                  grpc::Status* st) {
    api::ListDirectoryRequest req;
    req.set_commit_id(head_);
    req.set_path(path);
    req.set_cursor(cursor);
    req.set_page_size(pageSize);
    req.set_recursive(recursive);
    req.mutable_slice()->set_account("alice");
    req.mutable_slice()->set_slice("home");
    api::ListDirectoryResponse resp;
    // A gRPC client context serves one call only, so each request gets its own; the tests below
    // follow the same rule with ctx2 and ctx3.
    auto ctx = CallContext("tok-alice");
    *st = api::RepositoryService::NewStub(channel_)->ListDirectory(ctx.get(), req, &resp);
    return resp;
  }

  TestServer server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::string head_;
};

TEST_F(ContentServiceTest, ListDirectoryPages) {
  grpc::Status st;
  std::vector<std::string> seen;
  std::string cursor;
  int pages = 0;
  // The first request carries an empty cursor, and each later one the cursor of the page before.
  // An empty next_cursor ends the walk.
  do {
    auto resp = list("/alice/d", cursor, 2, true, &st);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_TRUE(resp.recursive());
    for (const auto& e : resp.entries()) seen.push_back(e.path());
    cursor = resp.next_cursor();
    pages++;
  } while (!cursor.empty());
  // The folder /alice/d/sub is an entry of its own, listed just before its content. That makes
  // four entries, so a page size of 2 gives {a, b} and {sub, sub/c}: exactly two pages, with no
  // empty third one.
  EXPECT_EQ(seen, (std::vector<std::string>{"/alice/d/a", "/alice/d/b", "/alice/d/sub", "/alice/d/sub/c"}));
  EXPECT_EQ(pages, 2);

  // Without recursion only the level itself is listed: a, b and the folder sub, but not sub/c,
  // hence 3.
  auto flat = list("/alice/d", "", 0, false, &st);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(flat.entries_size(), 3);
  EXPECT_FALSE(flat.recursive());

  list("/alice/nothing", "", 0, false, &st);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  // /bob does exist in the commit, yet it gets the same answer as a path that is nowhere: a read
  // does not reveal what lies beyond the slice.
  list("/bob", "", 0, false, &st);  // outside alice:home
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(ContentServiceTest, UploadsAreCheckedAgainstTheirHash) {
  api::UploadBlobRequest req;
  // A well-formed hash, but of other bytes, so the refusal comes from comparing it with the data
  // and not from its format.
  req.set_content_hash(ContentModel::ContentHash("claimed"));
  req.set_data("actual");
  api::UploadBlobResponse resp;
  auto ctx = CallContext("tok-alice");
  auto st = api::BlobService::NewStub(channel_)->UploadBlob(ctx.get(), req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // The refused bytes must not be kept under their true hash either.
  EXPECT_FALSE(Content(server_).FindBlob(ContentModel::ContentHash("actual")));

  // The request still holds the data "actual"; only the claimed hash changes, so the hash alone
  // decides the outcome.
  req.set_content_hash(ContentModel::ContentHash("actual"));
  auto ctx2 = CallContext("tok-alice");
  ASSERT_TRUE(api::BlobService::NewStub(channel_)->UploadBlob(ctx2.get(), req, &resp).ok());
  EXPECT_EQ(resp.blob_id(), ContentModel::BlobID("actual"));
  // The blob id is made from a tagged digest, so it differs from the content hash of the same
  // bytes, and the two cannot stand in for each other.
  EXPECT_NE(resp.blob_id(), resp.content_hash());
  auto blob = server_.Control("content.blob", Json{{"content_hash", resp.content_hash()}});
  ASSERT_TRUE(blob.ok());
  EXPECT_EQ((*blob)["size"], 6);
}

TEST_F(ContentServiceTest, ReadFilesRefusesLargeBatchesAndMissingFiles) {
  // Each file holds 2 bytes and would fit a limit of 3 alone; the batch of two adds up to 4 and is
  // refused, so the limit is on the sum.
  ASSERT_TRUE(server_.Control("content.behaviour", Json{{"read_files_max_bytes", 3}}).ok());
  api::ReadFilesRequest req;
  req.set_commit_id(head_);
  req.add_paths("/alice/d/a");
  req.add_paths("/alice/d/b");
  api::ReadFilesResponse resp;
  auto ctx = CallContext("tok-alice");
  EXPECT_EQ(api::RepositoryService::NewStub(channel_)->ReadFiles(ctx.get(), req, &resp).error_code(),
            grpc::StatusCode::RESOURCE_EXHAUSTED);
  // The new limit applies to the running server, and the unchanged request now passes.
  ASSERT_TRUE(server_.Control("content.behaviour", Json{{"read_files_max_bytes", 1000}}).ok());
  auto ctx2 = CallContext("tok-alice");
  ASSERT_TRUE(api::RepositoryService::NewStub(channel_)->ReadFiles(ctx2.get(), req, &resp).ok());
  ASSERT_EQ(resp.files_size(), 2);
  // Files come back in the order of the requested paths, so index 1 is /alice/d/b.
  EXPECT_EQ(resp.files(1).data(), "bb");
  // One missing path fails the whole batch, although the other two were just read.
  req.add_paths("/alice/missing");
  auto ctx3 = CallContext("tok-alice");
  EXPECT_EQ(api::RepositoryService::NewStub(channel_)->ReadFiles(ctx3.get(), req, &resp).error_code(),
            grpc::StatusCode::NOT_FOUND);
}

// A patchset's edits stay inside its authoring slice: a path or an old path
// outside it (another account, or a sibling whose name merely starts like
// the slice's root) is refused, and the patchset is not recorded.
TEST_F(ContentServiceTest, EditsOutsideTheAuthoringSliceAreRefused) {
  auto stub = api::ChangesetService::NewStub(channel_);
  api::CreateChangesetRequest create;
  create.mutable_authoring_slice()->set_account("alice");
  create.mutable_authoring_slice()->set_slice("home");
  create.set_target_ref("refs/global/main");
  create.set_base_commit_id(head_);
  create.set_title("edits");
  api::Changeset cs;
  auto c0 = CallContext("tok-alice");
  // All cases below add to this one changeset, so its slice, alice:home, is the bound they are
  // measured against.
  ASSERT_TRUE(stub->CreateChangeset(c0.get(), create, &cs).ok());
  struct sliceEditCase {
    const char* name;
    std::string op, path, oldPath;
    grpc::StatusCode want;
  };
  // The two renames put the outside path on opposite ends, since checking only the new or only the
  // old path would let one of them through. "/alicex/d" begins with the characters "/alice" but is
  // no path below it, which a plain prefix comparison would miss. The last case must succeed,
  // which shows that the others are refused for their paths.
  const sliceEditCase cases[] = {
      {"delete of another account's file", "delete", "/bob/x", "", grpc::StatusCode::PERMISSION_DENIED},
      {"rename out of the slice", "rename", "/bob/y", "/alice/e", grpc::StatusCode::PERMISSION_DENIED},
      {"rename into the slice", "rename", "/alice/y", "/bob/x", grpc::StatusCode::PERMISSION_DENIED},
      {"mkdir beside the slice's root", "mkdir", "/alicex/d", "", grpc::StatusCode::PERMISSION_DENIED},
      {"mkdir inside", "mkdir", "/alice/new", "", grpc::StatusCode::OK},
  };
  for (const auto& c : cases) {
    // Names the case in failure output; the EXPECTs in the loop let the remaining cases run after
    // a failure.
    SCOPED_TRACE(c.name);
    api::UpdateChangesetRequest up;
    up.set_changeset_id(cs.id());
    up.set_base_commit_id(head_);
    auto* e = up.add_file_edits();
    e->set_op(c.op);
    e->set_path(c.path);
    e->set_old_path(c.oldPath);
    api::Patchset ps;
    auto ctx = CallContext("tok-alice");
    grpc::Status st = stub->UpdateChangeset(ctx.get(), up, &ps);
    EXPECT_EQ(st.error_code(), c.want) << st.error_message();
    if (c.want != grpc::StatusCode::OK) {
      EXPECT_NE(st.error_message().find(" is outside slice alice:home"), std::string::npos) << st.error_message();
      EXPECT_TRUE(ps.id().empty());
    } else {
      EXPECT_FALSE(ps.id().empty());
    }
  }
}

}  // namespace
}  // namespace tw::testserver
