// agent create against the in-process test server (the agent group that
// hosts it comes with another family), and the text forms of records.
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "auth/agent_create.h"
#include "auth/auth_status.h"
#include "auth/credentials.h"
#include "auth/group.h"
#include "base/coded_error.h"
#include "base/strings.h"
#include "proto/core/v1/auth.pb.h"
#include "server/auth_model.h"
#include "server/test_server.h"

namespace tw::auth {
namespace {

// Runs the command function against an in-process server where alice owns the organization acme,
// which has one slice, app. Output is caught in two string streams, so each test can tell what
// went to which stream.
class AgentCreateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& m = server_.model();
    m.AddUser({.username = "alice", .token = "tok-alice"});
    m.PutAccount({.name = "acme", .kind = "organization"});
    m.SetMembership("acme", "user_alice", "owner");
    testserver::Slice app;
    app.account = "acme";
    app.name = "app";
    m.PutSlice(app);
    // Start returns an error value, so false means success. It comes before the environment is
    // built because that needs the server's address.
    ASSERT_FALSE(server_.Start());
    r_.Stdout = &out_;
    r_.Stderr = &err_;
    r_.Env = std::map<std::string, std::string>{{"TW_TOKEN", "tok-alice"}, {"TW_SERVER_ADDR", server_.address()}};
    // A home directory that is not expected to exist keeps sign-in data of the machine running the
    // tests out of the result.
    r_.Home = "/nonexistent-home-for-tests";
  }
  // Empties both streams first, so the checks see the latest run alone. The options in opts_ are
  // not reset and carry over from one run to the next.
  Err run(const std::string& name, agentCreateOptions o) {
    out_.str("");
    err_.str("");
    return runAgentCreate(Context::Background(), r_, opts_, name, o);
  }
  // Reads the newest recorded create call and dereferences it directly, so use it only after a run
  // that reached the server.
  tarnwick::core::v1::CreateDelegatedAgentRequest lastRequest() {
    return server_.journal().Last("AuthService/CreateDelegatedAgent")->Request<tarnwick::core::v1::CreateDelegatedAgentRequest>();
  }

  testserver::TestServer server_;
  std::ostringstream out_, err_;
  cli::Runner r_;
  cli::Options opts_;
};

// Three runs cover the plain, quiet and JSON forms of output, and the recorded requests show what
// was sent for the first two.
TEST_F(AgentCreateTest, SecretOnStandardOutputNotesOnStandardError) {
  // The blanks around both names must be gone from the request, and the empty role must arrive as
  // contributor.
  ASSERT_FALSE(run(" helper-bot ", {"acme/app", "", " Helper "}));
  EXPECT_TRUE(HasPrefix(out_.str(), std::string(apiKeyPrefix)));
  // One line in all: no note may slip into the stream that scripts read the secret from.
  EXPECT_EQ(1u, Split(TrimSpace(out_.str()), "\n").size());
  auto req = lastRequest();
  EXPECT_EQ("helper-bot", req.username());
  EXPECT_EQ("Helper", req.display_name());
  EXPECT_EQ("contributor", req.role());
  EXPECT_EQ("acme", req.slice().account());
  auto lines = Split(err_.str(), "\n");
  EXPECT_TRUE(HasPrefix(lines[0], "created delegated agent helper-bot (agent_")) << err_.str();
  EXPECT_TRUE(HasSuffix(lines[0], ". The secret is shown once; the server keeps only a hash."));
  // The slice was given as acme/app but is reported with a colon, in the account:slice form built
  // from the response.
  EXPECT_EQ("Added to acme:app as contributor.", lines[1]);
  EXPECT_EQ("Use with TW_TOKEN or tw auth use-key.", lines[2]);
  EXPECT_EQ("Manage keys: tw auth keys list --agent helper-bot", lines[3]);

  opts_.Quiet = true;
  ASSERT_FALSE(run("quiet-bot", {}));
  EXPECT_EQ("", err_.str());
  EXPECT_TRUE(lastRequest().role().empty());
  EXPECT_FALSE(lastRequest().has_slice());

  // Quiet is switched off again so that the empty error stream checked at the end is due to JSON
  // mode itself.
  opts_.Quiet = false;
  opts_.Format = "json";
  // The slice is accepted with a colon as well as a slash, and the capitalized role comes back as
  // admin.
  ASSERT_FALSE(run("json-bot", {"acme:app", "Admin", ""}));
  auto j = ParseJSON(out_.str());
  ASSERT_TRUE(j.ok()) << out_.str();
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  // Compared in iteration order, so this pins the alphabetical order of the keys as well as their
  // presence.
  EXPECT_EQ((std::vector<std::string>{"account", "agent_subject_id", "key", "role", "secret", "slice"}), keys);
  EXPECT_EQ("acme:app", (*j)["slice"]);
  EXPECT_EQ("admin", (*j)["role"]);
  EXPECT_EQ("", err_.str());
}

