// The stacked road as users walk it, through the real binary: create,
// submit, sync, edit and create again; a landing by cs submit; a child
// blocked by a conflict, resolved and submitted; a whole-tree submission
// then a sync; a tree whose middle is submitted first. Each journey is a
// table of steps and runs twice: once alone, once with a commit of someone
// else arriving on the main line at the marked step. After every step the exit
// code, standard error, the files, tw status and tw deps are checked; at
// the end one more sync leaves the workspace clean on the main line.
#include <functional>
#include <optional>
#include <set>

#include "stacks_e2e.h"

namespace tw::e2e {
namespace {

using Files = std::map<std::string, std::optional<std::string>>;  // under acme/app; nullopt: absent

// One command of a journey and what the workspace shows after it.
struct Step {
  std::string what{};
  Files edit{};                        // written (or removed) first
  Files mainLine{};                    // committed to the main line first, in both runs
  bool otherLanding = false;           // the second run commits other.txt to the main line first
  std::vector<std::string> tw{};       // the command; {"@submit-middle"} submits the tree's middle entry
  int rc = 0;
  std::string err{};                   // a part of standard error; "" for none
  std::vector<std::string> status{};   // changed paths of tw status, under acme/app
  std::string deps{};                  // "title:status ..." in tree order; "-" without an active tree
  Files files{};                       // checked after
  // In the run with the other landing, where that run differs.
  std::optional<int> rcMoved{};
  std::optional<std::string> errMoved{};
  std::optional<std::vector<std::string>> statusMoved{};
  std::optional<std::string> depsMoved{};
  enum { kBoth, kAloneOnly, kMovedOnly } runs = kBoth;
};

struct Journey {
  const char* name = "";
  std::vector<Step> steps{};
  Files end{};  // files after the final sync
};

class JourneyE2E : public StacksE2E, public ::testing::WithParamInterface<bool> {
 protected:
  bool moved() const { return GetParam(); }

