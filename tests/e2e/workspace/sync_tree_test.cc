// `tw sync` of a workspace on a dependency tree, through the real binary:
// uncaptured edits refused, a restack onto the new head (with conflicts in
// two changesets, or merged when the main line changed other lines), a
// landed tree left, and a submitted parent whose open
// child becomes a root.
#include "proto/core/v1/changeset.pb.h"
#include "server/changeset_model.h"
#include "server/journal.h"
#include "workspace_e2e.h"

namespace tw::e2e {
namespace {

namespace api = tarnwick::core::v1;

// Compared with the whole output of `tw status --local`, so one extra line, such as a changed path
// or a conflict, fails the test.
constexpr const char* kClean =
    "workspace: acme:app\nlocal: showing this workspace's own edits; --local\nstatus: clean\n";

// Each test calls TreeCheckout first, since it fills base_ and puts the tree on the server. It
// then moves the main line with Commit or a changeset with SetStatus, runs the binary, and
// compares what tw printed, the files under the workspace and .tw, and the calls in the server's
// journal.
class SyncTreeE2E : public WorkspaceE2E {
 protected:
  static constexpr const char* kA = "1\nA\n3\n";
  // Replaces the only line of b.txt, so a different main-line edit of that line conflicts.
  static constexpr const char* kB = "bee B\n";

