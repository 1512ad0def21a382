// Shared setup of the changeset end-to-end tests: alice signed in through
// TW_TOKEN, the organisation acme with the slice app (/acme/app), a web base
// address, and a checkout of acme:app at a commit holding a.txt and b.txt.
#ifndef TW_TESTS_E2E_CHANGESETS_CHANGESETS_E2E_H_
#define TW_TESTS_E2E_CHANGESETS_CHANGESETS_E2E_H_

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "harness/tw_fixture.h"
#include "proto/core/v1/changeset.pb.h"
#include "server/changeset_model.h"
#include "server/content_model.h"
#include "server/fault.h"
#include "server/journal.h"
#include "server/model.h"

namespace tw::e2e {

namespace fs = std::filesystem;
namespace api = tarnwick::core::v1;
using testserver::FileChange;

class ChangesetsE2E : public TwTest {
 protected:
  testserver::TestServer& Start() {
    auto& s = StartServer();
    Err e = s.Seed(Json::parse(R"({
      "users": [{"username": "alice", "token": "tok-alice"}],
      "accounts": [{"name": "acme", "members": [{"username": "alice", "role": "admin"}]}],
      "slices": [{"account": "acme", "name": "app", "included_paths": ["/acme/app"]}]})"));
    EXPECT_FALSE(e) << e.Text();
    SetEnv("TW_TOKEN", "tok-alice");
    SetEnv("TW_WEB_URL", "https://web.test");
    return s;
  }

  // A checkout of acme:app at a commit holding a.txt and b.txt.
  fs::path Checkout() {
    Start();
    base_ = testserver::Content(server()).Commit(
        {{"/acme/app/a.txt", FileChange{"one\n"}}, {"/acme/app/b.txt", FileChange{"bee\n"}}});
    fs::path ws = MakeDir("ws");
    RunResult r = TwIn(ws, {"init", "acme:app"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    server().journal().Clear();
    return ws;
  }

  RunResult TwIn(const fs::path& dir, std::vector<std::string> args, RunOptions o = {}) {
    o.cwd = dir;
    return Tw(args, o);
  }

  static std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void WriteText(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  static Json ReadJSON(const fs::path& p) {
    auto j = ParseJSON(ReadText(p));
    return j ? *j : Json();
  }
  // The coded error of a run with machine output.
  static std::string Code(const RunResult& r) {
    auto j = ParseJSON(r.err);
    return j && j->contains("error") ? (*j)["error"].value("code", std::string()) : std::string();
  }

  size_t Calls(const std::string& method) { return server().journal().Count(method); }
  template <class T>
  T LastRequest(const std::string& method) {
    auto e = server().journal().Last(method);
    return e ? e->Request<T>() : T();
  }
  testserver::ChangesetStore& store() { return testserver::ChangesetsOf(server()); }
  api::Changeset* Changeset(const std::string& id) { return store().Find(id); }

  std::string base_;
};

}  // namespace tw::e2e

#endif  // TW_TESTS_E2E_CHANGESETS_CHANGESETS_E2E_H_
