// GetFolderPolicy's checks: inherited from the checks.yaml files on the main
// line, read by the checks parser, with problems for rejected files and
// set-aside checks.
#include <gtest/gtest.h>

#include "proto/core/v1/automation.grpc.pb.h"
#include "server/test_server.h"
#include "server/test_util.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;

// Runs a real server in the test's own process and asks it for folder policies over gRPC as the
// user alice. The commit helper puts config files on the main line through a control call, policy
// sends one request, and summary flattens the answer's checks and problems to text that a single
// comparison can cover. SetUp has to finish first, since the helpers use the running server and
// its channel.
class FolderPolicyTest : public ::testing::Test {
 protected:
  // The server's address is read only after Start, whose result is false on success. The user is
  // added before that, so the token is known from the first call on.
  void SetUp() override {
    UserSeed alice;
    alice.username = "alice";
    alice.token = "tok-alice";
    server_.model().AddUser(alice);
    ASSERT_FALSE(server_.Start());
    channel_ = DialInsecure(server_.address());
  }
  // Gives the new commit's id for later use as a ref. A failed commit is recorded as a test
  // failure and yields an empty id, and the test runs on.
  std::string commit(const Json& files) {
    auto r = server_.Control("content.commit", Json{{"files", files}});
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? (*r)["commit_id"].get<std::string>() : "";
  }
  // An empty token stands for a caller who is not signed in.
  grpc::Status policy(const std::string& path, const std::string& ref, api::FolderPolicyResponse* resp,
                      const std::string& token = "tok-alice") {
    api::GetFolderPolicyRequest req;
    req.set_path(path);
    req.set_ref(ref);
    auto ctx = CallContext(token);
    return api::AutomationService::NewStub(channel_)->GetFolderPolicy(ctx.get(), req, resp);
  }
  // Lists checks before problems, each in the order the server sent them, so a comparison also
  // pins the order from the account's folder down.
  static std::string summary(const api::FolderPolicyResponse& r) {
    std::string out;
    for (const auto& c : r.checks()) {
      out += "check " + c.id() + " (" + c.folder() + ", " + c.config_path() + ", " + c.started_by() +
             (c.required() ? ", required" : "") + "): " + c.run() + "\n";
    }
    for (const auto& p : r.problems()) out += "problem " + p.kind() + " " + p.file() + ": " + p.message() + "\n";
    return out;
  }

  // Declared before the channel, so the channel is released first when the fixture goes.
  TestServer server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(FolderPolicyTest, ChecksFromTheMainLine) {
  std::string first = commit({{"/alice/.tarnwick/checks.yaml",
                               {{"data", "version: 1\nchecks:\n  lint: {run: make lint, required: true}\n"}}},
                              {"/alice/proj/.tarnwick/checks.yaml",
                               {{"data", "version: 1\nchecks:\n  test: {run: make test, started_by: automation}\n"
                                         "  bad.name: {run: x}\n"}}},
                              {"/alice/proj/sub/.tarnwick/checks.yaml",
                               {{"data", "version: 2\nchecks:\n  x: {run: y}\n"}}},
                              {"/alice/other/.tarnwick/checks.yaml", {{"data", "version: 1\nchecks: {o: {run: o}}\n"}}}});
  api::FolderPolicyResponse r;
  // The path has no leading slash on purpose: the answer must still name /alice/proj/sub. The
  // empty ref asks for the head.
  ASSERT_TRUE(policy("alice/proj/sub", "", &r).ok());
  EXPECT_EQ(r.folder(), "/alice/proj/sub");
  EXPECT_EQ(r.account(), "alice");
  EXPECT_EQ(r.commit_id(), first);
  // The file in /alice/other adds nothing, as it is no ancestor of the folder. One bad name costs
  // only that check, while version 2 rejects its whole file.
  EXPECT_EQ(summary(r),
            "check alice/lint (/alice, /alice/.tarnwick/checks.yaml, patchset, required): make lint\n"
            "check alice/proj/test (/alice/proj, /alice/proj/.tarnwick/checks.yaml, trigger): make test\n"
            "problem checks /alice/proj/.tarnwick/checks.yaml: check \"bad.name\" has invalid local name\n"
            "problem checks /alice/proj/sub/.tarnwick/checks.yaml: unsupported version 2\n");

  // A later commit breaks the account's file; the first commit still reads
  // as it was through ref.
  commit({{"/alice/.tarnwick/checks.yaml", {{"data", "version: 1\nchecks: {a: {run: x}\n"}}}});
  ASSERT_TRUE(policy("/alice", "", &r).ok());
  EXPECT_EQ(summary(r),
            "problem checks /alice/.tarnwick/checks.yaml: parse checks yaml: yaml: line 3: did not find expected ',' "
            "or '}'\n");
  api::FolderPolicyResponse old;
  ASSERT_TRUE(policy("/alice", first, &old).ok());
  EXPECT_EQ(summary(old), "check alice/lint (/alice, /alice/.tarnwick/checks.yaml, patchset, required): make lint\n");

  EXPECT_EQ(policy("/alice", "sha256:none", &r).error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(policy("/", "", &r).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(policy("/alice", "", &r, "").error_code(), grpc::StatusCode::UNAUTHENTICATED);
}

}  // namespace
}  // namespace tw::testserver
