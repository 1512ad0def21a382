// `tw workspace delete` of checkouts through the real binary: no edits,
// unheld edits, edits held by the tree's current patchsets, --force, each
// refusal, text and JSON reports.
#include <unistd.h>

#include "server/fault.h"
#include "server/journal.h"
#include "workspace_e2e.h"

namespace tw::e2e {
namespace {

using testserver::Fault;

// Makes checkouts, edits them on disk and checks what tw workspace delete reports and whether the
// directory is gone. Checkout supplies the server, the committed files and a fresh workspace.
// HoldEdits then writes a tree and a changeset straight into the server and points the workspace's
// state file at them, so edits can count as held without running tw create. The server's journal
// shows which calls a deletion made, and its faults make the tree unreachable.
class DeleteE2E : public WorkspaceE2E {
 protected:
  // The server is started and the two files are committed on the first call only. Later calls in
  // the same test add another workspace on the same commit, each under a name of its own.
  fs::path Checkout(const std::string& name = "ws") {
    if (!started_) {
      Start();
      base_ = Commit({{"/acme/app/a.txt", File("a\n")}, {"/acme/app/b.txt", File("b\n")}});
      started_ = true;
    }
    fs::path ws = MakeDir(name);
    RunResult r = TwIn(ws, {"init", "acme:app"});
    // EXPECT rather than ASSERT, because a fatal gtest assertion can be used only in a function
    // that returns void.
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    return ws;
  }
  // The workspace on tree dep_1 whose only changeset holds an edit of a.txt
  // to "held\n" and the deletion of b.txt.
  void HoldEdits(const fs::path& ws) {
    // The id cs_aaaa1111 must be the same in the tree's entry, the changeset and the state file,
    // and dep_1 the same in the tree and the state file, or the workspace's edits are not linked
    // to the changeset.
    std::string tree = R"({"id": "dep_1", "authoring_slice": {"account": "acme", "slice": "app"}, "entries": [
        {"changeset_id": "cs_aaaa1111"}]})";
    ASSERT_TRUE(server().Control("changeset.put_stack", Json::parse(tree)).ok());
    // Only p2 is current. The older p1 has a hash that cannot match and lacks the deletion of
    // b.txt, so a check that read p1 would wrongly find both edits unheld.
    std::string cs = R"({"id": "cs_aaaa1111", "authoring_slice": {"account": "acme", "slice": "app"},
        "current_patchset_id": "p2", "patchsets": [
          {"id": "p1", "file_edits": [{"op": "upsert", "path": "/acme/app/a.txt", "content_hash": "sha256:00"}]},
          {"id": "p2", "file_edits": [
            {"op": "upsert", "path": "/acme/app/a.txt", "content_hash": ")" +
                     HashOf("held\n") + R"("},
            {"op": "delete", "path": "/acme/app/b.txt"}]}]})";
    ASSERT_TRUE(server().Control("changeset.put", Json::parse(cs)).ok());
    // The state is read, changed in two fields and written back, so the rest of what init recorded
    // is kept. This needs a finished checkout.
    Json st = ReadJSON(ws / ".tw/state.json");
    st["current_changeset_id"] = "cs_aaaa1111";
    st["active_stack_id"] = "dep_1";
    WriteText(ws / ".tw/state.json", st.dump(2));
  }
  bool started_ = false;
  std::string base_;
};

