// tw onboard through the real binary: the ways in (join, reuse, register),
// the skill, access and workspace steps, the next commands, text and JSON.
#include <unistd.h>

#include <regex>

#include "auth/credentials.h"
#include "base/strings.h"
#include "diagnostics/onboard.h"
#include "diagnostics/skill.h"
#include "e2e/diagnostics/diagnostics_e2e.h"
#include "server/content_model.h"

namespace tw::e2e {
namespace {

// Runs onboard against a test server that starts with one user, alice, her slice docs and two
// committed files. The config file at configPath() carries a sign-in from one run to the next, so
// tests pick the way in by calling SignIn, removing that file, or passing a flag or TW_JOIN_TOKEN.
// Results are checked by exit code and output, by the files left under home(), and by the server's
// journal of calls, which also proves that a call was not made. Journal counts add up over the
// runs of a test, so where a count is placed matters.
class OnboardE2E : public DiagnosticsE2E {
 protected:
  void SetUp() override {
    auto& s = StartServer();
    s.model().AddUser({.username = "alice", .token = "tok-alice"});
    // Seed's result tests false on success. A fatal failure here, inside SetUp, keeps the test
    // body from running against a half-filled server.
    ASSERT_FALSE(s.Seed(Json::parse(R"({"slices": [{"account": "alice", "name": "docs"}]})")));
    // guide.md lies under alice/docs and readme.md outside it; the workspace test later reads the
    // guide back from disk.
    testserver::Content(s).Commit({{"/alice/readme.md", testserver::FileChange{"hello\n"}},
                                   {"/alice/docs/guide.md", testserver::FileChange{"guide\n"}}});
    SetEnv("TW_TEST_WAIT_SCALE", "0");
    // The claim address in the output is built on this value: the tests expect it with /claims
    // added.
    SetEnv("TW_WEB_URL", "http://127.0.0.1:8082");
    // Nothing normally listens on port 1, so an attempted download fails locally instead of
    // reaching the network.
    SetEnv("TW_DOWNLOAD_BASE", "http://127.0.0.1:1/releases");
  }
  std::string Addr() { return server().address(); }
  Json Config() { return ParseOut(ReadFile(configPath())); }
  // A join token minted by alice for `slice` (none: no slice access).
  std::string Mint(const std::string& username, const std::string& slice = "") {
    // Replaces any saved sign-in, and the config is removed again before returning. A test that
    // wants both a token and a sign-in must therefore call SignIn after Mint.
    SignIn("tok-alice");
    std::vector<std::string> args = {"auth", "create-agent-invite", "--username", username, "--quiet"};
    // The role is fixed, which is why joins with a slice report "writer" below.
    if (!slice.empty()) args.insert(args.end(), {"--slice", slice, "--role", "writer"});
    RunResult r = Tw(args);
    // EXPECT rather than ASSERT, because a gtest ASSERT cannot be used in a function that returns
    // a value. After a failed mint the test goes on with whatever was printed.
    EXPECT_EQ(0, r.exitCode) << r.Describe();
    fs::remove(configPath());
    // The output ends in a newline that must not become part of the flag or variable value.
    return TrimSpace(r.out);
  }
  RunResult Onboard(std::vector<std::string> args, RunOptions opts = {}) {
    args.insert(args.begin(), "onboard");
    return Tw(args, opts);
  }
};

TEST_F(OnboardE2E, NoWayIn) {
  RunResult r = Onboard({});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("pass --email OWNER_EMAIL to self-register or --join TOKEN to redeem an invite\nhint: Run tw onboard "
            "--email owner@example.com --slice account/slice --json, or tw onboard --join twj_... --json.\n",
            r.err);
  EXPECT_FALSE(fs::exists(configPath()));
  // The refusal comes before any registration is sent.
  EXPECT_EQ(0u, server().journal().Count("AuthService/RegisterAgent"));

  RunResult args = Onboard({"now", "please"});
  EXPECT_EQ("unexpected arguments: now please\nhint: Usage: tw onboard [--email OWNER_EMAIL | --join TOKEN] "
            "[--username NAME] [--slice account/slice] [--role writer] [--install-skill] [--dir DIR] [--json]\n",
            args.err);
}

TEST_F(OnboardE2E, AnAcceptedSignInIsReused) {
  SignIn("tok-alice");
  // The email and the other server address both lose to the accepted sign-in: the reply gives
  // Addr(), and the journal shows no registration.
  RunResult j = Onboard({"--email", "owner@example.com", "--server", "127.0.0.1:9", "--json"});
  ASSERT_EQ(0, j.exitCode) << j.Describe();
  // Without --slice there is no slice_access key, and the init command falls back to the account's
  // own home, here alice/home.
  EXPECT_EQ((Json{{"status", "already_authenticated"},
                  {"server_addr", Addr()},
                  {"subject_id", "user_alice"},
                  {"account", "alice"},
                  {"already_authenticated", true},
                  {"next_commands", {"tw init alice/home", "tw skill install"}}}),
            ParseOut(j.out));
  EXPECT_EQ(0u, server().journal().Count("AuthService/RegisterAgent"));

  RunResult text = Onboard({"--slice", "alice/docs"});
  ASSERT_EQ(0, text.exitCode) << text.Describe();
  EXPECT_EQ("onboard status: already_authenticated (account alice, subject user_alice)\nslice access (alice/docs): "
            "accessible\n\nNext steps:\n  tw init alice/docs\n  tw skill install\n",
            text.out);
  EXPECT_EQ("", text.err);

  // A bare slice name takes the default account.
  EXPECT_EQ("accessible", ParseOut(Onboard({"--slice", "docs", "--json"}).out)["slice_access"]);
  RunResult quiet = Onboard({"--quiet"});
  EXPECT_EQ(0, quiet.exitCode);
  EXPECT_EQ("", quiet.out);
  EXPECT_EQ("", quiet.err);
  // --quiet silences the text form only; the JSON document is still printed.
  EXPECT_EQ("already_authenticated", ParseOut(Onboard({"--quiet", "--json"}).out)["status"]);
}

TEST_F(OnboardE2E, RegistersWhenTheSavedSignInIsRefused) {
  // This token belongs to no user of the model, so the server refuses it and onboard goes on to
  // register.
  SignIn("tok-revoked");
  // The name covers three changes at once: " Build_Bot " is trimmed to Build_Bot, as the note
  // shows it, then lowered and given a dash to become build-bot.
  RunResult r = Onboard({"--email", "owner@example.com", "--username", " Build_Bot ", "--slice", "alice/docs",
                         "--dir", "ws"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  Json cfg = Config();
  EXPECT_TRUE(HasPrefix(cfg["token"].get<std::string>(), auth::apiKeyPrefix));
  // The subject is not fixed by the test, so it is read from the saved config and compared with
  // the printed one.
  std::string subject = cfg["subject_id"];
  auto lines = Split(r.out, "\n");
  // Fatal, since the checks below index into lines.
  ASSERT_GE(lines.size(), 4u) << r.out;
  EXPECT_EQ("onboard status: registered (account build-bot, subject " + subject + ")", lines[0]);
  EXPECT_EQ("", lines[1]);
  EXPECT_EQ("Tell your owner how to claim this agent:", lines[2]);
  // The agent cannot read the slice until its owner grants it: no workspace.
  EXPECT_TRUE(HasSuffix(r.out, "\nslice access (alice/docs): pending_access\n\nNext steps:\n  tw doctor alice/docs\n  "
                               "tw init alice/docs\n  tw skill install\n"))
      << r.out;
  // --dir was passed, yet pending access means that not even the folder is created.
  EXPECT_FALSE(fs::exists(home() / "ws"));
  EXPECT_EQ(1u, server().journal().Count("AuthService/RegisterAgent"));
  // The name as typed is not the one registered: said, not done quietly.
  EXPECT_NE(std::string::npos,
            r.err.find("note: the username Build_Bot is registered as build-bot (usernames are kept in lower case, "
                       "with '-' for '_')\n"))
      << r.err;

  // The doctor the next steps name says the access is pending, not that
  // the slice does not exist.
  RunResult doctor = Tw({"doctor", "alice/docs"}, {.env = {{"TW_DOWNLOAD_BASE", "http://127.0.0.1:1/releases"}}});
  // Pending access still counts as a failed check.
  EXPECT_EQ(1, doctor.exitCode);
  // No --role was given above, so "writer" is the default role of a request.
  EXPECT_NE(std::string::npos,
            doctor.out.find("\u2717 slice alice/docs: your request for writer access is pending its owner's approval\n"
                            "    The owner (owner@example.com) grants it by claiming this agent at "
                            "http://127.0.0.1:8082/claims; then tw doctor alice/docs shows the access.\n"))
      << doctor.out;
  EXPECT_EQ(std::string::npos, doctor.out.find("does not exist")) << doctor.out;

  // Without this the build-bot sign-in would be reused and nothing would be registered.
  fs::remove(configPath());
  RunResult j = Onboard({"--email", "owner@example.com", "--username", "docs-bot", "--role", "reader", "--json"});
  EXPECT_EQ(1, j.exitCode);  // a role needs a slice, in onboard's own words
  EXPECT_EQ("invalid_args", ErrorDoc(j)["code"]);
  EXPECT_EQ("--role requires --slice", ErrorDoc(j)["message"]);
  EXPECT_EQ("Pass --slice account/slice alongside --role.", ErrorDoc(j)["hint"]);
  EXPECT_EQ("", j.out);

  // That this run registers also shows that the refused run before it saved no sign-in.
  RunResult ok = Onboard({"--email", "owner@example.com", "--username", "docs-bot", "--slice", "alice/docs", "--role",
                          "reader", "--json"});
  ASSERT_EQ(0, ok.exitCode) << ok.Describe();
  Json doc = ParseOut(ok.out);
  EXPECT_EQ("registered", doc["status"]);
  EXPECT_EQ(false, doc["already_authenticated"]);
  EXPECT_EQ("http://127.0.0.1:8082/claims", doc["claim_url"]);
  EXPECT_NE(std::string::npos, doc["human_handoff_message"].get<std::string>().find("owner@example.com"));
  EXPECT_EQ("alice/docs", doc["requested_slice"]);
  EXPECT_EQ("reader", doc["requested_role"]);
  EXPECT_EQ("pending_access", doc["slice_access"]);
  EXPECT_EQ(Addr(), doc["server_addr"]);
}

TEST_F(OnboardE2E, AGeneratedUsernameComesFromTheHostName) {
  RunResult r = Onboard({"--email", "owner@example.com", "--json"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  std::string account = ParseOut(r.out)["account"];
  char host[256] = {};
  // One byte less than the buffer, which is zero-filled, so the name stays terminated even if it
  // is cut short.
  ASSERT_EQ(0, ::gethostname(host, sizeof host - 1));
  // A known six-character suffix goes in so that it can be cut off again, leaving the part derived
  // from the host. If the result were box-000000, the prefix would be box- and an account
  // box-3fa91c would pass.
  auto expected = diagnostics::agentUsernameFor(host, "000000");
  ASSERT_TRUE(expected.ok());
  std::string prefix = expected->substr(0, expected->size() - 6);
  EXPECT_TRUE(HasPrefix(account, prefix)) << account << " vs " << prefix;
  // regex_match must cover the whole rest, so exactly six lower-case hex digits are accepted.
  EXPECT_TRUE(std::regex_match(account.substr(prefix.size()), std::regex("[0-9a-f]{6}"))) << account;
}

TEST_F(OnboardE2E, JoinWinsAndAGrantedSliceIsUsed) {
  SignIn("tok-alice");  // a sign-in exists, yet the invite is redeemed
  std::string token = Mint("helper-bot", "alice/docs");
  // Mint removed the config, so this is the sign-in that the invite has to win over.
  SignIn("tok-alice");
  RunResult j = Onboard({"--join", token, "--json"});
  ASSERT_EQ(0, j.exitCode) << j.Describe();
  Json doc = ParseOut(j.out);
  EXPECT_EQ("joined", doc["status"]);
  EXPECT_EQ("helper-bot", doc["account"]);
  // The joined identity has replaced alice's in the config.
  EXPECT_EQ(Config()["subject_id"], doc["subject_id"]);
  // A join names the granted role, where a reused sign-in only says "accessible".
  EXPECT_EQ("granted (writer on alice/docs)", doc["slice_access"]);
  EXPECT_EQ((Json{"tw init alice/docs", "tw skill install"}), doc["next_commands"]);
  EXPECT_EQ(0u, server().journal().Count("SliceService/ResolveSlice"));  // no access check

  // The same token again, from the flag: single use.
  RunResult again = Onboard({"--join", token});
  // The first run left a valid sign-in, but a token given by flag does not fall back on it, unlike
  // one from TW_JOIN_TOKEN.
  EXPECT_EQ(1, again.exitCode);
  EXPECT_TRUE(HasSuffix(again.err, "\nhint: Ask your human owner to generate a fresh join token (tokens are "
                                   "single-use and expire).\n"))
      << again.err;
}

TEST_F(OnboardE2E, JoinFromStandardInputIntoAWorkspace) {
  std::string token = Mint("docs-bot", "alice/docs");
  // "-" reads the token from standard input, and the trailing newline must not spoil it.
  RunResult r = Onboard({"--join", "-", "--dir", "work/docs", "--install-skill"}, {.stdinData = token + "\n"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  fs::path skill = home() / ".agents/skills/tarnwick/SKILL.md";
  // With the workspace made and the skill installed, no next steps remain and that block is left
  // out.
  EXPECT_EQ("onboard status: joined (account docs-bot, subject " + Config()["subject_id"].get<std::string>() +
                ")\nslice access (alice/docs): granted (writer on alice/docs)\ninitialized workspace in "
                "work/docs\ninstalled tarnwick skill to " + skill.string() + "\n",
            r.out);
  EXPECT_EQ(diagnostics::skillDocument(), ReadFile(skill));
  // Files keep their full server path below the workspace folder, hence alice/docs inside
  // work/docs.
  EXPECT_EQ("guide\n", ReadFile(home() / "work/docs/alice/docs/guide.md"));
  Json binding = ParseOut(ReadFile(home() / "work/docs/.tw/slice.json"));
  EXPECT_EQ("alice", binding["account"]);
  EXPECT_EQ("docs", binding["slice"]);
}

TEST_F(OnboardE2E, AnInviteLeftInTheEnvironment) {
  std::string token = Mint("env-bot");
  RunResult first = Onboard({"--json"}, {.env = {{"TW_JOIN_TOKEN", token}}});
  ASSERT_EQ(0, first.exitCode) << first.Describe();
  Json joined = ParseOut(first.out);
  EXPECT_EQ("joined", joined["status"]);
  // The invite carried no slice, so there is no access to report.
  EXPECT_FALSE(joined.contains("slice_access"));
  EXPECT_EQ((Json{"tw init env-bot/home", "tw skill install"}), joined["next_commands"]);

  // A re-run with the spent invite still set goes on with the sign-in the
  // first run saved.
  RunResult second = Onboard({}, {.env = {{"TW_JOIN_TOKEN", token}}});
  ASSERT_EQ(0, second.exitCode) << second.Describe();
  EXPECT_EQ("note: the invite in TW_JOIN_TOKEN was not accepted (it is single-use); using the saved sign-in\n",
            second.err);
  EXPECT_TRUE(HasPrefix(second.out, "onboard status: already_authenticated (account env-bot, subject " +
                                        joined["subject_id"].get<std::string>() + ")\n"))
      << second.out;
  // The variable is tried before the saved sign-in on each run: one call redeemed the token, the
  // second was refused. The quiet run below would add to the count, so it comes after.
  EXPECT_EQ(2u, server().journal().Count("AuthService/JoinAgentInvite"));
  // --quiet drops the fallback note too.
  EXPECT_EQ("", Onboard({"--quiet"}, {.env = {{"TW_JOIN_TOKEN", token}}}).err);

  // Without a sign-in to fall back on, the refusal stands.
  fs::remove(configPath());
  RunResult refused = Onboard({"--json"}, {.env = {{"TW_JOIN_TOKEN", token}}});
  EXPECT_EQ(1, refused.exitCode);
  EXPECT_EQ("invalid_invite", ErrorDoc(refused)["code"]);
  // --email wins over the variable: the saved sign-in or a registration.
  RunResult email = Onboard({"--email", "owner@example.com", "--username", "mail-bot", "--json"},
                            {.env = {{"TW_JOIN_TOKEN", token}}});
  // The config was removed above, so --email leads to a registration here rather than to reuse.
  ASSERT_EQ(0, email.exitCode) << email.Describe();
  EXPECT_EQ("registered", ParseOut(email.out)["status"]);
}

TEST_F(OnboardE2E, FolderRefusals) {
  SignIn("tok-alice");
  WriteFile(home() / "afile", "x");
  RunResult file = Onboard({"--slice", "alice/docs", "--dir", "afile"});
  EXPECT_EQ(1, file.exitCode);
  EXPECT_EQ("", file.out);
  EXPECT_NE(std::string::npos, file.err.find("afile")) << file.err;
  // The file in the way is left as it was.
  EXPECT_EQ("x", ReadFile(home() / "afile"));

  WriteFile(home() / "full/keep.txt", "mine");
  RunResult full = Onboard({"--slice", "alice/docs", "--dir", "full", "--json"});
  EXPECT_EQ(1, full.exitCode);
  EXPECT_EQ("workspace_not_empty", ErrorDoc(full)["code"]);
  // The refusal leaves no partial workspace beside the user's own file.
  EXPECT_FALSE(fs::exists(home() / "full/.tw"));
  EXPECT_EQ("mine", ReadFile(home() / "full/keep.txt"));

  // --dir without a slice is ignored.
  RunResult noSlice = Onboard({"--dir", "unused", "--json"});
  EXPECT_EQ(0, noSlice.exitCode) << noSlice.Describe();
  EXPECT_FALSE(fs::exists(home() / "unused"));
}

}  // namespace
}  // namespace tw::e2e
