// Sharing, Git mirrors, CI daemons and slice secrets through the binary.
#include "base/strings.h"
#include "e2e/slices/slices_e2e.h"
#include "proto/core/v1/slice.pb.h"

namespace tw::e2e {
namespace {

namespace api = tarnwick::core::v1;

// Runs tw's slice administration commands as several users and checks the text, JSON, error codes
// and recorded requests. Plain runs act as alice, while TwAs switches user for a single run. Each
// test is one scenario: shares, mirrors and secrets left by one step are the starting point of the
// next, so steps cannot be moved freely. Control sets server state directly, such as the outcome
// of a mirror push. Bad arguments are tried while signed out, where zero recorded calls show that
// tw refused them itself.
class SliceAdminE2E : public SlicesE2E {
 protected:
  void SetUp() override {
    Start();
    // Dave is an agent, which lets the member output be told apart from bob's entry as a person.
    // His token lets TwAs act as him.
    Seed(R"({"users": [{"username": "dave", "kind": "agent", "token": "tok-dave", "display_name": "Dave"}]})");
  }
  // The token is set in the environment of this one run, so the next plain Tw call is alice's
  // again.
  RunResult TwAs(const std::string& token, const std::vector<std::string>& args) {
    RunOptions o;
    o.env = {{"TW_TOKEN", token}};
    return Tw(args, o);
  }
};

TEST_F(SliceAdminE2E, ShareMembersLeave) {
  SignOut();
  // An owner role exists for accounts but cannot be given on a slice. The refusal comes before any
  // request, as the zero calls below show.
  RunResult owner = Tw({"slice", "share", "acme:app", "bob", "--role", "owner"});
  EXPECT_EQ("role must be one of admin, writer, contributor, reader\nhint: Pass --role reader, contributor, writer or "
            "admin.\n",
            owner.err);
  EXPECT_EQ(0u, Calls());
  SignInAs("tok-alice");

  // Username and role are trimmed and the role is lowercased: " Admin " is sent as admin.
  RunResult share = Tw({"slice", "share", "acme:app", " bob ", "--role", " Admin "});
  ASSERT_EQ(0, share.exitCode) << share.Describe();
  auto req = LastRequest<api::SetSliceMemberRequest>("SliceService/SetSliceMember");
  EXPECT_EQ("bob", req.username());
  EXPECT_EQ("admin", req.role());
  EXPECT_EQ("shared acme/app with bob as admin\nbob can now run: tw init acme/app\n", share.out);
  ASSERT_EQ(0, Tw({"slice", "share", "acme:home", "dave"}).exitCode);
  // Without --role, tw fills in writer before sending, so the default is visible in the request.
  EXPECT_EQ("writer", LastRequest<api::SetSliceMemberRequest>("SliceService/SetSliceMember").role());
  // Sharing again with the same member is accepted. The extra note appears because home covers the
  // whole of /acme; the share of app above prints none.
  EXPECT_EQ("shared acme/home with dave as writer\nnote: acme/home covers everything in /acme; a narrower slice "
            "shares less\ndave can now run: tw init acme/home\n",
            Tw({"slice", "share", "acme:home", "dave", "--role", "writer"}).out);
  Json member = ParseOut(Tw({"slice", "share", "acme:home", "dave", "--json"}).out);
  EXPECT_EQ("agent", member["kind"]);
  EXPECT_EQ("alice", member["added_by"]);

  // Groups.
  ASSERT_EQ(0, Tw({"group", "create", "@acme/team"}).exitCode);
  // The leading @ marks a group, and the closing line then speaks of its members instead of one
  // user.
  RunResult group = Tw({"slice", "share", "acme:app", "@acme/team", "--role", "reader"});
  ASSERT_EQ(0, group.exitCode) << group.Describe();
  EXPECT_TRUE(HasSuffix(group.out, "members of @acme/team can now run: tw init acme/app\n")) << group.out;

  // Runs before bob shares the slice with dave, so just one user and one group are expected, the
  // user first.
  RunResult members = Tw({"slice", "members", "acme:app"});
  EXPECT_EQ("bob\tadmin\t(Bob B, person, added by alice)\n@acme/team\treader\t(group, added by alice)\n"
            "The members of account acme have access too: tw account members acme\n",
            members.out);
  Json listed = ParseOut(Tw({"slice", "members", "acme:app", "--json"}).out);
  EXPECT_EQ("acme/app", listed["slice"]);
  EXPECT_EQ("@acme/team", listed["group_members"][0]["handle"]);
  // With nothing shared, members is an empty array but group_members is missing altogether, so a
  // reader of this JSON must allow for an absent key.
  Json none = ParseOut(Tw({"slice", "members", "acme:web", "--json"}).out);
  EXPECT_EQ("[]", none["members"].dump());
  EXPECT_FALSE(none.contains("group_members"));
  EXPECT_EQ("acme/web is not shared with anyone outside account acme\nThe members of account acme have access too: "
            "tw account members acme\n",
            Tw({"slice", "members", "acme:web"}).out);

  // bob, a slice admin, sees it shared with him and may share it on.
  RunResult bobList = TwAs("tok-bob", {"slice", "list", "--shared"});
  // Works because alice made bob an admin of acme:app above; his own share of it with dave depends
  // on the same role.
  EXPECT_EQ("shared with you:\n  acme:app (admin)\n    included paths: /acme/app\n", bobList.out);
  EXPECT_EQ(0, TwAs("tok-bob", {"slice", "share", "acme:app", "dave", "--role", "reader"}).exitCode);
  // dave may not.
  RunResult denied = TwAs("tok-dave", {"slice", "share", "acme:app", "carol"});
  // Dave is by now a reader of acme:app and a writer of acme:home, and neither role lets him share
  // app.
  EXPECT_EQ(1, denied.exitCode);
  EXPECT_TRUE(HasSuffix(denied.err, "hint: Sharing acme/app takes an owner or admin of account acme or of the slice.\n"))
      << denied.err;
  RunResult unknown = Tw({"slice", "share", "acme:app", "nobody", "--json"});
  // With --json a failure carries a code that scripts can test.
  EXPECT_EQ("slice_member_rejected", ErrorCode(unknown));

  // Unshare names the member; leave names the caller.
  EXPECT_EQ("{\n  \"removed\": \"dave\",\n  \"slice\": \"acme/app\"\n}\n",
            Tw({"slice", "revoke", "acme:app", " dave ", "--json"}).out);
  // Leave takes no member name, so the output says you; the token decides whose role is given up.
  EXPECT_EQ("{\n  \"removed\": \"you\",\n  \"slice\": \"acme/app\"\n}\n", TwAs("tok-bob", {"slice", "leave", "acme:app", "--json"}).out);
  // After leaving, bob has no shared slice left, and --quiet prints nothing in place of a message.
  EXPECT_EQ("", TwAs("tok-bob", {"slice", "list", "--shared", "--quiet"}).out);
  EXPECT_EQ("dave no longer has a role on acme/home\n", Tw({"slice", "unshare", "acme:home", "dave"}).out);

  // A blank member never reaches the server, where it would mean the caller.
  server().journal().Clear();
  RunResult blank = Tw({"slice", "unshare", "acme:app", "  "});
  EXPECT_EQ(1, blank.exitCode);
  EXPECT_EQ("the member to remove is empty\nhint: Pass a username or @account/group; to give up your own role, run tw "
            "slice leave acme:app.\n",
            blank.err);
  EXPECT_EQ(0u, Calls());

  // A server without slice members.
  for (const char* m : {"SliceService/SetSliceMember", "SliceService/RemoveSliceMember", "SliceService/ListSliceMembers"}) {
    // Done at the end, since the steps above need these handlers. Share, leave and members below
    // each depend on a different one of the three.
    server().RemoveHandler(m);
  }
  // The first list is spelled out as a vector so the loop can deduce its element type; the bare
  // braces after it convert to that type.
  for (std::vector<std::string> args : {std::vector<std::string>{"slice", "share", "acme:app", "bob"},
                                        {"slice", "leave", "acme:app"},
                                        {"slice", "members", "acme:app"}}) {
    RunResult r = Tw(args);
    EXPECT_EQ("this server does not support slice members yet\nhint: Upgrade the server, or share through an "
              "organization (tw account create-org).\n",
              r.err);
  }
}

// Follows one mirror through its life: absent, set without a token, set again with one, pushed,
// failing and removed.
TEST_F(SliceAdminE2E, GitMirror) {
  RunResult noURL = Tw({"slice", "mirror", "set", "acme:app"});
  EXPECT_EQ("--url is required\nhint: Pass the repository's https URL, such as --url https://github.com/acme/app.git.\n",
            noURL.err);
  RunResult none = Tw({"slice", "mirror", "acme/app"});
  EXPECT_EQ("slice acme/app has no Git mirror\nhint: Set one with tw slice mirror set acme/app --url "
            "https://github.com/<owner>/<repo>.git --token-secret <NAME>.\n",
            none.err);
  // Showing an absent mirror as JSON gives null, whereas pushing one is an error with its own
  // code.
  EXPECT_EQ("{\n  \"mirror\": null\n}\n", Tw({"slice", "mirror", "acme:app", "--json"}).out);
  EXPECT_EQ("mirror_not_found", ErrorCode(Tw({"slice", "mirror", "push", "acme:app", "--json"})));

  // The token secret must exist before a mirror can name it. GH_TOKEN is created further down, and
  // the same option then succeeds.
  RunResult noSecret = Tw({"slice", "mirror", "set", "acme:app", "--url", "https://example.com/r.git", "--token-secret",
                           "GH_TOKEN"});
  EXPECT_TRUE(HasSuffix(noSecret.err, "hint: Create the secret first, for example: tw slice secret set acme:app "
                                      "GH_TOKEN < token.txt\n"))
      << noSecret.err;

  RunResult plain = Tw({"slice", "mirror", "set", "acme:app", "--url", "https://example.com/r.git"});
  ASSERT_EQ(0, plain.exitCode) << plain.Describe();
  auto req = LastRequest<api::SetSliceGitMirrorRequest>("SliceService/SetSliceGitMirror");
  // The request leaves the branch empty, yet the output names main, so the default is filled in
  // after the request is built.
  EXPECT_EQ("", req.branch());
  EXPECT_EQ("", req.username());
  EXPECT_EQ("mirror set; the first push starts in a moment\nmirror:  https://example.com/r.git (branch main)\n"
            "root:    /acme/app becomes the repository root\ntoken:   none (pushes without credentials)\n"
            "status:  push pending\n",
            plain.out);

  ASSERT_EQ(0, TwIn({"slice", "secret", "set", "acme:app", "GH_TOKEN"}, "ghp_x\n").exitCode);
  // Setting a mirror that already exists updates it: the next display shows the token secret in
  // place of none.
  ASSERT_EQ(0, Tw({"slice", "mirror", "set", "acme:app", "--url", "https://example.com/r.git", "--token-secret",
                   "GH_TOKEN", "--quiet"})
                   .exitCode);
  // Puts the mirror into the pushed state directly, so the test need not wait for a real push. The
  // commit abc is short enough to be shown whole.
  Control("slice.mirror_state", {{"slice", "acme:app"}, {"state", "pushed"}, {"commit", "abc"}});
  RunResult shown = Tw({"slice", "mirror", "acme:app"});
  EXPECT_NE(std::string::npos, shown.out.find("token:   secret GH_TOKEN\nstatus:  up to date\npushed:  abc at "))
      << shown.out;
  // A full commit id is shown short, like every other commit id.
  Control("slice.mirror_state", {{"slice", "acme:app"}, {"state", "pushed"}, {"commit", "sha256:0123456789abcdef0123"}});
  RunResult shownFull = Tw({"slice", "mirror", "acme:app"});
  // The sha256: prefix is dropped and the first 12 digits are kept, so 0123456789abcdef0123
  // becomes 0123456789ab.
  EXPECT_NE(std::string::npos, shownFull.out.find("\npushed:  0123456789ab at ")) << shownFull.out;
  Control("slice.mirror_state",
          {{"slice", "acme:app"}, {"state", "failing"}, {"error", "non-fast-forward"}, {"next_attempt_at", "soon"}});
  RunResult failing = Tw({"slice", "mirror", "acme:app"});
  // No count was passed to Control; this is the first failure after a successful push, hence 1 in
  // a row.
  EXPECT_NE(std::string::npos, failing.out.find("status:  failing (1 in a row); next try soon\n"));
  EXPECT_TRUE(HasSuffix(failing.out, "error:   non-fast-forward\n")) << failing.out;
  Json rec = ParseOut(Tw({"slice", "mirror", "acme:app", "--json"}).out);
  EXPECT_EQ(1, rec["failures"]);
  EXPECT_EQ(false, rec["pending"]);

  // The slice may be written in any case, and the message repeats it as typed.
  RunResult push = Tw({"slice", "mirror", "push", "ACME/App"});
  EXPECT_TRUE(HasPrefix(push.out, "push queued; run tw slice mirror ACME/App to see how it went\n")) << push.out;
  EXPECT_EQ("", Tw({"slice", "mirror", "push", "acme:app", "--quiet"}).out);
  EXPECT_EQ("stopped mirroring acme:app; the remote keeps what it has\n", Tw({"slice", "mirror", "rm", "acme:app"}).out);
  // Removing a mirror twice gives not_found, not the mirror_not_found that push reported at the
  // start.
  EXPECT_EQ("not_found", ErrorCode(Tw({"slice", "mirror", "delete", "acme:app", "--json"})));
}

TEST_F(SliceAdminE2E, CIDaemonPool) {
  // d1 and d2 are in acme's pool. dx exists but is in no pool, which the unknown-daemon case below
  // needs.
  Control("auth.seed", ParseOut(R"({"daemons": [{"id": "d1", "name": "runner-a"}, {"id": "d2", "name": "runner-b"},
                                                 {"id": "dx", "name": "x"}],
                                    "ci_pools": [{"account": "acme", "daemon_ids": ["d1", "d2"]}]})"));
  RunResult both = Tw({"slice", "set-ci-daemon", "acme:app", "d1", "--add", "--remove"});
  EXPECT_EQ("--add and --remove cannot be used together\nhint: Run the command once for each.\n", both.err);

