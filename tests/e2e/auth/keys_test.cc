// auth keys, auth use-key and auth web-login through the real binary.
#include "auth/credentials.h"
#include "base/strings.h"
#include "e2e/auth/auth_e2e.h"
#include "proto/core/v1/auth.pb.h"

namespace tw::e2e {
namespace {

namespace api = tarnwick::core::v1;

using V = std::vector<std::string>;

// Covers how API keys are created, listed, revoked, saved as the sign-in and turned into a browser
// link. The fixture starts the server with alice as owner of acme and its slice app but leaves her
// signed out, so a test signs in itself or begins from use-key. Keys are either created through
// the binary or seeded into the server's model when fixed ids, dates or secrets are needed. A
// recurring concern is where a secret may appear: on standard output when it is the result, and
// not in notes, echoed input or the server's own records. This key has 4 prefix characters and 32
// more, 36 in all, which the position checks below rely on.
const std::string kAliceKey = "twk_0123456789abcdef0123456789abcdef";

class KeysE2E : public AuthE2E {
 protected:
  void SetUp() override {
    StartWithAlice();
    server().model().PutAccount({.name = "acme", .kind = "organization"});
    server().model().SetMembership("acme", "user_alice", "owner");
    // The slice has to be known to the model because a test below limits a key to acme/app.
    testserver::Slice app;
    app.account = "acme";
    app.name = "app";
    server().model().PutSlice(app);
  }
};

TEST_F(KeysE2E, CreatePrintsTheSecretOnceOnStandardOutput) {
  SignIn("tok-alice");
  // The role is sent trimmed and in lower case, so " Writer " arrives as writer. The lifetime is
  // sent in seconds: 7d is 7 * 86400 = 604800.
  RunResult r = Tw({"auth", "keys", "create", "--name", "ci", "--slice", "acme/app", "--role", " Writer ",
                    "--expires", "7d", "--purpose", "nightly"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  ASSERT_TRUE(HasPrefix(r.out, std::string(auth::apiKeyPrefix))) << r.out;
  // Standard output is exactly the key on one line, so it can be piped into another command; the
  // id, the advice and the revoke command go to standard error.
  EXPECT_EQ(1u, Split(TrimSpace(r.out), "\n").size());
  std::string secret = TrimSpace(r.out);
  auto created = server().journal().Last("AuthService/CreateApiKey");
  auto req = created->Request<api::CreateApiKeyRequest>();
  EXPECT_EQ(604800, req.expires_in_seconds());
  EXPECT_EQ("writer", req.max_role());
  // The id is chosen on the server's side, so it is read from the model to build the expected
  // note.
  std::string id = auth().KeysOf("user_alice").at(0)->id;
  EXPECT_EQ("created API key " + id + " (ci) for alice. It is shown once; the server keeps only a hash.\n"
                "Use it on a runner or child tool with: tw auth use-key\n"
                "Revoke the key: tw auth keys revoke " + id + "\n",
            r.err);
  // The secret signs calls in; the server never kept it.
  EXPECT_EQ(std::string::npos, auth().Dump().dump().find(secret));
  RunResult viaKey = Tw({"auth", "status"}, {.env = {{"TW_TOKEN", secret}}});
  EXPECT_TRUE(HasPrefix(viaKey.out, "signed in as user_alice\n")) << viaKey.Describe();

  // With --quiet the key is still printed and just the note goes away. With --json the key moves
  // into the secret field, and standard error stays empty as well.
  RunResult quiet = Tw({"auth", "keys", "create", "--quiet"});
  EXPECT_TRUE(HasPrefix(quiet.out, std::string(auth::apiKeyPrefix)));
  EXPECT_EQ("", quiet.err);
  RunResult json = Tw({"auth", "keys", "create", "--json"});
  Json j = ParseOut(json.out);
  EXPECT_EQ("alice", j["account"]);
  EXPECT_TRUE(HasPrefix(j["secret"].get<std::string>(), std::string(auth::apiKeyPrefix)));
  EXPECT_EQ(true, j["key"]["active"]);
  EXPECT_EQ("", json.err);

  // A zero lifetime is reported as an invalid duration that quotes the text as typed.
  RunResult bad = Tw({"auth", "keys", "create", "--expires", "0d"});
  EXPECT_EQ(1, bad.exitCode);
  EXPECT_TRUE(HasPrefix(bad.err, "invalid --expires duration \"0d\"\n")) << bad.err;
  // A key's role is a cap that can be reader, contributor or writer, so admin is refused.
  RunResult badRole = Tw({"auth", "keys", "create", "--role", "admin"});
  EXPECT_EQ("invalid: max_role must be reader, contributor, or writer\nhint: Use reader, contributor, or writer.\n",
            badRole.err);
}

TEST_F(KeysE2E, ListMatchesTheTable) {
  SignIn("tok-alice");
  // One key for each state in the table: key_a has no end, key_b has run out, key_c was revoked
  // and key_d ends far in the future. The far dates in 2999 keep the result independent of the day
  // the test runs.
  ASSERT_FALSE(auth().Seed(Json::parse(R"({"api_keys": [
    {"username": "alice", "id": "key_a", "name": "ci", "created_at": "2025-01-02T10:00:00Z",
     "last_used_at": "2025-01-05T23:59:59-02:00", "slices": ["acme/app", "acme/web"], "max_role": "writer",
     "purpose": "nightly builds"},
    {"username": "alice", "id": "key_b", "name": "old", "created_at": "2025-01-03T00:00:00Z",
     "expires_at": "2025-01-04T00:00:00Z", "parent_key_id": "key_a"},
    {"username": "alice", "id": "key_c", "name": "gone", "created_at": "2025-01-04T00:00:00Z",
     "expires_at": "2999-01-01T00:00:00Z", "revoked_at": "2025-02-01T08:00:00Z"},
    {"username": "alice", "id": "key_d", "name": "later", "created_at": "2025-01-05T00:00:00Z",
     "expires_at": "2999-06-01T00:00:00Z"}
  ]})")));
  RunResult r = Tw({"auth", "keys", "list"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  // Dates are shown in UTC: key_a was last used at 23:59:59 on January 5 at offset -02:00, which
  // is 01:59:59 on January 6. Revocation outranks expiry, so key_c shows its revoked date although
  // its expiry lies ahead. Missing values read as unscoped, uncapped, never or a dash.
  EXPECT_EQ(
      "API keys of alice:\n"
      "  ID     NAME   SCOPE              ROLE      PARENT  CREATED     LAST USED   STATE               PURPOSE\n"
      "  key_a  ci     acme/app,acme/web  writer    -       2025-01-02  2025-01-06  active              nightly builds\n"
      "  key_b  old    unscoped           uncapped  key_a   2025-01-03  never       expired 2025-01-04  -\n"
      "  key_c  gone   unscoped           uncapped  -       2025-01-04  never       revoked 2025-02-01  -\n"
      "  key_d  later  unscoped           uncapped  -       2025-01-05  never       expires 2999-06-01  -\n",
      r.out);
  Json j = ParseOut(Tw({"auth", "keys", "list", "--json"}).out);
  EXPECT_EQ(4u, j["keys"].size());
  // An expired key is inactive even though nobody revoked it.
  EXPECT_EQ(false, j["keys"][1]["active"]);
  EXPECT_EQ("", Tw({"auth", "keys", "list", "--quiet"}).out);

  // The blanks around the id are trimmed before the request is sent, as the journal shows.
  RunResult rev = Tw({"auth", "keys", "revoke", " key_d "});
  EXPECT_EQ("revoked API key key_d (later); it no longer signs anything in\n", rev.out);
  EXPECT_EQ("key_d", server().journal().Last("AuthService/RevokeApiKey")->Request<api::RevokeApiKeyRequest>().key_id());
}

TEST_F(KeysE2E, ListEscapesControlCharactersInCells) {
  SignIn("tok-alice");
  // Names are free text. Printed raw, the tab would shift the columns and the escape sequence
  // would turn the rest of the terminal output red.
  ASSERT_FALSE(auth().Seed(Json::parse(R"({"api_keys": [
    {"username": "alice", "id": "key_a", "name": "a\tb", "created_at": "2025-01-02T10:00:00Z"},
    {"username": "alice", "id": "key_b", "name": "red\u001b[31m", "created_at": "2025-01-02T10:00:00Z"}
  ]})")));
  RunResult r = Tw({"auth", "keys", "list"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  // Column widths follow the escaped text: red\x1b[31m takes 11 visible characters, so NAME is
  // padded to 11 plus the gap of two.
  EXPECT_EQ(
      "API keys of alice:\n"
      "  ID     NAME         SCOPE     ROLE      PARENT  CREATED     LAST USED  STATE   PURPOSE\n"
      "  key_a  a\\tb         unscoped  uncapped  -       2025-01-02  never      active  -\n"
      "  key_b  red\\x1b[31m  unscoped  uncapped  -       2025-01-02  never      active  -\n",
      r.out);
}

TEST_F(KeysE2E, EmptyListAndUnknownAgent) {
  SignIn("tok-alice");
  EXPECT_EQ("no API keys found for alice\n", Tw({"auth", "keys", "list"}).out);
  // Without --agent the list is about the caller, so agent_subject_id is alice's own id, and keys
  // is an empty array, not null.
  EXPECT_EQ("{\n  \"account\": \"alice\",\n  \"agent_subject_id\": \"user_alice\",\n  \"keys\": []\n}\n",
            Tw({"auth", "keys", "list", "--json"}).out);
  RunResult r = Tw({"auth", "keys", "list", "--agent", "nobody", "--json"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("agent_not_found", ParseOut(r.err)["error"]["code"]);
}

TEST_F(KeysE2E, UseKeyFromAPipe) {
  ASSERT_FALSE(auth().Seed(Json::parse(R"({"api_keys": [{"username": "alice", "secret": ")" + kAliceKey + R"("}]})")));
  // Placeholder values from an earlier sign-in show which fields use-key replaces, which it keeps
  // and which it removes.
  WriteConfigText(R"({"server_addr":"x","token":"y","subject_id":"z","aliases":{"st":"status"},"active_account":"a"})");
  // A blank --server counts as not given: what gets saved is the test server's address, neither
  // the blanks nor the old x. The key is trimmed of the blanks and newline around it.
  RunResult r = Tw({"auth", "use-key", "--server", "  "}, {.stdinData = "  " + kAliceKey + "\n"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("signed in as user_alice (account alice); key saved to " + configPath().string() + "\n", r.out);
  EXPECT_EQ(std::string::npos, r.out.find(kAliceKey));
  Json cfg = ReadConfig();
  EXPECT_EQ(kAliceKey, cfg["token"]);
  EXPECT_EQ(server().address(), cfg["server_addr"]);
  EXPECT_EQ("status", cfg["aliases"]["st"]);
  // The active account went with the former sign-in, so it is dropped, while the aliases stay.
  EXPECT_FALSE(cfg.contains("active_account"));

  struct Case {
    std::string input, message;
  };
  // The first two inputs can be refused by their form alone. The third has the right prefix and
  // length, so the server has to be asked about it.
  const Case kCases[] = {
      {" \n ", "no API key was given"},
      {"tok-alice", "that is not an API key (they start with twk_)"},
      {"twk_ffffffffffffffffffffffffffffffff", "the server does not accept that key"},
  };
  // The successful sign-in above may already have made such calls, so the loop is measured against
  // this count.
  size_t before = server().journal().Count("AuthService/GetAuthStatus");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    RunResult bad = Tw({"auth", "use-key"}, {.stdinData = c.input});
    EXPECT_EQ(1, bad.exitCode);
    EXPECT_TRUE(HasPrefix(bad.err, c.message + "\nhint: ")) << bad.err;
  }
  // Only the last one reached the server.
  EXPECT_EQ(before + 1, server().journal().Count("AuthService/GetAuthStatus"));
  // A refused key leaves the working one in place.
  EXPECT_EQ(kAliceKey, ReadConfig()["token"]);
}

TEST_F(KeysE2E, UseKeyWithASecondLineIsRefusedBeforeAnyCall) {
  ASSERT_FALSE(auth().Seed(Json::parse(R"({"api_keys": [{"username": "alice", "secret": ")" + kAliceKey + R"("}]})")));
  SignIn("tok-alice");
  // Keeps the exact text of the file to prove later that a refusal does not rewrite it.
  std::string before = ReadText(configPath());
  // Positions count from 1: the key fills 1 to 36, so the newline after it is at 37. Trimming
  // removes the newline at the end of the input but not the one in the middle.
  const std::string tail = " holds a character a token cannot hold (byte 0x0A at position 37: a control character, "
                           "DEL or a byte above 0x7E)\nhint: Give the key alone, on one line.\n";
  RunOptions twoLines;
  twoLines.stdinData = kAliceKey + "\nsecond line\n";
  RunResult piped = Tw({"auth", "use-key"}, twoLines);
  // A signal of 0 means the process ended by itself and was not killed by a crash or abort.
  EXPECT_EQ(0, piped.signal) << piped.Describe();
  EXPECT_EQ(1, piped.exitCode) << piped.Describe();
  EXPECT_EQ("the token from standard input" + tail, piped.err);

  auto file = MakeDir("keys") / "key";
  // With Windows line ends the carriage return comes first, so the byte reported at position 37 is
  // 0x0D.
  WriteFile(file, kAliceKey + "\r\nnotes\n");
  RunResult fromFile = Tw({"auth", "use-key", "--key-file", file.string()});
  EXPECT_EQ(1, fromFile.exitCode) << fromFile.Describe();
  EXPECT_EQ("the token from --key-file " + file.string() +
                " holds a character a token cannot hold (byte 0x0D at position 37: a control character, DEL or a "
                "byte above 0x7E)\nhint: Give the key alone, on one line.\n",
            fromFile.err);
  // The key is checked before it is sent, so the server saw no status request from either run.
  EXPECT_EQ(0u, server().journal().Count("AuthService/GetAuthStatus"));
  EXPECT_EQ(before, ReadText(configPath()));
}

TEST_F(KeysE2E, ATokenThatCannotBeSentIsACodedErrorEverywhere) {
  // Saved in config.json: every command that would send or show it.
  SignIn("tok-al\x01ice");
  // In tok-al the six characters before the control byte fill positions 1 to 6, which puts it at
  // 7. The message names the source of the token and gives the byte as a number, so the raw
  // character never reaches the terminal.
  const std::string saved = "the token from the saved sign-in (" + configPath().string() +
                            ") holds a character a token cannot hold (byte 0x01 at position 7: a control character, "
                            "DEL or a byte above 0x7E)\nhint: Sign in again with tw auth login or tw auth use-key, "
                            "which replaces it.\n";
  // The commands differ in what they do with the token, and auth token is among them although it
  // is there to show it; all must end with the same message and no signal.
  for (V args : {V{"auth", "status"}, V{"auth", "token"}, V{"auth", "keys", "list"}, V{"agent", "create", "x"}}) {
    SCOPED_TRACE(args[1]);
    RunResult r = Tw(args);
    EXPECT_EQ(0, r.signal) << r.Describe();
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    EXPECT_EQ(saved, r.err);
  }
  // From the environment.
  for (std::string token : {std::string("tok-alice\x7f"), std::string("tok-\xc3\xa9")}) {
    RunOptions fromEnv;
    // The unusable saved token is still in place, so the message naming TW_TOKEN also shows that
    // the environment wins over the file. The two values cover DEL, 0x7F, and bytes above it, 0xC3
    // and 0xA9.
    fromEnv.env = {{"TW_TOKEN", token}};
    RunResult r = Tw({"auth", "status", "--json"}, fromEnv);
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    Json e = ParseOut(r.err)["error"];
    EXPECT_EQ("malformed_token", e["code"]);
    EXPECT_TRUE(HasPrefix(e["message"].get<std::string>(), "the token from TW_TOKEN holds")) << e.dump();
  }
  // Count without a name covers calls of every kind: none of the runs above reached the server.
  EXPECT_EQ(0u, server().journal().Count());
}

TEST_F(KeysE2E, UseKeyPromptsWithoutEchoOnATerminal) {
  ASSERT_FALSE(auth().Seed(Json::parse(R"({"api_keys": [{"username": "alice", "secret": ")" + kAliceKey + R"("}]})")));
  auto pty = TwPty({"auth", "use-key"});
  ASSERT_TRUE(pty);
  // The prompt must be seen before the key is sent. Typed earlier, the key could arrive while the
  // terminal still echoes and would show up in the output.
  ASSERT_TRUE(pty->Expect("API key (input is hidden): ")) << pty->Output();
  ASSERT_FALSE(pty->SendLine(kAliceKey));
  RunResult r = pty->Wait();
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_NE(std::string::npos, PlainText(r.out).find("signed in as user_alice (account alice)"));
  // The captured output includes whatever the terminal echoes, so a missing key proves that echo
  // was off while it was typed.
  EXPECT_EQ(std::string::npos, r.out.find(kAliceKey)) << "the key was echoed: " << r.out;
  EXPECT_EQ(kAliceKey, ReadConfig()["token"]);
}

TEST_F(KeysE2E, WebLoginLinkCarriesTheKeyInTheFragment) {
  SignIn("tok-alice");
  // The path ends up in the query of the link, so its slashes are percent-encoded: /slices becomes
  // %2Fslices.
  RunResult r = Tw({"auth", "web-login", "--path", "/slices/acme/app", "--web-url", "http://127.0.0.1:8082"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  auto created = server().journal().Last("AuthService/CreateApiKey")->Request<api::CreateApiKeyRequest>();
  EXPECT_EQ("web-session", created.name());
  EXPECT_EQ("web", created.purpose());
  // Without --expires the session key lasts one day, 24 * 3600 = 86400 seconds.
  EXPECT_EQ(86400, created.expires_in_seconds());
  // The key comes after the # because browsers do not send the fragment with a request, which
  // keeps it out of server logs.
  std::string prefix = "http://127.0.0.1:8082/agent-login?returnTo=%2Fslices%2Facme%2Fapp#key=twk_";
  EXPECT_TRUE(HasPrefix(r.out, prefix)) << r.out;
  EXPECT_EQ(1u, Split(TrimSpace(r.out), "\n").size());
  std::string id = auth().KeysOf("user_alice").at(0)->id;
  EXPECT_NE(std::string::npos, r.err.find("web session key " + id + " for alice (expires "));
  EXPECT_NE(std::string::npos,
            r.err.find("treat this URL as a secret; sign out in the browser or run: tw auth keys revoke " + id + "\n"));

  // A shorter lifetime replaces the default of a day, and --quiet silences the notes about the key
  // and how to revoke it.
  RunResult quiet = Tw({"auth", "web-login", "--quiet", "--expires", "30s"});
  EXPECT_EQ("", quiet.err);
  EXPECT_EQ(30, server().journal().Last("AuthService/CreateApiKey")->Request<api::CreateApiKeyRequest>()
                    .expires_in_seconds());

  // A web address that cannot make a link leaves no key behind.
  size_t keys = auth().KeysOf("user_alice").size();
  // The address is checked before a key is created. In the other order, a refused address would
  // leave an active key that nobody was given.
  RunResult bad = Tw({"auth", "web-login", "--web-url", "ftp://example.com"});
  EXPECT_EQ(1, bad.exitCode);
  EXPECT_TRUE(HasPrefix(bad.err, "web-url must use http or https\n")) << bad.err;
  EXPECT_EQ(keys, auth().KeysOf("user_alice").size());

  // It begins with a slash, yet browsers read a double slash as the start of a host name, so the
  // link would lead to another site after sign-in.
  RunResult badPath = Tw({"auth", "web-login", "--path", "//evil.example"});
  EXPECT_EQ("invalid --path \"//evil.example\": must be a relative path starting with '/'\n"
            "hint: Pass a Tarnwick web path such as /slices/acme/app or /accounts/my-agent.\n",
            badPath.err);
}

}  // namespace
}  // namespace tw::e2e
