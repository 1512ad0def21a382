// A file on one side and a folder on the other (a type conflict) is a
// conflict like any other: the sync records it and keeps the user's side,
// tw status shows it, tw modify resolves it, nothing refused adds a
// patchset, and the change lands. A type change made on the server alone
// syncs like any other change.
#include "proto/core/v1/changeset.pb.h"
#include "workspace_e2e.h"

namespace tw::e2e {
namespace {

class TypeConflictsE2E : public WorkspaceE2E {
 protected:
  void SetUp() override {
    Start();
    SetEnv("TW_TEST_WAIT_SCALE", "0");
    Commit({{"/acme/app/a.txt", File("a\n")}, {"/acme/app/src/m.c", File("m\n")}});
    ws_ = MakeDir("ws");
    ASSERT_EQ(TwIn(ws_, {"init", "acme:app", "--quiet"}).exitCode, 0);
    app_ = ws_ / "acme/app";
  }
  RunResult In(std::vector<std::string> args) { return TwIn(app_, std::move(args)); }
  std::string Head(const std::string& path) {
    auto e = content().Entry(content().Head(), path);
    if (!e) return "<missing>";
    if (e->kind() == tarnwick::core::v1::ENTRY_KIND_DIRECTORY) return "<folder>";
    auto blob = content().FindBlob(e->content_hash());
    return blob ? blob->data : "<no blob>";
  }
  int Patchsets() {
    RunResult r = In({"cs", "show", "--json"});
    return static_cast<int>(ParseOut(r)["patchsets"].size());
  }
  fs::path ws_, app_;
};

// The road of the report: a file replaced by a folder in the workspace
// while the main line changes the file.
TEST_F(TypeConflictsE2E, AFolderKeptOverAChangedFileLands) {
  fs::remove(app_ / "a.txt");
  WriteText(app_ / "a.txt/x", "x\n");
  Commit({{"/acme/app/a.txt", File("a main\n")}});

  RunResult r = In({"sync"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(r.err.find("hint: Run tw create --message <title> first"), std::string::npos) << r.err;
  ASSERT_EQ(In({"create", "-m", "folder"}).exitCode, 0);

  r = In({"sync"});
  EXPECT_EQ(r.exitCode, 3) << r.Describe();
  EXPECT_NE(r.out.find("conflicts: 1 path(s)\n  /acme/app/a.txt\n"), std::string::npos) << r.out;
  EXPECT_EQ(ReadText(app_ / "a.txt/x"), "x\n");  // the user's side stays, no marker file over it
  r = In({"status"});
  EXPECT_NE(r.out.find("conflicts: 1 unresolved path(s)\n  /acme/app/a.txt\n"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(ws_ / ".tw/conflicts.json"));

  // Keeping the folder is the resolution: modify records it, submit lands it.
  int before = Patchsets();
  r = In({"modify"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(Patchsets(), before + 1);
  r = In({"submit"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(Head("/acme/app/a.txt/x"), "x\n");
  EXPECT_EQ(Head("/acme/app/a.txt"), "<folder>");
  r = In({"sync"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  r = In({"status"});
  EXPECT_NE(r.out.find("status: clean"), std::string::npos) << r.out;
}

// The other road the hints name: tw restack --continue takes the kept
// folder as the resolution, as tw modify does.
TEST_F(TypeConflictsE2E, RestackContinueTakesAKeptFolderAsTheResolution) {
  fs::remove(app_ / "a.txt");
  WriteText(app_ / "a.txt/x", "x\n");
  ASSERT_EQ(In({"create", "-m", "folder"}).exitCode, 0);
  Commit({{"/acme/app/a.txt", File("a main\n")}});
  RunResult r = In({"sync"});
  ASSERT_EQ(r.exitCode, 3) << r.Describe();
  EXPECT_NE(r.err.find("(or tw restack --continue)"), std::string::npos) << r.err;

  r = In({"restack", "--continue"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  r = In({"submit"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(Head("/acme/app/a.txt/x"), "x\n");
  EXPECT_EQ(ReadText(app_ / "a.txt/x"), "x\n");
}

// The other way round: the main line replaced a file the user changed with
// a folder. The file keeps its markers, the folder's files are not written
// over it, and the commands that refuse add no patchset.
TEST_F(TypeConflictsE2E, AChangedFileKeptOverARemoteFolderLands) {
  WriteText(app_ / "a.txt", "mine\n");
  Commit({{"/acme/app/a.txt", std::nullopt}, {"/acme/app/a.txt/y", File("y\n")}});
  ASSERT_EQ(In({"sync"}).exitCode, 1);
  ASSERT_EQ(In({"create", "-m", "file"}).exitCode, 0);
  RunResult r = In({"sync"});
  EXPECT_EQ(r.exitCode, 3) << r.Describe();
  EXPECT_NE(ReadText(app_ / "a.txt").find("<<<<<<< tarnwick update local\nmine\n"), std::string::npos);
  r = In({"status"});
  EXPECT_NE(r.out.find("  added    /acme/app/a.txt"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  deleted  /acme/app/a.txt/y"), std::string::npos) << r.out;

  int before = Patchsets();
  for (std::vector<std::string> refused :
       {std::vector<std::string>{"modify"}, {"cs", "submit"}, {"submit"}, {"restack", "--continue"},
        {"sync", "--merge", "theirs"}}) {
    SCOPED_TRACE(Join(refused, " "));
    EXPECT_EQ(In(refused).exitCode, 1);
    EXPECT_EQ(Patchsets(), before);
  }

  WriteText(app_ / "a.txt", "mine\n");
  ASSERT_EQ(In({"modify"}).exitCode, 0);
  r = In({"submit"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(Head("/acme/app/a.txt"), "mine\n");
  EXPECT_EQ(Head("/acme/app/a.txt/y"), "<missing>");
}

// A local file where the main line made a folder: no changeset yet, so the
// sync asks for one; with it the clash is a conflict, and taking the main
// line's side (the folder) is one road out.
TEST_F(TypeConflictsE2E, ALocalFileWhereTheMainLineMadeAFolder) {
  WriteText(app_ / "c", "local\n");
  Commit({{"/acme/app/c/z", File("z\n")}});
  RunResult r = In({"sync"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(r.err.find("the latest commit conflicts with 1 of your uncommitted edits (/acme/app/c/z)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadText(app_ / "c"), "local\n");
  ASSERT_EQ(In({"create", "-m", "c"}).exitCode, 0);
  r = In({"sync"});
  EXPECT_EQ(r.exitCode, 3) << r.Describe();
  EXPECT_NE(r.out.find("  /acme/app/c\n"), std::string::npos) << r.out;

  // The folder instead: the file goes, the main line's folder is taken
  // from the base.
  fs::remove(app_ / "c");
  r = In({"workspace", "hydrate", "acme/app/c"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ReadText(app_ / "c/z"), "z\n");
  ASSERT_EQ(In({"modify"}).exitCode, 0);
  r = In({"submit"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(Head("/acme/app/c/z"), "z\n");
}

// Type changes made on the main line alone sync without the user's help,
// with and without a changeset open.
TEST_F(TypeConflictsE2E, TypeChangesFromTheMainLineSync) {
  Commit({{"/acme/app/a.txt", std::nullopt}, {"/acme/app/a.txt/y", File("y\n")},
          {"/acme/app/src/m.c", std::nullopt}, {"/acme/app/src", File("now a file\n")}});
  RunResult r = In({"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ReadText(app_ / "a.txt/y"), "y\n");
  EXPECT_EQ(ReadText(app_ / "src"), "now a file\n");

  WriteText(app_ / "n.txt", "n\n");
  ASSERT_EQ(In({"create", "-m", "n"}).exitCode, 0);
  Commit({{"/acme/app/a.txt/y", std::nullopt}, {"/acme/app/a.txt", File("a file again\n")},
          {"/acme/app/src", std::nullopt}, {"/acme/app/src/m.c", File("m\n")}});
  r = In({"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ReadText(app_ / "a.txt"), "a file again\n");
  EXPECT_EQ(ReadText(app_ / "src/m.c"), "m\n");
  r = In({"status"});
  EXPECT_NE(r.out.find("added  /acme/app/n.txt"), std::string::npos) << r.out;
}

// A type-changing sync killed after its first or second write: the next
// command puts the workspace back as it was, and the sync done again ends
// with the main line's tree, nothing lost and nothing made up.
TEST_F(TypeConflictsE2E, ATypeChangeSyncKilledHalfWayIsDoneAgain) {
  Commit({{"/acme/app/a.txt", std::nullopt}, {"/acme/app/a.txt/y", File("y\n")},
          {"/acme/app/src/m.c", std::nullopt}, {"/acme/app/src", File("now a file\n")}});
  for (const char* point : {"write:1", "write:2"}) {
    SCOPED_TRACE(point);
    auto sync = TwPaused({"sync"}, point, WorkspaceE2E::In(app_));
    ASSERT_TRUE(sync);
    sync->Kill();
    RunResult r = In({"status"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_NE(r.out.find("status: clean"), std::string::npos) << r.out;
    EXPECT_EQ(ReadText(app_ / "a.txt"), "a\n");
    EXPECT_EQ(ReadText(app_ / "src/m.c"), "m\n");
  }
  RunResult r = In({"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(Tree(app_), (std::vector<std::string>{"a.txt/", "a.txt/y", "src"}));
  EXPECT_EQ(ReadText(app_ / "src"), "now a file\n");
  r = In({"status"});
  EXPECT_NE(r.out.find("status: clean"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tw::e2e