  // Without --add or --remove the named daemon is set as the slice's daemon, shown by id and by
  // name.
  RunResult set = Tw({"slice", "set-ci-daemon", "acme:app", "d1"});
  ASSERT_EQ(0, set.exitCode) << set.Describe();
  EXPECT_TRUE(HasPrefix(set.out, "updated slice acme:app\nref: acme:app\n")) << set.out;
  EXPECT_NE(std::string::npos, set.out.find("ci_daemon_id: d1\nci_daemon: runner-a\nrequired_approvals"));
  // Adding d2 to d1 gives two daemons, printed on one ci_daemons line. Removing d1 next leaves d2
  // alone, and ci_daemon_id then holds d2.
  RunResult add = Tw({"slice", "set-ci-daemon", "acme:app", "d2", "--add"});
  EXPECT_NE(std::string::npos, add.out.find("ci_daemons: runner-a (d1), runner-b (d2)\n")) << add.out;
  Json rec = ParseOut(Tw({"slice", "set-ci-daemon", "acme:app", "d1", "--remove", "--json"}).out);
  EXPECT_EQ("d2", rec["ci_daemon_id"]);

  // dx is registered on the server, but the message treats it like a daemon that does not exist.
  RunResult unknown = Tw({"slice", "set-ci-daemon", "acme/app", "dx"});
  EXPECT_EQ(1, unknown.exitCode);
  EXPECT_EQ("there is no daemon dx that you can use\nhint: A CI daemon runs a slice's checks and holds its secrets, so "
            "you can name the daemons you registered or that belong to an account you own or administer, and the "
            "daemons their owners exposed to this slice. tw agent status --slice acme/app lists them; the owner of "
            "any other daemon can expose it with tw agent expose <daemon> acme/app.\n",
            unknown.err);
  // A missing slice is NotFound too, but no daemon error.
  EXPECT_EQ("not_found", ErrorCode(Tw({"slice", "set-ci-daemon", "acme:gone", "d1", "--json"})));

