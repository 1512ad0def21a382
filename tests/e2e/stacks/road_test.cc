// What the stacked road says when it stops, through the real binary: one
// changeset selector rule for every command that takes one; a tw create
// that stops between adding its changeset and giving it its edits (a fault,
// or kill -9 there) and its retry; a landing whose follow-up read fails; a
// tree sync whose server restack succeeded but whose tree could not be read
// back, and what modify says then; a one-changeset submission the server
// refused before anything was submitted.
#include "harness/paused_run.h"
#include "stacks_e2e.h"

namespace tw::e2e {
namespace {

using testserver::Fault;

class RoadE2E : public StacksE2E {
 protected:
  // A tree of two changesets whose ids share their first four digits:
  // cs_abcd11110001 (a.txt) with cs_abcd22220002 (b.txt) on it; the
  // workspace holds both and is on the second.
  fs::path TwinTree() {
    fs::path ws = Checkout();
    auto edit = [&](const std::string& path, const std::string& data) {
      return Json{{"op", "upsert"},
                  {"path", path},
                  {"content_hash", testserver::Content(server()).PutBlob(data)},
                  {"mode", 0100644}};
    };
    auto changeset = [&](const std::string& id, const std::string& ps, const std::string& parentPs, Json e) {
      Json p = {{"id", ps}, {"number", 1}, {"base_commit_id", base_}, {"file_edits", Json::array({e})}};
      if (!parentPs.empty()) {
        p["base_kind"] = "patchset";
        p["base_patchset_id"] = parentPs;
      }
      return Json{{"id", id}, {"status", "draft"}, {"author", "alice"}, {"title", id}, {"current_patchset_id", ps},
                  {"stack_id", "dep_1"}, {"patchsets", Json::array({p})}};
    };
    Control("changeset.put_stack",
            Json{{"id", "dep_1"},
                 {"authoring_slice", {{"account", "acme"}, {"slice", "app"}}},
                 {"status", "open"},
                 {"base_commit_id", base_},
                 {"root_entry_id", kA},
                 {"entries",
                  Json::array({{{"changeset_id", kA},
                                {"changeset", changeset(kA, "ps_a1", "", edit("/acme/app/a.txt", "A\n"))}},
                               {{"changeset_id", kB},
                                {"parent_changeset_id", kA},
                                {"parent_patchset_id", "ps_a1"},
                                {"changeset", changeset(kB, "ps_b1", "ps_a1", edit("/acme/app/b.txt", "B\n"))}}})}});
    WriteText(ws / "acme/app/a.txt", "A\n");
    WriteText(ws / "acme/app/b.txt", "B\n");
    Json st = State(ws);
    st["current_changeset_id"] = kB;
    st["current_patchset_id"] = "ps_b1";
    st["active_stack_id"] = "dep_1";
    WriteText(ws / ".tw/state.json", st.dump(2));
    server().journal().Clear();
    return ws;
  }
  std::vector<std::string> Changed(const fs::path& ws) {
    RunResult r = TwIn(ws, {"status", "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    std::vector<std::string> out;
    Json j = ParseJSON(r.out).value_or(Json::object());
    for (const auto& p : j["changed_paths"]) out.push_back(p);
    return out;
  }
  size_t Entries(const std::string& tree) { return static_cast<size_t>(Tree(tree).entries_size()); }

  static constexpr const char* kA = "cs_abcd11110001";
  static constexpr const char* kB = "cs_abcd22220002";
};

TEST_F(RoadE2E, OneSelectorRuleForEveryCommand) {
  fs::path ws = TwinTree();
  const std::string both = "abcd111100, abcd222200";
  struct Case {
    std::vector<std::string> args;
    std::string message;  // a part of the coded error's message
  };
  // A prefix of both, in any case: ambiguous, naming both.
  const std::vector<Case> ambiguous = {
      {{"switch", "abcd"}, both},
      {{"switch", "ABCD"}, both},
      {{"up", "cs_abcd"}, both},
      {{"restack", "abcd"}, both},
      {{"move", "abcd", "--onto", "root"}, both},
      {{"move", "--before", "abcd"}, both},
      {{"reorder", "abcd", "abcd2"}, both},
      {{"insert", "--base", "abcd", "-m", "x"}, both},
      {{"detach", "abcd"}, both},
      // The server resolves these; its refusal lists the full ids.
      {{"submit", "--subtree", "abcd"}, "cs_abcd11110001, cs_abcd22220002"},
      {{"submit", "abcd"}, "cs_abcd11110001, cs_abcd22220002"},
      {{"cs", "show", "abcd"}, "cs_abcd11110001, cs_abcd22220002"},
      {{"show", "abcd"}, "cs_abcd11110001, cs_abcd22220002"},
      {{"diff", "abcd"}, "cs_abcd11110001, cs_abcd22220002"},
  };
  for (const auto& c : ambiguous) {
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    SCOPED_TRACE(args[0] + " " + args[1]);
    RunResult r = TwIn(ws, args);
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_EQ(Code(r), "ambiguous_changeset") << r.Describe();
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.Describe();
  }
  EXPECT_EQ(Calls("ChangesetStackService/Restack"), 0u);
  EXPECT_EQ(Calls("ChangesetService/SubmitChangeset"), 0u);
  EXPECT_EQ(Changeset(kA)->status(), "draft");
  EXPECT_EQ(State(ws)["current_changeset_id"], kB);

  // A selector never names an id shorter than itself.
  RunResult r = TwIn(ws, {"switch", "abcd11110001ff"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(r.err, "changeset not found\nhint: Run tw deps to inspect available changesets.\n");
  // Enough digits name one.
  r = TwIn(ws, {"switch", "ABCD1111"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "active: abcd111100\n");
  EXPECT_EQ(ReadText(ws / "acme/app/b.txt"), "bee\n");
}

TEST_F(RoadE2E, ACreateThatFailsAfterAddingItsChangesetIsFinishedByTheRetry) {
  fs::path ws = Checkout();
  WriteText(ws / "acme/app/a.txt", "ONE\n");
  std::string a = Create(ws, {"-m", "A"});
  std::string tree = State(ws)["active_stack_id"];

  WriteText(ws / "acme/app/new.txt", "new\n");
  server().faults().Add("ChangesetService/UpdateChangeset", Fault{grpc::StatusCode::INTERNAL, "disk full", 1});
  RunResult r = TwIn(ws, {"create", "-m", "B"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  ASSERT_EQ(Entries(tree), 2u);
  std::string left = Tree(tree).entries(1).changeset_id();
  EXPECT_EQ(r.err, "tw create added changeset " + Handle(left) + " to dependency tree " + tree +
                       " but could not give it its edits (disk full); the changeset is left empty\nhint: Run tw "
                       "create again: it gives this changeset the edits instead of adding another.\n");
  // The workspace stays where it was.
  EXPECT_EQ(State(ws)["current_changeset_id"], a);

  // The retry fills the one left, under a title given anew.
  server().journal().Clear();
  std::string b = Create(ws, {"-m", "B, again"});
  EXPECT_EQ(b, left);
  EXPECT_EQ(Calls("ChangesetStackService/AddStackEntry"), 0u);
  EXPECT_EQ(Entries(tree), 2u);
  EXPECT_EQ(Changeset(b)->title(), "B, again");
  EXPECT_EQ(Changeset(b)->patchsets_size(), 1);
  EXPECT_EQ(State(ws)["current_changeset_id"], b);
  EXPECT_FALSE(fs::exists(ws / ".tw/create-pending.json"));
  EXPECT_EQ(Changed(ws), std::vector<std::string>({"/acme/app/new.txt"}));
}

TEST_F(RoadE2E, ACreateKilledAfterAddingItsChangesetIsFinishedByTheRetry) {
  fs::path ws = Checkout();
  WriteText(ws / "acme/app/a.txt", "ONE\n");
  RunOptions o;
  o.cwd = ws;
  auto run = TwPaused({"create", "-m", "A"}, "create-added:1", o);
  ASSERT_TRUE(run);
  run->Kill();
  ASSERT_EQ(Calls("ChangesetStackService/AddStackEntry"), 1u);
  EXPECT_EQ(Calls("ChangesetService/UpdateChangeset"), 0u);
  EXPECT_TRUE(fs::exists(ws / ".tw/create-pending.json"));

  // A retry elsewhere (a new root with --root on a new tree is the same
  // place here) reuses it; nothing is added twice.
  std::string a = Create(ws, {"-m", "A"});
  EXPECT_EQ(Calls("ChangesetStackService/CreateStack"), 1u);
  EXPECT_EQ(Calls("ChangesetStackService/AddStackEntry"), 1u);
  std::string tree = State(ws)["active_stack_id"];
  ASSERT_EQ(Entries(tree), 1u);
  EXPECT_EQ(Tree(tree).entries(0).changeset_id(), a);
  EXPECT_EQ(Changeset(a)->patchsets_size(), 1);

  // Another one stopped in the same way, then a create that goes somewhere
  // else: the empty one is abandoned first.
  WriteText(ws / "acme/app/b.txt", "BEE\n");
  auto again = TwPaused({"create", "-m", "B"}, "create-added:1", o);
  ASSERT_TRUE(again);
  again->Kill();
  ASSERT_EQ(Entries(tree), 2u);
  std::string stopped = Tree(tree).entries(1).changeset_id();
  std::string root = Create(ws, {"-m", "R", "--root"});
  EXPECT_NE(root, stopped);
  EXPECT_EQ(Changeset(stopped)->status(), "abandoned");
}

TEST_F(RoadE2E, ALandingWhoseFollowUpReadFailsIsStillReported) {
  fs::path ws = Checkout();
  WriteText(ws / "acme/app/a.txt", "ONE\n");
  std::string a = Create(ws, {"-m", "A"});
  server().faults().Add("RepositoryService/GetCommit", Fault{grpc::StatusCode::INTERNAL, "index busy", 1});
  RunResult r = TwIn(ws, {"cs", "submit"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  std::string commit = Changeset(a)->commit_id();
  EXPECT_EQ(r.out, "submitted changeset " + Handle(a) + " to refs/global/main\nview: https://web.test/cs/" + Handle(a) +
                       "\nlanded as commit " + commit + " (a commit id, not a changeset id; share the view link)\n");
  EXPECT_EQ(r.err, "warning: the changeset landed, but the workspace keeps its base (reading commit " + commit +
                       " failed: index busy); run tw sync\n");
  EXPECT_EQ(State(ws)["base_commit_id"], base_);
  // The landed changeset is no edit of the workspace's own; sync moves on.
  EXPECT_EQ(Changed(ws), std::vector<std::string>());
  r = TwIn(ws, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(State(ws)["base_commit_id"], commit);
  EXPECT_EQ(State(ws).value("active_stack_id", ""), "");
  EXPECT_EQ(Changed(ws), std::vector<std::string>());
}

TEST_F(RoadE2E, ATreeSyncThatCouldNotReadTheRestackedTreeBackIsFinishedBySync) {
  fs::path ws = TwinTree();
  std::string head = testserver::Content(server()).Commit({{"/acme/app/c.txt", FileChange{"sea\n"}}});
  // The tree reads fine before the restack and fails right after it.
  server().faults().Add("ChangesetStackService/GetStack", Fault{grpc::StatusCode::INTERNAL, "shard down", 1, {}, 1});
  RunResult r = TwIn(ws, {"sync"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(r.err, "the server restacked dependency tree dep_1 onto " + head + " (updated: " + std::string(kA) + ", " +
                       kB + "), but reading it back failed (shard down); this workspace's files and state were not "
                       "changed\nhint: Run tw sync again to finish moving the workspace onto the restacked tree.\n");
  EXPECT_EQ(State(ws)["current_patchset_id"], "ps_b1");
  EXPECT_FALSE(fs::exists(ws / "acme/app/c.txt"));
  // Still what it held: no edit of its own.
  EXPECT_EQ(Changed(ws), std::vector<std::string>({"/acme/app/b.txt"}));

  // modify cannot build on a patchset the changeset moved on from; the hint
  // names what works.
  WriteText(ws / "acme/app/b.txt", "B2\n");
  r = TwIn(ws, {"modify"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(r.err, "changeset abcd222200 has moved on to patchset 2; this workspace holds an earlier one\nhint: Run tw "
                   "create --message <title> to keep your edits in a new changeset on what this workspace holds; "
                   "without edits, tw sync brings the workspace onto it.\n");
  WriteText(ws / "acme/app/b.txt", "B\n");
  r = TwIn(ws, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ReadText(ws / "acme/app/c.txt"), "sea\n");
  EXPECT_EQ(State(ws)["current_patchset_id"], Changeset(kB)->current_patchset_id());
  EXPECT_EQ(State(ws)["base_commit_id"], head);
  EXPECT_EQ(Changed(ws), std::vector<std::string>({"/acme/app/b.txt"}));
  WriteText(ws / "acme/app/b.txt", "B2\n");
  r = TwIn(ws, {"modify"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
}

TEST_F(RoadE2E, ARefusedOneChangesetSubmitSaysNothingWasSubmitted) {
  fs::path ws = Checkout();
  WriteText(ws / "acme/app/a.txt", "ONE\n");
  std::string a = Create(ws, {"-m", "A"});
  server().faults().Add("ChangesetService/SubmitChangeset",
                        Fault{grpc::StatusCode::UNAVAILABLE, "maintenance", Fault::kAlways});
  RunResult r = TwIn(ws, {"submit"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(r.out.find("blocked " + Handle(a) + ": "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1), "nothing was submitted\n");
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "nothing was submitted");
  EXPECT_EQ(Changeset(a)->status(), "draft");
}

}  // namespace
}  // namespace tw::e2e
