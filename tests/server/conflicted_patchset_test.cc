// A patchset that records conflicts holds one side of each only: the
// server refuses to land it (SubmitChangeset, SubmitStack), a replay keeps
// its conflicts on the paths it edits, and a new patchset resolving them
// lands.
#include <gtest/gtest.h>

#include "proto/core/v1/changeset.grpc.pb.h"
#include "server/changeset_model.h"
#include "server/content_model.h"
#include "server/test_server.h"
#include "server/test_util.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;

// Each test starts with the stack dep_1, whose only entry is the draft changeset cs_c0000001. Its
// patchset ps_c1 edits d.txt and records a conflict on that same path, which is the state the
// tests act on.
class ConflictedPatchsetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.Seed(Json::parse(R"({
      "users": [{"username": "alice", "token": "tok-alice"}],
      "accounts": [{"name": "acme", "members": [{"username": "alice", "role": "admin"}]}],
      "slices": [{"account": "acme", "name": "app", "included_paths": ["/acme/app"]}]})")));
    ASSERT_FALSE(server_.Start());
    channel_ = DialInsecure(server_.address());
    // The commit becomes the head and holds "dee\n", the side of the conflict that the patchset's
    // edit does not carry.
    base_ = Content(server_).Commit({{"/acme/app/d.txt", FileChange{"dee\n"}}});
    // PutBlob only stores the bytes and returns their hash; the edit below refers to them by that
    // hash, and no commit contains them yet.
    child_ = Content(server_).PutBlob("dee child\n");
    // A root whose patchset edits d.txt and records a conflict on it.
    Json edit = {{"op", "upsert"}, {"path", "/acme/app/d.txt"}, {"content_hash", child_}, {"mode", 0100644}};
    // Only the path and the class are given, without content hashes, so a hash seen on the
    // conflict later comes from the replay.
    Json conflict = {{"path", "/acme/app/d.txt"}, {"conflict_class", "content"}};
    // The stack is planted through the control op so that its ids are fixed in advance and the
    // test can name them.
    auto put = server_.Control(
        "changeset.put_stack",
        Json{{"id", "dep_1"},
             {"authoring_slice", {{"account", "acme"}, {"slice", "app"}}},
             {"status", "open"},
             {"base_commit_id", base_},
             {"root_entry_id", "cs_c0000001"},
             {"entries",
              Json::array({{{"changeset_id", "cs_c0000001"},
                            {"changeset",
                             {{"id", "cs_c0000001"},
                              {"status", "draft"},
                              {"author", "alice"},
                              {"current_patchset_id", "ps_c1"},
                              {"patchsets", Json::array({{{"id", "ps_c1"},
                                                          {"number", 1},
                                                          {"base_commit_id", base_},
                                                          {"file_edits", Json::array({edit})},
                                                          {"conflicts", Json::array({conflict})}}})}}}}})}});
    ASSERT_TRUE(put.ok()) << put.error().Text();
  }
  // Submits as alice and returns only the status; the response is dropped.
  grpc::Status submit(const std::string& expected) {
    api::SubmitChangesetRequest req;
    req.set_changeset_id("cs_c0000001");
    req.set_expected_current_patchset_id(expected);
    api::SubmitChangesetResponse resp;
    auto ctx = CallContext("tok-alice");
    return api::ChangesetService::NewStub(channel_)->SubmitChangeset(ctx.get(), req, &resp);
  }
  // Returns a copy made under the model lock: the return value is built before the lock is
  // released. The changeset must exist, as the result of Find is dereferenced directly.
  api::Changeset changeset() {
    auto lock = server_.model().Acquire();
    return *ChangesetsOf(server_).Find("cs_c0000001");
  }

  TestServer server_;
  std::shared_ptr<grpc::Channel> channel_;
  // base_ is a commit id, child_ the content hash of the edited text.
  std::string base_, child_;
};

TEST_F(ConflictedPatchsetTest, NeverLandsUntilANewPatchsetResolvesIt) {
  // ps_c1 is the current patchset, so the refusal is due to the conflict and not to an outdated
  // expected id; the message check confirms it.
  grpc::Status st = submit("ps_c1");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(), "patchset 1 of cs_c0000001 records unresolved conflicts: /acme/app/d.txt");
  EXPECT_EQ(changeset().status(), "draft");

  api::SubmitStackRequest sreq;
  sreq.set_stack_id("dep_1");
  api::SubmitStackResponse sresp;
  auto ctx = CallContext("tok-alice");
  // The call itself succeeds: SubmitStack reports the refusal in the entry's result, with the same
  // text that SubmitChangeset gives as its error.
  ASSERT_TRUE(api::ChangesetStackService::NewStub(channel_)->SubmitStack(ctx.get(), sreq, &sresp).ok());
  ASSERT_EQ(sresp.results_size(), 1);
  EXPECT_EQ(sresp.results(0).status(), "blocked");
  EXPECT_EQ(sresp.results(0).blocked_reason(), "patchset 1 of cs_c0000001 records unresolved conflicts: /acme/app/d.txt");

  // A replay onto the same base keeps the conflict: the edit is still one
  // side of it.
  api::RestackRequest rreq;
  rreq.set_stack_id("dep_1");
  api::RestackResponse rresp;
  // A gRPC client context serves one call only, so each call gets a new one.
  ctx = CallContext("tok-alice");
  ASSERT_TRUE(api::ChangesetStackService::NewStub(channel_)->Restack(ctx.get(), rreq, &rresp).ok());
  ASSERT_EQ(rresp.entries_size(), 1);
  const api::Patchset* replayed = CurrentPatchset(rresp.entries(0));
  ASSERT_NE(replayed, nullptr);
  ASSERT_EQ(replayed->conflicts_size(), 1);
  EXPECT_EQ(replayed->conflicts(0).path(), "/acme/app/d.txt");
  // The remote side is the text the base holds, filled in by the replay.
  EXPECT_EQ(replayed->conflicts(0).remote_content_hash(), ContentModel::ContentHash("dee\n"));

  // The resolution is a new patchset without conflicts; that one lands.
  api::UpdateChangesetRequest ureq;
  ureq.set_changeset_id("cs_c0000001");
  // After the restack the replayed patchset is the current one, so its id is expected here.
  ureq.set_expected_current_patchset_id(replayed->id());
  *ureq.add_file_edits() = replayed->file_edits(0);
  api::Patchset resolved;
  ctx = CallContext("tok-alice");
  // The edit is the same as before; what makes this patchset a resolution is that the request
  // records no conflicts.
  ASSERT_TRUE(api::ChangesetService::NewStub(channel_)->UpdateChangeset(ctx.get(), ureq, &resolved).ok());
  EXPECT_EQ(resolved.conflicts_size(), 0);
  st = submit(resolved.id());
  EXPECT_TRUE(st.ok()) << st.error_message();
  // The same submit that was refused above now goes through.
  EXPECT_EQ(changeset().status(), "submitted");
}

}  // namespace
}  // namespace tw::testserver
