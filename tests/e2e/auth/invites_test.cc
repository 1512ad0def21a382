// Agent invites through the real binary: minting, listing, revoking and
// redeeming single-use join tokens.
#include "auth/credentials.h"
#include "base/strings.h"
#include "e2e/auth/auth_e2e.h"
#include "proto/core/v1/auth.pb.h"

namespace tw::e2e {
namespace {

namespace api = tarnwick::core::v1;

// Follows an agent invite from the owner who creates it to the agent who redeems it. The fixture
// starts the server without signing in, because joining has to work for someone with no
// credential. Mint therefore signs alice in for a moment, takes the token from the quiet output
// and removes the configuration again. The join tests then vary where the token comes from and
// what state config.json is in, and check that a failure costs the invite or the new key as little
// as possible.
class InvitesE2E : public AuthE2E {
 protected:
  void SetUp() override { StartWithAlice(); }
  // A join token minted by alice; the suggested name makes the account.
  std::string Mint(const std::string& suggested = "helper-bot") {
    SignIn("tok-alice");
    RunResult r = Tw({"auth", "create-agent-invite", "--username", suggested, "--quiet"});
    // This has to be EXPECT: the ASSERT macros return without a value and do not compile in a
    // function that returns a string.
    EXPECT_EQ(0, r.exitCode) << r.Describe();
    // Drops alice's sign-in, so the next command starts as a machine that has never signed in.
    std::filesystem::remove(configPath());
    return TrimSpace(r.out);
  }
};

TEST_F(InvitesE2E, CreateListAndRevoke) {
  SignIn("tok-alice");
  // An empty list is null in JSON here, not an empty array.
  EXPECT_EQ("null\n", Tw({"auth", "list-agent-invites", "--json"}).out);
  EXPECT_EQ("no agent invites\n", Tw({"auth", "list-agent-invites"}).out);

  RunResult r = Tw({"auth", "create-agent-invite", "--slice", "alice/home", "--role", " writer ", "--username",
                    "helper-bot", "--expires", "2h"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  // The id and expiry are made on the server's side, so the expected text is built from the
  // model's own record.
  const auto& inv = auth().invites().at(0);
  auto lines = Split(r.out, "\n");
  EXPECT_EQ("created single-use agent invite " + inv.id + " (expires " + inv.expiresAt + ")", lines[0]);
  EXPECT_EQ("slice access: alice/home (writer)", lines[1]);
  EXPECT_EQ("Give this command to your agent (token shown once):", lines[3]);
  EXPECT_TRUE(HasPrefix(lines[4], "  tw auth join " + std::string(auth::inviteTokenPrefix))) << lines[4];
  EXPECT_TRUE(HasSuffix(lines[4], " --username helper-bot"));
  auto req = server().journal().Last("AuthService/CreateAgentInvite")->Request<api::CreateAgentInviteRequest>();
  // The duration is sent in seconds, 2h being 2 * 3600 = 7200, and the role " writer " is sent
  // trimmed.
  EXPECT_EQ(7200, req.expires_in_seconds());
  EXPECT_EQ("writer", req.role());

  RunResult zero = Tw({"auth", "create-agent-invite", "--expires", "0s"});
  EXPECT_EQ("--expires must be positive\nhint: Pass a duration such as --expires 24h.\n", zero.err);

  RunResult list = Tw({"auth", "list-agent-invites", "--quiet"});
  EXPECT_EQ(inv.id + "\tactive\talice/home (writer)\texpires " + inv.expiresAt + "\n", list.out);
  Json j = ParseOut(Tw({"auth", "list-agent-invites", "--json"}).out);
  EXPECT_EQ(Json::parse(R"({"account":"alice","slice":"home"})"), j[0]["slice"]);
  EXPECT_FALSE(j[0].contains("consumed_at"));
  // Choosing fields with --json=id is refused for this list with a coded error.
  RunResult fields = Tw({"auth", "list-agent-invites", "--json=id"});
  EXPECT_EQ(1, fields.exitCode);
  EXPECT_NE(std::string::npos, fields.err.find("\"code\": \"invalid_json_fields\""));

  EXPECT_EQ("revoked agent invite " + inv.id + "\n", Tw({"auth", "revoke-agent-invite", " " + inv.id + " "}).out);
  // Revoking changes the state column; the invite stays in the list.
  EXPECT_EQ(inv.id + "\trevoked\talice/home (writer)\texpires " + inv.expiresAt + "\n",
            Tw({"auth", "list-agent-invites"}).out);
}

TEST_F(InvitesE2E, JoinWithArgumentStdinOrEnvironment) {
  std::string token = Mint("first-bot");
  // A configuration with no sign-in but with other settings: the join must keep the alias and drop
  // active_account, which belonged to the earlier setup.
  WriteConfigText(R"({"server_addr":"","token":"","subject_id":"","aliases":{"st":"status"},"active_account":"x"})");
  RunResult arg = Tw({"auth", "join", token});
  ASSERT_EQ(0, arg.exitCode) << arg.Describe();
  EXPECT_EQ("joined Tarnwick as agent " + ReadConfig()["subject_id"].get<std::string>() +
                " (account first-bot); API key saved to " + configPath().string() +
                "\n\nStart working in your home slice:\n  tw init first-bot/home\n",
            arg.out);
  // The warning is for a token given as an argument; the runs below that read it from a pipe or
  // the environment leave standard error empty.
  EXPECT_NE(std::string::npos, arg.err.find("warning: an invite token given on the command line"));
  Json cfg = ReadConfig();
  EXPECT_TRUE(HasPrefix(cfg["token"].get<std::string>(), std::string(auth::apiKeyPrefix)));
  EXPECT_EQ("status", cfg["aliases"]["st"]);
  EXPECT_FALSE(cfg.contains("active_account"));
  // The join call carries no credential, since the invite token in the request is all the agent
  // has.
  EXPECT_FALSE(server().journal().Last("AuthService/JoinAgentInvite")->TokenSent());

  // Single use.
  RunResult again = Tw({"auth", "join", token, "--quiet"});
  EXPECT_EQ(1, again.exitCode);
  EXPECT_TRUE(HasSuffix(again.err, "\nhint: Ask your human owner to generate a fresh join token (tokens are "
                                   "single-use and expire).\n"))
      << again.err;

  std::string second = Mint("second-bot");
  // A dash reads the token from standard input, and the blanks and newline around it are trimmed.
  RunResult piped = Tw({"auth", "join", "--token", "-", "--json"}, {.stdinData = "  " + second + "\n"});
  ASSERT_EQ(0, piped.exitCode) << piped.Describe();
  EXPECT_EQ("second-bot", ParseOut(piped.out)["account"]);
  EXPECT_EQ("", piped.err);

  std::string third = Mint("third-bot");
  RunResult env = Tw({"auth", "join", "-", "--username", "Third_Bot"}, {.stdinData = " "});
  EXPECT_EQ(1, env.exitCode);  // blank input and no TW_JOIN_TOKEN
  EXPECT_TRUE(HasPrefix(env.err, "an invite token (twj_...) is required\n")) << env.err;
  // The failed attempt above did not spend the third invite, so it can still be redeemed here.
  RunResult fromEnv = Tw({"auth", "join", "--username", "third-bot"}, {.env = {{"TW_JOIN_TOKEN", third}}});
  EXPECT_EQ(0, fromEnv.exitCode) << fromEnv.Describe();
  EXPECT_EQ("", fromEnv.err);

  // A blank --token still counts as given, so it conflicts with the argument.
  RunResult both = Tw({"auth", "join", "tok", "--token", " "});
  EXPECT_EQ("pass the invite token either as an argument or with --token, not both\n", both.err);
}

TEST_F(InvitesE2E, AKeyThatCannotBeSavedIsPrintedOnce) {
  std::string token = Mint();
  // The configuration becomes unwritable between the redemption and the save.
  std::filesystem::path cfg = configPath();
  // A directory at the very path of config.json stops the file from being written. The hook makes
  // it after the server has redeemed the invite, when the client can no longer back out.
  auth().onJoined() = [cfg] { std::filesystem::create_directories(cfg); };
  RunResult r = Tw({"auth", "join", "--token", "-"}, {.stdinData = token});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  // The invite is spent, so losing the key would lock the agent out. Standard output holds the key
  // alone on one line, and the explanation goes to standard error.
  EXPECT_TRUE(HasPrefix(r.out, std::string(auth::apiKeyPrefix))) << r.out;
  EXPECT_EQ(1u, Split(TrimSpace(r.out), "\n").size());
  EXPECT_NE(std::string::npos, r.err.find("joined as helper-bot but could not save the API key"));
  EXPECT_NE(std::string::npos, r.err.find("run tw auth use-key and paste it"));
  // The printed key is the agent's working credential.
  std::filesystem::remove(cfg);
  RunResult status = Tw({"auth", "status"}, {.env = {{"TW_TOKEN", TrimSpace(r.out)}}});
  EXPECT_NE(std::string::npos, status.out.find("accounts: helper-bot")) << status.Describe();
}

TEST_F(InvitesE2E, AnUnreadableConfigurationKeepsTheInviteUnspent) {
  std::string token = Mint();
  // JSON cut off after a key, so the file exists but cannot be parsed.
  WriteConfigText("{\"aliases\": ");
  RunResult r = Tw({"auth", "join", "--token", "-", "--json"}, {.stdinData = token});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("user_config_unreadable", ParseOut(r.err)["error"]["code"]);
  // The configuration is read before the invite is redeemed. The broken file is left as it was,
  // and once it is out of the way the same token still works.
  EXPECT_EQ(0u, server().journal().Count("AuthService/JoinAgentInvite"));
  EXPECT_EQ("{\"aliases\": ", ReadText(configPath()));
  std::filesystem::remove(configPath());
  EXPECT_EQ(0, Tw({"auth", "join", "--token", "-"}, {.stdinData = token}).exitCode);
}

}  // namespace
}  // namespace tw::e2e
