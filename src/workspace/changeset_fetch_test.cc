// The connection-owning changeset read against the in-process test server.
#include "workspace/changeset_fetch.h"

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "server/changeset_model.h"
#include "server/test_server.h"

namespace tw::workspace {
namespace {

namespace v1 = tarnwick::core::v1;

// One changeset is read by each of its three names, then the two refusals follow: an unknown id
// and a wrong token.
TEST(ChangesetFetchTest, OwnConnectionCarriesTheTokenAndPassesTheSelectorOn) {
  testserver::TestServer server;
  ASSERT_FALSE(server.Start());
  ASSERT_FALSE(server.Seed(Json::parse(R"({"users": [{"username": "zorn", "token": "tok"}]})")));
  v1::Changeset cs;
  cs.set_id("cs_0123456789abcdef");
  cs.set_handle("0123456789");
  cs.set_status("submitted");
  cs.set_commit_id("sha256:aaaabbbbccccdddd");
  auto* home = server.model().FindSlice("zorn", "home");
  ASSERT_NE(home, nullptr);
  // The changeset is filed under zorn's home slice, the same user the token "tok" belongs to. The
  // assertion before it keeps a missing slice from being dereferenced.
  testserver::ChangesetsOf(server).Add(cs, home->id);

  cli::Runner r;
  cli::UserConfig cfg;
  cfg.ServerAddr = server.address();
  cfg.Token = "tok";
  // The selector goes out unchanged: the server, not the client, knows a
  // landed commit from a handle.
  for (const char* selector : {"cs_0123456789abcdef", "0123456789", "sha256:aaaabbbbccccdddd"}) {
    auto got = getChangeset(r, Context::Background(), selector, cfg);
    // The streamed message is evaluated only when the assertion fails, so error() is not asked of
    // a successful result.
    ASSERT_TRUE(got) << selector << ": " << got.error().Text();
    EXPECT_EQ(got->id(), "cs_0123456789abcdef");
    // Looked up inside the loop, so the last journal entry is the call this selector has just
    // made.
    auto call = server.journal().Last("ChangesetService/GetChangeset");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->Request<v1::GetChangesetRequest>().changeset_id(), selector);
    // The request does not name the user; the server can only have learned it from the token sent
    // along.
    EXPECT_EQ(call->subjectId, "user_zorn");
  }

  // The token is still the good one here, so the failure comes from the id alone, and its status
  // code must survive the trip through the client.
  auto missing = getChangeset(r, Context::Background(), "cs_ffff", cfg);
  ASSERT_FALSE(missing);
  EXPECT_EQ(StatusCodeOf(missing.error()), StatusCode::NotFound);

  // The id is one that was found in the loop, so only the changed token can explain this refusal.
  cfg.Token = "wrong";
  auto refused = getChangeset(r, Context::Background(), "cs_0123456789abcdef", cfg);
  ASSERT_FALSE(refused);
  EXPECT_EQ(StatusCodeOf(refused.error()), StatusCode::Unauthenticated);
}

}  // namespace
}  // namespace tw::workspace
