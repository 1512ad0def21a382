// Shared setup of the shell's end-to-end tests: zorn (home slice zorn:home
// over /zorn, member of acme) and nohome (no home slice) against the
// in-process test server; waits of the publish poll are shortened.
#ifndef TW_TESTS_E2E_SHELL_SHELL_E2E_H_
#define TW_TESTS_E2E_SHELL_SHELL_E2E_H_

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "harness/tw_fixture.h"
#include "proto/core/v1/changeset.pb.h"
#include "server/content_model.h"

namespace tw::e2e {

// Each test runs the real binary through Shell or Tw, then checks two sides: the printed text and
// exit code of the run, and the server's own state through its content model and journal. Most
// assertions on stored files therefore don't depend on the shell's reading commands being right.
class ShellE2E : public TwTest {
 protected:
  void SetUp() override {
    StartServer();
    Seed(R"({"users": [{"username": "zorn", "token": "tok-z"},
                       {"username": "nohome", "token": "tok-n", "home_slice": false}],
             "accounts": [{"name": "acme", "kind": "organization",
                           "members": [{"username": "zorn", "role": "admin"},
                                       {"username": "nohome", "role": "reader"}]}],
             "slices": [{"account": "acme", "name": "site", "included_paths": ["/acme/docs", "/acme/site/www"]},
                        {"account": "acme", "name": "app", "included_paths": ["/acme/app", "/acme/lib"]},
                        {"account": "acme", "name": "all", "included_paths": ["/"]}]})");
    // Tests run as zorn unless they replace or unset this variable. The token must match one
    // seeded above.
    SetEnv("TW_TOKEN", "tok-z");
    SetEnv("TW_TEST_WAIT_SCALE", "0");
  }

  testserver::ContentModel& Content() { return testserver::Content(server()); }
  // Failed lookups come back as marker text rather than ending the test, so a mismatch shows which
  // step failed. An empty file gives "", which stays distinct from "<missing>".
  std::string HeadData(const std::string& path) {
    auto e = Content().Entry(Content().Head(), path);
    if (!e) return "<missing>";
    auto blob = Content().FindBlob(e->content_hash());
    return blob ? blob->data : "<no blob>";
  }
  bool Exists(const std::string& path) { return Content().Entry(Content().Head(), path).has_value(); }
  size_t Calls(const char* method) { return server().journal().Count(method); }
  // Journal order is kept, so tests can compare the whole sequence. Creation alone is counted, and
  // submission has to be checked separately.
  std::vector<std::string> Titles() {
    std::vector<std::string> out;
    for (const auto& e : server().journal().Entries("ChangesetService/CreateChangeset")) {
      out.push_back(e.Request<tarnwick::core::v1::CreateChangesetRequest>().title());
    }
    return out;
  }

  // `tw --quiet shell ARGS` with the lines on standard input.
  RunResult Shell(const std::string& lines, std::vector<std::string> args = {},
                  const std::filesystem::path& cwd = {}) {
    // The fixed words go in front, so the caller's args land after "shell" and are parsed as its
    // flags.
    args.insert(args.begin(), {"--quiet", "shell"});
    RunOptions o;
    o.stdinData = lines;
    o.cwd = cwd;
    return Tw(args, o);
  }
};

}  // namespace tw::e2e

#endif  // TW_TESTS_E2E_SHELL_SHELL_E2E_H_
