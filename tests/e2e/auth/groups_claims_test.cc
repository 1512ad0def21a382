// group and claims through the real binary.
#include "base/strings.h"
#include "e2e/auth/auth_e2e.h"
#include "proto/core/v1/auth.pb.h"

namespace tw::e2e {
namespace {

namespace api = tarnwick::core::v1;

// Exercises group management and the claiming of agent accounts against the in-process server. The
// group fixture signs alice in as owner of acme and gives bob the reader role there, so a test can
// switch to bob to be refused; the claims fixture needs no more than a signed-in alice. Tests
// compare what the binary prints and then look in the server's journal to see what the client
// sent, which tells client-side clean-up from server behavior. Steps within a test share the
// server's state, so their order matters.
class GroupsE2E : public AuthE2E {
 protected:
  void SetUp() override {
    StartWithAlice();
    auto& m = server().model();
    m.AddUser({.username = "bob", .token = "tok-bob", .displayName = "Bob B"});
    m.PutAccount({.name = "acme", .kind = "organization"});
    m.SetMembership("acme", "user_alice", "owner");
    m.SetMembership("acme", "user_bob", "reader");
    SignIn("tok-alice");
  }
};

TEST_F(GroupsE2E, CreateShowAddListDelete) {
  // The reference is normalized before it is sent: Acme/API_team becomes account acme and name
  // api-team, in lower case with the underscore turned into a hyphen. The request fields below
  // prove that the client did this, not the server.
  RunResult c = Tw({"group", "create", "Acme/API_team", "--description", "API owners"});
  ASSERT_EQ(0, c.exitCode) << c.Describe();
  EXPECT_EQ("created group @acme/api-team\n", c.out);
  auto req = server().journal().Last("AuthService/CreateGroup")->Request<api::CreateGroupRequest>();
  EXPECT_EQ("acme", req.account());
  EXPECT_EQ("api-team", req.name());

  EXPECT_EQ("@acme/api-team\ndescription: API owners\nmembers (0):\n  (none)\n",
            Tw({"group", "show", "@acme/api-team"}).out);
  // The leading @ is optional on the group and is dropped from the username, so the request
  // carries plain bob.
  EXPECT_EQ("added bob to @acme/api-team\n", Tw({"group", "add", "acme/api-team", "@bob"}).out);
  EXPECT_EQ("bob", server().journal().Last("AuthService/AddGroupMember")->Request<api::AddGroupMemberRequest>().username());
  EXPECT_EQ("@acme/api-team\ndescription: API owners\nmembers (1):\n  bob\t(Bob B, person)\n",
            Tw({"group", "show", "@acme/api-team"}).out);
  EXPECT_EQ("@acme/api-team\t1 member\tAPI owners\n", Tw({"group", "list", "@Acme"}).out);
  // For list the client strips the @ but leaves the case alone: @Acme goes out as Acme, and the
  // group of acme is still found.
  EXPECT_EQ("Acme", server().journal().Last("AuthService/ListGroups")->Request<api::ListGroupsRequest>().account());

  Json shown = ParseOut(Tw({"group", "show", "@acme/api-team", "--json"}).out);
  EXPECT_EQ(1, shown["member_count"]);
  EXPECT_EQ("bob", shown["members"][0]["username"]);

  EXPECT_EQ("removed bob from @acme/api-team\n", Tw({"group", "remove", "@acme/api-team", "bob"}).out);
  // Comparing the dumped text tells an empty array from null, which scripts reading the list would
  // trip over.
  EXPECT_EQ("[]", ParseOut(Tw({"group", "show", "@acme/api-team", "--json"}).out)["members"].dump());

  // The group still exists here without members, so creating it again collides on the name.
  RunResult dup = Tw({"group", "create", "@acme/api-team"});
  EXPECT_EQ(1, dup.exitCode);
  EXPECT_TRUE(HasSuffix(dup.err, "\nhint: Pick another group name.\n")) << dup.err;

  EXPECT_EQ("{\n  \"account\": \"acme\",\n  \"deleted\": true,\n  \"handle\": \"@acme/api-team\",\n  \"name\": "
            "\"api-team\"\n}\n",
            Tw({"group", "delete", "@Acme/Api-Team", "--json"}).out);
  EXPECT_EQ("no groups in acme\n", Tw({"group", "list", "acme"}).out);
  EXPECT_EQ("[]", ParseOut(Tw({"group", "list", "acme", "--json"}).out)["groups"].dump());
  // With --quiet an empty list prints nothing at all, not even the note that there are no groups.
  EXPECT_EQ("", Tw({"group", "list", "acme", "--quiet"}).out);
}

TEST_F(GroupsE2E, ReferencesAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string code, message;
  };
  // A leading @ demands the account/name form, while a bare word is taken as a group name and
  // checked as one. The 64 letters are one past the limit of 63. The username " @ " is empty once
  // the blanks and the @ are gone.
  const Case kCases[] = {
      {{"group", "show", "@acme"}, "invalid_group", "invalid: group reference \"@acme\" must have the form @account/name"},
      {{"group", "show", "a/b/c"}, "invalid_group", "invalid: group reference \"@a/b/c\" must have the form @account/name"},
      {{"group", "show", "team-"}, "invalid_group", "invalid: group name must not start or end with '-'"},
      {{"group", "show", std::string(64, 'a')}, "invalid_group", "invalid: group name must be 63 characters or fewer"},
      {{"group", "add", "@acme/x", " @ "}, "invalid_username", "username is required"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    auto args = c.args;
    args.push_back("--json");
    RunResult r = Tw(args);
    EXPECT_EQ(1, r.exitCode);
    Json doc = ParseOut(r.err);
    EXPECT_EQ(c.code, doc["error"]["code"]);
    EXPECT_EQ(c.message, doc["error"]["message"]);
  }
  // None of the bad references to show got as far as the server.
  EXPECT_EQ(0u, server().journal().Count("AuthService/GetGroup"));

  // A bare name uses the personal account.
  RunResult bare = Tw({"group", "create", "team"});
  EXPECT_EQ("created group @alice/team\n", bare.out);

  // Replaces alice's sign-in; as a reader of acme, bob may not create groups there.
  SignIn("tok-bob");
  RunResult denied = Tw({"group", "create", "@acme/ops"});
  EXPECT_EQ(1, denied.exitCode);
  EXPECT_TRUE(HasSuffix(denied.err, "hint: Account groups are managed by account owners and admins.\n")) << denied.err;
  RunResult missing = Tw({"group", "show", "@acme/nope", "--json"});
  EXPECT_EQ("Check the @account/name group handle and username.", ParseOut(missing.err)["error"]["hint"]);
}

class ClaimsE2E : public AuthE2E {
 protected:
  void SetUp() override {
    StartWithAlice();
    SignIn("tok-alice");
  }
};

TEST_F(ClaimsE2E, ListAndAccept) {
  // Alice has no verified email yet, so the text names that as the cause. The last list in this
  // test is empty for another reason and gets another message.
  RunResult none = Tw({"claims", "list"});
  EXPECT_EQ("no agent accounts are waiting to be claimed: your account has no verified email.\nhint: add and verify "
            "the email the agent was registered with in your profile, then run tw claims list again.\n",
            none.out);
  EXPECT_EQ("[]\n", Tw({"claims", "list", "--json"}).out);

  // Seed must return a false value for the test to go on. Both agents carry alice's verified
  // address as owner_email, which is what makes them claimable by her.
  ASSERT_FALSE(auth().Seed(Json::parse(R"({
    "verified_emails": [{"username": "alice", "email": "alice@example.com"}],
    "agents": [
      {"username": "build-bot", "display_name": "Build Bot", "pending_claim": true, "owner_email": "alice@example.com",
       "created_at": "2025-03-01T00:00:00Z", "requested_slice": "alice/home", "requested_role": "writer"},
      {"username": "lint-bot", "display_name": "Lint", "pending_claim": true, "owner_email": "alice@example.com",
       "created_at": "2025-03-02T00:00:00Z", "requested_slice": "/home"}
    ]})")));
  // The model assigns the subject ids, so they are looked up instead of written into the
  // expectations.
  std::string build = server().model().FindSubjectByUsername("build-bot")->id;
  std::string lint = server().model().FindSubjectByUsername("lint-bot")->id;
  RunResult list = Tw({"claims", "list", "--quiet"});
  // The line of lint-bot ends at its date: its requested_slice has nothing before the slash and no
  // role came with it, and no request is shown in the text or in the JSON.
  EXPECT_EQ(build + "\tbuild-bot\tBuild Bot\t2025-03-01T00:00:00Z\trequests writer on alice/home\n" + lint +
                "\tlint-bot\tLint\t2025-03-02T00:00:00Z\n",
            list.out);
  Json j = ParseOut(Tw({"claims", "list", "--json"}).out);
  EXPECT_EQ("alice@example.com", j[0]["owner_email"]);
  EXPECT_FALSE(j[1].contains("requested_slice"));

  // The id is trimmed, and the requested slice is granted unless --grant-slice=false is passed, as
  // the next accept does.
  RunResult accept = Tw({"claims", "accept", " " + build + " "});
  EXPECT_EQ("you now co-own account build-bot\ngranted writer access to alice/home\n", accept.out);
  auto req = server().journal().Last("AuthService/AcceptClaim")->Request<api::AcceptClaimRequest>();
  EXPECT_EQ(build, req.agent_subject_id());
  EXPECT_TRUE(req.grant_requested_slice());

  RunResult noGrant = Tw({"claims", "accept", lint, "--grant-slice=false", "--json"});
  EXPECT_EQ("{\n  \"account\": \"lint-bot\",\n  \"agent_subject_id\": \"" + lint + "\"\n}\n", noGrant.out);

  // An accepted claim is no longer pending, so a second accept fails. With both agents taken, the
  // list below is empty again, now naming the verified address.
  RunResult gone = Tw({"claims", "accept", build});
  EXPECT_EQ(1, gone.exitCode);
  EXPECT_TRUE(HasSuffix(gone.err, "hint: Run tw claims list to see agents registered with your verified email.\n"));
  EXPECT_EQ("no agent accounts are waiting to be claimed for your verified email(s): alice@example.com\n"
            "hint: an agent can be claimed only by an account with the email it was registered with as a verified "
            "email.\n      If it was registered with another address, add and verify that address in your profile, "
            "then run tw claims list again.\n",
            Tw({"claims", "list"}).out);
}

TEST_F(ClaimsE2E, UnavailableServerIsAClaimError) {
  // kAlways keeps the fault in place however often the client retries; a fault that ran out could
  // let a later attempt succeed.
  server().faults().Add("AuthService/ListPendingClaims",
                        testserver::Fault{.code = grpc::StatusCode::UNAVAILABLE, .message = "mail check down",
                                          .times = testserver::Fault::kAlways});
  RunResult r = Tw({"claims", "list", "--json"});
  EXPECT_EQ(1, r.exitCode);
  Json doc = ParseOut(r.err);
  // The status becomes an error code of the claims commands, while the server's message passes
  // through unchanged.
  EXPECT_EQ("claim_unavailable", doc["error"]["code"]);
  EXPECT_EQ("mail check down", doc["error"]["message"]);
}

}  // namespace
}  // namespace tw::e2e
