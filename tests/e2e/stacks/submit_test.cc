// tw submit through the real binary: the active path (a landed root, then
// a draft restacked onto it; a restack conflict; a server without Restack;
// an entry that needs a restack; no waiting), a whole tree or a subtree
// (conflicts inside and outside, partial answers and failed publications
// as exit codes), and --with-dependencies naming another tree.
#include "stacks_e2e.h"

namespace tw::e2e {
namespace {

using testserver::Fault;

class SubmitTreeE2E : public StacksE2E {
 protected:
  // A (a.txt) with B on it (new.txt, and a.txt again when `clash`); the
  // workspace on B.
  fs::path Chain(bool clash = false) {
    fs::path ws = Checkout();
    WriteText(ws / "acme/app/a.txt", "ONE\n");
    a_ = Create(ws, {"-m", "A"});
    WriteText(ws / "acme/app/new.txt", "new\n");
    if (clash) WriteText(ws / "acme/app/a.txt", "TWO\n");
    b_ = Create(ws, {"-m", "B"});
    tree_ = State(ws)["active_stack_id"];
    server().journal().Clear();
    return ws;
  }
  // A new current patchset of the changeset with the path's content
  // replaced; `approvals` required of it.
  void NewPatchset(const std::string& id, const std::string& path, const std::string& text, int approvals = 0) {
    std::string hash = testserver::Content(server()).PutBlob(text);
    auto lock = server().model().Acquire();
    api::Changeset* cs = Changeset(id);
    api::Patchset ps = cs->patchsets(cs->patchsets_size() - 1);
    ps.set_id(id + "_ps" + std::to_string(cs->patchsets_size() + 1));
    ps.set_number(cs->patchsets_size() + 1);
    for (auto& e : *ps.mutable_file_edits()) {
      if (e.path() == path) e.set_content_hash(hash);
    }
    ps.mutable_submit_requirements()->set_required_approvals(approvals);
    *cs->add_patchsets() = ps;
    cs->set_current_patchset_id(ps.id());
    cs->set_current_patchset_number(ps.number());
  }
  std::string Lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

