// Changesets and dependency trees in a mounted lazy workspace through the
// real binary: creation and its review against the manifest, landing a
// submitted changeset by patching the manifest (and each way that gives up
// to the listing), modify and navigation moving the mount.
#include "e2e/mount/mount_fixture.h"
#include "harness/paused_run.h"
#include "proto/core/v1/changeset.pb.h"
#include "proto/core/v1/repository.pb.h"
#include "server/changeset_model.h"
#include "server/fault.h"
#include "server/journal.h"

namespace tw::e2e {
namespace {

namespace api = tarnwick::core::v1;
using testserver::Fault;

class LazyChangesetsE2E : public MountE2E {
 protected:
  void SetUp() override {
    MountE2E::SetUp();
    SetEnv("TW_TEST_WAIT_SCALE", "0");
  }

  RunResult TwIn(const fs::path& dir, const std::vector<std::string>& args) {
    RunOptions o;
    o.cwd = dir;
    return Tw(args, o);
  }

  // A mounted workspace whose base contents are in the cache.
  fs::path mounted() {
    std::string mnt = mountDir("mnt");
    RunResult r = Tw({"mount", "alice:home", mnt});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    root_ = mnt;
    EXPECT_EQ(readFile(root_ / "alice/a.txt"), "hello\n");
    EXPECT_EQ(readFile(root_ / "alice/src/main.go"), "package main\n");
    return root_;
  }

