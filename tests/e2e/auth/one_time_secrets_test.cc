// Commands that print a secret the server shows only once, through the real
// binary: output options that cannot work are refused before anything is
// made, and when printing fails after the fact the secret is printed plainly.
#include "auth/credentials.h"
#include "base/strings.h"
#include "e2e/auth/auth_e2e.h"

namespace tw::e2e {
namespace {

using V = std::vector<std::string>;

class OneTimeSecretsE2E : public AuthE2E {
 protected:
  void SetUp() override {
    StartWithAlice();
    SignIn("tok-alice");
  }
};

TEST_F(OneTimeSecretsE2E, OutputOptionsAreCheckedBeforeAnythingIsMade) {
  struct Case {
    V args;
    std::string code;
  };
  const Case cases[] = {
      {{"auth", "keys", "create", "--jq", ".[["}, "invalid_jq"},
      {{"auth", "keys", "create", "--json=nope"}, "unknown_json_field"},
      {{"auth", "keys", "create", "--template", "{{.secret"}, "invalid_template"},
      {{"agent", "create", "helper", "--json=nope"}, "unknown_json_field"},
      {{"agent", "create", "helper", "--jq", "import \"x\" as x; ."}, "invalid_jq"},
      {{"auth", "create-agent-invite", "--jq", ".[["}, "invalid_jq"},
      {{"auth", "create-agent-invite", "--json=secret"}, "unknown_json_field"},
      {{"auth", "web-login", "--json=nope"}, "unknown_json_field"},
      {{"auth", "web-login", "--template", "{{"}, "invalid_template"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = Tw(c.args);
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    EXPECT_EQ("", r.out);
    EXPECT_EQ(c.code, ParseOut(r.err)["error"]["code"]) << r.Describe();
  }
  // Only the sign-in was ever looked at: nothing was made.
  EXPECT_EQ(0u, server().journal().Count("AuthService/CreateApiKey"));
  EXPECT_EQ(0u, server().journal().Count("AuthService/CreateDelegatedAgent"));
  EXPECT_EQ(0u, server().journal().Count("AuthService/CreateAgentInvite"));
  EXPECT_TRUE(auth().KeysOf("user_alice").empty());
  // The agent's name is still free.
  RunResult made = Tw({"agent", "create", "helper", "--quiet"});
  EXPECT_EQ(0, made.exitCode) << made.Describe();
  EXPECT_TRUE(HasPrefix(made.out, std::string(auth::apiKeyPrefix))) << made.out;
}

TEST_F(OneTimeSecretsE2E, ASecretThatCannotBePrintedAsAskedIsPrintedPlainly) {
  const std::string hint = "It was printed alone on standard output instead and is not shown again; keep it safe.";
  // A jq run-time error after one result.
  RunResult r = Tw({"auth", "keys", "create", "--jq", ".key.id, error(\"boom\")"});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  auto lines = Split(TrimSpace(r.out), "\n");
  ASSERT_EQ(2u, lines.size()) << r.out;
  std::string id = auth().KeysOf("user_alice").at(0)->id;
  EXPECT_EQ(id, lines[0]);
  EXPECT_TRUE(HasPrefix(lines[1], std::string(auth::apiKeyPrefix))) << r.out;
  Json e = ParseOut(r.err)["error"];
  EXPECT_EQ("secret_output_failed", e["code"]);
  EXPECT_EQ("the API key was created, but printing it failed: jq execution failed: boom", e["message"]);
  EXPECT_EQ(hint, e["hint"]);
  // The printed key signs calls in.
  RunOptions withKey;
  withKey.env = {{"TW_TOKEN", lines[1]}};
  RunResult viaKey = Tw({"auth", "status"}, withKey);
  EXPECT_TRUE(HasPrefix(viaKey.out, "signed in as user_alice\n")) << viaKey.Describe();

  // A member the record declares but this answer leaves out.
  r = Tw({"agent", "create", "helper2", "--json=slice"});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  EXPECT_TRUE(HasPrefix(r.out, std::string(auth::apiKeyPrefix))) << r.out;
  EXPECT_EQ(1u, Split(TrimSpace(r.out), "\n").size());
  e = ParseOut(r.err)["error"];
  EXPECT_EQ("secret_output_failed", e["code"]);
  EXPECT_EQ("the agent's API key was created, but printing it failed: unknown JSON field slice", e["message"]);

  // The invite token and the sign-in link the same way.
  r = Tw({"auth", "create-agent-invite", "--template", "{{.nope}}"});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  EXPECT_EQ(1u, Split(TrimSpace(r.out), "\n").size()) << r.out;
  EXPECT_NE(std::string::npos, r.err.find("the invite token was created, but printing it failed")) << r.err;
  r = Tw({"auth", "web-login", "--web-url", "http://127.0.0.1:8082", "--jq", "error(.url | length)"});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  EXPECT_TRUE(HasPrefix(r.out, "http://127.0.0.1:8082/agent-login#key=twk_")) << r.out;
  EXPECT_NE(std::string::npos, r.err.find("the sign-in link was created, but printing it failed")) << r.err;
}

}  // namespace
}  // namespace tw::e2e