  std::string a_, b_, tree_;
};

TEST_F(SubmitTreeE2E, ALandedRootThenTheDraftRestackedOntoIt) {
  fs::path ws = Chain();
  std::string landed = Land(a_);
  RunResult r = TwIn(ws, {"submit"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // A landed before: only B's landing is news.
  EXPECT_EQ(r.out, Lines({"submitted " + Handle(b_)}));
  auto restack = LastRequest<api::RestackRequest>("ChangesetStackService/Restack");
  EXPECT_EQ(restack.start_changeset_id(), b_);
  EXPECT_EQ(restack.target_base_commit_id(), landed);
  api::Changeset* b = Changeset(b_);
  EXPECT_EQ(b->status(), "submitted");
  // The submission expected the restacked patchset.
  EXPECT_EQ(LastRequest<api::SubmitChangesetRequest>("ChangesetService/SubmitChangeset").expected_current_patchset_id(),
            b->patchsets(1).id());
  EXPECT_EQ(b->patchsets(1).kind(), "restack");
  // The main line from the workspace's base is just these two landings:
  // the workspace moves onto them and leaves the finished tree.
  EXPECT_EQ(r.err, "");
  Json st = State(ws);
  EXPECT_EQ(st["base_commit_id"], b->commit_id());
  EXPECT_EQ(st.value("active_stack_id", ""), "");
  EXPECT_EQ(st.value("current_changeset_id", ""), "");
  EXPECT_EQ(ReadJSON(ws / ".tw/base_snapshot.json")["commit_id"], b->commit_id());
  r = TwIn(ws, {"status", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseJSON(r.out).value()["changed_paths"], Json::array());
}

TEST_F(SubmitTreeE2E, ARestackConflictBlocksTheDraft) {
  fs::path ws = Chain(true);
  NewPatchset(a_, "/acme/app/a.txt", "ONE again\n");
  Land(a_);
  RunResult r = TwIn(ws, {"submit"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  // A landed before this submission: its landing is not said again.
  EXPECT_EQ(r.out, Lines({"blocked " + Handle(b_) + ": merge conflict while restacking onto landed base (/acme/app/a.txt)",
                          "dependencies partially submitted"}));
  // The conflict is resolved on what landed: sync brings it in.
  EXPECT_EQ(r.err, "could not submit every changeset\nhint: Run tw sync to bring in what landed and mark the "
                   "conflicts, fix the markers, then run tw restack --continue and tw submit again.\n");
  EXPECT_EQ(Calls("ChangesetService/SubmitChangeset"), 0u);
  EXPECT_EQ(Changeset(b_)->status(), "draft");
}

TEST_F(SubmitTreeE2E, WithoutRestackOnTheServerDraftsAreSubmittedAsTheyAre) {
  fs::path ws = Chain();
  Land(a_);
  server().faults().Add("ChangesetStackService/Restack", Fault{grpc::StatusCode::UNIMPLEMENTED, "", Fault::kAlways});
  RunResult r = TwIn(ws, {"submit"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // A landed before: only B's landing is news.
  EXPECT_EQ(r.out, Lines({"submitted " + Handle(b_)}));
  EXPECT_EQ(Changeset(b_)->status(), "submitted");
}

TEST_F(SubmitTreeE2E, AnEntryThatNeedsARestackIsBlocked) {
  fs::path ws = Chain();
  // A moved on (B was based on its first patchset) and is accepted, not
  // yet landed: nothing replays B onto it.
  NewPatchset(a_, "/acme/app/a.txt", "ONE again\n");
  Control("changeset.behaviour", {{"publish_polls", 3}});
  RunResult r = TwIn(ws, {"submit", "--json", "--no-watch"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  Json j = ParseJSON(r.out).value_or(Json());
  EXPECT_EQ(j["status"], "partial");
  ASSERT_EQ(j["results"].size(), 2u);
  EXPECT_EQ(j["results"][0]["status"], "pending_publish");
  EXPECT_EQ(j["results"][1]["blocked_reason"], "needs base update");
  EXPECT_EQ(Code(r), "submit_blocked");
}

TEST_F(SubmitTreeE2E, NothingBelowABlockedChangesetIsSubmitted) {
  fs::path ws = Chain();
  {
    // A waits for an approval; B is on A's current patchset.
    auto lock = server().model().Acquire();
    api::Changeset* a = Changeset(a_);
    a->mutable_patchsets(a->patchsets_size() - 1)->mutable_submit_requirements()->set_required_approvals(1);
  }
  RunResult r = TwIn(ws, {"submit", "--json"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  Json j = ParseJSON(r.out).value_or(Json());
  ASSERT_EQ(j["results"].size(), 2u);
  EXPECT_EQ(j["results"][0]["blocked_reason"], "changeset needs 1 approval(s), has 0");
  EXPECT_EQ(j["results"][1]["blocked_reason"], "base changeset has not landed");
  EXPECT_EQ(Code(r), "submit_blocked");
  // B was never offered: it would have landed ahead of A.
  EXPECT_EQ(Calls("ChangesetService/SubmitChangeset"), 1u);
  EXPECT_EQ(Changeset(b_)->status(), "draft");
  EXPECT_EQ(testserver::Content(server()).Head(), base_);
}

TEST_F(SubmitTreeE2E, WithoutWaitingAPendingRootRestacksNothing) {
  fs::path ws = Chain();
  Control("changeset.behaviour", {{"publish_polls", 3}});
  RunResult r = TwIn(ws, {"submit", "--no-watch"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, Lines({"pending_publish " + Handle(a_), "pending_publish " + Handle(b_)}));
  EXPECT_EQ(Calls("ChangesetStackService/Restack"), 0u);
}

TEST_F(SubmitTreeE2E, TreesAndSubtreesWithConflictsInsideAndOutside) {
  fs::path ws = Chain();
  // C: B's sibling under A, made from A's files.
  Json st = State(ws);
  st["current_changeset_id"] = a_;
  st["current_patchset_id"] = Changeset(a_)->current_patchset_id();
  WriteText(ws / ".tw/state.json", st.dump(2));
  fs::remove(ws / "acme/app/new.txt");
  WriteText(ws / "acme/app/c.txt", "c\n");
  std::string c = Create(ws, {"-m", "C"});

  // Conflicts recorded for C: a subtree of B proceeds, one of C does not,
  // nor does the whole tree.
  WriteText(ws / ".tw/conflicts.json",
            Json({{"changeset_id", c}, {"conflicts", Json::array({{{"path", "/acme/app/c.txt"}}})}}).dump());
  server().journal().Clear();
  for (const auto& args : std::vector<std::vector<std::string>>{{"submit", "--subtree", Handle(c)},
                                                                 {"submit", "--with-dependencies"}}) {
    RunResult r = TwIn(ws, args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "workspace has unresolved sync conflicts\nhint: Fix the conflict markers, then run tw restack "
                     "--continue and tw submit again.\n");
  }
  EXPECT_EQ(Calls("ChangesetStackService/SubmitStack"), 0u);
  // B's subtree lies below A, which has not landed: partial, and a failure.
  RunResult r = TwIn(ws, {"submit", "--subtree", Handle(b_)});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(LastRequest<api::SubmitStackRequest>("ChangesetStackService/SubmitStack").subtree_root_changeset_id(),
            Handle(b_));
  EXPECT_EQ(r.out, Lines({"blocked " + Handle(b_) + ": base changeset has not landed", "nothing was submitted"}));

  fs::remove(ws / ".tw/conflicts.json");
  r = TwIn(ws, {"submit", "--with-dependencies"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, Lines({"submitted " + Handle(a_), "submitted " + Handle(b_), "submitted " + Handle(c)}));
}

TEST_F(SubmitTreeE2E, PartialTreesAndFailedPublicationsExitNonZero) {
  fs::path ws = Chain();
  NewPatchset(a_, "/acme/app/a.txt", "ONE again\n", 1);
  RunResult r = TwIn(ws, {"submit", "--with-dependencies"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, Lines({"blocked " + Handle(a_) + ": changeset needs 1 approval(s), has 0",
                          "blocked " + Handle(b_) + ": base changeset has not landed", "nothing was submitted"}));
  EXPECT_EQ(r.err, "nothing was submitted\nhint: Fix what blocks it (above), then run tw submit again.\n");
}

TEST_F(SubmitTreeE2E, AFailedPublicationOfATreeExitsNonZero) {
  fs::path ws2 = Chain();
  Control("changeset.behaviour", {{"publish_polls", 1}, {"publish_fail_status", "publish_failed"}});
  RunResult r = TwIn(ws2, {"submit", "--with-dependencies", "--json"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(Code(r), "publish_failed");
  // The answer of the submission is still written: A waited for
  // publication, B below it.
  Json j = ParseJSON(r.out).value_or(Json());
  EXPECT_EQ(j["results"][0]["status"], "pending_publish");
  EXPECT_EQ(j["results"][1]["blocked_reason"], "base changeset has not landed");
}

TEST_F(SubmitTreeE2E, WithDependenciesTakesTheNamedChangesetsTree) {
  fs::path ws = Chain();
  WriteText(ws / "acme/app/other.txt", "other\n");
  std::string r0 = Create(ws, {"-m", "R", "--root"});
  std::string other = State(ws)["active_stack_id"];
  ASSERT_NE(other, tree_);
  // Back on the first tree.
  Json st = State(ws);
  st["active_stack_id"] = tree_;
  st["current_changeset_id"] = b_;
  WriteText(ws / ".tw/state.json", st.dump(2));
  RunResult r = TwIn(ws, {"submit", Handle(r0), "--with-dependencies"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(LastRequest<api::SubmitStackRequest>("ChangesetStackService/SubmitStack").stack_id(), other);
  EXPECT_EQ(Changeset(r0)->status(), "submitted");
  EXPECT_EQ(Changeset(a_)->status(), "draft");
  EXPECT_EQ(Changeset(b_)->status(), "draft");
}

}  // namespace
}  // namespace tw::e2e

namespace tw::e2e {
namespace {

TEST_F(SubmitTreeE2E, ASubtreeConflictCheckWithoutTreeReadsFallsBackToTheCurrentChangeset) {
  fs::path ws = Chain();
  // C on B; the workspace back on B, with conflicts recorded for C.
  WriteText(ws / "acme/app/c.txt", "c\n");
  std::string c = Create(ws, {"-m", "C"});
  Json st = State(ws);
  st["current_changeset_id"] = b_;
  st["current_patchset_id"] = Changeset(b_)->current_patchset_id();
  WriteText(ws / ".tw/state.json", st.dump(2));
  WriteText(ws / ".tw/conflicts.json",
            Json({{"changeset_id", c}, {"conflicts", Json::array({{{"path", "/acme/app/c.txt"}}})}}).dump());
  // C lies in B's subtree: refused while the tree can be read; without
  // GetStack only the current changeset's own conflicts would count.
  for (bool readable : {true, false}) {
    SCOPED_TRACE(readable ? "readable" : "unimplemented");
    server().faults().Clear();
    if (!readable) {
      server().faults().Add("ChangesetStackService/GetStack", Fault{grpc::StatusCode::UNIMPLEMENTED, "", 1});
    }
    server().journal().Clear();
    RunResult r = TwIn(ws, {"submit", "--subtree", Handle(b_), "--no-watch"});
    if (readable) {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "workspace has unresolved sync conflicts");
      EXPECT_EQ(Calls("ChangesetStackService/SubmitStack"), 0u);
    } else {
      EXPECT_EQ(Calls("ChangesetStackService/SubmitStack"), 1u) << r.Describe();
    }
  }
}

}  // namespace
}  // namespace tw::e2e
