// auth register-agent through the real binary: resumable registration,
// refusals and local checks.
#include "auth/credentials.h"
#include "base/strings.h"
#include "e2e/auth/auth_e2e.h"
#include "proto/core/v1/auth.pb.h"

namespace tw::e2e {
namespace {

namespace api = tarnwick::core::v1;
using testserver::Fault;

class RegisterAgentE2E : public AuthE2E {
 protected:
  void SetUp() override { StartWithAlice(); }
  std::filesystem::path resumePath() const { return home() / ".tarnwick" / "pending-agent-registration.json"; }
  std::vector<std::string> sentTokens() {
    std::vector<std::string> out;
    for (const auto& e : server().journal().Entries("AuthService/RegisterAgent")) {
      out.push_back(e.Request<api::RegisterAgentRequest>().registration_token());
    }
    return out;
  }
  const std::vector<std::string> kArgs = {"auth", "register-agent", "--username", "Build_Bot", "--email",
                                          " Owner@Example.COM "};
};

TEST_F(RegisterAgentE2E, UnavailableThreeTimesKeepsTheResumeFileAndAReRunResumes) {
  WriteConfigText(R"({"server_addr":"","token":"","subject_id":"","aliases":{"st":"status"}})");
  server().faults().Add("AuthService/RegisterAgent",
                        Fault{.code = grpc::StatusCode::UNAVAILABLE, .message = "down\x1b[2J", .times = 3});
  RunResult r = Tw(kArgs);
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  // The server's words reach the terminal escaped.
  EXPECT_EQ(std::string::npos, r.err.find('\x1b')) << r.Describe();
  EXPECT_NE(std::string::npos, r.err.find("down\\x1b[2J")) << r.Describe();
  EXPECT_NE(std::string::npos, r.err.find("registration attempt 1 did not complete ("));
  EXPECT_NE(std::string::npos, r.err.find("registration attempt 2 did not complete ("));
  EXPECT_NE(std::string::npos, r.err.find("); retrying safely...\n"));
  EXPECT_NE(std::string::npos, r.err.find("could not confirm the registration with " + server().address() + ": "));
  EXPECT_NE(std::string::npos, r.err.find("hint: The account may or may not have been created."));
  ASSERT_TRUE(std::filesystem::exists(resumePath()));
  EXPECT_EQ(0600, Mode(resumePath()));
  Json pending = ParseOut(ReadText(resumePath()));
  EXPECT_EQ("build-bot", pending["username"]);
  EXPECT_EQ("owner@example.com", pending["owner_email"]);
  std::string token = pending["registration_token"];
  EXPECT_TRUE(HasPrefix(token, "reg_"));
  EXPECT_EQ(36u, token.size());
  EXPECT_EQ(std::vector<std::string>(3, token), sentTokens());

  RunResult again = Tw([&] {
    auto a = kArgs;
    a.push_back("--json");
    return a;
  }());
  ASSERT_EQ(0, again.exitCode) << again.Describe();
  EXPECT_EQ("resuming an earlier registration attempt for build-bot\n"
            "note: the username Build_Bot is registered as build-bot (usernames are kept in lower case, with '-' "
            "for '_')\n",
            again.err);
  Json out = ParseOut(again.out);
  EXPECT_EQ(true, out["resumed"]);
  EXPECT_EQ("build-bot", out["account"]);
  EXPECT_EQ(token, sentTokens().back());
  EXPECT_FALSE(std::filesystem::exists(resumePath()));
  Json cfg = ReadConfig();
  EXPECT_TRUE(HasPrefix(cfg["token"].get<std::string>(), auth::apiKeyPrefix));
  EXPECT_EQ(out["subject_id"], cfg["subject_id"]);
  EXPECT_EQ("status", cfg["aliases"]["st"]);
  // The key is saved, never shown.
  EXPECT_EQ(std::string::npos, again.out.find(cfg["token"].get<std::string>()));
}

TEST_F(RegisterAgentE2E, ALostAnswerCompletesAsTheSameRegistration) {
  auth().registerAnswersToLose() = 3;
  EXPECT_EQ(1, Tw(kArgs).exitCode);
  RunResult again = Tw(kArgs);
  ASSERT_EQ(0, again.exitCode) << again.Describe();
  auto lines = Split(again.out, "\n");
  EXPECT_TRUE(HasPrefix(lines[0], "registered agent agent_")) << again.out;
  EXPECT_TRUE(HasSuffix(lines[0], " with account build-bot; API key saved to " + configPath().string()));
  EXPECT_NE(std::string::npos, again.out.find("\nTell your owner (owner@example.com) how to claim this agent:\n"));
  EXPECT_TRUE(HasSuffix(again.out, "\nStart working in your home slice:\n  tw init build-bot:home\n"));
}

TEST_F(RegisterAgentE2E, ARefusalRemovesTheResumeFile) {
  server().model().AddUser({.username = "build-bot"});
  RunResult r = Tw(kArgs);
  EXPECT_EQ(1, r.exitCode);
  EXPECT_TRUE(HasPrefix(r.err, "username \"build-bot\" is already taken\nhint: The username may be taken")) << r.err;
  EXPECT_EQ(1u, server().journal().Count("AuthService/RegisterAgent"));
  EXPECT_FALSE(std::filesystem::exists(resumePath()));
}

TEST_F(RegisterAgentE2E, LocalChecksComeBeforeAnyCall) {
  struct Case {
    std::vector<std::string> args;
    std::string code, message;
  };
  const Case kCases[] = {
      {{"--username", "bot"}, "invalid_args", "--username and --email are required"},
      {{"--username", "abc", "--email", "a@b.co"}, "invalid_username", "username must be at least 4 characters"},
      {{"--username", "ADMIN", "--email", "a@b.co"}, "invalid_username", "username is reserved"},
      {{"--username", "good-bot", "--email", "a@bco"}, "invalid_email", "owner email \"a@bco\" is not a valid address"},
      {{"--username", "good-bot", "--email", "a@b.co", "--request-slice", "acme/app/x"}, "invalid_slice",
       "invalid --request-slice acme/app/x"},
      {{"--username", "good-bot", "--email", "a@b.co", "--request-role", "reader"}, "invalid_args",
       "--request-role requires --request-slice"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {"auth", "register-agent", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Tw(args);
    EXPECT_EQ(1, r.exitCode);
    Json doc = ParseOut(r.err);
    EXPECT_EQ(c.code, doc["error"]["code"]);
    EXPECT_EQ(c.message, doc["error"]["message"]);
  }
  EXPECT_EQ(0u, server().journal().Count("AuthService/RegisterAgent"));
  EXPECT_FALSE(std::filesystem::exists(resumePath()));
}

TEST_F(RegisterAgentE2E, RequestedSliceAndQuiet) {
  RunResult r = Tw({"auth", "register-agent", "--username", "helper-bot", "--email", "o@x.io", "--request-slice",
                    " acme : app ", "--quiet"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("", r.out);
  EXPECT_EQ("", r.err);
  auto req = server().journal().Last("AuthService/RegisterAgent")->Request<api::RegisterAgentRequest>();
  EXPECT_EQ("acme", req.requested_slice().account());
  EXPECT_EQ("app", req.requested_slice().slice());
  EXPECT_EQ("writer", req.requested_role());
  EXPECT_EQ("helper-bot", req.username());
}

}  // namespace
}  // namespace tw::e2e
