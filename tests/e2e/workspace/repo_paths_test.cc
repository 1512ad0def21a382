// The repository path rule between a workspace and the server: a checkout
// or a sync refuses a path from the server that names .git (or .tw) in any
// form a file system folds to it, or a name no file system holds, naming
// it and writing nothing; a change made in a workspace never sends one.
#include "proto/core/v1/changeset.pb.h"
#include "server/journal.h"
#include "workspace_e2e.h"

namespace tw::e2e {
namespace {

// Runs tw against a test server in both directions. Paths come down when a test commits them
// straight to the server and then runs init or sync; they go up when it writes files into a
// workspace and runs create. A refusal shows as exit code 1, a message on stderr and files that
// stay absent, and for create also as calls missing from the server's journal. The server must be
// started before the first commit, and a folder needs an init before sync or create can work in
// it.
class RepoPathsE2E : public WorkspaceE2E {};

TEST_F(RepoPathsE2E, CheckoutRefusesWhatACheckoutCannotHold) {
  Start();
  Commit({{"/acme/app/ok.txt", File("ok")}});
  const std::string sent = "the server sent a path this client will not write: ";
  const std::string ownerHint =
      "\nhint: The slice's owner must rename or remove it on the server (tw slice members acme:app lists who can); "
      "nothing in the workspace was written for it.\n";
  struct Case {
    // Also becomes part of the workspace folder's name, so it must hold no slash.
    const char* name;
    std::string path;
    // Searched for within stderr, so a case may leave the hint out, as .tw. does. The long path is
    // expected shortened: 10 bytes of /acme/app/ plus 300 make 310, of which the first 100 and the
    // last 40 are shown around the dots.
    std::string err;
  } cases[] = {
      {".git folder", "/acme/app/sub/.git/config",
       sent + "path refers to reserved .git metadata: /acme/app/sub/.git" + ownerHint},
      {".GIT folder", "/acme/app/.GIT/hooks/pre-commit",
       sent + "path refers to reserved .git metadata (.GIT): /acme/app/.GIT" + ownerHint},
      {"git~1", "/acme/app/git~1/config",
       sent + "path refers to reserved .git metadata (git~1): /acme/app/git~1" + ownerHint},
      {".tw. folder", "/acme/app/x/.tw./state.json",
       sent + "path refers to reserved .tw metadata (.tw.): /acme/app/x/.tw."},
      {"climb between backslashes", "/acme/app/g/..\\..\\x",
       sent + "path has a name with . or .. between backslashes, which climbs out of its folder where a checkout "
              "splits names at backslashes (..\\..\\x): /acme/app/g/..\\..\\x" + ownerHint},
      {"300-byte name", "/acme/app/" + std::string(300, 'n'),
       sent + "path has a component of 300 bytes (at most 255): /acme/app/" + std::string(90, 'n') + "..." +
           std::string(40, 'n') + " (310 bytes)" + ownerHint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Commit({{c.path, File("[core]\n\tfsmonitor = \"touch pwned\"\n")}});
    fs::path ws = MakeDir(std::string("ws-") + c.name);
    RunResult r = TwIn(ws, {"init", "acme:app"});
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // An empty tree means that neither ok.txt, which is a valid path, nor a .tw folder was left
    // behind.
    EXPECT_EQ(Tree(ws), std::vector<std::string>{});
    // Without this removal the next round's init would meet two bad paths and might name the wrong
    // one.
    Commit({{c.path, std::nullopt}});
  }
}

TEST_F(RepoPathsE2E, SyncRefusesAGitFolderFromTheServerThenGoesOn) {
  Start();
  Commit({{"/acme/app/ok.txt", File("ok")}});
  fs::path ws = MakeDir("ws");
  ASSERT_EQ(TwIn(ws, {"init", "acme:app", "--quiet"}).exitCode, 0);

  // Both paths arrive in one commit, so the absence of new.txt below shows that one bad path holds
  // back the valid ones too.
  Commit({{"/acme/app/tool/.git/config", File("[core]\n\tfsmonitor = \"touch pwned\"\n")},
          {"/acme/app/new.txt", File("new")}});
  RunResult r = TwIn(ws, {"sync"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(r.err.find("the server sent a path this client will not write: path refers to reserved .git metadata: "
                       "/acme/app/tool/.git/config\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(ws / "acme/app/tool"));
  EXPECT_FALSE(fs::exists(ws / "acme/app/new.txt"));

  // Once the server's tree is mended, the sync brings the rest.
  Commit({{"/acme/app/tool/.git/config", std::nullopt}});
  // Runs in the same workspace, which shows that the refused sync left it usable without a new
  // init.
  r = TwIn(ws, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ReadText(ws / "acme/app/new.txt"), "new");
  r = TwIn(ws, {"status"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
}

TEST_F(RepoPathsE2E, CreateNeverSendsANestedGitFolder) {
  Start();
  Commit({{"/acme/app/ok.txt", File("ok")}});
  fs::path ws = MakeDir("ws");
  ASSERT_EQ(TwIn(ws, {"init", "acme:app", "--quiet"}).exitCode, 0);
  WriteText(ws / "acme/app/tool/.git/config", "[core]\n");
  WriteText(ws / "acme/app/tool/main.c", "int main;\n");

  // Drops the calls made by init, so the counts below cover create alone.
  server().journal().Clear();
  RunResult r = TwIn(ws, {"create", "-m", "tool"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(r.err,
            "path refers to reserved .git metadata: /acme/app/tool/.git/config\n"
            "hint: Rename or remove it, or leave it out with a .gitignore rule; tw status lists what would be sent.\n");
  EXPECT_EQ(server().journal().Count("ChangesetService/UpdateChangeset"), 0u);
  // Either call can carry content, so both are summed: the path must be refused before a blob
  // leaves.
  EXPECT_EQ(server().journal().Count("BlobService/UploadBlobs") + server().journal().Count("BlobService/UploadBlob"),
            0u);

  // Left out by an ignore rule, the rest goes.
  WriteText(ws / "acme/app/.gitignore", ".git/\n");
  r = TwIn(ws, {"create", "-m", "tool"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  std::vector<std::string> paths;
  // The refused create added no entry here, so these edits come from the second one.
  for (const auto& e : server().journal().Entries("ChangesetService/UpdateChangeset")) {
    const auto req = e.Request<tarnwick::core::v1::UpdateChangesetRequest>();
    for (const auto& fe : req.file_edits()) paths.push_back(fe.path());
  }
  // The ignore file is itself a new file and is sent along.
  EXPECT_EQ(paths, (std::vector<std::string>{"/acme/app/.gitignore", "/acme/app/tool/main.c"}));
}

}  // namespace
}  // namespace tw::e2e
