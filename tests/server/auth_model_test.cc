// The sign-in and identity handlers: secrets kept only as hashes, key
// revocation, single-use invites, resumable registrations and CLI sign-in.
#include <gtest/gtest.h>

#include "auth/credentials.h"
#include "proto/core/v1/auth.grpc.pb.h"
#include "server/auth_model.h"
#include "server/test_server.h"
#include "server/test_util.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;

// Each test gets a fresh fixture, and so its own server, model and clock, with alice as the one
// user added here.
class AuthHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.model().AddUser({.username = "alice", .token = "tok-alice"});
    // Start returns an Err, which is true on failure. A failed ASSERT leaves SetUp at once, so no
    // stub is made for a server that isn't running.
    ASSERT_FALSE(server_.Start());
    stub_ = api::AuthService::NewStub(DialInsecure(server_.address()));
  }

  // Asks the server who a token belongs to. A refused call leaves the response empty and gives "",
  // so a test that expects refusal should pass code and check it.
  std::string subjectFor(const std::string& token, grpc::StatusCode* code = nullptr) {
    api::GetAuthStatusResponse resp;
    // A gRPC client context serves one call only, which is why each call in these tests makes a
    // new one.
    auto ctx = CallContext(token);
    grpc::Status st = stub_->GetAuthStatus(ctx.get(), {}, &resp);
    if (code) *code = st.error_code();
    return resp.subject_id();
  }

  // Declared before the stub, so it is destroyed after it and outlives the client side.
  TestServer server_;
  std::unique_ptr<api::AuthService::Stub> stub_;
};

TEST_F(AuthHandlersTest, APIKeySecretIsShownOnceAndKeptOnlyAsHash) {
  api::CreateApiKeyRequest req;
  req.set_name("ci");
  req.set_expires_in_seconds(3600);
  api::CreateApiKeyResponse resp;
  auto ctx = CallContext("tok-alice");
  ASSERT_TRUE(stub_->CreateApiKey(ctx.get(), req, &resp).ok());
  // rfind(prefix, 0) looks only at position 0, so a result of 0 means the secret starts with the
  // prefix.
  EXPECT_EQ(0u, resp.secret().rfind(std::string(auth::apiKeyPrefix), 0));
  EXPECT_FALSE(resp.key().expires_at().empty());
  EXPECT_EQ("user_alice", subjectFor(resp.secret()));

  // Neither the dump nor the listing carries the secret.
  EXPECT_EQ(std::string::npos, AuthModelOf(server_).Dump().dump().find(resp.secret()));
  api::ListApiKeysResponse list;
  auto lctx = CallContext("tok-alice");
  ASSERT_TRUE(stub_->ListApiKeys(lctx.get(), {}, &list).ok());
  ASSERT_EQ(1, list.keys_size());
  EXPECT_EQ(std::string::npos, list.SerializeAsString().find(resp.secret()));

  api::RevokeApiKeyRequest rev;
  rev.set_key_id(resp.key().id());
  api::RevokeApiKeyResponse revResp;
  // The key signs the call that revokes it, so this also shows that a key may revoke itself.
  auto rctx = CallContext(resp.secret());
  ASSERT_TRUE(stub_->RevokeApiKey(rctx.get(), rev, &revResp).ok());
  EXPECT_FALSE(revResp.key().revoked_at().empty());
  grpc::StatusCode code;
  // Only the status matters here; the returned subject is ignored.
  subjectFor(resp.secret(), &code);
  EXPECT_EQ(grpc::StatusCode::UNAUTHENTICATED, code);
}

TEST_F(AuthHandlersTest, KeysMadeUnderAShortExpiryStopWorkingOnTheModelClock) {
  ASSERT_TRUE(server_.Control("auth.key_expiry", Json{{"seconds", 60}}));
  api::CreateApiKeyRequest req;
  req.set_expires_in_seconds(43200);  // asked for 12 hours, given 60 s
  api::CreateApiKeyResponse resp;
  auto ctx = CallContext("tok-alice");
  ASSERT_TRUE(stub_->CreateApiKey(ctx.get(), req, &resp).ok());
  EXPECT_EQ("user_alice", subjectFor(resp.secret()));
  // One second past the 60 s limit. Moving the model's clock avoids a real wait.
  ASSERT_TRUE(server_.Control("clock.advance", Json{{"seconds", 61}}));
  grpc::StatusCode code;
  subjectFor(resp.secret(), &code);
  EXPECT_EQ(grpc::StatusCode::UNAUTHENTICATED, code);
  // 0 restores the asked lifetime for keys made from now on.
  ASSERT_TRUE(server_.Control("auth.key_expiry", Json{{"seconds", 0}}));
  api::CreateApiKeyResponse lasting;
  auto lctx = CallContext("tok-alice");
  ASSERT_TRUE(stub_->CreateApiKey(lctx.get(), req, &lasting).ok());
  // 3600 s is far beyond the earlier 60 s limit but within the 43200 s asked for, so the key works
  // only if the limit was really lifted.
  ASSERT_TRUE(server_.Control("clock.advance", Json{{"seconds", 3600}}));
  EXPECT_EQ("user_alice", subjectFor(lasting.secret()));
}

