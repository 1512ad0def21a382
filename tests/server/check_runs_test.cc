// Check runs bundled with a patchset: UpdateChangeset turns them into the
// patchset's check runs, ListCheckRuns lists them per changeset and
// patchset, and malformed runs are refused.
#include <gtest/gtest.h>

#include "proto/core/v1/changeset.grpc.pb.h"
#include "proto/core/v1/check.grpc.pb.h"
#include "server/test_server.h"
#include "server/test_util.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;

// Each test gets a fresh server, seeded with alice as admin of acme and bob with no role there,
// and one changeset that has no patchset yet. The helpers call the gRPC services over channel_ and
// pass back the status, so a test can check refusals as well as successes.
class CheckRunsTest : public ::testing::Test {
 protected:
  // Seed and Start hand back a value that is true on failure, hence ASSERT_FALSE. If an assertion
  // fails here, gtest does not run the test body, so the bodies can rely on cs_.
  void SetUp() override {
    ASSERT_FALSE(server_.Seed(Json::parse(R"({
      "users": [{"username": "alice", "token": "tok-alice"}, {"username": "bob", "token": "tok-bob"}],
      "accounts": [{"name": "acme", "members": [{"username": "alice", "role": "admin"}]}],
      "slices": [{"account": "acme", "name": "app", "included_paths": ["/acme/app"]}]})")));
    ASSERT_FALSE(server_.Start());
    channel_ = DialInsecure(server_.address());
    api::CreateChangesetRequest req;
    req.mutable_authoring_slice()->set_account("acme");
    req.mutable_authoring_slice()->set_slice("app");
    req.set_title("t");
    req.set_target_ref("refs/global/main");
    api::Changeset cs;
    auto ctx = CallContext("tok-alice");
    auto st = api::ChangesetService::NewStub(channel_)->CreateChangeset(ctx.get(), req, &cs);
    ASSERT_TRUE(st.ok()) << st.error_message();
    cs_ = cs.id();
  }
  // Sends a new patchset as alice. expected is the id of the patchset the caller takes to be
  // current, and is empty while the changeset has none.
  grpc::Status update(const std::string& expected, const std::vector<api::BundledCheckRun>& runs, api::Patchset* ps) {
    api::UpdateChangesetRequest req;
    req.set_changeset_id(cs_);
    req.set_expected_current_patchset_id(expected);
    // The file edit is the same in every call; only the runs and the expected id vary between
    // tests.
    auto* e = req.add_file_edits();
    e->set_op("delete");
    e->set_path("/acme/app/old.txt");
    for (const auto& r : runs) *req.add_bundled_check_runs() = r;
    auto ctx = CallContext("tok-alice");
    return api::ChangesetService::NewStub(channel_)->UpdateChangeset(ctx.get(), req, ps);
  }
  // An empty patchset lists the runs of the whole changeset.
  grpc::Status list(const std::string& patchset, api::ListCheckRunsResponse* resp, const std::string& token = "tok-alice") {
    api::ListCheckRunsRequest req;
    req.set_changeset_id(cs_);
    req.set_patchset_id(patchset);
    auto ctx = CallContext(token);
    return api::CheckService::NewStub(channel_)->ListCheckRuns(ctx.get(), req, resp);
  }
  // Summary and log are derived from the arguments: run("acme/app/lint", "failed", 2) gets the
  // summary "exit 2" and the log "log of acme/app/lint".
  static api::BundledCheckRun run(const std::string& name, const std::string& status, int code) {
    api::BundledCheckRun b;
    b.set_name(name);
    b.set_status(status);
    b.set_exit_code(code);
    b.set_summary("exit " + std::to_string(code));
    b.set_log("log of " + name);
    return b;
  }

  // Members are destroyed in reverse order, so the channel is released before the server goes
  // away.
  TestServer server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::string cs_;
};

TEST_F(CheckRunsTest, BundledRunsBecomeThePatchsetsRuns) {
  api::Patchset ps1, ps2;
  ASSERT_TRUE(update("", {run("acme/app/unit", "passed", 0), run("acme/app/lint", "failed", 2)}, &ps1).ok());
  // ps1 is current by now, so its id is the expected one.
  ASSERT_TRUE(update(ps1.id(), {run("acme/app/unit", "errored", -1)}, &ps2).ok());

  api::ListCheckRunsResponse all, second;
  ASSERT_TRUE(list("", &all).ok());
  // Two runs from ps1 and one from ps2: a later run of the same check on a new patchset does not
  // replace the earlier one.
  ASSERT_EQ(all.runs_size(), 3);
  EXPECT_EQ(all.runs(0).check_name(), "acme/app/unit");
  EXPECT_EQ(all.runs(0).patchset_id(), ps1.id());
  EXPECT_EQ(all.runs(0).status(), "passed");
  EXPECT_EQ(all.runs(0).provenance(), "bundled");
  EXPECT_EQ(all.runs(0).attempt(), 1);
  EXPECT_EQ(all.runs(1).exit_code(), 2);
  EXPECT_EQ(all.runs(1).summary(), "exit 2");
  ASSERT_TRUE(list(ps2.id(), &second).ok());
  ASSERT_EQ(second.runs_size(), 1);
  EXPECT_EQ(second.runs(0).status(), "errored");
  EXPECT_EQ(second.runs(0).changeset_id(), cs_);

  api::ListCheckRunsResponse none;
  // Someone who cannot read the changeset does not learn of it.
  EXPECT_EQ(list("", &none, "tok-bob").error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(CheckRunsTest, MalformedRunsAreRefusedWithNoPatchset) {
  api::Patchset ps;
  // The first run lacks a name; the second has a name but the status "pending".
  EXPECT_EQ(update("", {run("", "passed", 0)}, &ps).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(update("", {run("acme/app/unit", "pending", 0)}, &ps).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  api::ListCheckRunsResponse resp;
  ASSERT_TRUE(list("", &resp).ok());
  EXPECT_EQ(resp.runs_size(), 0);
  // The expected id is still empty and the number is 1, so the refused calls neither became
  // current nor used up a patchset number.
  ASSERT_TRUE(update("", {}, &ps).ok());
  EXPECT_EQ(ps.number(), 1);
}

}  // namespace
}  // namespace tw::testserver