  // A checkout of acme:app (a.txt, b.txt, c.txt) on the tree dep_1:
  // cs_aaaa1111 edits a.txt, its child cs_bbbb2222 edits b.txt. The
  // workspace is on `current` and holds the tree's content down to it.
  fs::path TreeCheckout(const std::string& current) {
    Start();
    // Committed before init, so the workspace starts at base_; the changesets below name the same
    // commit as their base.
    base_ = Commit({{"/acme/app/a.txt", File("1\n2\n3\n")},
                    {"/acme/app/b.txt", File("bee\n")},
                    {"/acme/app/c.txt", File("sea\n")}});
    fs::path ws = MakeDir("ws");
    RunResult r = TwIn(ws, {"init", "acme:app"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    // The hash and the blob id come from the same data, so the edit points at content the server
    // already holds.
    auto edit = [&](const std::string& path, const std::string& data) {
      return Json{{"op", "upsert"},
                  {"path", path},
                  {"content_hash", content().PutBlob(data)},
                  {"blob_id", testserver::ContentModel::BlobID(data)},
                  {"mode", 0100644}};
    };
    // Captures base_ through this, so the commit above must come first. Each changeset gets one
    // patchset with its own edit only; the child does not repeat its parent's edit of a.txt.
    auto changeset = [&](const std::string& id, const std::string& ps, Json e) {
      return Json{{"id", id},
                  {"status", "draft"},
                  {"author", "alice"},
                  {"current_patchset_id", ps},
                  {"patchsets", Json::array({{{"id", ps}, {"number", 1}, {"base_commit_id", base_},
                                              {"file_edits", Json::array({e})}}})}};
    };
    Json tree = {{"id", "dep_1"},
                 {"authoring_slice", {{"account", "acme"}, {"slice", "app"}}},
                 {"status", "open"},
                 {"base_commit_id", base_},
                 {"root_entry_id", "cs_aaaa1111"},
                 {"entries",
                  Json::array({{{"changeset_id", "cs_aaaa1111"},
                                {"changeset", changeset("cs_aaaa1111", "ps_a1", edit("/acme/app/a.txt", kA))}},
                               {{"changeset_id", "cs_bbbb2222"},
                                {"parent_changeset_id", "cs_aaaa1111"},
                                {"changeset", changeset("cs_bbbb2222", "ps_b1", edit("/acme/app/b.txt", kB))}}})}};
    // The tree goes straight to the server, so the workspace has to be told about it by the
    // state.json edit below.
    auto res = server().Control("changeset.put_stack", tree);
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. A failure here is
    // recorded and the setup runs on.
    EXPECT_TRUE(res.ok()) << res.error().Text();
    // Read, changed and written back, so the other fields that init stored, the base commit among
    // them, stay as they were.
    Json st = ReadJSON(ws / ".tw/state.json");
    st["current_changeset_id"] = current;
    // Anything but cs_aaaa1111 gets the child's patchset, so pass only one of the two ids.
    st["current_patchset_id"] = current == "cs_aaaa1111" ? "ps_a1" : "ps_b1";
    st["active_stack_id"] = "dep_1";
    WriteText(ws / ".tw/state.json", st.dump(2));
    WriteText(ws / "acme/app/a.txt", kA);
    // On the parent, b.txt stays as init left it, because the child's edit lies beyond the
    // workspace's place in the tree.
    if (current == "cs_bbbb2222") WriteText(ws / "acme/app/b.txt", kB);
    return ws;
  }
  // A failed ASSERT leaves only this helper; the calling test continues.
  void SetStatus(const std::string& id, const std::string& status) {
    auto res = server().Control("changeset.set_status", Json{{"id", id}, {"status", status}});
    ASSERT_TRUE(res.ok()) << res.error().Text();
  }
  // Joins four metadata files into one string to compare before and after a command. A missing
  // file counts as "-", so creating or deleting conflicts.json shows up as well as a changed byte.
  std::string Metadata(const fs::path& ws) {
    std::string out;
    for (const char* f : {"slice.json", "state.json", "base_snapshot.json", "conflicts.json"}) {
      out += fs::exists(ws / ".tw" / f) ? ReadText(ws / ".tw" / f) : "-";
    }
    return out;
  }
  size_t Calls(const std::string& method) { return server().journal().Count(method); }

  std::string base_;
};

TEST_F(SyncTreeE2E, EditsTheChangesetDoesNotHoldAreRefused) {
  fs::path ws = TreeCheckout("cs_bbbb2222");
  WriteText(ws / "acme/app/c.txt", "uncaptured\n");
  // The main line changes the same file, so a sync that went ahead would have new content for
  // c.txt and could overwrite the uncaptured text.
  Commit({{"/acme/app/c.txt", File("sea2\n")}});
  std::string before = Metadata(ws);
  RunResult r = TwIn(ws, {"sync"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(r.err, "workspace has local changes not captured in the active changeset (1 path(s): /acme/app/c.txt)\n"
                   "hint: Run tw modify before syncing dependencies.\n");
  EXPECT_EQ(Metadata(ws), before);
  EXPECT_EQ(ReadText(ws / "acme/app/c.txt"), "uncaptured\n");
  // The refusal has to come before the server is asked to move the tree, or the changesets would
  // change while the workspace stayed behind.
  EXPECT_EQ(Calls("ChangesetStackService/Restack"), 0u);
}

TEST_F(SyncTreeE2E, TheTreeIsRestackedOntoTheNewHead) {
  fs::path ws = TreeCheckout("cs_bbbb2222");
  // Nothing moved and nothing needs a restack: up to date.
  RunResult r = TwIn(ws, {"sync", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseJSON(r.out).value()["status"], "up_to_date");
  EXPECT_EQ(Calls("ChangesetStackService/Restack"), 0u);

  // Touches a file neither changeset edits, so the restack has nothing to merge.
  std::string head = Commit({{"/acme/app/c.txt", File("sea2\n")}});
  // Files that already hold their content are not rewritten.
  auto old = fs::last_write_time(ws / "acme/app/a.txt") - std::chrono::hours(1);
  // An hour back, so that a rewrite would show even where file times are coarse.
  fs::last_write_time(ws / "acme/app/a.txt", old);
  r = TwIn(ws, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(fs::last_write_time(ws / "acme/app/a.txt"), old);
  // Ids are shown without their first seven characters, cut to the next twelve. The one remote
  // path is c.txt; the files edited by the tree are not counted.
  EXPECT_EQ(r.out, "synced acme:app from " + base_.substr(7, 12) + " to " + head.substr(7, 12) +
                       "\nupdated 1 remote path(s)\nupdated: cs_aaaa1111, cs_bbbb2222\n");
  // No Restack had been called before the commit, so entry 0 belongs to the second sync.
  auto req = server().journal().Entries("ChangesetStackService/Restack").at(0).Request<api::RestackRequest>();
  EXPECT_EQ(req.stack_id(), "dep_1");
  EXPECT_EQ(req.target_base_commit_id(), head);
  EXPECT_EQ(ReadText(ws / "acme/app/a.txt"), kA);
  EXPECT_EQ(ReadText(ws / "acme/app/b.txt"), kB);
  EXPECT_EQ(ReadText(ws / "acme/app/c.txt"), "sea2\n");
  Json st = ReadJSON(ws / ".tw/state.json");
  EXPECT_EQ(st["base_commit_id"], head);
  EXPECT_EQ(st["current_changeset_id"], "cs_bbbb2222");
  EXPECT_EQ(st["active_stack_id"], "dep_1");
  const api::Changeset* b = testserver::ChangesetsOf(server()).Find("cs_bbbb2222");
  // Compared with the server's present value, not "ps_b1", since a restack can give the changeset
  // a new patchset.
  EXPECT_EQ(st["current_patchset_id"], b->current_patchset_id());
  EXPECT_EQ(ReadJSON(ws / ".tw/base_snapshot.json")["commit_id"], head);
  // The restack alone carries the edits over; sync does not upload them again from the workspace.
  EXPECT_EQ(Calls("ChangesetService/UpdateChangeset"), 0u);
  // The workspace holds exactly the tree again: status shows the
  // changeset's own edit over its parent, nothing else.
  r = TwIn(ws, {"status", "--json"});
  EXPECT_EQ(ParseJSON(r.out).value()["changed_paths"], Json::array({"/acme/app/b.txt"})) << r.out;
}

TEST_F(SyncTreeE2E, ARestackWithConflictsInTwoChangesets) {
  fs::path ws = TreeCheckout("cs_bbbb2222");
  std::string head = Commit({{"/acme/app/a.txt", File("1\nhead\n3\n")}, {"/acme/app/b.txt", File("bee head\n")}});
  RunResult r = TwIn(ws, {"sync", "--json"});
  // Exit code 3 means the sync ran and left conflicts, where a refusal gives 1. The JSON report is
  // still printed.
  EXPECT_EQ(r.exitCode, 3) << r.Describe();
  Json out = ParseJSON(r.out).value();
  EXPECT_EQ(out["status"], "conflicts");
  // Counts the whole tree, so it is 2 here although conflicts.json below records one.
  EXPECT_EQ(out["conflict_count"], 2);
  EXPECT_EQ(out["conflict_paths"], Json::array({"/acme/app/a.txt", "/acme/app/b.txt"}));
  EXPECT_EQ(out["updated_changesets"], Json::array({"cs_aaaa1111", "cs_bbbb2222"}));
  // The workspace moved to the first changeset with conflicts; only its
  // conflict got a marker file and a record.
  Json st = ReadJSON(ws / ".tw/state.json");
  EXPECT_EQ(st["current_changeset_id"], "cs_aaaa1111");
  const api::Changeset* a = testserver::ChangesetsOf(server()).Find("cs_aaaa1111");
  EXPECT_EQ(st["current_patchset_id"], a->current_patchset_id());
  EXPECT_EQ(ReadText(ws / "acme/app/a.txt"),
            "<<<<<<< tarnwick update local\n1\nA\n3\n||||||| tarnwick update base\n1\n2\n3\n=======\n1\nhead\n3\n"
            ">>>>>>> tarnwick update remote\n");
  // The workspace now stands on the parent, so b.txt holds the head's text without the child's
  // edit or markers.
  EXPECT_EQ(ReadText(ws / "acme/app/b.txt"), "bee head\n");
  Json conflicts = ReadJSON(ws / ".tw/conflicts.json");
  EXPECT_EQ(conflicts["changeset_id"], "cs_aaaa1111");
  ASSERT_EQ(conflicts["conflicts"].size(), 1u);
  EXPECT_EQ(conflicts["conflicts"][0]["path"], "/acme/app/a.txt");
  EXPECT_EQ(conflicts["new_base_commit_id"], head);
}

// A sync again while the markers remain names the files first; the hints,
// run in order, get the workspace through.
TEST_F(SyncTreeE2E, TheHintsAfterARestackWithConflictsLeadThrough) {
  fs::path ws = TreeCheckout("cs_bbbb2222");
  Commit({{"/acme/app/a.txt", File("1\nhead\n3\n")}, {"/acme/app/b.txt", File("bee head\n")}});
  RunResult r = TwIn(ws, {"sync"});
  ASSERT_EQ(r.exitCode, 3) << r.Describe();
  std::string before = Metadata(ws);

  r = TwIn(ws, {"sync"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(r.err,
            "workspace has unresolved sync conflicts in /acme/app/a.txt\n"
            "hint: Resolve the conflict markers in these files (tw status lists them), then run tw modify, then run "
            "tw sync again.\n");
  // The refused sync must leave the conflict record in place, because the later steps still depend
  // on it.
  EXPECT_EQ(Metadata(ws), before);
  r = TwIn(ws, {"status"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find("/acme/app/a.txt"), std::string::npos) << r.out;

  // A resolution that keeps both sides; modify puts it into the parent before the tree moves on.
  WriteText(ws / "acme/app/a.txt", "1\nA and head\n3\n");
  r = TwIn(ws, {"modify"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // The tree goes on to the child and its own conflict; the same steps
  // take that one.
  r = TwIn(ws, {"sync"});
  EXPECT_EQ(r.exitCode, 3) << r.Describe();
  EXPECT_NE(r.out.find("conflicts: 1 path(s)\n  /acme/app/b.txt\n"), std::string::npos) << r.out;
  EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["current_changeset_id"], "cs_bbbb2222");
  // The parent's resolution is carried down to the child, so a.txt does not conflict a second
  // time.
  EXPECT_EQ(ReadText(ws / "acme/app/a.txt"), "1\nA and head\n3\n");
  r = TwIn(ws, {"sync"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  // rfind from position 0 tests only how the text begins; the hint after it was compared in full
  // above.
  EXPECT_EQ(r.err.rfind("workspace has unresolved sync conflicts in /acme/app/b.txt\n", 0), 0u) << r.err;
  WriteText(ws / "acme/app/b.txt", "bee B head\n");
  r = TwIn(ws, {"modify"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  r = TwIn(ws, {"sync"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ReadText(ws / "acme/app/a.txt"), "1\nA and head\n3\n");
  EXPECT_EQ(ReadText(ws / "acme/app/b.txt"), "bee B head\n");
  r = TwIn(ws, {"status", "--local"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out.find("conflicts:"), std::string::npos) << r.out;
}

// The main line changed other lines of a file a changeset edits: the
// restack merges them, and the changeset's new patchset carries the merge,
// so landing it later keeps both changes.
TEST_F(SyncTreeE2E, ARestackMergesChangesToOtherLines) {
  fs::path ws = TreeCheckout("cs_bbbb2222");
  // A line added at the end, one line away from the changeset's edit of
  // line 2 (an edit of line 3, next to it, would be a conflict).
  std::string head = Commit({{"/acme/app/a.txt", File("1\n2\n3\nfour\n")}});
  RunResult r = TwIn(ws, {"sync", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json out = ParseJSON(r.out).value();
  EXPECT_EQ(out["status"], "synced") << r.out;
  // The default of 0 also accepts a report that leaves the count out.
  EXPECT_EQ(out.value("conflict_count", 0), 0) << r.out;
  // From the base 1, 2, 3 the changeset turns 2 into A and the head appends four, giving 1, A, 3,
  // four.
  EXPECT_EQ(ReadText(ws / "acme/app/a.txt"), "1\nA\n3\nfour\n");
  EXPECT_EQ(ReadText(ws / "acme/app/b.txt"), kB);
  EXPECT_FALSE(fs::exists(ws / ".tw/conflicts.json"));
  const api::Changeset* a = testserver::ChangesetsOf(server()).Find("cs_aaaa1111");
  const api::Patchset* ps = testserver::CurrentPatchset(*a);
  ASSERT_NE(ps, nullptr);
  EXPECT_EQ(ps->base_commit_id(), head);
  EXPECT_EQ(ps->conflicts_size(), 0);
  ASSERT_EQ(ps->file_edits_size(), 1);
  // The patchset must hold the merged text. With kA on the new base, landing it would delete the
  // line "four".
  EXPECT_EQ(ps->file_edits(0).content_hash(), HashOf("1\nA\n3\nfour\n"));
}

TEST_F(SyncTreeE2E, ALandedTreeIsLeft) {
  fs::path ws = TreeCheckout("cs_bbbb2222");
  // The head holds the content of both edits, as after landing, plus a change to c.txt. Only c.txt
  // then differs from the workspace, hence one remote path below.
  std::string head = Commit({{"/acme/app/a.txt", File(kA)}, {"/acme/app/b.txt", File(kB)},
                             {"/acme/app/c.txt", File("sea2\n")}});
  SetStatus("cs_aaaa1111", "submitted");
  SetStatus("cs_bbbb2222", "submitted");
  // The tree has a status of its own, set here in addition to those of its two changesets.
  ASSERT_TRUE(server().Control("changeset.stack_status", Json{{"id", "dep_1"}, {"status", "closed"}}).ok());
  RunResult r = TwIn(ws, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "synced acme:app from " + base_.substr(7, 12) + " to " + head.substr(7, 12) +
                       "\nbbbb2222 landed; workspace is now on the latest commit\nupdated 1 remote path(s)\n");
  Json st = ReadJSON(ws / ".tw/state.json");
  // Passes whether the key is absent or holds an empty string.
  EXPECT_EQ(st.value("current_changeset_id", ""), "");
  EXPECT_EQ(st.value("active_stack_id", ""), "");
  EXPECT_EQ(ReadText(ws / "acme/app/c.txt"), "sea2\n");
  EXPECT_EQ(Calls("ChangesetStackService/Restack"), 0u);
  EXPECT_EQ(TwIn(ws, {"status", "--local"}).out, kClean);
}

TEST_F(SyncTreeE2E, ASubmittedParentsOpenChildBecomesARoot) {
  fs::path ws = TreeCheckout("cs_aaaa1111");
  // The parent's content is now in the head, so the child can sit directly on it without losing
  // the edit of a.txt.
  std::string head = Commit({{"/acme/app/a.txt", File(kA)}});
  SetStatus("cs_aaaa1111", "submitted");
  RunResult r = TwIn(ws, {"sync", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  auto reparent = server().journal().Entries("ChangesetStackService/ReparentStackEntry");
  // ASSERT, because the next line reads element 0.
  ASSERT_EQ(reparent.size(), 1u);
  auto req = reparent[0].Request<api::ReparentStackEntryRequest>();
  EXPECT_EQ(req.changeset_id(), "cs_bbbb2222");
  // An empty parent id in the request is what makes the child a root.
  EXPECT_EQ(req.new_parent_changeset_id(), "");
  EXPECT_EQ(ParseJSON(r.out).value()["updated_changesets"], Json::array({"cs_bbbb2222"}));
  Json st = ReadJSON(ws / ".tw/state.json");
  // The workspace began on the parent, which is submitted, so sync moves it on to the open child.
  EXPECT_EQ(st["current_changeset_id"], "cs_bbbb2222");
  EXPECT_EQ(st["base_commit_id"], head);
  EXPECT_EQ(ReadText(ws / "acme/app/a.txt"), kA);
  // The setup did not write kB for this starting place, so sync itself must have put the child's
  // edit on disk.
  EXPECT_EQ(ReadText(ws / "acme/app/b.txt"), kB);
}

}  // namespace
}  // namespace tw::e2e