// Each refusal must carry its own code and message and stop before the server is called; the count
// at the end proves the latter.
TEST_F(AgentCreateTest, LocalRefusalsCallNothing) {
  struct Case {
    std::string name;
    agentCreateOptions o;
    std::string code, message;
  };
  // The rows follow the order of the checks: blank name, role without slice, then a role outside
  // the accepted four. Here owner is refused although it is a valid membership role for alice.
  const Case kCases[] = {
      {"   ", {}, "agent_name_required", "agent name is required"},
      {"bot-x", {"", "writer", ""}, "slice_required", "--role requires --slice"},
      {"bot-x", {"acme/app", "owner", ""}, "invalid_role",
       "invalid: role must be one of admin, writer, contributor, reader"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    auto e = AsError(run(c.name, c.o));
    ASSERT_TRUE(e);
    EXPECT_EQ(c.code, e->Code);
    EXPECT_EQ(c.message, e->Message);
  }
  // A slice of blanks is no slice.
  ASSERT_FALSE(run("blank-slice-bot", {"   ", "", ""}));
  EXPECT_FALSE(lastRequest().has_slice());
  // The journal covers the whole test, so a count of one means that only the blank-slice run got
  // through and the three refusals sent nothing.
  EXPECT_EQ(1u, server_.journal().Count("AuthService/CreateDelegatedAgent"));
}

TEST(StatusText, MembershipsAndReasons) {
  std::ostringstream out;
  cli::Runner r;
  r.Stdout = &out;
  cli::Options opts;
  authStatusOutput s;
  s.SignedIn = true;
  s.ServerAddr = "srv:443";
  // The three entries have kind and role, role only, and neither. The last still prints its empty
  // parentheses, as "bare ()".
  s.Memberships = {{"alice", "personal", "owner"}, {"acme", "", "reader"}, {"bare", "", ""}};
  s.SharedSlices = {{"corp:web", "reader"}};
  ASSERT_FALSE(writeAuthStatus(r, opts, s));
  EXPECT_EQ("signed in\nserver: srv:443\naccounts: alice (personal, owner), acme (reader), bare ()\n"
            "shared with you: corp:web (reader)\n",
            out.str());
}

TEST(GroupRecord, CountsListedMembersWhenTheCountIsZero) {
  tarnwick::core::v1::AccountGroup g;
  g.set_account("acme");
  g.set_name("api");
  g.set_handle("@acme/api");
  g.add_members()->set_username("a");
  g.add_members()->set_username("b");
  // No count was set, so the two listed members supply it.
  EXPECT_EQ(2, groupFromProto(&g).MemberCount);
  g.clear_members();
  // The opposite case: a count without a list is kept as 5, and the members key is still written,
  // as an empty array.
  g.set_member_count(5);
  groupOutput five = groupFromProto(&g);
  EXPECT_EQ(5, five.MemberCount);
  EXPECT_EQ("[]", five.ToJSON()["members"].dump());
  EXPECT_EQ(R"({"account":"","name":"","handle":"","member_count":0,"members":[]})",
            groupFromProto(nullptr).ToJSON().dump());
}

}  // namespace
}  // namespace tw::auth
