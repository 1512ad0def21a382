// The account command package through the real binary.
#include "base/strings.h"
#include "e2e/auth/auth_e2e.h"
#include "proto/core/v1/auth.pb.h"
#include "proto/core/v1/slice.pb.h"

namespace tw::e2e {
namespace {

namespace api = tarnwick::core::v1;

// Runs the account commands against a test server and checks both sides of each: the text or JSON
// printed, and the request the server recorded in its journal. Tests begin signed in as alice,
// owner of the organization acme, with bob as a user outside it. Sign-in, the active account and
// the server's model carry over from one command to the next within a test, so the steps depend on
// their order. SignIn switches the user halfway where a test needs the other side.
class AccountE2E : public AuthE2E {
 protected:
  void SetUp() override {
    StartWithAlice();
    auto& m = server().model();
    m.AddUser({.username = "bob", .token = "tok-bob", .displayName = "Bob B"});
    m.PutAccount({.name = "acme", .kind = "organization"});
    m.SetMembership("acme", "user_alice", "owner");
    SignIn("tok-alice", {{"subject_id", "user_alice"}});
  }
  template <class T>
  T last(const char* method) {
    // Returns the latest request recorded for the method, refused ones included. Call it only
    // after a command that reached the server; a command stopped by its own argument checks leaves
    // an older request, or none.
    return server().journal().Last(method)->Request<T>();
  }
};

TEST_F(AccountE2E, OrganizationMembersAndRoles) {
  RunResult org = Tw({"account", "create-org", " widgets "});
  ASSERT_EQ(0, org.exitCode) << org.Describe();
  EXPECT_EQ("created organization widgets\nalice\towner\t(Alice, person)\n", org.out);
  Json j = ParseOut(Tw({"account", "create-org", "gadgets", "--json"}).out);
  EXPECT_EQ("organization", j["kind"]);
  EXPECT_FALSE(j["members"][0].contains("you"));

  // --quiet keeps the member list, since that is the answer asked for, whereas account profile
  // prints nothing at all with it.
  EXPECT_EQ("alice\towner\t(Alice, person, you)\n", Tw({"account", "members", "acme", "--quiet"}).out);

  RunResult badRole = Tw({"account", "set-member", "acme", "bob", "--role", "boss"});
  EXPECT_EQ("role must be one of owner, admin, writer, member, contributor, reader\nhint: Pass --role owner, admin, "
            "writer, member, contributor or reader.\n",
            badRole.err);
  // A missing role and an empty one are different errors. set-member without --role gives
  // role_required, invite with an empty --role gives invalid_role, and invite without the flag
  // falls back to writer.
  RunResult noRole = Tw({"account", "set-member", "acme", "bob", "--json"});
  EXPECT_EQ("role_required", ParseOut(noRole.err)["error"]["code"]);
  // The role is trimmed and lowercased before it is sent, so " WRITER " arrives as writer. The
  // server then refuses because bob has not joined, and the hint leads to invite.
  RunResult notMember = Tw({"account", "set-member", "acme", "bob", "--role", " WRITER "});
  EXPECT_EQ(1, notMember.exitCode);
  EXPECT_TRUE(HasSuffix(notMember.err,
                        "hint: Run tw account invite <org> <username> --role <role>; they join when they accept.\n"))
      << notMember.err;
  EXPECT_EQ("writer", last<api::SetAccountMemberRequest>("AuthService/SetAccountMember").role());

  RunResult emptyRole = Tw({"account", "invite", "acme", "bob", "--role", "", "--json"});
  EXPECT_EQ("invalid_role", ParseOut(emptyRole.err)["error"]["code"]);
  RunResult invite = Tw({"account", "invite", "acme", "@bob"});
  EXPECT_EQ("invited bob to acme as writer; they join when they run tw account accept acme or accept in the web app\n",
            invite.out);
  EXPECT_EQ("bob", last<api::InviteAccountMemberRequest>("AuthService/InviteAccountMember").username());
  EXPECT_EQ("bob\twriter\tinvited by alice\n", Tw({"account", "invitations", "acme"}).out);

  SignIn("tok-bob");
  EXPECT_EQ("acme\twriter\tinvited by alice\n", Tw({"account", "invitations"}).out);
  // Compared as raw text, which also pins the two-space indent, the key order and the final
  // newline.
  EXPECT_EQ("{\n  \"accepted\": true,\n  \"account\": \"acme\",\n  \"role\": \"writer\"\n}\n",
            Tw({"account", "accept", " acme ", "--json"}).out);
  EXPECT_EQ("no pending invitations\n", Tw({"account", "invitations"}).out);
  // dump() tells an empty array from null; a list of invitations with nothing in it must stay an
  // array.
  EXPECT_EQ("[]", ParseOut(Tw({"account", "invitations", "--json"}).out)["invitations"].dump());
  RunResult denied = Tw({"account", "set-profile", "acme", "--name", "Acme"});
  EXPECT_TRUE(HasSuffix(denied.err, "hint: Members, invitations and organization profiles are managed by owners and "
                                    "admins.\n"))
      << denied.err;

  // Back to alice: bob joined as a writer and may not manage members. The same set-member that
  // failed earlier now succeeds, because he has accepted.
  SignIn("tok-alice");
  RunResult setMember = Tw({"account", "set-member", "acme", "bob", "--role", "admin"});
  EXPECT_EQ("bob is now admin of acme\n", setMember.out);
  RunResult noYes = Tw({"account", "remove-member", "acme", "bob"});
  EXPECT_EQ("remove-member requires --yes\nhint: Run tw account remove-member <account> <username> --yes.\n", noYes.err);
  EXPECT_EQ("{\n  \"account\": \"acme\",\n  \"removed\": true,\n  \"username\": \"bob\"\n}\n",
            Tw({"account", "remove-member", "acme", "bob", "--yes", "--json"}).out);
  // Two remove-member runs but one recorded call: the run without --yes stopped before it reached
  // the server.
  EXPECT_EQ(1u, server().journal().Count("AuthService/RemoveAccountMember"));

  // Bob can be invited afresh because he was just removed, which gives the cancellation something
  // to act on.
  Tw({"account", "invite", "acme", "bob"});
  EXPECT_EQ("cancelled the invitation of @bob to acme\n", Tw({"account", "cancel-invite", "acme", "@bob"}).out);
  EXPECT_EQ("bob", last<api::CancelAccountInvitationRequest>("AuthService/CancelAccountInvitation").username());
}

TEST_F(AccountE2E, MembersOfAnAccountThatOnlySharesSlices) {
  server().model().PutAccount({.name = "corp", .kind = "organization"});
  server().Handle<api::ListSharedSlicesRequest, api::ListSharedSlicesResponse>(
      "SliceService/ListSharedSlices",
      [](testserver::CallCtx&, const api::ListSharedSlicesRequest&, api::ListSharedSlicesResponse* resp) {
        // The corporate row is a decoy for a comparison by prefix and must not show up for corp.
        // The two real matches keep the server's order, and the first of them, corp:web, is the
        // one named in the hint.
        for (auto [acct, slice, role] : {std::tuple{"corp", "web", "reader"}, std::tuple{"corporate", "x", "writer"},
                                          std::tuple{"corp", "api", "writer"}}) {
          auto* s = resp->add_slices();
          s->mutable_slice()->mutable_ref()->set_account(acct);
          s->mutable_slice()->mutable_ref()->set_slice(slice);
          s->set_role(role);
        }
        return grpc::Status::OK;
      });
  RunResult r = Tw({"account", "members", "corp"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("you are not a member of account corp, but it shares corp:web (reader), corp:api (writer) with you\n"
            "hint: tw slice members corp:web shows who else has it; tw slice list --shared lists every slice shared "
            "with you.\n",
            r.err);
  // Without the handler no slice of corp is shared with alice any more, so the command falls back
  // to the plain answer. It says "not found" although the account exists, as she is not a member.
  server().RemoveHandler("SliceService/ListSharedSlices");
  RunResult plain = Tw({"account", "members", "corp"});
  EXPECT_EQ("account corp not found\nhint: Check the account and username, and that you are a member. Slices shared "
            "with you from accounts you are not in: tw slice list --shared.\n",
            plain.err);
}

TEST_F(AccountE2E, AgentAccountMarksItsClaimers) {
  ASSERT_FALSE(auth().Seed(Json::parse(R"({"agents": [{"username": "build-bot", "owners": ["alice"]}]})")));
  RunResult r = Tw({"account", "members", "build-bot"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  // An agent without a display name is shown by its username. The marks on alice's line add up:
  // she is a person, she claimed the agent, and she is the signed-in user.
  EXPECT_EQ("build-bot\towner\t(build-bot, agent)\nalice\towner\t(Alice, person, claimed this agent, you)\n", r.out);
}

TEST_F(AccountE2E, ActiveAccountAndProfile) {
  EXPECT_EQ("alice (your personal account, the default)\n", Tw({"account", "current"}).out);
  // use takes either an account or --clear; both together and neither are the same error.
  RunResult both = Tw({"account", "use", "acme", "--clear", "--json"});
  EXPECT_EQ("invalid_arguments", ParseOut(both.err)["error"]["code"]);
  EXPECT_EQ("invalid_arguments", ParseOut(Tw({"account", "use", "--json"}).err)["error"]["code"]);
  RunResult stranger = Tw({"account", "use", "corp"});
  EXPECT_EQ("you do not belong to corp\nhint: Run tw auth status to see your accounts.\n", stranger.err);

  // The name is matched without regard to case but stored as typed, so ACME is accepted for acme
  // and is what the config and account current show.
  EXPECT_EQ("commands now default to ACME\n", Tw({"account", "use", "ACME"}).out);
  EXPECT_EQ("ACME", ReadConfig()["active_account"]);
  EXPECT_EQ("tok-alice", ReadConfig()["token"]);
  EXPECT_EQ("{\n  \"account\": \"ACME\",\n  \"source\": \"active\"\n}\n", Tw({"account", "current", "--json"}).out);
  EXPECT_EQ("commands default to your personal account again\n", Tw({"account", "use", "--clear"}).out);
  // Clearing removes the key from the config instead of leaving an empty value.
  EXPECT_FALSE(ReadConfig().contains("active_account"));

  ASSERT_EQ(0, Tw({"account", "set-profile", "acme", "--description", "Widgets", "--website", "https://acme.example"})
                   .exitCode);
  // An empty --name counts as a change, unlike passing no flag at all. The request also carries
  // the description and website set just before, so changing one field does not wipe the others.
  RunResult name = Tw({"account", "set-profile", "acme", "--name", ""});
  auto req = last<api::UpdateAccountProfileRequest>("AuthService/UpdateAccountProfile");
  EXPECT_EQ("", req.display_name());
  EXPECT_EQ("Widgets", req.description());
  EXPECT_EQ("https://acme.example", req.website());
  auto lines = Split(Tw({"account", "profile", "acme"}).out, "\n");
  EXPECT_EQ("acme (organization)", lines[0]);
  EXPECT_EQ("description: Widgets", lines[1]);
  EXPECT_EQ("website: https://acme.example", lines[2]);
  EXPECT_TRUE(HasPrefix(lines[3], "created: "));
  EXPECT_EQ("", Tw({"account", "profile", "acme", "--quiet"}).out);
  RunResult nothing = Tw({"account", "set-profile", "acme"});
  EXPECT_EQ("nothing to change\nhint: Pass --name, --description or --website.\n", nothing.err);
}

TEST_F(AccountE2E, ChooseUsername) {
  // Has a token but no username, the state of someone who signed in and has not yet chosen one.
  server().model().AddUser({.id = "user_new", .token = "tok-new"});
  SignIn("tok-new");
  RunResult none = Tw({"account", "current"});
  EXPECT_EQ(1, none.exitCode);
  EXPECT_TRUE(HasPrefix(none.err, "signed-in subject has no personal account yet\n")) << none.err;
  // " @ " is trimmed to "@", and then the leading "@" is dropped, which leaves nothing to send.
  EXPECT_EQ("username is required\nhint: Usage: tw account choose-username <username>\n",
            Tw({"account", "choose-username", " @ "}).err);
  RunResult r = Tw({"account", "claim-username", "@@newbie"});
  EXPECT_EQ(1, r.exitCode);  // only one "@" goes
  EXPECT_EQ("@newbie", last<api::ChooseUsernameRequest>("AuthService/ChooseUsername").username());
  EXPECT_EQ("created personal account newbie (home slice newbie/home)\n",
            Tw({"account", "choose-username", "@newbie"}).out);
  // The same token now resolves to the new account, with no second sign-in.
  EXPECT_EQ("newbie (your personal account, the default)\n", Tw({"account", "current"}).out);
}

TEST_F(AccountE2E, CIRunnerPool) {
  EXPECT_EQ("no CI runners configured for alice\n", Tw({"account", "ci-runners"}).out);
  // With no runners configured both lists are null, not empty arrays as for invitations.
  EXPECT_EQ("{\n  \"account\": \"alice\",\n  \"daemon_ids\": null,\n  \"daemon_names\": null\n}\n",
            Tw({"account", "ci-runners", "--json"}).out);
  // d2 has a name equal to its id, so the list prints it once, while d1 appears as laptop (d1).
  ASSERT_FALSE(auth().Seed(Json::parse(R"({"daemons": [{"id": "d1", "name": "laptop"}, {"id": "d2", "name": "d2"}]})")));
  Tw({"account", "set-ci-daemon", "acme", "d1"});
  RunResult add = Tw({"account", "set-ci-daemon", "acme", "d2", "--add"});
  EXPECT_EQ("account: acme\n  1. laptop (d1)\n  2. d2\n", add.out);
  EXPECT_EQ("account: acme\n  1. laptop (d1)\n  2. d2\n", Tw({"account", "ci-runners", "ACME"}).out);
  RunResult both = Tw({"account", "set-ci-daemon", "acme", "d2", "--add", "--remove"});
  EXPECT_EQ("--add and --remove cannot be used together\nhint: Run the command once for each.\n", both.err);
  // A blank daemon id is trimmed to an empty one and empties the pool; the recorded request below
  // confirms that the empty id was sent.
  EXPECT_EQ("no CI runners configured for acme\n", Tw({"account", "set-ci-daemon", "acme", " "}).out);
  EXPECT_EQ("", last<api::SetAccountCIDaemonRequest>("SliceService/SetAccountCIDaemon").daemon_id());
  EXPECT_EQ("", Tw({"account", "ci-runners", "--quiet"}).out);
}

}  // namespace
}  // namespace tw::e2e
