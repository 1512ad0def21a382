/*
 * Checks the advisory lookup against an in-process test server, and the record and label helpers
 * on plain values. The fixture fills the server's model, starts it and dials it, and the fetch
 * test then counts entries in the server's journal to prove which calls were made. The helper test
 * needs no server, so it stands outside the fixture.
 */
#include "pathintent/advisory.h"

#include <gtest/gtest.h>

#include "server/journal.h"
#include "server/test_server.h"

namespace tw::intents {
namespace {

class AdvisoryTest : public ::testing::Test {
 protected:
  // The user, account, membership and slice are in place before the server starts. A failed
  // assertion here keeps the test body from running on an unusable connection.
  void SetUp() override {
    auto& m = server_.model();
    m.AddUser({.username = "alice", .token = "tok-alice"});
    m.PutAccount({.name = "acme", .kind = "organization"});
    m.SetMembership("acme", "user_alice", "owner");
    m.PutSlice({.account = "acme", .name = "app", .includedPaths = {"/acme/app"}});
    ASSERT_FALSE(server_.Start());
    auto conn = cli::Runner().dialServer(Context::Background(), server_.address());
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    conn_ = *conn;
    cfg_.Token = "tok-alice";
  }
  // Without an argument this is the total over all methods.
  size_t calls(const char* method = "") { return server_.journal().Count(method); }

  testserver::TestServer server_;
  rpc::Conn conn_;
  cli::UserConfig cfg_;
};

TEST_F(AdvisoryTest, CallsOnlyWithACompleteSliceAndAsksForTheSubjectOnlyWhenUnknown) {
  v1::SliceRef blank;
  // A single space, so the test also covers trimming of the account name.
  blank.set_account(" ");
  blank.set_slice("app");
  auto none = fetchAdvisorySliceState(Context::Background(), &conn_, cfg_, &blank);
  EXPECT_TRUE(none.Intents.empty());
  EXPECT_EQ(0u, calls());
  EXPECT_TRUE(collectPathOverlapWarnings(cli::Runner(), Context::Background(), &conn_, cfg_, &blank, {"/acme/app/a"},
                                         {})
                  .empty());
  EXPECT_EQ(0u, calls());

  v1::SliceRef app;
  app.set_account("acme");
  app.set_slice("app");
  auto st = fetchAdvisorySliceState(Context::Background(), &conn_, cfg_, &app);
  EXPECT_EQ("user_alice", st.SubjectID);
  // One subject lookup plus the two listings.
  EXPECT_EQ(3u, calls());
  EXPECT_EQ(1u, calls("AuthService/GetAuthStatus"));

  // Starts the counts afresh; otherwise the three earlier calls would be included below.
  server_.journal().Clear();
  // The padding shows that a configured id is trimmed as well as preferred.
  cfg_.SubjectID = " user_alice ";
  st = fetchAdvisorySliceState(Context::Background(), &conn_, cfg_, &app);
  EXPECT_EQ("user_alice", st.SubjectID);
  EXPECT_EQ(0u, calls("AuthService/GetAuthStatus"));
  EXPECT_EQ(2u, calls());
}

TEST(AdvisoryRecords, OutputsAndLabels) {
  EXPECT_EQ("agent-7 (for user-a)", formatIntentActorLabel(" agent-7 ", "user-a", "s1"));
  // The names match only once trimmed, so the controller is left out.
  EXPECT_EQ("agent-7", formatIntentActorLabel("agent-7", " agent-7 ", "s1"));
  EXPECT_EQ("s1", formatIntentActorLabel(" ", "", " s1 "));

  // Midnight UTC on 2026-01-01. The intent expires 90500 ms later, at 00:01:30.5, and the half
  // second is dropped in the output.
  SysTime now = SysTime(std::chrono::seconds(1767225600));
  auto out = toOverlapWarningOutputs(
      {{.Kind = "changeset", .ID = "cs_k7m2q9x4w8z1", .Owner = "bob", .MatchedPaths = {"/a"}},
       {.Kind = "intent", .ID = "int_1", .Owner = "bob", .ExpiresAt = now + std::chrono::milliseconds(90500)}},
      now);
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ("cs_k7m2q9x4w8z1", out[0].ID);
  EXPECT_EQ("warning: 1 path (/a) overlap open changeset k7m2q9x4w8 by bob", out[0].Summary);
  EXPECT_EQ("", out[0].ExpiresAt);
  EXPECT_EQ("2026-01-01T00:01:30Z", out[1].ExpiresAt);  // whole seconds, UTC
}

}  // namespace
}  // namespace tw::intents