  // An empty daemon argument is a real request: it is sent as an empty id and clears the setting,
  // after which the JSON has no ci_daemon_id.
  RunResult cleared = Tw({"slice", "set-ci-daemon", "acme:app", "", "--json"});
  ASSERT_EQ(0, cleared.exitCode) << cleared.Describe();
  EXPECT_EQ("", LastRequest<api::SetSliceCIDaemonRequest>("SliceService/SetSliceCIDaemon").daemon_id());
  EXPECT_FALSE(ParseOut(cleared.out).contains("ci_daemon_id"));
}

TEST_F(SliceAdminE2E, SliceSecrets) {
  SignOut();
  // The names fail for a lower-case letter, a leading digit, a hyphen and for being empty. The
  // piped value is valid, so only the name can be at fault.
  for (const char* bad : {"ci_token", "1A", "A-B", ""}) {
    SCOPED_TRACE(bad);
    RunResult r = TwIn({"slice", "secret", "set", "acme:app", bad}, "value\n");
    EXPECT_EQ("secret name must match ^[A-Z_][A-Z0-9_]*$\nhint: Use an environment-variable style name such as "
              "CI_TOKEN.\n",
              r.err);
  }
  EXPECT_EQ("no value was given for CI_TOKEN\nhint: Pipe it in (printf %s \"$TOKEN\" | tw secret ...), or run the "
            "command in a terminal and type it.\n",
            TwIn({"slice", "secret", "set", "acme:app", "CI_TOKEN"}, "").err);
  EXPECT_EQ(0u, Calls());
  SignInAs("tok-alice");

  // Shortest shapes the pattern allows: a leading underscore, and a digit after the first letter.
  // These secrets stay on the slice for the listing below.
  for (const char* good : {"CI_TOKEN", "_X", "A1"}) {
    RunResult r = TwIn({"slice", "secret", "set", "acme:app", good}, "v4lue\n");
    EXPECT_EQ(0, r.exitCode) << r.Describe();
  }
  EXPECT_EQ("v4lue", LastRequest<api::SetSliceSecretRequest>("SliceService/SetSliceSecret").value());
  RunResult argValue = Tw({"slice", "secret", "set", "acme:app", "EMPTY_OK", ""});
  // Compares just the first line of stderr. Without a line feed, npos + 1 wraps to 0, the text
  // becomes empty and the check fails.
  EXPECT_EQ("note: a value on the command line is kept in shell history and shown in the process list while tw runs; "
            "pipe it in instead: printf %s \"$VALUE\" | tw slice secret set acme:app EMPTY_OK\n",
            argValue.err.substr(0, argValue.err.find('\n') + 1));
  // An empty argument is sent as an empty value, unlike empty piped input, which is refused above.
  EXPECT_EQ("", LastRequest<api::SetSliceSecretRequest>("SliceService/SetSliceSecret").value());
  // --quiet does not suppress the JSON.
  EXPECT_EQ("{\n  \"name\": \"TOKEN2\",\n  \"set\": true,\n  \"slice\": \"acme:app\"\n}\n",
            Tw({"slice", "secret", "set", "acme:app", "TOKEN2", "x", "--json", "--quiet"}).out);
  EXPECT_EQ("set secret T3 for slice acme:app\n", TwIn({"slice", "secret", "set", "acme:app", "T3"}, "x").out);

  // A slice without secrets gives null for names, not an empty array, so readers of the JSON must
  // accept both.
  EXPECT_EQ("{\n  \"names\": null\n}\n", Tw({"slice", "secret", "ls", "acme:web", "--json"}).out);
  EXPECT_EQ("", Tw({"slice", "secret", "ls", "acme:web"}).out);
  // An account secret for /acme reaches the slice as well, because acme:app includes /acme/app
  // below it.
  Control("secret.put", {{"account", "acme"}, {"name", "SHARED"}, {"value", "s"}, {"paths", {"/acme"}}});
  // Names come in byte order, so _X follows the capitals. EMPTY_OK, sent with an empty value, is
  // not listed.
  EXPECT_EQ("A1\nCI_TOKEN\nSHARED\nT3\nTOKEN2\n_X\n", Tw({"slice", "secret", "ls", "acme:app"}).out);
  Json ls = ParseOut(Tw({"slice", "secret", "ls", "acme:app", "--json"}).out);
  EXPECT_EQ(6u, ls["names"].size());
  // Index 2 is SHARED in the order above; its paths show the folders the account secret applies
  // to.
  EXPECT_EQ("[\"/acme\"]", ls["secrets"][2]["paths"].dump());

  EXPECT_EQ("removed secret T3 from slice acme:app\n", Tw({"slice", "secret", "rm", "acme:app", "T3"}).out);
  // SHARED is listed for the slice but belongs to the account, so this command refuses it and
  // points to tw secret ls.
  RunResult account = Tw({"slice", "secret", "delete", "acme:app", "SHARED"});
  EXPECT_TRUE(HasSuffix(account.err, "hint: tw secret ls lists the account's secrets and the folders each applies to.\n"))
      << account.err;
  ASSERT_EQ(0, Tw({"slice", "share", "acme:app", "bob", "--role", "admin"}).exitCode);
  // Bob is an admin of the slice only, and secrets take an owner or admin of the account.
  RunResult denied = TwAs("tok-bob", {"slice", "secret", "rm", "acme:app", "A1"});
  EXPECT_TRUE(HasSuffix(denied.err, "hint: Secrets are managed by the account's owners and admins.\n")) << denied.err;
  // Also shows that bob's refused attempt left A1 in place.
  EXPECT_EQ("{\n  \"deleted\": true,\n  \"name\": \"A1\",\n  \"slice\": \"acme:app\"\n}\n",
            Tw({"slice", "secret", "remove", "acme:app", "A1", "--json"}).out);
}

}  // namespace
}  // namespace tw::e2e
