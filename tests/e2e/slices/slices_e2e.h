// Shared setup of the slice and secret end-to-end tests: alice owns the
// organisation acme (with a home slice over /acme and the slices app and
// web), bob is a member of nothing, carol is an admin of acme; alice is
// signed in through TW_TOKEN. The main line holds a few files under /acme.
#ifndef TW_TESTS_E2E_SLICES_SLICES_E2E_H_
#define TW_TESTS_E2E_SLICES_SLICES_E2E_H_

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "harness/tw_fixture.h"

namespace tw::e2e {

class SlicesE2E : public TwTest {
 protected:
  testserver::TestServer& Start() {
    auto& s = StartServer();
    Seed(R"({
      "users": [{"username": "alice", "token": "tok-alice", "display_name": "Alice"},
                {"username": "bob", "token": "tok-bob", "display_name": "Bob B"},
                {"username": "carol", "token": "tok-carol"},
                {"id": "user_new", "token": "tok-new"}],
      "accounts": [{"name": "acme", "kind": "organization",
                    "members": [{"username": "alice", "role": "owner"}, {"username": "carol", "role": "admin"}]}],
      "slices": [{"account": "acme", "name": "home"},
                 {"account": "acme", "name": "app", "description": "the app"},
                 {"account": "acme", "name": "web", "required_checks": ["lint"]}]
    })");
    Commit({{"/acme/app/main.go", "package main\n"}, {"/acme/web/index.html", "<p>hi</p>\n"}});
    SignInAs("tok-alice");
    return s;
  }

  void SignInAs(const std::string& token) { SetEnv("TW_TOKEN", token); }
  void SignOut() { UnsetEnv("TW_TOKEN"); }

  size_t Calls(const char* method = "") { return server().journal().Count(method); }
  template <class T>
  T LastRequest(const char* method) {
    auto e = server().journal().Last(method);
    EXPECT_TRUE(e.has_value()) << method;
    return e ? e->Request<T>() : T();
  }

  RunResult TwIn(const std::vector<std::string>& args, const std::string& stdinData) {
    RunOptions o;
    o.stdinData = stdinData;
    return Tw(args, o);
  }
  RunResult TwAt(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
    RunOptions o;
    o.cwd = cwd;
    return Tw(args, o);
  }

  static std::string ErrorCode(const RunResult& r) {
    auto j = ParseJSON(r.err);
    if (!j.ok() || !j->contains("error")) return "";
    return (*j)["error"].value("code", std::string());
  }
  static std::string ReadText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void WriteText(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static int Mode(const std::filesystem::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }
  // A workspace bound to the slice: .tw/slice.json with the binding's text.
  std::filesystem::path Workspace(const std::string& name, const std::string& binding) {
    auto root = MakeDir(name);
    WriteText(root / ".tw" / "slice.json", binding);
    return root;
  }
};

}  // namespace tw::e2e

#endif  // TW_TESTS_E2E_SLICES_SLICES_E2E_H_