TEST_F(DeleteE2E, ACleanCheckoutIsRemoved) {
  fs::path ws = Checkout();
  // The relative name is resolved against the current directory, and the report prints the full
  // path. Since the command runs outside the workspace, there is no line about the shell, unlike
  // for ws3 below.
  RunResult r = TwIn(ws.parent_path(), {"workspace", "delete", "ws"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "deleted checkout workspace " + ws.string() + " (acme:app)\n");
  EXPECT_FALSE(fs::exists(ws));
  // Nothing to hold: the tree is not asked for.
  EXPECT_EQ(server().journal().Count("ChangesetStackService/GetStack"), 0u);

  // From inside, by its alias, with JSON.
  fs::path ws2 = Checkout("ws2");
  r = TwIn(ws2, {"ws", "rm", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // The whole object is compared, so an added field fails the test too.
  EXPECT_EQ(ParseJSON(r.out).value(), Json::parse(R"({"path": ")" + ws2.string() +
                                                  R"(", "kind": "checkout", "slice": "acme:app", "deleted": true,
                                                  "discarded_edits": 0})"));
  fs::path ws3 = Checkout("ws3");
  r = TwIn(ws3, {"workspace", "remove"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "deleted checkout workspace " + ws3.string() +
                       " (acme:app)\nyour shell was in it: cd somewhere else\n");
  fs::path ws4 = Checkout("ws4");
  r = TwIn(ws4, {"workspace", "delete", "--quiet"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(ws4));
}

TEST_F(DeleteE2E, UnheldEditsAreRefusedUnlessForced) {
  fs::path ws = Checkout();
  // The workspace is on no changeset here, so this edit has nothing to hold it.
  WriteText(ws / "acme/app/a.txt", "changed\n");
  RunResult r = TwIn(ws, {"workspace", "delete"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, ws.string() + " has 1 local edit that no changeset holds: /acme/app/a.txt\nhint: Run tw create to "
                                 "keep them in a changeset, or tw workspace delete " +
                       ws.string() + " --force to discard them.\n");
  EXPECT_TRUE(fs::exists(ws / ".tw/slice.json"));

  // Six new files and the changed a.txt make 7 edits. The message lists the first five in path
  // order, a.txt and n0 to n3, and sums up n4 and n5 as "and 2 more".
  for (int i = 0; i < 6; i++) WriteText(ws / ("acme/app/n" + std::to_string(i)), "x");
  r = TwIn(ws, {"workspace", "delete", "--json"});
  EXPECT_EQ(r.exitCode, 1);
  Json err = ParseJSON(r.err).value()["error"];
  EXPECT_EQ(err["code"], "local_edits");
  EXPECT_EQ(err["message"], ws.string() +
                                " has 7 local edits that no changeset holds: /acme/app/a.txt, /acme/app/n0, "
                                "/acme/app/n1, /acme/app/n2, /acme/app/n3 and 2 more");

  // --force skips the refusal but still counts the edits, so the report can say that 7 were
  // discarded.
  r = TwIn(ws, {"workspace", "delete", "--force"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "deleted checkout workspace " + ws.string() +
                       " (acme:app), discarding 7 local edit(s)\nyour shell was in it: cd somewhere else\n");
  EXPECT_FALSE(fs::exists(ws));

  fs::path ws2 = Checkout("ws2");
  // Removing a tracked file is an edit as well, and is counted as 1 below.
  fs::remove(ws2 / "acme/app/b.txt");
  r = TwIn(home(), {"workspace", "delete", "--force", "--json", ws2.string()});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json j = ParseJSON(r.out).value();
  EXPECT_EQ(j["discarded_edits"], 1);
  EXPECT_EQ(j["deleted"], true);
}

TEST_F(DeleteE2E, EditsHeldByTheTreeAreNotRefused) {
  fs::path ws = Checkout();
  HoldEdits(ws);
  WriteText(ws / "acme/app/a.txt", "held\n");
  fs::remove(ws / "acme/app/b.txt");
  // Edited again after the patchset: no longer held.
  WriteText(ws / "acme/app/a.txt", "held, then changed\n");
  RunResult r = TwIn(ws, {"workspace", "delete"});
  EXPECT_EQ(r.exitCode, 1);
  // Only a.txt is named, which shows that the deletion of b.txt counts as held by p2.
  EXPECT_NE(r.err.find("has 1 local edit that no changeset holds: /acme/app/a.txt"), std::string::npos) << r.err;
  // The tree has one changeset, and it is fetched once.
  EXPECT_EQ(server().journal().Count("ChangesetService/GetChangeset"), 1u);

  // With the exact bytes back, the file's hash equals the one in p2 again, so the deletion goes
  // through without --force.
  WriteText(ws / "acme/app/a.txt", "held\n");
  r = TwIn(home(), {"workspace", "delete", ws.string()});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_FALSE(fs::exists(ws));
}

TEST_F(DeleteE2E, EditsThatCannotBeCheckedAreRefusedUnlessForced) {
  fs::path ws = Checkout();
  HoldEdits(ws);
  WriteText(ws / "acme/app/a.txt", "held\n");
  // The tree cannot be had and is not cached.
  server().faults().Add("ChangesetStackService/GetStack",
                        Fault{.code = grpc::StatusCode::UNAVAILABLE, .times = Fault::kAlways});
  RunResult r = TwIn(ws, {"workspace", "delete"});
  EXPECT_EQ(r.exitCode, 1);
  // A result of 0 from rfind with position 0 means that the text starts with this. The reason
  // after the colon is left open.
  EXPECT_EQ(r.err.rfind("cannot tell whether " + ws.string() + " has local edits: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("hint: Run tw workspace delete " + ws.string() +
                       " --force to delete it anyway, discarding any.\n"),
            std::string::npos);

  // Once status cached the tree, offline deletion checks against it.
  server().faults().Clear();
  ASSERT_EQ(TwIn(ws, {"status"}).exitCode, 0);
  // The fault is back before the deletion, so the tree can come only from what status cached. The
  // file a.txt still reads "held\n" and so counts as held, and no --force is needed.
  server().faults().Add("ChangesetStackService/GetStack",
                        Fault{.code = grpc::StatusCode::UNAVAILABLE, .times = Fault::kAlways});
  r = TwIn(ws.parent_path(), {"workspace", "delete", "ws"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_FALSE(fs::exists(ws));

  // No sign-in: a checkout always needs one to tell.
  fs::path ws2 = Checkout("ws2");
  UnsetEnv("TW_TOKEN");
  r = TwIn(ws2, {"workspace", "delete", "--json"});
  EXPECT_EQ(r.exitCode, 1);
  // ws2 has no edits at all, yet the code is edits_unknown: the refusal is about not being able to
  // tell, and is kept apart from local_edits.
  EXPECT_EQ(ParseJSON(r.err).value()["error"]["code"], "edits_unknown");
  r = TwIn(ws2, {"workspace", "delete", "--force", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseJSON(r.out).value()["discarded_edits"], 0);
  EXPECT_FALSE(fs::exists(ws2));
}

TEST_F(DeleteE2E, Refusals) {
  fs::path ws = Checkout();
  fs::create_directories(ws / "acme/app/sub");

  // Run from a folder inside the workspace, the command does not climb to the root and delete
  // that; it names the root to pass instead.
  RunResult r = TwIn(ws / "acme/app/sub", {"workspace", "delete"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, (ws / "acme/app/sub").string() + " is inside the workspace at " + ws.string() +
                       "\nhint: Pass the workspace's own directory: tw workspace delete " + ws.string() + "\n");

  r = TwIn(ws, {"workspace", "delete", "a", "b"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("expected at most 1 argument(s), got 2"), std::string::npos) << r.err;

  r = TwIn(home(), {"workspace", "delete", "nowhere"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("not in a tarnwick workspace"), std::string::npos) << r.err;

  // Another workspace inside, or a git repository at the top: refused
  // without --force, because the edit check does not see into them.
  fs::path inner = ws / "acme/app/inner";
  // A .tw folder with a slice.json is enough to count as a nested workspace, so no second init is
  // needed.
  fs::create_directories(inner / ".tw");
  WriteText(inner / ".tw/slice.json", R"({"account": "acme", "slice": "lib"})");
  r = TwIn(ws, {"workspace", "delete", "--json"});
  EXPECT_EQ(r.exitCode, 1);
  // (The scan's warning about the nested workspace comes first.)
  EXPECT_NE(r.err.find("\"code\": \"nested_workspace\""), std::string::npos) << r.err;
  // The nested workspace goes first, so that the next refusal can come only from .git. An empty
  // .git folder is enough for it.
  fs::remove_all(inner);
  fs::create_directories(ws / ".git");
  r = TwIn(ws, {"workspace", "delete", "--json"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(ParseJSON(r.err).value()["error"]["code"], "git_repository") << r.err;
  EXPECT_TRUE(fs::exists(ws / "acme/app/a.txt"));

  // --force removes it all, without following a link out of it.
  fs::path outside = MakeDir("outside");
  WriteText(outside / "keep.txt", "keep");
  // The link lies inside the tree to be removed and points outside it. A removal that went through
  // the link would take keep.txt with it.
  fs::create_directory_symlink(outside, ws / ".git/linked");
  r = TwIn(ws, {"workspace", "delete", "--force"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_FALSE(fs::exists(ws));
  EXPECT_EQ(ReadText(outside / "keep.txt"), "keep");
}

TEST_F(DeleteE2E, TheHomeFolderIsNeverDeletedEvenNamedThroughALink) {
  fs::path ws = Checkout("realhome");
  // HOME names the workspace through a linked parent.
  fs::path via = MakeDir("via");
  fs::create_directory_symlink(ws.parent_path(), via / "link");
  // HOME and ws now spell the same directory in two ways, so comparing the paths as text would
  // miss the match. --force does not lift this refusal.
  SetEnv("HOME", (via / "link" / "realhome").string());
  RunResult r = TwIn(ws, {"workspace", "delete", "--force"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "refusing to delete your home directory\nhint: Move the workspace out of your home directory's "
                   "root first.\n");
  EXPECT_TRUE(fs::exists(ws / ".tw/slice.json"));
}

}  // namespace
}  // namespace tw::e2e