  Json state() { return ParseJSON(readFile(root_ / ".tw/state.json")).value(); }
  std::string stateBase() { return state().value("base_commit_id", std::string()); }
  std::string current() { return state().value("current_changeset_id", std::string()); }
  api::Changeset* changeset(const std::string& id) { return testserver::ChangesetsOf(server()).Find(id); }
  size_t calls(const std::string& m) { return server().journal().Count(m); }
  std::string head() { return testserver::Content(server()).Head(); }
  std::vector<std::string> changedPaths() {
    RunResult r = TwIn(root_, {"status", "--local", "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    auto doc = ParseJSON(r.out);
    std::vector<std::string> out;
    if (doc.ok() && (*doc)["changed_paths"].is_array()) {
      for (const auto& p : (*doc)["changed_paths"]) out.push_back(p);
    }
    return out;
  }
  // The coded error of a run with machine output (after any lines before
  // the error document).
  static std::string code(const RunResult& r) {
    size_t doc = r.err.rfind("\n{");
    auto j = ParseJSON(doc == std::string::npos ? r.err : r.err.substr(doc + 1));
    return j.ok() && j->contains("error") ? (*j)["error"].value("code", std::string()) : std::string();
  }
  api::UpdateChangesetRequest lastUpdate() {
    auto e = server().journal().Last("ChangesetService/UpdateChangeset");
    return e ? e->Request<api::UpdateChangesetRequest>() : api::UpdateChangesetRequest();
  }
  static std::vector<std::string> editPaths(const api::UpdateChangesetRequest& req) {
    std::vector<std::string> out;
    for (const auto& e : req.file_edits()) out.push_back(e.op() + " " + e.path());
    return out;
  }

  // A mounted workspace whose current changeset writes the files (paths
  // below alice/) and removes the others named; its id.
  std::string changesetToLand(const std::map<std::string, std::string>& files,
                              const std::vector<std::string>& removed = {}) {
    fs::path a = mounted() / "alice";
    for (const auto& [p, data] : files) writeFile(a / p, data);
    for (const auto& p : removed) fs::remove(a / p);
    RunResult r = TwIn(root_, {"cs", "create", "-m", "land"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    return current();
  }

  // Two stacked entries made through the mount with tw create, each
  // writing its files (below alice/; none removes the file); their ids.
  using entryFiles = std::map<std::string, std::optional<std::string>>;
  std::pair<std::string, std::string> twoEntries(const entryFiles& one, const entryFiles& two) {
    fs::path a = mounted() / "alice";
    std::vector<std::string> ids;
    for (const entryFiles* files : {&one, &two}) {
      for (const auto& [p, data] : *files) {
        if (data) {
          writeFile(a / p, *data);
        } else {
          fs::remove(a / p);
        }
      }
      RunResult r = TwIn(root_, {"create", "-m", ids.empty() ? "one" : "two"});
      EXPECT_EQ(r.exitCode, 0) << r.Describe();
      ids.push_back(current());
    }
    return {ids[0], ids[1]};
  }

  // Changes the current patchset of the workspace's changeset on the
  // server.
  void editPatchset(const std::function<void(api::Patchset&)>& edit) {
    auto lock = server().model().Acquire();
    api::Changeset* cs = changeset(current());
    ASSERT_NE(cs, nullptr);
    edit(*cs->mutable_patchsets(cs->patchsets_size() - 1));
  }

  // Publication takes a poll, and another user's landing of the changes
  // follows the changeset's own before the main line is read.
  void landAfterwards(std::map<std::string, std::optional<FileChange>> changes) {
    Control("changeset.behaviour", {{"publish_polls", 2}});
    server().Handle<api::GetRefRequest, api::Ref>(
        "RepositoryService/GetRef",
        [this, changes, done = false](testserver::CallCtx&, const api::GetRefRequest& req, api::Ref* out) mutable {
          if (!done) testserver::Content(server()).Commit(changes);
          done = true;
          out->set_name(req.ref_name());
          out->set_commit_id(head());
          return grpc::Status::OK;
        });
  }

  // The workspace's metadata copied into its folder and the mount taken
  // away: the record and the layer on disk stay, no daemon serves them.
  void stopTheDaemon() {
    fs::path state = stateOf(root_.string());
    ASSERT_EQ(Tw({"unmount", root_.string()}).exitCode, 0);
    fs::create_directories(root_ / ".tw");
    for (const auto& e : fs::directory_iterator(state / "tw")) {
      fs::copy_file(e.path(), root_ / ".tw" / e.path().filename(), fs::copy_options::overwrite_existing);
    }
  }

  void landThroughTheListing(const std::function<void()>& arrange);
  void navigateWithoutADaemon(bool dirty);

  fs::path root_;
};

TEST_F(LazyChangesetsE2E, CsCreateTakesTheLayersEditsAndReviewsAgainstTheManifest) {
  fs::path mnt = mounted();
  fs::path a = mnt / "alice";
  writeFile(a / "a.txt", "hello\nagain\n");
  fs::remove(a / "src/util.go");
  // Twenty new files in a new folder, and twenty spread over existing ones.
  fs::create_directories(a / "gen/deep");
  for (int i = 0; i < 20; i++) writeFile(a / "gen/deep" / ("f" + std::to_string(i)), "x\n");
  for (int i = 0; i < 20; i++) writeFile(a / "src" / ("n" + std::to_string(i) + ".go"), "y\n");
  server().journal().Clear();
  RunResult r = TwIn(mnt, {"cs", "create", "-m", "lazy", "--non-interactive"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.err, "new directories with added files:\n  /alice/gen: 20 file(s) added\n");
  EXPECT_EQ(r.out.rfind("created changeset ", 0), 0u) << r.out;
  auto req = lastUpdate();
  EXPECT_EQ(req.file_edits_size(), 42);
  auto paths = editPaths(req);
  EXPECT_NE(std::find(paths.begin(), paths.end(), "upsert /alice/a.txt"), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "delete /alice/src/util.go"), paths.end());
  for (const auto& e : req.file_edits()) {
    if (e.op() == "upsert") {
      EXPECT_FALSE(e.blob_id().empty()) << e.path();
    }
  }
  // Nothing of the base was listed or read from the server.
  EXPECT_EQ(calls("RepositoryService/Checkout"), 0u);
  EXPECT_EQ(calls("RepositoryService/ReadFiles"), 0u);
  EXPECT_EQ(state()["current_patchset_id"], changeset(current())->current_patchset_id());
}

TEST_F(LazyChangesetsE2E, ARepeatedSlicePathIsRefusedBeforeAnythingIsMade) {
  fs::path mnt = mounted();
  fs::create_directories(mnt / "alice/alice/x");
  writeFile(mnt / "alice/alice/x/copy.txt", "copy\n");
  server().journal().Clear();
  RunResult r = TwIn(mnt, {"cs", "create", "-m", "oops", "--non-interactive", "--json"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(code(r), "repeated_slice_path") << r.err;
  EXPECT_EQ(calls("ChangesetService/CreateChangeset"), 0u);
  EXPECT_EQ(calls("BlobService/UploadBlobs") + calls("BlobService/GetBlobStatus"), 0u);
  EXPECT_EQ(current(), "");

  r = TwIn(mnt, {"cs", "create", "-m", "meant", "--yes"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.err.find("  /alice/alice: 1 file(s) added (repeats the slice path)\n"), std::string::npos) << r.err;
}

TEST_F(LazyChangesetsE2E, StackedCreateHoldsOnlyWhatItAddsToItsParent) {
  fs::path mnt = mounted();
  writeFile(mnt / "alice/a.txt", "first\n");
  ASSERT_EQ(TwIn(mnt, {"create", "-m", "one"}).exitCode, 0);
  std::string first = current();
  auto firstPS = changeset(first)->current_patchset_id();
  writeFile(mnt / "alice/src/main.go", "package main // two\n");
  RunResult r = TwIn(mnt, {"create", "-m", "two"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  auto req = lastUpdate();
  EXPECT_EQ(editPaths(req), std::vector<std::string>{"upsert /alice/src/main.go"});
  EXPECT_EQ(req.base_kind(), "patchset");
  EXPECT_EQ(req.base_patchset_id(), firstPS);
  EXPECT_EQ(changeset(current())->parent_changeset_id(), first);

  // Status and diff show the edits beyond the parent, as in a checkout.
  r = TwIn(mnt, {"status", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseJSON(r.out).value()["changed_paths"], Json::parse(R"(["/alice/src/main.go"])")) << r.out;
  writeFile(mnt / "alice/src/util.go", "package util // three\n");
  EXPECT_EQ(changedPaths(), (std::vector<std::string>{"/alice/src/main.go", "/alice/src/util.go"}));
  r = TwIn(mnt, {"diff"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find("+package util // three"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("a.txt"), std::string::npos) << r.out;
}

TEST_F(LazyChangesetsE2E, NavigationMovesTheMountAndRefusesLocalEdits) {
  auto [first, second] =
      twoEntries({{"a.txt", "first\n"}}, {{"src/main.go", "package main // two\n"}, {"src/util.go", std::nullopt}});
  fs::path mnt = root_;
  fs::path a = mnt / "alice";

  server().journal().Clear();
  RunResult r = TwIn(mnt, {"down"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "active: " + first.substr(3, 10) + "\n");
  EXPECT_EQ(current(), first);
  EXPECT_EQ(calls("RepositoryService/Checkout"), 0u);
  EXPECT_EQ(readFile(a / "a.txt"), "first\n");
  EXPECT_EQ(readFile(a / "src/main.go"), "package main\n");
  EXPECT_EQ(readFile(a / "src/util.go"), "package util\n");
  // What the mount shows is the entry itself: the layer holds no edit
  // beyond it.
  EXPECT_EQ(TwIn(mnt, {"create", "-m", "none", "--if-changed"}).out, "nothing changed; no changeset created\n");

  r = TwIn(mnt, {"up"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(current(), second);
  EXPECT_EQ(readFile(a / "src/main.go"), "package main // two\n");
  EXPECT_FALSE(fs::exists(a / "src/util.go"));

  // A local edit stops every move, the move onto the current entry too.
  writeFile(a / "bin/run.sh", "changed\n");
  for (const auto& args : {std::vector<std::string>{"down", "--json"}, {"switch", second, "--json"}}) {
    r = TwIn(mnt, args);
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_EQ(code(r), "workspace_dirty") << r.err;
  }
  EXPECT_EQ(current(), second);
  EXPECT_EQ(readFile(a / "src/main.go"), "package main // two\n");
  EXPECT_EQ(readFile(a / "bin/run.sh"), "changed\n");
}

// Without a daemon (the record and the layer on disk stay), a move reads
// the layer on disk: an edit beyond the entry refuses it as through the
// mount, a clean layer then needs the mount to move; nothing moves and
// nothing is sent either way.
void LazyChangesetsE2E::navigateWithoutADaemon(bool dirty) {
  auto [first, second] = twoEntries({{"a.txt", "first\n"}}, {{"src/main.go", "package main // two\n"}});
  fs::path mnt = root_;
  if (dirty) writeFile(mnt / "alice/bin/run.sh", "changed\n");
  stopTheDaemon();
  std::string before = readFile(mnt / ".tw/state.json");
  server().journal().Clear();
  for (const auto& args : {std::vector<std::string>{"down", "--json"}, {"switch", first, "--json"},
                           {"switch", second, "--json"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    RunResult r = TwIn(mnt, args);
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    if (dirty) {
      EXPECT_EQ(code(r), "workspace_dirty") << r.err;
    } else {
      EXPECT_EQ(code(r), "lazy_workspace_not_mounted") << r.err;
      EXPECT_NE(r.err.find("Mount it again: tw mount alice:home " + mnt.string() + "."), std::string::npos) << r.err;
    }
  }
  EXPECT_EQ(readFile(mnt / ".tw/state.json"), before);
  EXPECT_EQ(calls("ChangesetService/UpdateChangeset") + calls("RepositoryService/Checkout"), 0u);
}

TEST_F(LazyChangesetsE2E, NavigationWithoutADaemonRefusesEditsOnDisk) { navigateWithoutADaemon(true); }

TEST_F(LazyChangesetsE2E, NavigationWithoutADaemonNeedsTheMountToMove) {
  navigateWithoutADaemon(false);
  // Mounted again (over the same record and layer), the move goes through.
  fs::remove_all(root_ / ".tw");
  ASSERT_EQ(Tw({"mount", "alice:home", root_.string()}).exitCode, 0);
  RunResult r = TwIn(root_, {"down"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(readFile(root_ / "alice/src/main.go"), "package main\n");
}

TEST_F(LazyChangesetsE2E, ModifyTakesOnlyTheEditsBeyondTheAncestors) {
  std::string second = twoEntries({{"a.txt", "first\n"}}, {{"src/main.go", "package main // two\n"}}).second;
  fs::path mnt = root_;
  fs::path a = mnt / "alice";
  writeFile(a / "src/main.go", "package main // two, again\n");
  RunResult r = TwIn(mnt, {"modify"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out.rfind("updated " + second.substr(3, 10) + " patchset 2\n", 0), 0u) << r.out;
  auto req = lastUpdate();
  ASSERT_EQ(editPaths(req), std::vector<std::string>{"upsert /alice/src/main.go"});
  EXPECT_EQ(req.file_edits(0).content_hash(), testserver::ContentModel::ContentHash("package main // two, again\n"));
  EXPECT_EQ(req.base_kind(), "patchset");

  // Modifying the parent replays the dependent; the workspace stays.
  ASSERT_EQ(TwIn(mnt, {"down"}).exitCode, 0);
  writeFile(a / "a.txt", "first, again\n");
  r = TwIn(mnt, {"modify"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find("updated dependents: " + second), std::string::npos) << r.out;
  EXPECT_EQ(readFile(a / "a.txt"), "first, again\n");
  EXPECT_EQ(readFile(a / "src/main.go"), "package main\n");
}

TEST_F(LazyChangesetsE2E, ARestackConflictMovesTheMountAndContinueResolvesIt) {
  std::string b = twoEntries({{"a.txt", "A\n"}}, {{"src/util.go", "B\n"}}).second;
  fs::path mnt = root_;
  fs::path a = mnt / "alice";
  ASSERT_EQ(TwIn(mnt, {"down"}).exitCode, 0);
  writeFile(a / "src/util.go", "A's util\n");
  RunResult r = TwIn(mnt, {"modify"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find("conflicts: " + b.substr(3, 10) + "\n  /alice/src/util.go\n"), std::string::npos) << r.out;
  // The mount shows B with the markers; state and conflicts name it.
  EXPECT_EQ(current(), b);
  EXPECT_EQ(ParseJSON(readFile(mnt / ".tw/conflicts.json")).value()["changeset_id"], b);
  EXPECT_EQ(readFile(a / "src/util.go"),
            "<<<<<<< tarnwick update local\nB\n||||||| tarnwick update base\npackage util\n=======\nA's util\n"
            ">>>>>>> tarnwick update remote\n");
  EXPECT_EQ(readFile(a / "a.txt"), "A\n");

  r = TwIn(mnt, {"restack", "--continue", "--json"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(code(r), "unresolved_conflicts") << r.err;

  writeFile(a / "src/util.go", "resolved\n");
  server().journal().Clear();
  r = TwIn(mnt, {"restack", "--continue"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out.rfind("resolved " + b.substr(3, 10) + " (patchset ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("restack complete\n"), std::string::npos) << r.out;
  auto req = lastUpdate();
  ASSERT_EQ(editPaths(req), std::vector<std::string>{"upsert /alice/src/util.go"});
  EXPECT_EQ(req.file_edits(0).content_hash(), testserver::ContentModel::ContentHash("resolved\n"));
  EXPECT_FALSE(fs::exists(mnt / ".tw/conflicts.json"));
  EXPECT_EQ(calls("RepositoryService/Checkout"), 0u);
}

// The tree closed after its changeset landed (elsewhere) right on the
// workspace's base: tw create first moves the layer onto the landed commit,
// as a full workspace's base moves, then starts a new tree there holding
// only what goes beyond the landed changeset.
TEST_F(LazyChangesetsE2E, CreateOnAClosedTreeMovesTheLazyBaseOntoTheLanding) {
  fs::path a = mounted() / "alice";
  writeFile(a / "a.txt", "landed\n");
  ASSERT_EQ(TwIn(root_, {"create", "-m", "one"}).exitCode, 0);
  std::string first = current();
  std::string oldTree = state()["active_stack_id"];
  std::string landed = testserver::Content(server()).Commit({{"/alice/a.txt", file("landed\n")}});
  {
    auto lock = server().model().Acquire();
    changeset(first)->set_status("submitted");
    changeset(first)->set_commit_id(landed);
  }
  ASSERT_TRUE(server().Control("changeset.stack_status", Json{{"id", oldTree}, {"status", "closed"}}).ok());
  writeFile(a / "b.txt", "two\n");

  RunResult r = TwIn(root_, {"create", "-m", "two"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  std::string tree = state()["active_stack_id"];
  EXPECT_NE(tree, oldTree);
  EXPECT_NE(current(), first);
  {
    auto lock = server().model().Acquire();
    auto* t = testserver::FindStack(server().model(), tree);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->base_commit_id(), landed);
  }
  EXPECT_EQ(editPaths(lastUpdate()), std::vector<std::string>{"upsert /alice/b.txt"});
  EXPECT_EQ(stateBase(), landed);
  EXPECT_EQ(statusJSON(root_.string())["base_commit"], landed);
  EXPECT_EQ(readFile(a / "a.txt"), "landed\n");
  // The next create stacks on it, as in a full workspace.
  writeFile(a / "c.txt", "three\n");
  r = TwIn(root_, {"create", "-m", "three"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(editPaths(lastUpdate()), std::vector<std::string>{"upsert /alice/c.txt"});
}

// A submit that lands on top of changes the workspace lacks keeps its base
// in a full and a lazy workspace alike: the next create is refused the
// same way, status names only the new work, and the hint (tw sync, then
// tw create) works. A landing right on the base moves both at submit.
TEST_F(LazyChangesetsE2E, ASubmitThatKeepsItsBaseAsksForASyncAsInAFullWorkspace) {
  mounted();
  fs::path full = MakeDir("full");
  ASSERT_EQ(TwIn(full, {"init", "alice:home", "--quiet"}).exitCode, 0);
  const std::pair<const char*, fs::path> workspaces[] = {{"full", full}, {"lazy", root_}};
  for (const auto& [name, dir] : workspaces) {
    SCOPED_TRACE(name);
    const std::string n = name;
    auto changed = [&, dir = dir] {
      RunResult st = TwIn(dir, {"status", "--json"});
      EXPECT_EQ(st.exitCode, 0) << st.Describe();
      std::vector<std::string> out;
      auto doc = ParseJSON(st.out);
      if (doc.ok()) {
        for (const auto& p : (*doc)["changed_paths"]) out.push_back(p);
      }
      return out;
    };
    writeFile(dir / "alice" / (n + "-one.txt"), "one\n");
    ASSERT_EQ(TwIn(dir, {"create", "-m", "one"}).exitCode, 0);
    testserver::Content(server()).Commit({{"/alice/theirs-" + n, file("t\n")}});
    RunResult r = TwIn(dir, {"submit"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_NE(r.err.find("the changesets landed on top of changes this workspace does not have"), std::string::npos)
        << r.Describe();

    writeFile(dir / "alice" / (n + "-two.txt"), "two\n");
    EXPECT_EQ(changed(), std::vector<std::string>{"/alice/" + n + "-two.txt"});
    r = TwIn(dir, {"create", "-m", "two"});
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_NE(r.err.find("landed together with changes this workspace does not have yet; nothing was created"),
              std::string::npos)
        << r.Describe();
    EXPECT_NE(r.err.find("hint: Run tw sync to bring them in (your edits are kept), then run tw create again."),
              std::string::npos)
        << r.Describe();

    ASSERT_EQ(TwIn(dir, {"sync"}).exitCode, 0);
    EXPECT_EQ(readFile(dir / "alice" / ("theirs-" + n)), "t\n");
    r = TwIn(dir, {"create", "-m", "two"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(editPaths(lastUpdate()), std::vector<std::string>{"upsert /alice/" + n + "-two.txt"});

    r = TwIn(dir, {"submit"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(ParseJSON(readFile(dir / ".tw/state.json")).value().value("base_commit_id", std::string()), head());
    EXPECT_TRUE(changed().empty());
    writeFile(dir / "alice" / (n + "-three.txt"), "three\n");
    r = TwIn(dir, {"create", "-m", "three"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(editPaths(lastUpdate()), std::vector<std::string>{"upsert /alice/" + n + "-three.txt"});
  }
}

TEST_F(LazyChangesetsE2E, LandingACleanSubmitPatchesTheManifest) {
  std::string id = changesetToLand({{"a.txt", "landed\n"}, {"new.txt", "new\n"}}, {"src/util.go"});
  fs::path mnt = root_;
  fs::path a = mnt / "alice";
  std::string before = stateBase();
  // A local edit made after the changeset stays a local edit.
  writeFile(a / "src/main.go", "package main // later\n");
  server().journal().Clear();
  RunResult r = TwIn(mnt, {"cs", "submit"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.err, "");
  std::string landed = changeset(id)->commit_id();
  ASSERT_FALSE(landed.empty());
  EXPECT_NE(landed, before);
  EXPECT_EQ(calls("RepositoryService/GetCommit"), 1u);
  EXPECT_EQ(calls("RepositoryService/Checkout"), 0u);
  EXPECT_EQ(stateBase(), landed);
  EXPECT_EQ(ParseJSON(readFile(mnt / ".tw/slice.json")).value()["base_commit_id"], landed);
  Json snap = ParseJSON(readFile(mnt / ".tw/base_snapshot.json")).value();
  EXPECT_EQ(snap["commit_id"], landed);
  EXPECT_EQ(snap["files"]["/alice/new.txt"]["content_hash"], testserver::ContentModel::ContentHash("new\n"));
  EXPECT_EQ(snap["files"]["/alice/new.txt"]["size"], 4);
  EXPECT_FALSE(snap["files"].contains("/alice/src/util.go"));
  EXPECT_EQ(snap["files"]["/alice/link"]["mode"], 0120000);
  EXPECT_EQ(statusJSON(mnt.string())["base_commit"], landed);
  // The landed edits went to the base; the later one is still local.
  EXPECT_EQ(changedPaths(), std::vector<std::string>{"/alice/src/main.go"});
  EXPECT_EQ(readFile(a / "a.txt"), "landed\n");
  EXPECT_EQ(readFile(a / "new.txt"), "new\n");
  EXPECT_FALSE(fs::exists(a / "src/util.go"));
}

TEST_F(LazyChangesetsE2E, LandingKeepsALocalEditThatDiffersFromTheLandedOne) {
  changesetToLand({{"a.txt", "landed\n"}});
  fs::path mnt = root_;
  fs::path a = mnt / "alice";
  writeFile(a / "a.txt", "mine\n");
  RunResult r = TwIn(mnt, {"cs", "submit"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(changedPaths(), std::vector<std::string>{"/alice/a.txt"});
  EXPECT_EQ(readFile(a / "a.txt"), "mine\n");
  RunResult diff = TwIn(mnt, {"status", "--local", "--json"});
  EXPECT_EQ(ParseJSON(diff.out).value()["changes"][0]["kind"], "modified");
}

// Each way the patching gives up fetches the listing at the landed commit
// (the head), and the landing still moves the workspace there.
void LazyChangesetsE2E::landThroughTheListing(const std::function<void()>& arrange) {
  changesetToLand({{"a.txt", "landed\n"}, {"b.txt", "brand new\n"}});
  fs::path mnt = root_;
  arrange();
  server().journal().Clear();
  RunResult r = TwIn(mnt, {"cs", "submit"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
  EXPECT_EQ(calls("RepositoryService/Checkout"), 1u);
  EXPECT_EQ(stateBase(), head());
  EXPECT_TRUE(changedPaths().empty());
  EXPECT_EQ(readFile(mnt / "alice/a.txt"), "landed\n");
  EXPECT_EQ(readFile(mnt / "alice/b.txt"), "brand new\n");
}

// Without the landed commit's parent there is no telling whether other
// landings came in between: the workspace keeps its base with a warning,
// and tw sync brings the landing in afterwards.
TEST_F(LazyChangesetsE2E, LandingWithoutTheLandedCommitLeavesTheBaseToSync) {
  std::string id = changesetToLand({{"a.txt", "landed\n"}});
  fs::path a = root_ / "alice";
  std::string before = stateBase();
  std::string snapshot = readFile(root_ / ".tw/base_snapshot.json");
  writeFile(a / "src/main.go", "package main // mine\n");
  server().faults().Add("RepositoryService/GetCommit", Fault{.code = grpc::StatusCode::NOT_FOUND});
  server().journal().Clear();
  RunResult r = TwIn(root_, {"cs", "submit"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.err.rfind("warning: the changeset landed, but the lazy workspace keeps its old base (read the landed "
                        "commit: ",
                        0),
            0u)
      << r.err;
  EXPECT_TRUE(std::string_view(r.err).ends_with("); run tw sync\n")) << r.err;
  EXPECT_EQ(changeset(id)->status(), "submitted");
  EXPECT_EQ(calls("RepositoryService/GetCommit"), 1u);
  EXPECT_EQ(calls("RepositoryService/Checkout"), 0u);
  EXPECT_EQ(stateBase(), before);
  EXPECT_EQ(readFile(root_ / ".tw/base_snapshot.json"), snapshot);
  EXPECT_EQ(statusJSON(root_.string())["base_commit"], before);
  EXPECT_EQ(changedPaths(), (std::vector<std::string>{"/alice/a.txt", "/alice/src/main.go"}));

  r = TwIn(root_, {"sync", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(stateBase(), head());
  EXPECT_EQ(changedPaths(), std::vector<std::string>{"/alice/src/main.go"});
  EXPECT_EQ(readFile(a / "a.txt"), "landed\n");
  EXPECT_EQ(readFile(a / "src/main.go"), "package main // mine\n");
}

TEST_F(LazyChangesetsE2E, LandingFallsBackToTheListingForAFolder) {
  landThroughTheListing([this] {
    editPatchset([](api::Patchset& ps) {
      auto* e = ps.add_file_edits();
      e->set_op("mkdir");
      e->set_path("/alice/empty");
    });
  });
  EXPECT_TRUE(fs::is_directory(root_ / "alice/empty"));
}

TEST_F(LazyChangesetsE2E, LandingFallsBackToTheListingForAMergedPatchset) {
  landThroughTheListing([this] { editPatchset([](api::Patchset& ps) { ps.set_kind("submit_merge"); }); });
  EXPECT_EQ(calls("RepositoryService/GetCommit"), 1u);
}

// Another user's landing came in after the changeset's: a local edit of a
// path that landing changed would hide it if it were kept over the new
// base, so the workspace keeps its base and the note sends it to tw sync.
TEST_F(LazyChangesetsE2E, LandingOnTopOfAnotherLandingLeavesTheBaseToSync) {
  changesetToLand({{"a.txt", "landed\n"}});
  fs::path a = root_ / "alice";
  std::string before = stateBase();
  std::string snapshot = readFile(root_ / ".tw/base_snapshot.json");
  writeFile(a / "src/main.go", "package main // mine\n");
  landAfterwards({{"/alice/src/main.go", file("package main // theirs\n")}});
  server().journal().Clear();
  RunResult r = TwIn(root_, {"cs", "submit"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  const std::string note =
      "the changeset landed on top of changes this workspace does not have, so the workspace keeps its base; run tw "
      "sync to bring them in\n";
  EXPECT_TRUE(std::string_view(r.err).ends_with(note)) << r.err;
  EXPECT_EQ(changeset(current())->status(), "submitted");
  EXPECT_EQ(calls("RepositoryService/Checkout"), 0u);
  EXPECT_EQ(stateBase(), before);
  EXPECT_EQ(readFile(root_ / ".tw/base_snapshot.json"), snapshot);
  EXPECT_EQ(statusJSON(root_.string())["base_commit"], before);
  EXPECT_EQ(changedPaths(), (std::vector<std::string>{"/alice/a.txt", "/alice/src/main.go"}));
  EXPECT_EQ(readFile(a / "src/main.go"), "package main // mine\n");

  // The sync then sees the other landing's change against the local edit.
  r = TwIn(root_, {"sync", "--json"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(code(r), "sync_needs_changeset") << r.err;
  EXPECT_NE(r.err.find("(/alice/src/main.go)"), std::string::npos) << r.err;
}

TEST_F(LazyChangesetsE2E, LandingFallsBackToTheListingWithoutTheNewContent) {
  landThroughTheListing([this] {
    // The new file's content is neither in the old manifest nor cached.
    for (const auto& e : fs::recursive_directory_iterator(home())) {
      if (e.is_regular_file() && e.path().string().find("/objects/") != std::string::npos &&
          readFile(e.path()) == "brand new\n") {
        fs::remove(e.path());
      }
    }
  });
}

TEST_F(LazyChangesetsE2E, AFailedLandingWarnsAndKeepsTheBase) {
  std::string id = changesetToLand({{"a.txt", "landed\n"}});
  fs::path mnt = root_;
  std::string before = readFile(mnt / ".tw/state.json") + readFile(mnt / ".tw/base_snapshot.json");
  // The patching gives up on the folder; the listing then fails.
  editPatchset([](api::Patchset& ps) {
    auto* e = ps.add_file_edits();
    e->set_op("mkdir");
    e->set_path("/alice/empty");
  });
  server().faults().Add("RepositoryService/Checkout", Fault{.code = grpc::StatusCode::UNAVAILABLE,
                                                            .times = Fault::kAlways});
  RunResult r = TwIn(mnt, {"cs", "submit", "--quiet"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.err.rfind("warning: the changeset landed, but the lazy workspace keeps its old base (", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("); run tw sync\n"), std::string::npos) << r.err;
  EXPECT_EQ(changeset(id)->status(), "submitted");
  EXPECT_EQ(readFile(mnt / ".tw/state.json") + readFile(mnt / ".tw/base_snapshot.json"), before);
  EXPECT_EQ(changedPaths(), std::vector<std::string>{"/alice/a.txt"});
}

// Names found missing in one entry of a stack show at once in the entry
// that has them, each way along the stack.
TEST_F(LazyChangesetsE2E, NamesFoundMissingShowAfterAMoveAlongTheStack) {
  auto [first, second] = twoEntries({{"a.txt", "first\n"}}, {{"src/util.go", std::nullopt}, {"src/new.go", "new\n"}});
  fs::path a = root_ / "alice";
  for (int i = 0; i < 2; i++) EXPECT_FALSE(fs::exists(a / "src/util.go"));
  ASSERT_EQ(TwIn(root_, {"down"}).exitCode, 0);
  EXPECT_EQ(readFile(a / "src/util.go"), "package util\n");
  for (int i = 0; i < 2; i++) EXPECT_FALSE(fs::exists(a / "src/new.go"));
  ASSERT_EQ(TwIn(root_, {"up"}).exitCode, 0);
  EXPECT_EQ(readFile(a / "src/new.go"), "new\n");
  EXPECT_FALSE(fs::exists(a / "src/util.go"));
  ASSERT_EQ(TwIn(root_, {"switch", first}).exitCode, 0);
  EXPECT_EQ(readFile(a / "src/util.go"), "package util\n");
}

// Two trees on two bases: B's made in another mount on the first base, A's
// here and synced onto a new head. tw switch to B moves the mount back to
// B's base with B's files (the base follows, everywhere it is recorded);
// the way back to A moves it to the head again; a create goes on in B's
// tree. Killed after the mount moved, the next command finishes the record.
TEST_F(LazyChangesetsE2E, SwitchToATreeOnAnotherBaseMovesTheMount) {
  const std::string first = head();
  std::string other = mountHome("other");
  writeFile(fs::path(other) / "alice/b.txt", "b\n");
  ASSERT_EQ(TwIn(other, {"create", "-m", "B"}).exitCode, 0);
  const std::string b = ParseJSON(readFile(fs::path(other) / ".tw/state.json"))->value("current_changeset_id", "");
  fs::path a = mounted() / "alice";
  writeFile(a / "a.txt", "mine\n");
  ASSERT_EQ(TwIn(root_, {"create", "-m", "A"}).exitCode, 0);
  const std::string mine = current();
  const std::string tree = state()["active_stack_id"];
  const std::string moved = testserver::Content(server()).Commit({{"/alice/main.txt", file("main\n")}});
  RunResult r = TwIn(root_, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  ASSERT_EQ(stateBase(), moved);

  auto onB = [&] {
    EXPECT_EQ(current(), b);
    EXPECT_NE(state()["active_stack_id"], tree);
    EXPECT_EQ(stateBase(), first);
    EXPECT_EQ(ParseJSON(readFile(root_ / ".tw/slice.json"))->value("base_commit_id", ""), first);
    EXPECT_EQ(record(root_.string())["base_commit"], first);
    EXPECT_EQ(readFile(a / "b.txt"), "b\n");
    EXPECT_EQ(readFile(a / "a.txt"), "hello\n");
    EXPECT_FALSE(fs::exists(a / "main.txt"));
    EXPECT_FALSE(fs::exists(root_ / ".tw/operation.json"));
    EXPECT_EQ(changedPaths(), std::vector<std::string>{"/alice/b.txt"});
  };
  r = TwIn(root_, {"switch", b.substr(3, 10)});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "active: " + b.substr(3, 10) + "\n");
  onB();

  r = TwIn(root_, {"switch", mine});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(current(), mine);
  EXPECT_EQ(stateBase(), moved);
  EXPECT_EQ(readFile(a / "main.txt"), "main\n");
  EXPECT_EQ(readFile(a / "a.txt"), "mine\n");
  EXPECT_FALSE(fs::exists(a / "b.txt"));
  EXPECT_EQ(changedPaths(), std::vector<std::string>{"/alice/a.txt"});

  // Killed once the mount stands on B's base: the next command records
  // that base and B's tree.
  auto sw = TwPaused({"switch", b}, "lazy-moved:1", RunOptions{.cwd = root_});
  ASSERT_TRUE(sw);
  sw->Kill();
  r = TwIn(root_, {"status"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.err.find("its record of the move was finished"), std::string::npos) << r.err;
  onB();

  // Work goes on in B's tree, on its base.
  writeFile(a / "c.txt", "c\n");
  r = TwIn(root_, {"create", "-m", "C"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(current(), b);
  EXPECT_EQ(stateBase(), first);
  // C's own edit, beyond B, as the server's tree shows it.
  r = TwIn(root_, {"status", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseJSON(r.out)->value("changed_paths", Json()), Json::array({"/alice/c.txt"})) << r.out;
  r = TwIn(root_, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(stateBase(), moved);
  EXPECT_EQ(readFile(a / "main.txt"), "main\n");
  EXPECT_EQ(readFile(a / "b.txt"), "b\n");
  EXPECT_EQ(readFile(a / "c.txt"), "c\n");
}

}  // namespace
}  // namespace tw::e2e
