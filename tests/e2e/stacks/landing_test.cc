// What lands is what was proposed, through the real binary: a changeset
// whose base the main line has left behind lands merged with the main
// line's changes to the same file (tw cs submit and tw submit, from a tree
// or a lone changeset), or is refused naming the paths when the same lines
// changed, and the hint's road (sync, fix, modify or restack --continue,
// submit) lands the resolution; a changeset never lands before the ones it
// stacks on, whether the client or only the server stands in the way, and
// the hint's way lands them in order, each commit with its own lines.
#include <functional>

#include "stacks_e2e.h"

namespace tw::e2e {
namespace {

using testserver::Fault;

// Seven lines, the first and last given.
std::string Seven(const std::string& first, const std::string& last) {
  std::string s = first + "\n";
  for (int i = 2; i <= 6; ++i) s += std::to_string(i) + "\n";
  return s + last + "\n";
}

class LandingE2E : public StacksE2E {
 protected:
  void SetUp() override { SetEnv("TW_TEST_WAIT_SCALE", "0"); }

  // A checkout whose f.txt holds the lines 1 to 7.
  fs::path WithSevenLines() {
    fs::path ws = Checkout();
    base_ = testserver::Content(server()).Commit({{"/acme/app/f.txt", FileChange{Seven("1", "7")}}});
    Run(ws, {"sync"});
    return ws;
  }
  // Runs a command; checks its exit code and that standard error holds
  // `err` (is empty for "").
  RunResult Run(const fs::path& ws, const std::vector<std::string>& args, int rc = 0, const std::string& err = "") {
    RunResult r = TwIn(ws, args);
    EXPECT_EQ(r.exitCode, rc) << r.Describe();
    if (err.empty()) {
      EXPECT_EQ(r.err, "") << r.Describe();
    } else {
      EXPECT_NE(r.err.find(err), std::string::npos) << r.Describe();
    }
    return r;
  }
  // The content of a path in a commit (the head for ""), or "<absent>".
  std::string At(const std::string& path, std::string commit = "") {
    auto& cm = testserver::Content(server());
    auto c = cm.FindCommit(commit.empty() ? cm.Head() : commit);
    if (!c) return "<no commit>";
    auto it = c->files.find(path);
    if (it == c->files.end()) return "<absent>";
    auto blob = cm.FindBlob(it->second.hash);
    return blob ? blob->data : "<lost>";
  }
  std::vector<std::string> Changed(const fs::path& ws) {
    RunResult r = TwIn(ws, {"status", "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    Json j = ParseOut(r);
    std::vector<std::string> out;
    for (const auto& p : j["changed_paths"]) out.push_back(p);
    return out;
  }
  std::string Head() { return testserver::Content(server()).Head(); }
};

// How the changeset was made and submitted.
struct Road {
  const char* name;
  std::vector<std::string> create;  // then -m LU1
  std::vector<std::string> submit;
  std::string mergedNote;           // standard error of a merged landing
  std::string refusedErr;           // standard error of the refused submission
  std::vector<std::string> record;  // records the resolution after the fix
};
void PrintTo(const Road& r, std::ostream* os) { *os << r.name; }

constexpr const char* kMergedNote =
    "the base had moved, so the server merged this changeset onto the latest base before landing it; run tw sync to "
    "bring the merge into this workspace\n";

const Road kRoads[] = {
  {"tree, cs submit", {"create"}, {"cs", "submit"}, kMergedNote,
   " does not merge onto the main line: its changes and the main line's collide in /acme/app/f.txt\nhint: Run "
   "tw sync to bring in the main line and mark the conflicts, fix the markers, then run tw modify and submit "
   "again.\n",
   {"modify"}},
  {"tree, submit", {"create"}, {"submit"},
   "the changesets landed on top of changes this workspace does not have, so the workspace keeps its base; run tw "
   "sync to bring them in\n",
   "nothing was submitted\nhint: Run tw sync to bring in what landed and mark the conflicts, fix the markers, "
   "then run tw restack --continue and tw submit again.\n",
   {"restack", "--continue"}},
  {"lone changeset, cs submit", {"cs", "create"}, {"cs", "submit"}, kMergedNote,
   " does not merge onto the main line: its changes and the main line's collide in /acme/app/f.txt\nhint: Run "
   "tw sync to bring in the main line and mark the conflicts, fix the markers, then run tw modify and submit "
   "again.\n",
   {"modify"}},
};

class LandingRoadE2E : public LandingE2E, public ::testing::WithParamInterface<Road> {};

TEST_P(LandingRoadE2E, BehindTheMainLineOnOtherLinesLandsBothSides) {
  const Road& road = GetParam();
  fs::path ws = WithSevenLines();
  WriteText(ws / "acme/app/f.txt", Seven("1cs", "7"));
  std::vector<std::string> create = road.create;
  create.insert(create.end(), {"-m", "LU1", "--json"});
  std::string id = ParseOut(Run(ws, create))["changeset_id"];
  std::string mainLine = testserver::Content(server()).Commit({{"/acme/app/f.txt", FileChange{Seven("1", "7main")}}});

  RunResult r = Run(ws, road.submit, 0, road.mergedNote);
  EXPECT_EQ(r.err, road.mergedNote);
  api::Changeset* cs = Changeset(id);
  ASSERT_EQ(cs->status(), "submitted");
  // Both lines landed; the changeset's commit sits on the main line's.
  EXPECT_EQ(At("/acme/app/f.txt"), Seven("1cs", "7main"));
  EXPECT_EQ(cs->commit_id(), Head());
  EXPECT_EQ(testserver::Content(server()).FindCommit(Head())->parent, mainLine);
  EXPECT_EQ(cs->patchsets(cs->patchsets_size() - 1).kind(), "submit_merge");
  // The workspace still holds its own side until it syncs.
  EXPECT_EQ(ReadText(ws / "acme/app/f.txt"), Seven("1cs", "7"));
  Run(ws, {"sync"});
  EXPECT_EQ(ReadText(ws / "acme/app/f.txt"), Seven("1cs", "7main"));
  EXPECT_EQ(Changed(ws), std::vector<std::string>());
  EXPECT_EQ(State(ws)["base_commit_id"], Head());
}

// The changeset makes the file executable beside its edit: the merged
// landing keeps the bit as well as both sides' lines.
TEST_P(LandingRoadE2E, AnExecuteBitAndAnEditLandMergedWithTheMainLinesOtherLines) {
  const Road& road = GetParam();
  fs::path ws = WithSevenLines();
  WriteText(ws / "acme/app/f.txt", Seven("1cs", "7"));
  fs::permissions(ws / "acme/app/f.txt", fs::perms::owner_exec, fs::perm_options::add);
  std::vector<std::string> create = road.create;
  create.insert(create.end(), {"-m", "LU1", "--json"});
  std::string id = ParseOut(Run(ws, create))["changeset_id"];
  testserver::Content(server()).Commit({{"/acme/app/f.txt", FileChange{Seven("1", "7main")}}});

  Run(ws, road.submit, 0, road.mergedNote);
  ASSERT_EQ(Changeset(id)->status(), "submitted");
  EXPECT_EQ(At("/acme/app/f.txt"), Seven("1cs", "7main"));
  EXPECT_EQ(testserver::Content(server()).FindCommit(Head())->files.find("/acme/app/f.txt")->second.mode, 0100755u);
  Run(ws, {"sync"});
  EXPECT_EQ(ReadText(ws / "acme/app/f.txt"), Seven("1cs", "7main"));
  EXPECT_EQ(Changed(ws), std::vector<std::string>());
}

TEST_P(LandingRoadE2E, BehindTheMainLineOnTheSameLineIsRefusedAndTheHintLandsTheResolution) {
  const Road& road = GetParam();
  fs::path ws = WithSevenLines();
  WriteText(ws / "acme/app/f.txt", Seven("1cs", "7"));
  std::vector<std::string> create = road.create;
  create.insert(create.end(), {"-m", "LU1", "--json"});
  std::string id = ParseOut(Run(ws, create))["changeset_id"];
  std::string mainLine = testserver::Content(server()).Commit({{"/acme/app/f.txt", FileChange{Seven("1main", "7")}}});

  // Refused: nothing lands, the changeset stays a draft with its patchset.
  RunResult r = Run(ws, road.submit, 1, road.refusedErr);
  if (road.submit[0] == "submit") {
    EXPECT_EQ(r.out, "blocked " + Handle(id) + ": merge conflict with the main line in /acme/app/f.txt\nnothing "
                     "was submitted\n");
  } else {
    EXPECT_EQ(r.err, "changeset " + Handle(id) + road.refusedErr);
  }
  EXPECT_EQ(Head(), mainLine);
  EXPECT_EQ(Changeset(id)->status(), "draft");
  EXPECT_EQ(Changeset(id)->patchsets_size(), 1);
  EXPECT_EQ(Changed(ws), std::vector<std::string>({"/acme/app/f.txt"}));
  if (road.submit[0] == "cs") {
    RunResult j = TwIn(ws, {"cs", "submit", "--json"});
    EXPECT_EQ(Code(j), "merge_conflict") << j.Describe();
  }

  // The hint's road: sync marks the conflict, the fix is recorded, and
  // the submission lands it on the main line's side.
  Run(ws, {"sync"}, 3, "sync left 1 path(s) with conflict markers");
  std::string marked = ReadText(ws / "acme/app/f.txt");
  EXPECT_NE(marked.find("1cs\n"), std::string::npos) << marked;
  EXPECT_NE(marked.find("1main\n"), std::string::npos) << marked;
  Run(ws, road.submit, 1, "conflict");  // markers recorded, not resolved: nothing lands
  EXPECT_EQ(Head(), mainLine);
  if (road.create[0] == "create") {
    // Moving away first is refused with the way to record the resolution.
    Run(ws, {"switch", Handle(id)}, 1,
        "hint: Resolve the conflicts in /acme/app/f.txt and run tw restack --continue first.\n");
  }
  WriteText(ws / "acme/app/f.txt", Seven("1both", "7"));
  Run(ws, road.record);
  Run(ws, road.submit);
  EXPECT_EQ(Changeset(id)->status(), "submitted");
  EXPECT_EQ(At("/acme/app/f.txt"), Seven("1both", "7"));
  EXPECT_EQ(testserver::Content(server()).FindCommit(Head())->parent, mainLine);
  Run(ws, {"sync"});
  EXPECT_EQ(Changed(ws), std::vector<std::string>());
  EXPECT_EQ(ReadText(ws / "acme/app/f.txt"), Seven("1both", "7"));
}

// A with B on it, both editing f.txt; B submitted alone is refused by the
// client, and by the server when the client cannot see the tree; the
// hint's way lands A, then B, each commit with its own line.
TEST_F(LandingE2E, AChangesetNeverLandsBeforeTheOnesItStacksOn) {
  fs::path ws = WithSevenLines();
  WriteText(ws / "acme/app/f.txt", Seven("1A", "7"));
  std::string a = Create(ws, {"-m", "A"});
  WriteText(ws / "acme/app/f.txt", Seven("1A", "7B"));
  std::string b = Create(ws, {"-m", "B"});
  const std::string refused = "changeset " + Handle(b) + " stacks on " + Handle(a) +
                              " (draft), which has not landed; it cannot land before it\nhint: ";
  auto nothingLanded = [&] {
    EXPECT_EQ(Head(), base_);
    EXPECT_EQ(Changeset(a)->status(), "draft");
    EXPECT_EQ(Changeset(b)->status(), "draft");
    EXPECT_EQ(Changed(ws), std::vector<std::string>({"/acme/app/f.txt"}));
  };

  // On B: the path from the root is the way.
  server().journal().Clear();
  for (std::vector<std::string> args : {std::vector<std::string>{"submit", Handle(b)}, {"cs", "submit"}}) {
    RunResult r = Run(ws, args, 1, refused);
    EXPECT_EQ(r.err, refused + "Run tw submit to land the path from the root down to it, base changesets first.\n");
  }
  EXPECT_EQ(Code(TwIn(ws, {"submit", Handle(b), "--json"})), "base_changeset_not_landed");
  EXPECT_EQ(Calls("ChangesetService/SubmitChangeset"), 0u);
  nothingLanded();

  // The server refuses it as well when the client cannot read the tree.
  server().faults().Add("ChangesetStackService/GetStack", Fault{grpc::StatusCode::UNIMPLEMENTED, "", 1});
  Run(ws, {"submit", Handle(b)}, 1,
      "changeset " + b + " stacks on " + a + " (draft), which has not landed");
  EXPECT_EQ(Calls("ChangesetService/SubmitChangeset"), 1u);
  nothingLanded();

  // On A, and outside any workspace, the hint names B.
  Run(ws, {"switch", Handle(a)});
  RunResult r = Run(ws, {"submit", Handle(b)}, 1, refused);
  EXPECT_EQ(r.err, refused + "Run tw switch " + Handle(b) + ", then tw submit, to land the path from the root down "
                   "to it; or tw submit " + Handle(b) + " --with-dependencies to land its whole dependency tree.\n");
  fs::path elsewhere = MakeDir("elsewhere");
  r = Run(elsewhere, {"submit", Handle(b)}, 1, refused);
  EXPECT_EQ(r.err, refused + "Run tw submit " + Handle(b) +
                       " --with-dependencies to land its whole dependency tree, base changesets first.\n");
  nothingLanded();

  // That way lands A, then B on it.
  Run(elsewhere, {"submit", Handle(b), "--with-dependencies"});
  std::string landedA = Changeset(a)->commit_id(), landedB = Changeset(b)->commit_id();
  EXPECT_EQ(At("/acme/app/f.txt", landedA), Seven("1A", "7"));
  EXPECT_EQ(At("/acme/app/f.txt", landedB), Seven("1A", "7B"));
  EXPECT_EQ(testserver::Content(server()).FindCommit(landedB)->parent, landedA);
  EXPECT_EQ(Head(), landedB);
  Run(ws, {"sync"});
  EXPECT_EQ(ReadText(ws / "acme/app/f.txt"), Seven("1A", "7B"));
  EXPECT_EQ(Changed(ws), std::vector<std::string>());
  EXPECT_EQ(State(ws).value("active_stack_id", ""), "");
}

// The changeset and the main line put a file and a folder at one path:
// a conflict like any other, refused as merge_conflict, and the hint's
// road lands the resolution.
TEST_F(LandingE2E, AFileWhereTheMainLineKeepsAFolderIsAMergeConflict) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> edit;             // the changeset's edit of acme/app
    std::map<std::string, std::optional<FileChange>> main;  // the main line's change meanwhile
    std::string path;                                       // the conflict's path
  };
  const Case cases[] = {
      {"the changeset's file over the main line's folder",
       [](const fs::path& app) {
         fs::remove_all(app / "d");
         WriteText(app / "d", "file\n");
       },
       {{"/acme/app/d/y.txt", FileChange{"y\n"}}}, "/acme/app/d"},
      {"the changeset's folder over the main line's file",
       [](const fs::path& app) { WriteText(app / "e/new.txt", "new\n"); },
       {{"/acme/app/e", FileChange{"main\n"}}}, "/acme/app/e"},
  };
  Start();
  testserver::Content(server()).Commit({{"/acme/app/d/x.txt", FileChange{"x\n"}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path ws = MakeDir(std::string("ws-") + c.path.substr(10));
    ASSERT_EQ(TwIn(ws, {"init", "acme:app"}).exitCode, 0);
    c.edit(ws / "acme/app");
    std::string id = Create(ws, {"-m", "shape"});
    std::string mainLine = testserver::Content(server()).Commit(c.main);

    RunResult r = TwIn(ws, {"cs", "submit", "--json"});
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_EQ(Code(r), "merge_conflict") << r.Describe();
    EXPECT_NE(r.err.find("collide in " + c.path + ", "), std::string::npos) << r.Describe();
    EXPECT_EQ(Head(), mainLine);

    // The road: sync records the conflict, the workspace keeps its side,
    // modify records it, and it lands.
    Run(ws, {"sync"}, 3, "sync left 1 path(s) with conflict markers");
    c.edit(ws / "acme/app");
    Run(ws, {"modify"});
    Run(ws, {"submit"});
    EXPECT_EQ(Changeset(id)->status(), "submitted");
    RunResult init = TwIn(MakeDir(std::string("fresh-") + c.path.substr(10)), {"init", "acme:app"});
    EXPECT_EQ(init.exitCode, 0) << init.Describe();
  }
}

// B on an abandoned A never lands (A never will): the hint takes B off A,
// and B then lands with its own line only.
TEST_F(LandingE2E, AChangesetOnAnAbandonedOneIsTakenOffItAndLandsItsOwnLines) {
  fs::path ws = WithSevenLines();
  WriteText(ws / "acme/app/f.txt", Seven("1A", "7"));
  std::string a = Create(ws, {"-m", "A"});
  WriteText(ws / "acme/app/f.txt", Seven("1A", "7B"));
  std::string b = Create(ws, {"-m", "B"});
  Run(ws, {"cs", "abandon", Handle(a)}, 0);
  const std::string refused = "changeset " + Handle(b) + " stacks on " + Handle(a) +
                              " (abandoned), which has not landed; it cannot land before it\nhint: ";
  const std::string road = "tw move " + Handle(b) + " --onto root to take it off the abandoned " + Handle(a) +
                           ", then tw submit " + Handle(b) + " again.\n";
  for (std::vector<std::string> args : {std::vector<std::string>{"submit", Handle(b)}, {"cs", "submit"}}) {
    EXPECT_EQ(Run(ws, args, 1, refused).err, refused + "Run " + road);
  }
  EXPECT_EQ(Run(MakeDir("elsewhere"), {"submit", Handle(b)}, 1, refused).err,
            refused + "In a workspace of the slice, run tw switch " + Handle(b) + ", then " + road);
  EXPECT_EQ(Head(), base_);

  Run(ws, {"move", Handle(b), "--onto", "root"});
  Run(ws, {"submit", Handle(b)});
  EXPECT_EQ(At("/acme/app/f.txt"), Seven("1", "7B"));
  EXPECT_EQ(Changeset(b)->commit_id(), Head());
}

// A changes line 1, B on it line 7. A change of the tree's shape replays
// each changeset's own edits onto its new place: B taken off A holds none
// of A's line, A put on B keeps B's; each lands its own line alone.
struct Shape {
  const char* name;
  std::vector<std::string> args;  // %A and %B stand for the handles
  std::string aHolds;             // f.txt in A's place after the change ("" when not in this tree)
};
void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

class LandingShapeE2E : public LandingE2E, public ::testing::WithParamInterface<Shape> {};

TEST_P(LandingShapeE2E, AShapeChangeReplaysOnlyEachChangesetsOwnEdits) {
  const Shape& shape = GetParam();
  fs::path ws = WithSevenLines();
  WriteText(ws / "acme/app/f.txt", Seven("1A", "7"));
  std::string a = Create(ws, {"-m", "A"});
  WriteText(ws / "acme/app/f.txt", Seven("1A", "7B"));
  std::string b = Create(ws, {"-m", "B"});
  std::vector<std::string> args;
  for (const std::string& arg : shape.args) args.push_back(arg == "%A" ? Handle(a) : arg == "%B" ? Handle(b) : arg);
  Run(ws, args);
  EXPECT_EQ(ReadText(ws / "acme/app/f.txt"), Seven("1", "7B"));
  if (!shape.aHolds.empty()) {
    Run(ws, {"switch", Handle(a)});
    EXPECT_EQ(ReadText(ws / "acme/app/f.txt"), shape.aHolds);
  }
  // B lands alone with its own line; A after it adds its own.
  fs::path elsewhere = MakeDir("elsewhere");
  Run(elsewhere, {"submit", Handle(b)});
  EXPECT_EQ(At("/acme/app/f.txt", Changeset(b)->commit_id()), Seven("1", "7B"));
  RunResult r = TwIn(elsewhere, {"submit", Handle(a)});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(Changeset(a)->status(), "submitted");
  EXPECT_EQ(At("/acme/app/f.txt"), Seven("1A", "7B"));
}

INSTANTIATE_TEST_SUITE_P(Shapes, LandingShapeE2E,
                         ::testing::Values(Shape{"MoveBOntoTheRoot", {"move", "%B", "--onto", "root"}, Seven("1A", "7")},
                                           Shape{"ReorderBBelowA", {"reorder", "%B", "%A"}, Seven("1A", "7B")},
                                           Shape{"DetachB", {"detach", "%B", "-m", "B tree"}, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Roads, LandingRoadE2E, ::testing::ValuesIn(kRoads), [](const auto& info) {
  std::string name;
  for (char c : std::string(info.param.name)) {
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  }
  return name;
});

}  // namespace
}  // namespace tw::e2e