TEST_F(AuthHandlersTest, InviteIsSingleUse) {
  api::CreateAgentInviteRequest req;
  req.set_expires_in_seconds(600);
  req.set_suggested_username("helper-bot");
  api::CreateAgentInviteResponse inv;
  auto ctx = CallContext("tok-alice");
  ASSERT_TRUE(stub_->CreateAgentInvite(ctx.get(), req, &inv).ok());
  EXPECT_EQ(0u, inv.token().rfind(std::string(auth::inviteTokenPrefix), 0));

  api::JoinAgentInviteRequest join;
  join.set_token(inv.token());
  api::JoinAgentInviteResponse joined;
  // No bearer token is sent: the invite token in the request is all that a joining agent has.
  auto jctx = CallContext();
  ASSERT_TRUE(stub_->JoinAgentInvite(jctx.get(), join, &joined).ok());
  EXPECT_EQ("helper-bot", joined.account());
  // The returned key must sign in as the new agent, not as alice, who made the invite.
  EXPECT_EQ(joined.agent_subject_id(), subjectFor(joined.api_key()));

  api::JoinAgentInviteResponse again;
  auto actx = CallContext();
  // The same request is sent again, so only the used-up invite can explain the refusal.
  EXPECT_EQ(grpc::StatusCode::UNAUTHENTICATED, stub_->JoinAgentInvite(actx.get(), join, &again).error_code());
}

TEST_F(AuthHandlersTest, RegistrationTokenCompletesTheSameRegistration) {
  // Loses one answer: the first call registers the agent but reports UNAVAILABLE, and the second
  // is answered normally.
  AuthModelOf(server_).registerAnswersToLose() = 1;
  api::RegisterAgentRequest req;
  req.set_username("build-bot");
  req.set_owner_email("owner@example.com");
  req.set_registration_token("reg_0123456789abcdef0123456789abcdef");
  api::RegisterAgentResponse lost;
  auto c1 = CallContext();
  EXPECT_EQ(grpc::StatusCode::UNAVAILABLE, stub_->RegisterAgent(c1.get(), req, &lost).error_code());

  api::RegisterAgentResponse resp;
  auto c2 = CallContext();
  // Repeats the request with the same registration token, which must finish the first registration
  // instead of finding the username taken.
  ASSERT_TRUE(stub_->RegisterAgent(c2.get(), req, &resp).ok());
  EXPECT_EQ("build-bot", resp.account());
  EXPECT_EQ(resp.subject_id(), subjectFor(resp.api_key()));

  // With another token the request is no longer a retry, so the existing username now counts as a
  // conflict.
  req.set_registration_token("reg_ffffffffffffffffffffffffffffffff");
  auto c3 = CallContext();
  EXPECT_EQ(grpc::StatusCode::FAILED_PRECONDITION, stub_->RegisterAgent(c3.get(), req, &resp).error_code());
}

TEST_F(AuthHandlersTest, CliLoginApprovesOnScriptedPoll) {
  // A reference to the live script, so the settings below apply to the sign-in started next.
  auto& script = AuthModelOf(server_).cliScript();
  // Polls count from 1: the first still answers "pending" and the second approves as alice.
  script.approveOnPoll = 2;
  script.approveAs = "alice";
  api::StartCliLoginResponse start;
  auto c1 = CallContext();
  ASSERT_TRUE(stub_->StartCliLogin(c1.get(), {}, &start).ok());
  api::PollCliLoginRequest poll;
  poll.set_code(start.code());
  api::PollCliLoginResponse first, second;
  auto c2 = CallContext();
  ASSERT_TRUE(stub_->PollCliLogin(c2.get(), poll, &first).ok());
  EXPECT_EQ("pending", first.status());
  auto c3 = CallContext();
  ASSERT_TRUE(stub_->PollCliLogin(c3.get(), poll, &second).ok());
  EXPECT_EQ("approved", second.status());
  EXPECT_EQ(0u, second.token().rfind(std::string(auth::cliSessionMarker), 0));
  // The session token works as a bearer token, just as an API key does.
  EXPECT_EQ("user_alice", subjectFor(second.token()));
}

}  // namespace
}  // namespace tw::testserver
