// Workspace commands in a workspace that sits on changesets, through the
// real binary: tw workspace hydrate restores and guards what the workspace
// holds (the base with its changesets' files), not the bare base, so its
// hint leads somewhere and --force keeps the changeset's edit; files beside
// the slice's folder are left alone by the whole road.
#include "stacks_e2e.h"

namespace tw::e2e {
namespace {

class WorkspaceOnChangesetsE2E : public StacksE2E {
 protected:
  std::vector<std::string> Changed(const fs::path& ws) {
    RunResult r = TwIn(ws, {"status", "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    Json j = ParseOut(r);
    std::vector<std::string> out;
    for (const auto& p : j["changed_paths"]) out.push_back(p);
    return out;
  }
  // The content the current patchset of a changeset gives a path.
  std::string Proposed(const std::string& id, const std::string& path) {
    auto lock = server().model().Acquire();
    const api::Patchset* ps = testserver::CurrentPatchset(*Changeset(id));
    for (const auto& e : ps->file_edits()) {
      if (e.path() == path) return testserver::Content(server()).FindBlob(e.content_hash())->data;
    }
    return "<not edited>";
  }
};

// A (a.txt changed, n.txt added) with B on it (b.txt changed); the
// workspace on B.
TEST_F(WorkspaceOnChangesetsE2E, HydrateRestoresAndGuardsWhatTheChangesetsHold) {
  fs::path ws = Checkout();
  fs::path app = ws / "acme/app";
  WriteText(app / "a.txt", "ONE\n");
  WriteText(app / "n.txt", "n\n");
  std::string a = Create(ws, {"-m", "A"});
  WriteText(app / "b.txt", "BEE\n");
  std::string b = Create(ws, {"-m", "B"});
  auto holds = [&](const std::string& bee) {
    EXPECT_EQ(ReadText(app / "a.txt"), "ONE\n");
    EXPECT_EQ(ReadText(app / "n.txt"), "n\n");
    EXPECT_EQ(ReadText(app / "b.txt"), bee);
  };

  // Nothing to overwrite: the files are what the changesets hold.
  RunResult r = TwIn(ws, {"workspace", "hydrate", "acme/app"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  holds("BEE\n");
  EXPECT_EQ(Changed(ws), std::vector<std::string>({"/acme/app/b.txt"}));

  // Files gone from disk come back as the changesets hold them, a file the
  // first one added too.
  fs::remove(app / "a.txt");
  fs::remove(app / "n.txt");
  fs::remove(app / "b.txt");
  r = TwIn(ws, {"workspace", "hydrate", "acme/app"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  holds("BEE\n");
  fs::remove(app / "n.txt");
  r = TwIn(ws, {"workspace", "hydrate", "acme/app/n.txt"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  holds("BEE\n");
  EXPECT_EQ(Changed(ws), std::vector<std::string>({"/acme/app/b.txt"}));

  // An edit of the user's own is refused; the hint's first way keeps it.
  WriteText(app / "b.txt", "mine\n");
  r = TwIn(ws, {"workspace", "hydrate", "acme/app"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(r.err, "tw workspace hydrate would overwrite 1 file(s) changed since the workspace's changesets: "
                   "acme/app/b.txt\nhint: Run tw modify to keep the changes in the workspace's changeset first, or tw "
                   "workspace hydrate --force acme/app to overwrite them (a copy of each goes to .tw/sync-backup "
                   "first).\n");
  holds("mine\n");

  // --force puts back what the changeset holds, and the next modify keeps
  // the changeset's own edit.
  r = TwIn(ws, {"workspace", "hydrate", "--force", "acme/app"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  holds("BEE\n");
  WriteText(app / "c.txt", "sea\n");
  r = TwIn(ws, {"modify"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(Proposed(b, "/acme/app/b.txt"), "BEE\n");
  EXPECT_EQ(Proposed(b, "/acme/app/c.txt"), "sea\n");
  EXPECT_EQ(Proposed(a, "/acme/app/a.txt"), "ONE\n");

  // And the first way: the edit recorded, then a hydration keeps it.
  WriteText(app / "b.txt", "mine\n");
  ASSERT_EQ(TwIn(ws, {"modify"}).exitCode, 0);
  r = TwIn(ws, {"workspace", "hydrate", "acme/app"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  holds("mine\n");
  EXPECT_EQ(Proposed(b, "/acme/app/b.txt"), "mine\n");
}

// A hydration on a changeset killed while it writes the changesets' files:
// the next command puts back what it had written, and a second run
// finishes it.
TEST_F(WorkspaceOnChangesetsE2E, AHydrateOnAChangesetKilledHalfWayIsPutBack) {
  fs::path ws = Checkout();
  fs::path app = ws / "acme/app";
  WriteText(app / "a.txt", "ONE\n");
  std::string a = Create(ws, {"-m", "A"});
  WriteText(app / "b.txt", "BEE\n");
  std::string b = Create(ws, {"-m", "B"});
  fs::remove(app / "a.txt");
  WriteText(app / "b.txt", "mine\n");
  RunOptions o;
  o.cwd = ws;
  // a.txt is written first, then b.txt.
  auto hydrate = TwPaused({"workspace", "hydrate", "--force", "acme/app"}, "write:2", o);
  ASSERT_TRUE(hydrate);
  hydrate->Kill();
  RunResult r = TwIn(ws, {"status", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.err.find("note: tw workspace hydrate acme/app (process "), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(app / "a.txt"));
  EXPECT_EQ(ReadText(app / "b.txt"), "mine\n");

  r = TwIn(ws, {"workspace", "hydrate", "--force", "acme/app"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ReadText(app / "a.txt"), "ONE\n");
  EXPECT_EQ(ReadText(app / "b.txt"), "BEE\n");
  EXPECT_EQ(Changed(ws), std::vector<std::string>({"/acme/app/b.txt"}));
}

// Files beside the slice's folder (notes and a .gitignore at the top,
// another folder there, a file beside the slice in the account's folder)
// are not the slice's: every command of the road leaves them alone.
TEST_F(WorkspaceOnChangesetsE2E, FilesBesideTheSliceAreLeftAlone) {
  fs::path ws = Checkout();
  const std::map<std::string, std::string> beside = {
      {"NOTES.txt", "notes\n"}, {"tools/run.sh", "echo\n"}, {"acme/other.txt", "other\n"}};
  for (const auto& [rel, text] : beside) WriteText(ws / rel, text);
  auto leftAlone = [&] {
    for (const auto& [rel, text] : beside) EXPECT_EQ(ReadText(ws / rel), text) << rel;
  };
  WriteText(ws / "acme/app/a.txt", "ONE\n");
  EXPECT_EQ(Changed(ws), std::vector<std::string>({"/acme/app/a.txt"}));

  // A name tw cannot send is left out by a rule in the top's .gitignore,
  // which is no file of the slice either.
  WriteText(ws / "acme/app/caf\xe9.txt", "x\n");
  RunResult r = TwIn(ws, {"create", "-m", "A"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  WriteText(ws / ".gitignore", "/acme/app/caf*\n");
  std::string a = Create(ws, {"-m", "A"});
  auto sent = LastRequest<api::UpdateChangesetRequest>("ChangesetService/UpdateChangeset");
  ASSERT_EQ(sent.file_edits_size(), 1);
  EXPECT_EQ(sent.file_edits(0).path(), "/acme/app/a.txt");
  leftAlone();

  testserver::Content(server()).Commit({{"/acme/app/m.txt", FileChange{"main\n"}}});
  r = TwIn(ws, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ReadText(ws / "acme/app/m.txt"), "main\n");
  leftAlone();
  r = TwIn(ws, {"submit"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(Changeset(a)->status(), "submitted");
  auto head = testserver::Content(server()).FindCommit(testserver::Content(server()).Head());
  for (const auto& [path, f] : head->files) EXPECT_EQ(path.rfind("/acme/app/", 0), 0u) << path;
  r = TwIn(ws, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(Changed(ws), std::vector<std::string>());
  leftAlone();
  EXPECT_EQ(ReadText(ws / ".gitignore"), "/acme/app/caf*\n");
}

}  // namespace
}  // namespace tw::e2e
