// Overlap warnings of status, sync and changeset creation through the
// binary: printed and carried under overlap_warnings; the caller's own
// intents and tree changesets left out; a slow or failing server costs at
// most the lookup's deadline and never an error.
#include <chrono>

#include "base/strings.h"
#include "e2e/intents/intents_e2e.h"
#include "server/content_model.h"

namespace tw::e2e {
namespace {

using testserver::Fault;
using testserver::FileChange;

class WarningsE2E : public IntentsE2E {
 protected:
  // A checkout of acme:app holding a.txt and b.txt, a.txt then edited.
  fs::path EditedCheckout() {
    testserver::Content(server()).Commit(
        {{"/acme/app/a.txt", FileChange{"one\n"}}, {"/acme/app/b.txt", FileChange{"bee\n"}}});
    fs::path ws = MakeDir("co");
    RunResult r = TwIn(ws, {"init", "acme:app"});
    EXPECT_EQ(0, r.exitCode) << r.Describe();
    std::ofstream(ws / "acme/app/a.txt", std::ios::trunc) << "ONE\n";
    server().journal().Clear();
    return ws;
  }
  // A draft by bob whose current patchset touches the paths.
  std::string Draft(const std::string& id, const std::vector<std::string>& paths) {
    Json ps = {{"id", id + "_p1"}, {"number", 1}, {"changed_paths", paths}};
    Control("changeset.put", {{"id", id},
                              {"authoring_slice", {{"account", "acme"}, {"slice", "app"}}},
                              {"title", "bob's fix"},
                              {"author", "bob"},
                              {"status", "draft"},
                              {"patchsets", Json::array({ps})}});
    return id;
  }
};

TEST_F(WarningsE2E, StatusPrintsAndCarriesOthersOverlaps) {
  fs::path ws = EditedCheckout();
  std::string bobs = PutIntent("bob", "/acme/app/**", {{"message", "refactor"}});
  PutIntent("alice", "/acme/app/a.txt");                 // the caller's own
  PutIntent("bob", "/acme/app/b.txt");                   // not touched
  Draft("cs_k7m2q9x4w8z1", {"/acme/app/a.txt", "/acme/app/zz"});
  Draft("cs_b2", {"/acme/app"});                         // exact paths only

  RunResult text = TwIn(ws, {"status"});
  ASSERT_EQ(0, text.exitCode) << text.Describe();
  EXPECT_NE(std::string::npos, text.out.find("warning: 1 path (/acme/app/a.txt) overlap active intent " + bobs +
                                             " by bob (2h left, /acme/app/**): \"refactor\"\n"))
      << text.out;
  EXPECT_NE(std::string::npos, text.out.find("warning: 1 path (/acme/app/a.txt) overlap open changeset k7m2q9x4w8 by "
                                             "bob: \"bob's fix\"\n"))
      << text.out;
  EXPECT_EQ(2u, Split(text.out, "warning: ").size() - 1) << text.out;

  RunResult json = TwIn(ws, {"status", "--json"});
  ASSERT_EQ(0, json.exitCode) << json.Describe();
  Json warnings = ParseOut(json)["overlap_warnings"];
  ASSERT_EQ(2u, warnings.size()) << json.out;
  EXPECT_EQ("cs_k7m2q9x4w8z1", warnings[1]["id"]);
  EXPECT_FALSE(warnings[1].contains("expires_at"));
  EXPECT_EQ((Json{"/acme/app/a.txt"}), warnings[1]["matched_paths"]);
  EXPECT_TRUE(HasSuffix(warnings[0].value("expires_at", std::string()), "Z"));

  // The drafts were asked for in their summary form, at most 200 of them.
  auto req = LastRequest<api::ListChangesetsRequest>("ChangesetService/ListChangesets");
  EXPECT_EQ((std::vector<std::string>{"draft"}), std::vector<std::string>(req.statuses().begin(), req.statuses().end()));
  EXPECT_TRUE(req.summary());
  EXPECT_EQ(200, req.limit());
}

// An intent whose pattern the matcher cannot compile (declared by another
// client: tw refuses it) could cover any path: status says it cannot be
// matched instead of staying silent.
TEST_F(WarningsE2E, AnIntentThatCannotBeMatchedIsNamed) {
  fs::path ws = EditedCheckout();
  std::string braces;
  for (int i = 0; i < 11; i++) braces += "{a,b}";
  std::string id = PutIntent("bob", "/acme/app/" + braces, {{"message", "huge"}});
  RunResult text = TwIn(ws, {"status"});
  ASSERT_EQ(0, text.exitCode) << text.Describe();
  EXPECT_NE(std::string::npos,
            text.out.find("warning: active intent " + id + " by bob (2h left, /acme/app/" + braces +
                          ") cannot be matched (more than 1024 brace alternatives), so whether your paths overlap it "
                          "is unknown: \"huge\"\n"))
      << text.out;
  Json warnings = ParseOut(TwIn(ws, {"status", "--json"}))["overlap_warnings"];
  ASSERT_EQ(1u, warnings.size());
  EXPECT_EQ(id, warnings[0]["id"]);
  EXPECT_EQ(std::string::npos, warnings[0]["summary"].get<std::string>().find("overlap active")) << warnings;

  // A long one is cut to its ends in the line.
  std::string longer = "/acme/app/" + std::string(200, 'x') + "/" + braces;
  std::string other = PutIntent("bob", longer);
  text = TwIn(ws, {"status"});
  EXPECT_NE(std::string::npos, text.out.find("warning: active intent " + other + " by bob (2h left, /acme/app/xxx"))
      << text.out;
  EXPECT_NE(std::string::npos, text.out.find("..." + longer.substr(longer.size() - 40) + " (" + std::to_string(longer.size()) +
                                             " bytes)) cannot be matched"))
      << text.out;
}

TEST_F(WarningsE2E, TheWorkspacesOwnChangesetsAreLeftOut) {
  fs::path ws = EditedCheckout();
  RunResult created = TwIn(ws, {"cs", "create", "-m", "mine", "--json"});
  ASSERT_EQ(0, created.exitCode) << created.Describe();
  std::string mine = ParseOut(created)["changeset_id"];
  PutIntent("bob", "/acme/app/a.txt", {{"changeset_id", mine}});
  std::ofstream(ws / "acme/app/a.txt", std::ios::trunc) << "ONE again\n";
  RunResult status = TwIn(ws, {"status", "--json"});
  ASSERT_EQ(0, status.exitCode) << status.Describe();
  EXPECT_FALSE(ParseOut(status).contains("overlap_warnings")) << status.out;
}

TEST_F(WarningsE2E, CreateAndSyncWarnToo) {
  fs::path ws = EditedCheckout();
  std::string bobs = PutIntent("bob", "/acme/app/*.txt");
  RunResult created = TwIn(ws, {"cs", "create", "-m", "t"});
  ASSERT_EQ(0, created.exitCode) << created.Describe();
  EXPECT_NE(std::string::npos, created.out.find("warning: 1 path (/acme/app/a.txt) overlap active intent " + bobs))
      << created.out;

  fs::path other = MakeDir("other");
  ASSERT_EQ(0, TwIn(other, {"init", "acme:app"}).exitCode);
  std::ofstream(other / "acme/app/b.txt", std::ios::trunc) << "BEE\n";
  testserver::Content(server()).Commit({{"/acme/app/c.txt", FileChange{"new\n"}}});
  RunResult synced = TwIn(other, {"sync", "--json"});
  ASSERT_EQ(0, synced.exitCode) << synced.Describe();
  Json warnings = ParseOut(synced)["overlap_warnings"];
  ASSERT_FALSE(warnings.empty()) << synced.out;
  EXPECT_EQ(bobs, warnings[0]["id"]);
}

TEST_F(WarningsE2E, ASlowOrFailingServerCostsAtMostTheDeadline) {
  fs::path ws = EditedCheckout();
  PutIntent("bob", "/acme/app/**");

  // Far slower than the lookup's deadline: status waits about 2 s, not 20.
  server().faults().Add("ChangesetService/ListPathIntents", Fault{.delay = std::chrono::seconds(20)});
  auto start = std::chrono::steady_clock::now();
  RunResult slow = TwIn(ws, {"status", "--json"});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(0, slow.exitCode) << slow.Describe();
  EXPECT_FALSE(ParseOut(slow).contains("overlap_warnings")) << slow.out;
  EXPECT_LT(took, std::chrono::seconds(10));
  server().faults().Clear();

  struct trouble {
    const char* method;
    grpc::StatusCode code;
    size_t warnings;
  };
  const trouble cases[] = {
      {"ChangesetService/ListPathIntents", grpc::StatusCode::UNAVAILABLE, 0},
      {"ChangesetService/ListChangesets", grpc::StatusCode::UNAVAILABLE, 1},
      // Without the caller's subject id its own intents cannot be told
      // apart, but the warnings still come.
      {"AuthService/GetAuthStatus", grpc::StatusCode::INTERNAL, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    server().faults().Add(c.method, Fault{.code = c.code, .times = Fault::kAlways});
    RunResult r = TwIn(ws, {"status", "--json"});
    ASSERT_EQ(0, r.exitCode) << c.method << ": " << r.Describe();
    EXPECT_EQ("", r.err) << c.method;
    EXPECT_EQ(c.warnings, ParseOut(r).value("overlap_warnings", Json::array()).size()) << c.method << ": " << r.out;
    server().faults().Clear();
  }
}

}  // namespace
}  // namespace tw::e2e