  void Walk(const Journey& j) {
    fs::path ws = Checkout();
    fs::path app = ws / "acme/app";
    for (size_t i = 0; i < j.steps.size(); ++i) {
      const Step& s = j.steps[i];
      if ((s.runs == Step::kAloneOnly && moved()) || (s.runs == Step::kMovedOnly && !moved())) continue;
      SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + s.what);
      for (const auto& [path, text] : s.edit) {
        if (text) {
          WriteText(app / path, *text);
        } else {
          fs::remove(app / path);
        }
      }
      std::map<std::string, std::optional<FileChange>> commit;
      for (const auto& [path, text] : s.mainLine) commit["/acme/app/" + path] = FileChange{*text};
      if (s.otherLanding && moved()) commit["/acme/app/other.txt"] = FileChange{"other\n"};
      if (!commit.empty()) testserver::Content(server()).Commit(commit);

      std::vector<std::string> args = s.tw;
      if (args == std::vector<std::string>{"@submit-middle"}) args = {"submit", Handle(Titled("M"))};
      RunResult r = TwIn(ws, args);
      int rc = moved() && s.rcMoved ? *s.rcMoved : s.rc;
      std::string err = moved() && s.errMoved ? *s.errMoved : s.err;
      EXPECT_EQ(r.exitCode, rc) << r.Describe();
      if (err.empty()) {
        EXPECT_EQ(r.err, "") << r.Describe();
      } else {
        EXPECT_NE(r.err.find(err), std::string::npos) << r.Describe();
      }
      for (const auto& [path, text] : s.files) {
        if (text) {
          EXPECT_EQ(ReadText(app / path), *text) << path;
        } else {
          EXPECT_FALSE(fs::exists(app / path)) << path;
        }
      }
      EXPECT_EQ(Status(ws), moved() && s.statusMoved ? *s.statusMoved : s.status);
      EXPECT_EQ(Deps(ws), moved() && s.depsMoved ? *s.depsMoved : s.deps);
    }
    SCOPED_TRACE("the final sync");
    RunResult r = TwIn(ws, {"sync"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(Status(ws), std::vector<std::string>());
    EXPECT_EQ(Deps(ws), "-");
    Files end = j.end;
    end["other.txt"] = moved() ? std::optional<std::string>("other\n") : std::nullopt;
    for (const auto& [path, text] : end) {
      if (text) {
        EXPECT_EQ(ReadText(app / path), *text) << path;
      } else {
        EXPECT_FALSE(fs::exists(app / path)) << path;
      }
    }
    // The workspace is on the main line's head with its files.
    auto head = testserver::Content(server()).FindCommit(testserver::Content(server()).Head());
    ASSERT_TRUE(head);
    EXPECT_EQ(State(ws)["base_commit_id"], head->id);
    for (const auto& [path, f] : head->files) {
      if (f.directory || path.rfind("/acme/app/", 0) != 0) continue;
      EXPECT_TRUE(fs::exists(ws / path.substr(1))) << path;
    }
  }

  // The changed paths tw status reports, under acme/app.
  std::vector<std::string> Status(const fs::path& ws) {
    RunResult r = TwIn(ws, {"status", "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    std::vector<std::string> out;
    auto j = ParseJSON(r.out);
    if (!j) return {"<no status>"};
    for (const auto& p : (*j)["changed_paths"]) {
      std::string path = p.get<std::string>();
      out.push_back(path.rfind("/acme/app/", 0) == 0 ? path.substr(10) : path);
    }
    return out;
  }
  // "title:status" of each entry of tw deps, in tree order; "-" when the
  // workspace has no active tree.
  std::string Deps(const fs::path& ws) {
    RunResult r = TwIn(ws, {"deps", "--json"});
    if (r.exitCode != 0) {
      EXPECT_EQ(Code(r), "no_active_stack") << r.Describe();
      return "-";
    }
    auto j = ParseJSON(r.out);
    if (!j) return "<no deps>";
    std::string out;
    for (const auto& e : (*j)["changesets"]) {
      api::Changeset* cs = Changeset(e["changeset_id"].get<std::string>());
      out += (out.empty() ? "" : " ") + (cs ? cs->title() : std::string("?")) + ":" + e.value("status", "");
    }
    return out;
  }
  // The id of the changeset with that title.
  std::string Titled(const std::string& title) {
    auto lock = server().model().Acquire();
    for (const auto* cs : store().AuthoredOn(*server().model().FindSlice("acme", "app"))) {
      if (cs->title() == title) return cs->id();
    }
    ADD_FAILURE() << "no changeset " << title;
    return "cs_0000";
  }
};

// create -> create -> submit -> sync -> edit -> create -> submit.
TEST_P(JourneyE2E, CreateCreateSubmitSyncEditCreateSubmit) {
  Step s3{.what = "submit the path",
          .otherLanding = true,
          .tw = {"submit"},
          .err = "",
          .status = {},
          .deps = "-",
          .errMoved = "keeps its base; run tw sync",
          .depsMoved = "Q:submitted R:submitted"};
  Walk({"create-create-submit",
        {{.what = "create Q", .edit = {{"q.txt", "q\n"}}, .tw = {"create", "-m", "Q"}, .status = {"q.txt"},
          .deps = "Q:draft"},
         {.what = "create R on it", .edit = {{"r.txt", "r\n"}}, .tw = {"create", "-m", "R"}, .status = {"r.txt"},
          .deps = "Q:draft R:draft"},
         s3,
         {.what = "sync", .tw = {"sync"}, .status = {}, .deps = "-", .files = {{"q.txt", "q\n"}, {"r.txt", "r\n"}}},
         {.what = "edit and create E", .edit = {{"e.txt", "e\n"}}, .tw = {"create", "-m", "E"}, .status = {"e.txt"},
          .deps = "E:draft"},
         {.what = "submit E", .tw = {"submit"}, .status = {}, .deps = "-"}},
        {{"q.txt", "q\n"}, {"r.txt", "r\n"}, {"e.txt", "e\n"}}});
}

// cs submit lands the only changeset; then modify, sync, create, submit.
TEST_P(JourneyE2E, CsSubmitThenEditModifySyncCreateSubmit) {
  Walk({"cs-submit",
        {{.what = "create Q", .edit = {{"q.txt", "q\n"}}, .tw = {"create", "-m", "Q"}, .status = {"q.txt"},
          .deps = "Q:draft"},
         {.what = "cs submit", .otherLanding = true, .tw = {"cs", "submit"}, .status = {}, .deps = "-",
          .errMoved = "run tw sync to bring", .depsMoved = "Q:submitted"},
         // Nothing takes the edit yet; the refusal says what does.
         {.what = "edit, then modify", .edit = {{"e.txt", "e\n"}}, .tw = {"modify"}, .rc = 1,
          .err = "no current changeset in workspace\nhint: Run tw create first.", .status = {"e.txt"}, .deps = "-",
          .errMoved = "is submitted and takes no new patchset\nhint: It has landed: run tw sync to move the "
                      "workspace onto it",
          .depsMoved = "Q:submitted"},
         {.what = "sync keeps the edit", .tw = {"sync"}, .status = {"e.txt"}, .deps = "-",
          .files = {{"e.txt", "e\n"}, {"q.txt", "q\n"}}},
         {.what = "create E", .tw = {"create", "-m", "E"}, .status = {"e.txt"}, .deps = "E:draft"},
         {.what = "submit E", .tw = {"submit"}, .status = {}, .deps = "-"}},
        {{"q.txt", "q\n"}, {"e.txt", "e\n"}}});
}

// cs submit, then straight to the next edit and tw create.
TEST_P(JourneyE2E, CsSubmitThenEditCreateSubmit) {
  Walk({"cs-submit-create",
        {{.what = "create Q", .edit = {{"q.txt", "q\n"}}, .tw = {"create", "-m", "Q"}, .status = {"q.txt"},
          .deps = "Q:draft"},
         {.what = "cs submit", .otherLanding = true, .tw = {"cs", "submit"}, .status = {}, .deps = "-",
          .errMoved = "run tw sync to bring", .depsMoved = "Q:submitted"},
         // With the other landing in between, the new tree waits for a sync.
         {.what = "create B before a sync", .edit = {{"b2.txt", "b2\n"}}, .tw = {"create", "-m", "B"}, .rc = 1,
          .err = "Run tw sync to bring them in (your edits are kept), then run tw create again.",
          .status = {"b2.txt"}, .deps = "Q:submitted", .runs = Step::kMovedOnly},
         {.what = "sync", .tw = {"sync"}, .status = {"b2.txt"}, .deps = "-", .runs = Step::kMovedOnly},
         {.what = "create B", .edit = {{"b2.txt", "b2\n"}}, .tw = {"create", "-m", "B"}, .status = {"b2.txt"},
          .deps = "B:draft"},
         {.what = "submit B", .tw = {"submit"}, .status = {}, .deps = "-"}},
        {{"q.txt", "q\n"}, {"b2.txt", "b2\n"}}});
}

// A child whose replay onto its landed parent conflicts with the main line:
// blocked, then restack (which says to sync), sync marks the conflict,
// resolve, continue, submit.
TEST_P(JourneyE2E, BlockedChildRestackResolveContinueSubmit) {
  const std::string markers =
      "<<<<<<< tarnwick update local\ndee child\n||||||| tarnwick update base\ndee\n=======\ndee main\n"
      ">>>>>>> tarnwick update remote\n";
  Walk({"blocked-child",
        {{.what = "sync onto sub/d.txt", .mainLine = {{"sub/d.txt", "dee\n"}}, .tw = {"sync"}, .status = {},
          .deps = "-"},
         {.what = "create P", .edit = {{"p.txt", "p\n"}}, .tw = {"create", "-m", "P"}, .status = {"p.txt"},
          .deps = "P:draft"},
         {.what = "create C", .edit = {{"sub/d.txt", "dee child\n"}}, .tw = {"create", "-m", "C"},
          .status = {"sub/d.txt"}, .deps = "P:draft C:draft"},
         {.what = "submit: C is blocked",
          .mainLine = {{"sub/d.txt", "dee main\n"}},
          .otherLanding = true,
          .tw = {"submit"},
          .rc = 1,
          .err = "could not submit every changeset\nhint: Run tw sync to bring in what landed and mark the "
                 "conflicts, fix the markers, then run tw restack --continue and tw submit again.\n",
          .status = {"sub/d.txt"},
          .deps = "P:submitted C:draft",
          .files = {{"sub/d.txt", "dee child\n"}}},
         {.what = "submit again: still refused", .tw = {"submit"}, .rc = 1,
          .err = "records unresolved conflicts in patchset 2: /acme/app/sub/d.txt\nhint: Run tw restack",
          .status = {"sub/d.txt"}, .deps = "P:submitted C:draft"},
         {.what = "restack names sync", .tw = {"restack"}, .rc = 1, .err = "Run tw sync",
          .status = {"sub/d.txt"}, .deps = "P:submitted C:draft"},
         {.what = "sync marks the conflict", .tw = {"sync"}, .rc = 3,
          .err = "sync left 1 path(s) with conflict markers", .status = {"sub/d.txt"},
          .deps = "P:submitted C:draft", .files = {{"sub/d.txt", markers}, {"p.txt", "p\n"}}},
         {.what = "continue with markers left", .tw = {"restack", "--continue"}, .rc = 1,
          .err = "conflict markers remain in acme/app/sub/d.txt", .status = {"sub/d.txt"},
          .deps = "P:submitted C:draft"},
         {.what = "resolve and continue", .edit = {{"sub/d.txt", "dee child and main\n"}},
          .tw = {"restack", "--continue"}, .status = {"sub/d.txt"}, .deps = "P:submitted C:draft"},
         {.what = "submit C", .tw = {"submit"}, .status = {}, .deps = "-",
          .files = {{"sub/d.txt", "dee child and main\n"}}}},
        {{"p.txt", "p\n"}, {"sub/d.txt", "dee child and main\n"}}});
}

// The whole tree submitted at once, then a sync.
TEST_P(JourneyE2E, SubmitWithDependenciesThenSync) {
  Walk({"with-dependencies",
        {{.what = "create Q", .edit = {{"q.txt", "q\n"}}, .tw = {"create", "-m", "Q"}, .status = {"q.txt"},
          .deps = "Q:draft"},
         {.what = "create R", .edit = {{"r.txt", "r\n"}}, .tw = {"create", "-m", "R"}, .status = {"r.txt"},
          .deps = "Q:draft R:draft"},
         // The landed changesets are no edits of the workspace's own.
         {.what = "submit the tree", .otherLanding = true, .tw = {"submit", "--with-dependencies"}, .status = {},
          .deps = "Q:submitted R:submitted"},
         {.what = "sync", .edit = {{"e.txt", "mine\n"}}, .tw = {"sync"}, .status = {"e.txt"}, .deps = "-",
          .files = {{"q.txt", "q\n"}, {"r.txt", "r\n"}, {"e.txt", "mine\n"}}},
         {.what = "create E", .tw = {"create", "-m", "E"}, .status = {"e.txt"}, .deps = "E:draft"},
         {.what = "submit E", .tw = {"submit"}, .status = {}, .deps = "-"}},
        {{"q.txt", "q\n"}, {"r.txt", "r\n"}, {"e.txt", "mine\n"}}});
}

// A, M on A, T on M; M submitted alone is refused, since it would land
// ahead of A, the draft it stacks on; the hint's way (the path from the
// root) lands all three, in order.
TEST_P(JourneyE2E, ThreeLevelsWhereTheMiddleIsSubmittedFirst) {
  Walk({"middle-first",
        {{.what = "create A", .edit = {{"a1.txt", "a\n"}}, .tw = {"create", "-m", "A"}, .status = {"a1.txt"},
          .deps = "A:draft"},
         {.what = "create M", .edit = {{"m.txt", "m\n"}}, .tw = {"create", "-m", "M"}, .status = {"m.txt"},
          .deps = "A:draft M:draft"},
         {.what = "create T", .edit = {{"t.txt", "t\n"}}, .tw = {"create", "-m", "T"}, .status = {"t.txt"},
          .deps = "A:draft M:draft T:draft"},
         {.what = "submit M alone", .otherLanding = true, .tw = {"@submit-middle"}, .rc = 1,
          .err = " (draft), which has not landed; it cannot land before it\nhint: Run tw switch ",
          .status = {"t.txt"}, .deps = "A:draft M:draft T:draft"},
         {.what = "sync", .tw = {"sync"}, .status = {"t.txt"}, .deps = "A:draft M:draft T:draft",
          .files = {{"a1.txt", "a\n"}, {"m.txt", "m\n"}, {"t.txt", "t\n"}}},
         {.what = "submit the path", .tw = {"submit"}, .status = {}, .deps = "-"}},
        {{"a1.txt", "a\n"}, {"m.txt", "m\n"}, {"t.txt", "t\n"}}});
}

INSTANTIATE_TEST_SUITE_P(MainLine, JourneyE2E, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithAnotherLanding" : "Alone"; });

}  // namespace
}  // namespace tw::e2e
