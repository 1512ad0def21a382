// Browse targets without a server: nobody is signed in (an empty HOME and no
// token), so no check reaches the network.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "base/test_tmpdir.h"
#include "cli/web_links.h"
#include "history/browse.h"

namespace tw::history {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh temporary tree with a workspace bound to account vorlin and slice site,
// an empty home and a directory outside the workspace. The tests pick one of the two working
// directories per row, so the same target can be resolved with and without a binding.
class BrowseTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = tmp_ / "ws";
    fs::create_directories(ws_ + "/.tw");
    fs::create_directories(ws_ + "/vorlin/docs");
    // The binding is what turns an empty target inside the workspace into slices/vorlin/site.
    // Changing the account or slice here changes the expected routes of the workspace rows below.
    std::ofstream(ws_ + "/.tw/slice.json") << R"({"account":"vorlin","slice":"site","included_paths":["/vorlin/site"]})";
    fs::create_directories(tmp_ / "home");
    fs::create_directories(tmp_ / "elsewhere");
  }
  // The runner keeps pointers to the fixture's streams, so it must not outlive the test that made
  // it. Every runner of one test appends to the same two streams.
  cli::Runner runner(const std::string& dir) {
    cli::Runner r;
    r.Dir = dir;
    r.Home = tmp_ / "home";
    r.Env = std::map<std::string, std::string>{{"HOME", tmp_ / "home"}};
    r.Stderr = &err_;
    r.Stdout = &out_;
    return r;
  }

  tw::testing::TempDir tmp_;
  std::string ws_;
  std::ostringstream err_, out_;
};

TEST_F(BrowseTargetTest, TargetsAndTheirRoutes) {
  struct Case {
    const char* target;
    const char* path;
    bool inWorkspace;     // run in ws/vorlin, else outside any workspace
    const char* route;    // webRoute of the result
    // An empty string means stderr is left unchecked for that row; it does not assert that nothing
    // was printed.
    const char* stderrHas;
  };
  // The rows fix how a target becomes a route. An account:slice target is trimmed, lower-cased and
  // has its underscore turned into a hyphen. A slice page keeps only its path parameter, while cs
  // and doc pages keep their query as typed. An absolute path falls back to the slice home outside
  // a workspace. In "/vorlin/a b&c" the space becomes + and the & becomes %26, since a bare &
  // would start another parameter.
  const Case cases[] = {
      {"vorlin:home", "", false, "slices/vorlin/home", ""},
      {" Vorlin:Web_Site ", "", false, "slices/vorlin/web-site", ""},
      {"vorlin:home", "docs/a.md", true, "slices/vorlin/home?path=%2Fvorlin%2Fdocs%2Fa.md", ""},
      {"vorlin:home", "/vorlin/a b&c", false, "slices/vorlin/home?path=%2Fvorlin%2Fa+b%26c", ""},
      {"/cs/abc", "", false, "cs/abc", "note: not signed in, so changeset abc was not checked.\n"},
      {"cs/abc", "", false, "cs/abc", ""},
      {"cs/abc?tab=files", "", false, "cs/abc?tab=files", ""},
      {"cs/abc/def", "", false, "cs/abc/def", ""},
      {"cs/", "", false, "cs/", ""},
      {"slices/vorlin/home/extra?path=/vorlin/x&tab=1", "", false, "slices/vorlin/home?path=%2Fvorlin%2Fx", ""},
      {"slices/vorlin/home?path=a;b", "", false, "slices/vorlin/home", ""},
      {"slices/vorlin/new", "", false, "slices/vorlin/new", ""},
      {"//claims", "", false, "claims", ""},
      {"doc/guide?x=1", "", false, "doc/guide?x=1", ""},
      {"", "", false, "", ""},
      {"", "", true, "slices/vorlin/site", ""},
      {"/vorlin/pricing", "", false, "slices/vorlin/home?path=%2Fvorlin%2Fpricing", ""},
      {"", "/vorlin/site/a", true, "slices/vorlin/site?path=%2Fvorlin%2Fsite%2Fa", ""},  // the binding's slice
      {"../vorlin/site/b", "", true, "slices/vorlin/site?path=%2Fvorlin%2Fsite%2Fb", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " --path " + c.path);
    // The stream is shared by all rows and compared whole, so text left by an earlier row would
    // break a later comparison.
    err_.str("");
    cli::Runner r = runner(c.inWorkspace ? ws_ + "/vorlin" : tmp_ / "elsewhere");
    auto t = resolveBrowseTarget(Context::Background(), r, c.target, c.path);
    // A failed ASSERT leaves the test body, so the rows after the first failing target do not run.
    ASSERT_TRUE(t.ok()) << t.error().Text();
    EXPECT_EQ(c.route, t->webRoute());
    if (*c.stderrHas) {
      EXPECT_EQ(c.stderrHas, err_.str());
    }
  }
  // The query is already encoded when it reaches webRouteURL and must come through as it is: %2F
  // stays %2F and does not become %252F.
  auto link = cli::webRouteURL("https://app.example.com", "slices/vorlin/home?path=%2Fvorlin%2Fdocs%2Fa.md");
  ASSERT_TRUE(link.ok());
  EXPECT_EQ("https://app.example.com/slices/vorlin/home?path=%2Fvorlin%2Fdocs%2Fa.md", *link);
}

