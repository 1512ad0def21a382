// auth login, status, token and logout through the real binary.
#include "e2e/auth/auth_e2e.h"

#include "auth/credentials.h"
#include "base/strings.h"

namespace tw::e2e {
namespace {

using testserver::CliLoginScript;

class LoginE2E : public AuthE2E {
 protected:
  void SetUp() override { StartWithAlice(); }
};

TEST_F(LoginE2E, DeviceFlowApprovedOnSecondPollKeepsAliases) {
  auto opened = FakeBrowser();
  WriteConfigText(R"({"server_addr":"old:1","token":"old","subject_id":"x","aliases":{"st":"status"},)"
                  R"("active_account":"acme"})");
  auth().cliScript().approveOnPoll = 2;
  auth().cliScript().approveAs = "alice";

  RunResult r = Tw({"auth", "login"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  auto lines = Split(r.out, "\n");
  ASSERT_GE(lines.size(), 4u) << r.out;
  EXPECT_EQ("Open this URL on any device to sign in:", lines[0]);
  EXPECT_TRUE(HasSuffix(lines[1], "/cli-login?code=CLI-0001")) << lines[1];
  EXPECT_EQ("Waiting for sign-in...", lines[2]);
  EXPECT_EQ("logged in as user_alice", lines[3]);
  EXPECT_EQ(lines[1] + "\n", WaitForText(opened));

  Json cfg = ReadConfig();
  EXPECT_EQ(server().address(), cfg["server_addr"]);
  EXPECT_TRUE(HasPrefix(cfg["token"].get<std::string>(), auth::cliSessionMarker));
  EXPECT_EQ("user_alice", cfg["subject_id"]);
  EXPECT_EQ("status", cfg["aliases"]["st"]);
  EXPECT_FALSE(cfg.contains("active_account"));
  EXPECT_EQ(0600, Mode(configPath()));
  EXPECT_EQ(0700, Mode(configPath().parent_path()));

  // The sign-in methods never carry a token.
  auto polls = server().journal().Entries("AuthService/PollCliLogin");
  ASSERT_EQ(2u, polls.size());
  for (const auto& e : polls) EXPECT_FALSE(e.TokenSent());
  EXPECT_FALSE(server().journal().Entries("AuthService/StartCliLogin").at(0).TokenSent());

  RunResult st = Tw({"auth", "status"});
  ASSERT_EQ(0, st.exitCode) << st.Describe();
  EXPECT_EQ("signed in as user_alice\nserver: " + server().address() + "\naccounts: alice (personal, owner)\n", st.out);
}

TEST_F(LoginE2E, MachineOutputAndQuietChooseTheStreams) {
  FakeBrowser();
  auth().cliScript().approveOnPoll = 1;
  auth().cliScript().approveAs = "alice";
  RunResult j = Tw({"auth", "login", "--json"});
  ASSERT_EQ(0, j.exitCode) << j.Describe();
  EXPECT_EQ("{\n  \"server_addr\": \"" + server().address() + "\",\n  \"subject_id\": \"user_alice\"\n}\n", j.out);
  EXPECT_NE(std::string::npos, j.err.find("Open this URL on any device to sign in:\n"));
  EXPECT_NE(std::string::npos, j.err.find("Waiting for sign-in...\n"));

  std::filesystem::remove(configPath());
  auto opened = FakeBrowser();
  RunResult q = Tw({"auth", "login", "--quiet"});
  ASSERT_EQ(0, q.exitCode) << q.Describe();
  EXPECT_EQ("", q.out);
  EXPECT_EQ("", q.err);
  EXPECT_EQ("user_alice", ReadConfig()["subject_id"]);
  EXPECT_NE("", WaitForText(opened));
}

TEST_F(LoginE2E, FailedFlowsLeaveNoConfig) {
  struct Case {
    const char* name;
    std::function<void(CliLoginScript&)> script;
    std::string code, message;
  };
  const Case kCases[] = {
      {"expiry in the past", [](CliLoginScript& s) { s.expiresAt = "2001-01-01T00:00:00Z"; }, "cli_login_expired",
       "CLI login session expired"},
      {"server says expired", [](CliLoginScript& s) { s.expireOnPoll = 2; }, "cli_login_expired",
       "CLI login session expired"},
      {"unknown status", [](CliLoginScript& s) { s.answers.push_back({"Approved", "t", "user_alice"}); },
       "clerk_login_failed", "server returned unknown CLI login status: Approved"},
      {"status with a blank", [](CliLoginScript& s) { s.answers.push_back({"pending ", "", ""}); },
       "clerk_login_failed", "server returned unknown CLI login status: pending "},
      {"approved without token", [](CliLoginScript& s) { s.answers.push_back({"approved", " ", "user_alice"}); },
       "clerk_login_failed", "server approved CLI login without a session token"},
  };
  FakeBrowser();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auth().cliScript() = {};
    c.script(auth().cliScript());
    RunResult r = Tw({"auth", "login", "--json"});
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    Json doc = ParseOut(r.err.substr(r.err.find("{\n  \"error\"")));
    EXPECT_EQ(c.code, doc["error"]["code"]);
    EXPECT_EQ(c.message, doc["error"]["message"]);
    EXPECT_EQ("", r.out);
    EXPECT_FALSE(std::filesystem::exists(configPath()));
  }
}

TEST_F(LoginE2E, SessionTokenFromStdinOrFlag) {
  RunResult r = Tw({"auth", "login", "--clerk", "--clerk-token", "-"}, {.stdinData = "  tok-alice \n"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("logged in as user_alice\n", r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ("tok-alice", ReadConfig()["token"]);
  EXPECT_EQ("Bearer tok-alice", server().journal().Last("AuthService/GetAuthStatus")->Authorization());
  EXPECT_EQ(0u, server().journal().Count("AuthService/StartCliLogin"));

  RunResult blank = Tw({"auth", "login", "--clerk-token", "-"}, {.stdinData = " \n"});
  EXPECT_EQ(1, blank.exitCode);
  EXPECT_EQ("clerk token is empty\nhint: Pass a Clerk session JWT to --clerk-token, or '-' to read it from stdin.\n",
            blank.err);

  // A token on the command line works, with a warning about where it ends up.
  RunResult flag = Tw({"auth", "login", "--clerk-token", "tok-alice"});
  ASSERT_EQ(0, flag.exitCode) << flag.Describe();
  EXPECT_NE(std::string::npos, flag.err.find("warning: a session token given on the command line"));

  // A second line never reaches the server or the file.
  std::string before = ReadText(configPath());
  RunOptions input;
  input.stdinData = "tok-alice\nmore\n";
  RunResult twoLines = Tw({"auth", "login", "--clerk-token", "-"}, input);
  EXPECT_EQ(1, twoLines.exitCode) << twoLines.Describe();
  EXPECT_EQ("the token from standard input (--clerk-token -) holds a character a token cannot hold (byte 0x0A at "
            "position 10: a control character, DEL or a byte above 0x7E)\nhint: Give the session token alone, on "
            "one line.\n",
            twoLines.err);
  EXPECT_EQ(before, ReadText(configPath()));
  EXPECT_EQ(2u, server().journal().Count("AuthService/GetAuthStatus"));

  RunResult refused = Tw({"auth", "login", "--clerk-token", "nope", "--quiet"});
  EXPECT_EQ(1, refused.exitCode);
  EXPECT_TRUE(HasPrefix(refused.err, "token was not accepted by " + server().address() + ": ")) << refused.err;
  EXPECT_NE(std::string::npos,
            refused.err.find("hint: Check that the token is a current Clerk session JWT and that the server runs "
                             "AUTH_PROVIDER=clerk."));
}

TEST_F(LoginE2E, UndecodableConfigIsNeverOverwritten) {
  WriteConfigText("{\"aliases\": {\"st\": \"status\"}, broken");
  for (std::vector<std::string> args : {std::vector<std::string>{"auth", "login"},
                                        std::vector<std::string>{"auth", "login", "--clerk-token", "-"}}) {
    RunResult r = Tw(args, {.stdinData = "tok-alice"});
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    EXPECT_TRUE(HasPrefix(r.err, "cannot read the user configuration " + configPath().string() + ": ")) << r.err;
    EXPECT_EQ(r.err.find(configPath().string()), r.err.rfind(configPath().string())) << "path named twice: " << r.err;
    EXPECT_NE(std::string::npos, r.err.find("hint: Fix or move that file")) << r.err;
  }
  EXPECT_EQ("{\"aliases\": {\"st\": \"status\"}, broken", ReadText(configPath()));
  EXPECT_EQ(0u, server().journal().Count("AuthService/StartCliLogin"));
  EXPECT_EQ(0u, server().journal().Count("AuthService/GetAuthStatus"));
}

TEST_F(LoginE2E, StatusReasonsWithoutFailing) {
  RunResult none = Tw({"auth", "status"});
  EXPECT_EQ(0, none.exitCode);
  EXPECT_EQ("not logged in\n", none.out);
  EXPECT_EQ("{\n  \"signed_in\": false,\n  \"reason\": \"not_logged_in\"\n}\n", Tw({"auth", "status", "--json"}).out);

  WriteConfigText(R"({"server_addr":")" + server().address() + R"(","token":""})");
  EXPECT_EQ("not logged in\nserver: " + server().address() + "\nreason: invalid config\n", Tw({"auth", "status"}).out);

  SignIn("revoked-token");
  RunResult bad = Tw({"auth", "status"});
  EXPECT_EQ(0, bad.exitCode);
  EXPECT_EQ("not logged in\nserver: " + server().address() + "\nreason: invalid token\n", bad.out);
  RunResult tok = Tw({"auth", "token"});
  EXPECT_EQ(1, tok.exitCode);
  EXPECT_TRUE(HasPrefix(tok.err, "saved auth token is invalid\nhint: The token may have expired")) << tok.err;
}

TEST_F(LoginE2E, StatusActiveAccountAndEnvironmentSignIn) {
  server().model().PutAccount({.name = "acme", .kind = "organization"});
  server().model().SetMembership("acme", "user_alice", "writer");
  SignIn("tok-alice", {{"active_account", "ACME"}});
  RunResult r = Tw({"auth", "status", "--json"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  Json j = ParseOut(r.out);
  EXPECT_EQ("ACME", j["active_account"]);
  EXPECT_EQ(Json::parse(R"(["alice","acme"])"), j["accounts"]);
  EXPECT_EQ(Json::parse(R"({"account":"acme","kind":"organization","role":"writer"})"), j["memberships"][1]);
  EXPECT_EQ("active account: ACME", Split(Tw({"auth", "status"}).out, "\n")[2]);

  // From TW_TOKEN the file's active account never shows.
  RunResult env = Tw({"auth", "status", "--json"}, {.env = {{"TW_TOKEN", "tok-alice"}}});
  EXPECT_FALSE(ParseOut(env.out).contains("active_account")) << env.out;
}

TEST_F(LoginE2E, TokenAndLogout) {
  SignIn("tok-alice", {{"aliases", {{"st", "status"}}}, {"active_account", "alice"}});
  EXPECT_EQ("tok-alice\n", Tw({"auth", "token", "--quiet"}).out);
  EXPECT_EQ(Json::parse(R"({"token":"tok-alice","server_addr":")" + server().address() +
                        R"(","subject_id":"user_alice"})"),
            ParseOut(Tw({"auth", "token", "--json"}).out));

  RunResult out = Tw({"auth", "logout"});
  EXPECT_EQ("logged out\nserver: " + server().address() + "\n", out.out);
  RunResult again = Tw({"auth", "logout", "--json"});
  EXPECT_EQ("{\n  \"config_path\": \"" + configPath().string() + "\",\n  \"server_addr\": \"" + server().address() +
                "\",\n  \"signed_in\": false,\n  \"was_signed_in\": false\n}\n",
            again.out);
  Json cfg = ReadConfig();
  EXPECT_EQ("", cfg["token"]);
  EXPECT_EQ("status", cfg["aliases"]["st"]);
  EXPECT_EQ("alice", cfg["active_account"]);

  std::filesystem::remove(configPath());
  EXPECT_EQ("already logged out\n", Tw({"auth", "logout"}).out);
  EXPECT_FALSE(std::filesystem::exists(configPath()));
}

}  // namespace
}  // namespace tw::e2e
