// Shared setup of the intent end-to-end tests: the organisation acme with
// the slices app (/acme/app) and multi (/acme/multi/a and /acme/multi/b),
// the account other with lib (/other/lib); alice owns acme and other and is
// signed in through TW_TOKEN, bob contributes to acme, rita only reads it,
// and the agent helper (controlled by bob) contributes too.
#ifndef TW_TESTS_E2E_INTENTS_INTENTS_E2E_H_
#define TW_TESTS_E2E_INTENTS_INTENTS_E2E_H_

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "harness/tw_fixture.h"
#include "proto/core/v1/changeset.pb.h"
#include "server/fault.h"
#include "server/journal.h"

namespace tw::e2e {

namespace fs = std::filesystem;
namespace api = tarnwick::core::v1;

class IntentsE2E : public TwTest {
 protected:
  void SetUp() override {
    auto& s = StartServer();
    Err e = s.Seed(Json::parse(R"({
      "users": [{"username": "alice", "token": "tok-alice"}, {"username": "bob", "token": "tok-bob"},
                {"username": "rita", "token": "tok-rita"}],
      "accounts": [{"name": "acme", "kind": "organization",
                    "members": [{"username": "alice", "role": "owner"}, {"username": "bob", "role": "contributor"},
                                {"username": "rita", "role": "reader"}]},
                   {"name": "other", "kind": "organization", "members": [{"username": "alice", "role": "owner"}]}],
      "slices": [{"account": "acme", "name": "app", "included_paths": ["/acme/app"]},
                 {"account": "acme", "name": "multi", "included_paths": ["/acme/multi/a", "/acme/multi/b"]},
                 {"account": "other", "name": "lib", "included_paths": ["/other/lib"]}]})"));
    ASSERT_FALSE(e) << e.Text();
    Control("auth.seed", Json::parse(R"({"agents": [{"username": "helper", "tokens": ["tok-helper"],
                                                     "owners": ["bob"]}]})"));
    SetEnv("TW_TOKEN", "tok-alice");
  }

  // A hand-made workspace bound to acme:app with its single root, holding
  // the given folders.
  fs::path Workspace(const std::vector<std::string>& folders = {}) {
    fs::path ws = MakeDir("ws");
    fs::create_directories(ws / ".tw");
    std::ofstream(ws / ".tw" / "slice.json")
        << R"({"account":"acme","slice":"app","slice_id":"","included_paths":["/acme/app"]})";
    for (const auto& f : folders) fs::create_directories(ws / f);
    return ws;
  }

  RunResult TwIn(const fs::path& dir, std::vector<std::string> args) {
    RunOptions o;
    o.cwd = dir;
    return Tw(args, o);
  }
  RunResult TwAs(const std::string& token, std::vector<std::string> args) {
    RunOptions o;
    o.env["TW_TOKEN"] = token;
    return Tw(args, o);
  }

  // An intent declared by someone else, straight into the server's state.
  std::string PutIntent(const std::string& user, const std::string& pattern, Json extra = Json::object()) {
    extra["username"] = user;
    extra["pattern"] = pattern;
    if (!extra.contains("slice")) extra["slice"] = "acme:app";
    return Control("intent.put", extra).value("id", std::string());
  }

  static std::string Code(const RunResult& r) {
    auto j = ParseJSON(r.err);
    return j && j->contains("error") ? (*j)["error"].value("code", std::string()) : std::string();
  }
  static Json ErrorOf(const RunResult& r) {
    auto j = ParseJSON(r.err);
    return j && j->contains("error") ? (*j)["error"] : Json();
  }

  size_t Calls(const std::string& method) { return server().journal().Count(method); }
  template <class T>
  T LastRequest(const std::string& method) {
    auto e = server().journal().Last(method);
    return e ? e->Request<T>() : T();
  }
};

}  // namespace tw::e2e

#endif  // TW_TESTS_E2E_INTENTS_INTENTS_E2E_H_
