// AuthService of the test server: GetAuthStatus over seeded state.
#include <gtest/gtest.h>

#include "proto/core/v1/auth.grpc.pb.h"
#include "server/test_server.h"
#include "server/test_util.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;

// Each test gets its own server, seeded and started in SetUp, and talks to it through a real gRPC
// stub.
class AuthServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Alice joins zeta before she has her personal account, so "personal
    // first" cannot come from the order of joining.
    ASSERT_FALSE(server_.Seed(Json::parse(R"({
      "users": [{"id": "user_alice", "token": "tok-alice"},
                {"id": "user_newbie", "token": "tok-newbie"},
                {"username": "helper", "kind": "agent", "token": "tok-agent"}],
      "accounts": [{"name": "zeta", "members": [{"subject": "user_alice", "role": "reader"}]}]
    })")));
    // Stops the setup early if the first seed did not create Alice, because the second seed builds
    // on that same id.
    Subject* alice = server_.model().FindSubject("user_alice");
    ASSERT_NE(alice, nullptr);
    // Names user_alice again, now with a username, which is what gives her the personal account.
    // The acme membership refers to her as "alice" although the username is "Alice".
    ASSERT_FALSE(server_.Seed(Json::parse(R"({
      "users": [{"id": "user_alice", "username": "Alice", "token": "tok-alice"}],
      "accounts": [{"name": "acme", "members": [{"username": "alice", "role": "admin"}]}]
    })")));
    // Started only after both seeds, so no call can see half of the state. The stub needs the
    // address of the running server.
    ASSERT_FALSE(server_.Start());
    stub_ = api::AuthService::NewStub(DialInsecure(server_.address()));
  }

  // Uses EXPECT, so a failed call marks the test as failed but still returns an empty response for
  // the caller's own checks.
  api::GetAuthStatusResponse status(const std::string& token) {
    auto ctx = CallContext(token);
    api::GetAuthStatusResponse resp;
    grpc::Status st = stub_->GetAuthStatus(ctx.get(), {}, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp;
  }

  TestServer server_;
  std::unique_ptr<api::AuthService::Stub> stub_;
};

// The personal account leads although it was made after zeta was joined. The others follow in
// order of joining, not by name: zeta, then acme. The size assertions stop the test before an
// index could run past the end.
TEST_F(AuthServiceTest, PersonalAccountFirstThenMemberships) {
  auto resp = status("tok-alice");
  EXPECT_EQ(resp.subject_id(), "user_alice");
  EXPECT_FALSE(resp.needs_username());
  ASSERT_EQ(resp.accounts_size(), 3);
  EXPECT_EQ(resp.accounts(0), "Alice");
  EXPECT_EQ(resp.accounts(1), "zeta");
  EXPECT_EQ(resp.accounts(2), "acme");
  ASSERT_EQ(resp.memberships_size(), 3);
  EXPECT_EQ(resp.memberships(0).kind(), "personal");
  EXPECT_EQ(resp.memberships(0).role(), "owner");
  EXPECT_EQ(resp.memberships(1).role(), "reader");
  EXPECT_EQ(resp.memberships(2).account(), "acme");
  EXPECT_EQ(resp.memberships(2).kind(), "organization");
  EXPECT_EQ(resp.memberships(2).role(), "admin");
}

// This user was seeded with only an id and a token, so there is neither a username nor an account.
TEST_F(AuthServiceTest, SubjectWithoutUsernameNeedsOne) {
  auto resp = status("tok-newbie");
  EXPECT_EQ(resp.subject_id(), "user_newbie");
  EXPECT_TRUE(resp.needs_username());
  EXPECT_EQ(resp.accounts_size(), 0);
}

// The seed gave the agent no id; "agent_helper" comes from its kind and username.
TEST_F(AuthServiceTest, AgentHasItsOwnAccount) {
  auto resp = status("tok-agent");
  EXPECT_EQ(resp.subject_id(), "agent_helper");
  EXPECT_FALSE(resp.needs_username());
  ASSERT_EQ(resp.memberships_size(), 1);
  EXPECT_EQ(resp.memberships(0).kind(), "agent");
}

// Revokes while the server is running, which shows that the token is checked per call. It calls
// the stub directly because status() expects success.
TEST_F(AuthServiceTest, RevokedTokenIsRefused) {
  server_.model().RevokeToken("tok-alice");
  auto ctx = CallContext("tok-alice");
  api::GetAuthStatusResponse resp;
  EXPECT_EQ(stub_->GetAuthStatus(ctx.get(), {}, &resp).error_code(), grpc::StatusCode::UNAUTHENTICATED);
}

}  // namespace
}  // namespace tw::testserver
