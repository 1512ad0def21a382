// The agent daemon's changeset capture through a child runner against the
// in-process test server: the conversation's folder and environment are
// the child's, its output goes nowhere, the diagnostics line goes to the
// daemon's standard error on every outcome.
#include "changesets/capture.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "cli/workspace_access.h"
#include "server/changeset_model.h"
#include "server/content_model.h"
#include "server/test_server.h"
#include "workspace/metadata.h"

namespace tw::changesets {
namespace {

namespace fs = std::filesystem;

// Builds a seeded server and a matching workspace on disk, then calls the daemon callback on it
// and looks at the result, the server's changeset and the two output streams. Setup order matters:
// the base commit is made first because its id goes into the configuration, the state and the
// snapshot. The workspace starts out equal to that base, so the edits found are the ones a test
// makes.
class CaptureCallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.Seed(Json::parse(R"({
      "users": [{"username": "alice", "token": "tok"}],
      "accounts": [{"name": "acme", "members": [{"username": "alice", "role": "admin"}]}],
      "slices": [{"account": "acme", "name": "app", "included_paths": ["/acme/app"]}]})")));
    ASSERT_FALSE(server_.Start());
    base_ = testserver::Content(server_).Commit({{"/acme/app/a.txt", testserver::FileChange{"one\n"}}});
    // The process id keeps test processes that run at the same time out of each other's
    // directories, and the removal clears what an earlier run with the same id left.
    root_ = fs::path(::testing::TempDir()) / ("capture-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    ws_ = root_ / "ws";
    fs::create_directories(ws_ / "acme/app");
    fs::create_directories(ws_ / ".tw");
    fs::create_directories(root_ / "home");
    std::ofstream(ws_ / "acme/app/a.txt") << "one\n";

    cli::Runner r;
    r.Dir = ws_.string();
    wsmeta::WorkspaceConfig cfg;
    cfg.Account = "acme";
    cfg.Slice = "app";
    cfg.IncludedPaths = std::vector<std::string>{"/acme/app"};
    cfg.BaseCommitID = base_;
    ASSERT_FALSE(WriteJSONFile((ws_ / ".tw/slice.json").string(), cfg.ToJSON(), 0644));
    wsmeta::WorkspaceState st;
    st.BaseCommitID = base_;
    ASSERT_FALSE(cli::writeWorkspaceState(r, st));
    workspace::BaseSnapshot snap;
    snap.CommitID = base_;
    // Must describe the file exactly as written above: the hash of "one\n", its 4 bytes and the
    // mode of a regular file. A mismatch would show up as an edit that no test made.
    snap.Files["/acme/app/a.txt"] = workspace::BaseSnapshotFile{
        "/acme/app/a.txt", "acme/app/a.txt", testserver::ContentModel::ContentHash("one\n"), 0100644, 4};
    ASSERT_FALSE(workspace::WriteBaseSnapshotAt(ws_.string(), snap));

    daemon_.Stdout = &daemonOut_;
    daemon_.Stderr = &daemonErr_;
    // The callback takes its home from this map, and the token and server address are passed the
    // same way, not through the test's own process environment.
    env_ = {{"HOME", (root_ / "home").string()}, {"TW_TOKEN", "tok"}, {"TW_SERVER_ADDR", server_.address()}};
  }
  void TearDown() override { fs::remove_all(root_); }

  testserver::TestServer server_;
  std::string base_;
  fs::path root_, ws_;
  cli::Runner daemon_;
  std::ostringstream daemonOut_, daemonErr_;
  std::map<std::string, std::string> env_;
};

TEST_F(CaptureCallbackTest, CapturesInTheConversationFolderAndReportsEveryOutcome) {
  auto capture = changesetCaptureCallback(daemon_);
  // "ONE\n" is also 4 bytes long, so the size does not give the edit away and the content has to
  // be compared.
  std::ofstream(ws_ / "acme/app/a.txt") << "ONE\n";
  auto got = capture(Context::Background(), ws_.string(), env_, "agent: conv_1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->captured);
  auto state = wsmeta::WorkspaceState::FromJSON(Json::parse(std::ifstream(ws_ / ".tw/state.json")));
  ASSERT_TRUE(state);
  const auto* cs = testserver::ChangesetsOf(server_).Find(state->CurrentChangesetID);
  ASSERT_NE(cs, nullptr);
  EXPECT_EQ(cs->title(), "agent: conv_1");
  // The expected label is the 10 characters that follow the id's first 3.
  EXPECT_EQ(got->summary, "captured changeset " + cs->id().substr(3, 10) + " patchset 1");
  EXPECT_EQ(daemonOut_.str(), "");
  // rfind with position 0 can match only at the start, so this checks that the diagnostics are the
  // first thing written.
  EXPECT_EQ(daemonErr_.str().rfind("capture diagnostics: result=captured files=1 ", 0), 0u) << daemonErr_.str();

  // The same edits again: not captured, and said so on standard error.
  daemonErr_.str("");
  // The saved state now names the changeset, while the base snapshot still holds "one\n". The edit
  // is therefore found and sent again, and the server answers with the patchset it already has.
  got = capture(Context::Background(), ws_.string(), env_, "agent: conv_1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(got->captured);
  EXPECT_EQ(daemonErr_.str().rfind("capture diagnostics: result=unchanged_patchset ", 0), 0u) << daemonErr_.str();

  // A folder that is no workspace: the error, and the line says so.
  daemonErr_.str("");
  // The home directory was created without a .tw directory, so loading the local state fails
  // before a session is opened.
  got = capture(Context::Background(), (root_ / "home").string(), env_, "t");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("not in a tarnwick workspace"), std::string::npos) << got.error().Text();
  EXPECT_EQ(daemonErr_.str().rfind("capture diagnostics: result=error ", 0), 0u) << daemonErr_.str();
}

}  // namespace
}  // namespace tw::changesets
