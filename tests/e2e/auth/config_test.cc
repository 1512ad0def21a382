// config list, get and set through the real binary.
#include "base/strings.h"
#include "e2e/auth/auth_e2e.h"

namespace tw::e2e {
namespace {

// Checks how reading and changing settings acts on the user's config.json. A test begins with no
// file or writes one with WriteConfigText, runs the binary through Tw, compares the printed text
// exactly and reads the file back with ReadConfig. No test here calls StartServer, so the
// addresses used are just values to store and compare.
class ConfigE2E : public AuthE2E {};

TEST_F(ConfigE2E, WithoutAFile) {
  // An unset address is left out of the list but reads as an empty line through get.
  EXPECT_EQ("config_path: " + configPath().string() + "\ntoken_present: false\n", Tw({"config", "list"}).out);
  EXPECT_EQ("\n", Tw({"config", "get", "server_addr"}).out);
  EXPECT_EQ("{\n  \"token_present\": false\n}\n", Tw({"cfg", "get", "token_present", "--json"}).out);
  // The environment's sign-in is not the file's.
  EXPECT_EQ("{\n  \"config_path\": \"" + configPath().string() + "\",\n  \"token_present\": false\n}\n",
            Tw({"config", "list", "--json"}, {.env = {{"TW_TOKEN", "t"}}}).out);

  RunResult set = Tw({"config", "set", "server_addr", " 127.0.0.1:9 "});
  ASSERT_EQ(0, set.exitCode) << set.Describe();
  EXPECT_EQ("set server_addr\n", set.out);
  // The first set creates the file: the value is trimmed, and token and subject_id are written as
  // empty strings.
  EXPECT_EQ(Json::parse(R"({"server_addr":"127.0.0.1:9","token":"","subject_id":""})"), ReadConfig());
  EXPECT_EQ(0600, Mode(configPath()));
  // An address without a token is still an invalid configuration, reported with exit code 4.
  RunResult status = Tw({"auth", "token"});
  EXPECT_EQ(4, status.exitCode);
  EXPECT_TRUE(HasPrefix(status.err, "invalid user config\n")) << status.err;
}

TEST_F(ConfigE2E, RefusedKeysAndValues) {
  struct Case {
    std::vector<std::string> args;
    std::string code, text;
  };
  // Keys are trimmed but keep their case, and the value is checked before the key: nope with an
  // empty value fails on the value, nope with v fails on the key.
  const Case kCases[] = {
      {{"get", " token "}, "secret_config_key", "token is secret and cannot be printed by config"},
      {{"get", "TOKEN"}, "unknown_config_key", "unknown config key TOKEN"},
      {{"set", "token", "x"}, "readonly_config_key", "config key token is read-only"},
      {{"set", "server_addr", "  "}, "invalid_config_value", "config value cannot be empty"},
      {{"set", "nope", ""}, "invalid_config_value", "config value cannot be empty"},
      {{"set", "nope", "v"}, "unknown_config_key", "unknown config key nope"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> args = {"config"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("--json");
    RunResult r = Tw(args);
    EXPECT_EQ(1, r.exitCode);
    Json doc = ParseOut(r.err);
    EXPECT_EQ(c.code, doc["error"]["code"]);
    EXPECT_EQ(c.text, doc["error"]["message"]);
  }
}

TEST_F(ConfigE2E, AnotherServerAddressSignsOut) {
  WriteConfigText(R"({"server_addr":"a.example:443","token":"tok","subject_id":"user_a",)"
                  R"("aliases":{"st":"status"},"active_account":"acme"})");
  RunResult same = Tw({"config", "set", "server_addr", "a.example:443"});
  EXPECT_EQ("", same.err);
  EXPECT_EQ("tok", ReadConfig()["token"]);
  // Another spelling of the same server keeps the sign-in too.
  RunResult respelled = Tw({"config", "set", "server_addr", "grpcs://A.example:443/"});
  EXPECT_EQ("", respelled.err);
  EXPECT_EQ("tok", ReadConfig()["token"]);
  // Addresses are compared in a normal form but saved as typed.
  EXPECT_EQ("grpcs://A.example:443/", ReadConfig()["server_addr"]);

  RunResult other = Tw({"config", "set", "server_addr", "https://b.example", "--json"});
  ASSERT_EQ(0, other.exitCode) << other.Describe();
  EXPECT_EQ("{\n  \"config_path\": \"" + configPath().string() +
                "\",\n  \"server_addr\": \"https://b.example\",\n  \"token_present\": false\n}\n",
            other.out);
  // The notice quotes the spelling saved by the previous step, so the order of these runs matters.
  EXPECT_NE(std::string::npos, other.err.find("the saved sign-in was for grpcs://A.example:443/ and was removed"));
  Json cfg = ReadConfig();
  EXPECT_EQ("", cfg["token"]);
  EXPECT_EQ("", cfg["subject_id"]);
  // Just token and subject_id are emptied; aliases and the active account stay.
  EXPECT_EQ("status", cfg["aliases"]["st"]);
  EXPECT_EQ("acme", cfg["active_account"]);
  EXPECT_EQ("config_path: " + configPath().string() + "\nserver_addr: https://b.example\ntoken_present: false\n",
            Tw({"config", "list"}).out);
}

}  // namespace
}  // namespace tw::e2e