TEST_F(BrowseTargetTest, InvalidTargets) {
  struct Case {
    const char* target;
    const char* path;
    bool inWorkspace;
    const char* code;
    const char* message;
    const char* hint;
  };
  // Workspace rows run in ws/vorlin, so ".." lands on the workspace root, which has no account
  // segment, and "../../x" climbs one level further and leaves the workspace. An empty hint skips
  // the hint check, though code and message are compared in every row.
  const Case cases[] = {
      {"https://app.example.com/cs/x", "x", false, "invalid_args",
       "tw browse takes a slice, path, or page, not a full URL",
       "Pass account:slice, /account/path, or a page such as cs/<id>."},
      {"cs/abc", "/vorlin/x", false, "invalid_args", "--path needs a slice target",
       "Use tw browse account:slice --path /account/path, or pass the path as the target."},
      {"/vorlin/x", "/vorlin/y", false, "invalid_args", "--path needs a slice target", ""},
      {"notes/a.md", "", false, "invalid_path",
       "\"notes/a.md\" is not a slice (account:slice), a source path (/account/...), or a web page",
       "Relative paths only work inside a tw workspace. Examples: tw browse vorlin:home, tw browse /vorlin/pricing, "
       "tw browse cs/<id>."},
      {"", "docs", false, "invalid_path", "\"docs\" is not a slice (account:slice), a source path (/account/...), or a web page", ""},
      {"../../x", "", true, "invalid_path", "\"../../x\" is outside the current workspace",
       "Pass an absolute source path such as /account/dir instead."},
      {"..", "", true, "invalid_path", "path must include at least an account segment: \"/.\"",
       "Pass a path inside the workspace's account directory."},
      {"/..", "", false, "invalid_path", "path escapes root: \"/..\"", "Pass a path like /account/dir/file.go."},
      {"vorlin/home", "", false, "invalid_path",  // no colon: a relative path
       "\"vorlin/home\" is not a slice (account:slice), a source path (/account/...), or a web page", ""},
      {"vorlin:", "", false, "invalid_slice_ref", "slice must be account:slice", ""},
      {"vorlin:home", "/", false, "invalid_path", "path must include at least an account segment: \"/\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " --path " + c.path);
    cli::Runner r = runner(c.inWorkspace ? ws_ + "/vorlin" : tmp_ / "elsewhere");
    auto t = resolveBrowseTarget(Context::Background(), r, c.target, c.path);
    ASSERT_FALSE(t.ok());
    // The error must convert to the coded form before its Code, Message and Hint can be read; a
    // plain error fails the row here.
    std::optional<Error> e = AsError(t.error());
    ASSERT_TRUE(e.has_value()) << t.error().Text();
    EXPECT_EQ(c.code, e->Code);
    EXPECT_EQ(c.message, e->Message);
    if (*c.hint) {
      EXPECT_EQ(c.hint, e->Hint);
    }
  }
}

// With two path parameters the first one wins, and decoding turns %2F into a slash and + into a
// space. A missing parameter and a malformed escape such as %zz both give an empty string, so a
// caller cannot tell them apart by the result.
TEST_F(BrowseTargetTest, RoutePathParameter) {
  EXPECT_EQ("/vorlin/x y", browseRoutePathParam("slices/a/b?path=%2Fvorlin%2Fx+y&path=/second"));
  EXPECT_EQ("", browseRoutePathParam("slices/a/b?tab=1"));
  EXPECT_EQ("", browseRoutePathParam("slices/a/b?path=%zz"));
  EXPECT_EQ("", browseRoutePathParam("slices/a/b"));
}

}  // namespace
}  // namespace tw::history
