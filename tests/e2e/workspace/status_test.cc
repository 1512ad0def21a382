// `tw status` through the real binary against the test server: each road of
// the edit loading (online with the server's validation, offline by
// Unavailable and by deadline, refused, --local), the dependency tree and
// its cache, the output forms, and bad input.
#include <functional>

#include "proto/core/v1/workspace.pb.h"
#include "server/fault.h"
#include "server/journal.h"
#include "workspace_e2e.h"

namespace tw::e2e {
namespace {

namespace api = tarnwick::core::v1;
using testserver::Fault;

// Runs the tw binary in a scratch workspace and compares its exit code, stdout and stderr with
// exact text or parsed JSON. A test first calls Checkout, which starts the server, commits three
// files, keeps the commit id in base_ and runs init; the other helpers need that server and that
// .tw folder. From there tests shape the outcome from two sides: by editing files and .tw metadata
// on disk, and by putting faults, trees or memberships into the server. The server's journal then
// shows which calls a command made. StatusTreeE2E builds on the same checkout and adds a
// dependency tree of two changesets.
class StatusE2E : public WorkspaceE2E {
 protected:
  // A checkout of acme:app at a commit holding a.txt (two lines), b.txt and
  // old.txt.
  fs::path Checkout() {
    Start();
    // The commit id goes into the validation request and into the trees the tests build, so it is
    // kept. The line counts in the expected texts follow from these contents.
    base_ = Commit({{"/acme/app/a.txt", File("one\ntwo\n")},
                    {"/acme/app/b.txt", File("bee\n")},
                    {"/acme/app/old.txt", File("old\n")}});
    fs::path ws = MakeDir("ws");
    RunResult r = TwIn(ws, {"init", "acme:app"});
    // EXPECT and not ASSERT: a fatal gtest assertion returns without a value, which does not
    // compile in a function that returns a path.
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    return ws;
  }
  // Edits a.txt (one line changed, one added), adds new.txt, deletes old.txt.
  static void Edit(const fs::path& ws) {
    // Against the base, "two" is removed and "TWO" and "three" are added, so a.txt counts +2 -1.
    // With new.txt (+1) and old.txt (-1) the total is +3 -2, which kEditedText spells out. Change
    // these contents and that text together.
    WriteText(ws / "acme/app/a.txt", "one\nTWO\nthree\n");
    WriteText(ws / "acme/app/new.txt", "n\n");
    fs::remove(ws / "acme/app/old.txt");
  }
  // Stores a dependency tree on the server from raw JSON. A failed ASSERT here returns from this
  // helper only; the calling test goes on.
  void PutTree(const std::string& json) {
    auto res = server().Control("changeset.put_stack", Json::parse(json));
    ASSERT_TRUE(res.ok()) << res.error().Text();
  }
  // Points the workspace at a changeset and a tree as if a command had done so. The file is read,
  // changed and written back so that its other members, such as the base commit, survive. An empty
  // stack means a changeset outside any tree.
  void SetState(const fs::path& ws, const std::string& changeset, const std::string& stack) {
    Json st = ReadJSON(ws / ".tw/state.json");
    st["current_changeset_id"] = changeset;
    st["active_stack_id"] = stack;
    WriteText(ws / ".tw/state.json", st.dump(2));
  }
  // By default the fault stays for the rest of the test. To move a method to another failure,
  // clear the faults first, as the tests below do.
  void Fail(const std::string& method, grpc::StatusCode code, int times = Fault::kAlways) {
    server().faults().Add(method, Fault{.code = code, .times = times});
  }
  // Counts from the start of the server or the last journal Clear, so the calls made by Checkout's
  // init are included unless the test clears first.
  size_t Calls(const std::string& method) { return server().journal().Count(method); }

  std::string base_;
};

// The first line, "workspace: acme:app" with its newline, is 20 characters (11 + 8 + 1). Tests
// that expect an offline or local line after it write that line themselves and append substr(20)
// of this text.
constexpr const char* kEditedText =
    "workspace: acme:app\n"
    "status: 3 changed path(s), +3 -2\n"
    "  modified  /acme/app/a.txt    +2 -1\n"
    "  added     /acme/app/new.txt  +1\n"
    "  deleted   /acme/app/old.txt  -1\n";

TEST_F(StatusE2E, CleanOnlineInTextAndJSON) {
  fs::path ws = Checkout();
  RunResult r = TwIn(ws, {"status"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "workspace: acme:app\nstatus: clean\n");
  // Nothing to check: the server is not asked to validate.
  EXPECT_EQ(Calls("WorkspaceService/ValidateWorkspaceDiff"), 0u);

  // Run from a subfolder and by the short name st: the workspace is found from below its root.
  r = TwIn(ws / "acme", {"st", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // The whole object is compared, so an extra member such as offline or local_only would fail here
  // too.
  EXPECT_EQ(ParseJSON(r.out).value(), Json::parse(R"({"workspace": "acme:app", "changed_path_count": 0,
      "changed_paths": [], "changes": [], "lines_added": 0, "lines_removed": 0})"));

  r = TwIn(ws, {"status", "extra", "args"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("unexpected arguments: extra args"), std::string::npos) << r.err;
}

TEST_F(StatusE2E, OnlineEditsAreValidatedByTheServer) {
  fs::path ws = Checkout();
  Edit(ws);
  RunResult r = TwIn(ws, {"status"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, kEditedText);
  // Exactly one validation per status run. The request carries the edits as hashes of the full new
  // content, not as line changes, and a modified file is sent as an upsert.
  auto calls = server().journal().Entries("WorkspaceService/ValidateWorkspaceDiff");
  ASSERT_EQ(calls.size(), 1u);
  auto req = calls[0].Request<api::ValidateWorkspaceDiffRequest>();
  EXPECT_EQ(req.workspace().id(), "acme:app");
  EXPECT_EQ(req.base_commit_id(), base_);
  ASSERT_EQ(req.file_edits_size(), 3);
  EXPECT_EQ(req.file_edits(0).op(), "upsert");
  EXPECT_EQ(req.file_edits(0).content_hash(), HashOf("one\nTWO\nthree\n"));
  EXPECT_EQ(calls[0].Authorization(), "Bearer tok-alice");

  // The server's answer decides the changed paths: measured against a newer
  // commit that already holds the edit of a.txt, only the others count.
  std::string head = Commit({{"/acme/app/a.txt", File("one\nTWO\nthree\n")}});
  // Only the recorded base commit moves; the base snapshot on disk still describes the old commit.
  // This makes the server's view and the local one differ: the server finds two changed paths,
  // while the local comparison still finds three.
  Json st = ReadJSON(ws / ".tw/state.json");
  st["base_commit_id"] = head;
  WriteText(ws / ".tw/state.json", st.dump(2));
  r = TwIn(ws, {"status", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json j = ParseJSON(r.out).value();
  EXPECT_EQ(j["changed_path_count"], 2);
  EXPECT_EQ(j["changed_paths"], Json::parse(R"(["/acme/app/new.txt", "/acme/app/old.txt"])"));
  // The changes list and the line totals come from the local comparison, so a.txt is still there
  // and lines_added is 3 (2 from a.txt, 1 from new.txt), although changed_paths leaves it out.
  ASSERT_EQ(j["changes"].size(), 3u);
  EXPECT_EQ(j["changes"][0], Json::parse(R"({"path": "/acme/app/a.txt", "kind": "modified", "lines_added": 2,
      "lines_removed": 1, "lines_counted": true})"));
  EXPECT_EQ(j["lines_added"], 3);
  // When online the member is absent, not false, so scripts must test for its presence.
  EXPECT_FALSE(j.contains("offline"));

  // --quiet: the changes make it fail.
  r = TwIn(ws, {"status", "--quiet"});
  // With --quiet the exit code carries the answer: stdout stays empty and the reason goes to
  // stderr.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "workspace has local changes\nhint: Run tw status without --quiet to list changed paths.\n");
}

TEST_F(StatusE2E, OfflineByUnavailableAndByDeadline) {
  fs::path ws = Checkout();
  Edit(ws);
  // Set after Checkout, so that init ran against a healthy server and only the validation call
  // fails.
  Fail("WorkspaceService/ValidateWorkspaceDiff", grpc::StatusCode::UNAVAILABLE);
  std::string addr = server().address();
  RunResult r = TwIn(ws, {"status"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // The offline line goes between the workspace line and the listing, and the command still
  // succeeds. The edits are those found on disk, so all three paths are counted.
  EXPECT_EQ(r.out, "workspace: acme:app\noffline: " + addr +
                       " is unreachable; showing this workspace's own edits\n" + std::string(kEditedText).substr(20));
  r = TwIn(ws, {"status", "--json"});
  Json j = ParseJSON(r.out).value();
  EXPECT_EQ(j["offline"], true);
  EXPECT_EQ(j["changed_path_count"], 3);
  EXPECT_FALSE(j.contains("overlap_warnings"));
  EXPECT_FALSE(j.contains("local_only"));

  // A server slower than the limit counts as unreachable too.
  server().faults().Clear();
  server().faults().Add("WorkspaceService/ValidateWorkspaceDiff",
                        Fault{.times = Fault::kAlways, .delay = std::chrono::milliseconds(3000)});
  // The limit of 200 ms is far below the 3000 ms delay, so the outcome does not hang on a slow
  // machine. It reaches the binary through the environment and holds for the runs after this line.
  SetEnv("TW_OFFLINE_LIMIT", "200ms");
  r = TwIn(ws, {"status", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseJSON(r.out).value()["offline"], true);
}

TEST_F(StatusE2E, RefusedAndLocal) {
  fs::path ws = Checkout();
  Edit(ws);
  // alice reads acme but may not write to it: the server refuses to check.
  server().model().SetMembership("acme", "user_alice", "reader");
  // The membership changed after the checkout, so the workspace is complete and only the check is
  // refused. A refusal is no failure of status: it falls back to the local edits, exits 0 and says
  // why the server did not check them.
  RunResult r = TwIn(ws, {"status"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out,
            "workspace: acme:app\n"
            "local: showing this workspace's own edits; the server would not check them for you (no write access to "
            "this slice, or not signed in)\n" +
                std::string(kEditedText).substr(20));
  r = TwIn(ws, {"status", "--json"});
  EXPECT_EQ(ParseJSON(r.out).value()["local_only"], "refused");

  // Cleared so that the count of zero below speaks for the --local run alone; Count without a
  // method counts calls of every kind.
  server().journal().Clear();
  r = TwIn(ws, {"status", "--local"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "workspace: acme:app\nlocal: showing this workspace's own edits; --local\n" +
                       std::string(kEditedText).substr(20));
  EXPECT_EQ(server().journal().Count(), 0u);
  r = TwIn(ws, {"status", "--local", "--json"});
  EXPECT_EQ(ParseJSON(r.out).value()["local_only"], "local");
}

TEST_F(StatusE2E, RelativePaths) {
  fs::path ws = Checkout();
  Edit(ws);
  // A commit outside /acme/app, to show that what happens elsewhere on the main line does not
  // enter this listing.
  Commit({{"/acme/lib/y.c", File("y\n")}});
  RunResult r = TwIn(ws / "acme/app", {"status", "--local", "--relative"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // Paths are relative to the folder the command runs in, and the columns are aligned to the
  // shortened names.
  EXPECT_EQ(r.out,
            "workspace: acme:app\n"
            "local: showing this workspace's own edits; --local\n"
            "status: 3 changed path(s), +3 -2\n"
            "  modified  a.txt    +2 -1\n"
            "  added     new.txt  +1\n"
            "  deleted   old.txt  -1\n");
  // JSON keeps the full path even with --relative, so its readers do not depend on the folder the
  // command ran in.
  r = TwIn(ws / "acme/app", {"status", "--local", "--relative", "--json"});
  EXPECT_EQ(ParseJSON(r.out).value()["changes"][0]["path"], "/acme/app/a.txt");
}

// A tree of two changesets: cs_aaaa1111 (root) edits b.txt, cs_bbbb2222 (the
// workspace's current changeset) builds on it. The workspace holds the
// root's edit of b.txt, so measured against the root's result only its own
// edits remain.
class StatusTreeE2E : public StatusE2E {
 protected:
  // With embedRoot the tree's entry carries the root changeset itself, so one GetStack call brings
  // everything. Without it the changeset is stored apart and tw must fetch it with GetChangeset,
  // which lets a test fail that second step alone.
  fs::path TreeCheckout(bool embedRoot) {
    fs::path ws = Checkout();
    // The hash is that of "bee2\n", the same content written to b.txt below. That match is what
    // makes b.txt count as the root's edit and not as one of this workspace.
    std::string rootCs = R"({"id": "cs_aaaa1111", "authoring_slice": {"account": "acme", "slice": "app"},
        "status": "draft", "current_patchset_id": "ps_1", "current_patchset_number": 1,
        "patchsets": [{"id": "ps_1", "number": 1, "file_edits": [
          {"op": "upsert", "path": "/acme/app/b.txt", "content_hash": ")" +
                         HashOf("bee2\n") + R"("}]}]})";
    std::string entries =
        R"({"changeset_id": "cs_aaaa1111", "depth": 0, "state": "ready")" +
        (embedRoot ? ", \"changeset\": " + rootCs : std::string()) +
        R"(}, {"changeset_id": "cs_bbbb2222", "parent_changeset_id": "cs_aaaa1111", "depth": 1,
            "state": "needs_restack"})";
    if (!embedRoot) {
      auto res = server().Control("changeset.put", Json::parse(rootCs));
      EXPECT_TRUE(res.ok()) << res.error().Text();
    }
    PutTree(R"({"id": "dep_1", "authoring_slice": {"account": "acme", "slice": "app"}, "status": "open",
        "base_commit_id": ")" +
            base_ + R"(", "entries": [)" + entries + "]}");
    // Makes the child the current changeset, so the root is its only ancestor. The ids must match
    // those in the tree stored above.
    SetState(ws, "cs_bbbb2222", "dep_1");
    WriteText(ws / "acme/app/b.txt", "bee2\n");
    // The one edit that belongs to the workspace itself: against the base both b.txt and c.txt
    // differ, against the root's result only c.txt does, hence "1 changed path(s), +1 -0".
    WriteText(ws / "acme/app/c.txt", "c\n");
    return ws;
  }
};

// Ids lose their cs_ prefix, each level of depth indents by two more spaces, and the server's
// needs_restack is shown as needs_base_update. The root shows its patchset number and status from
// its changeset; the child has none in the tree, so its entry's state is shown.
constexpr const char* kTreeText =
    "dependencies: dep_1 (open)\n"
    "active: bbbb2222\n"
    "changesets:\n"
    "  aaaa1111 patchset 1 draft\n"
    "    bbbb2222 needs_base_update\n"
    "status: 1 changed path(s), +1 -0\n"
    "  added  /acme/app/c.txt  +1\n";

TEST_F(StatusTreeE2E, OnlineWritesTheTreeCacheAndOfflineReadsIt) {
  fs::path ws = TreeCheckout(false);
  RunResult r = TwIn(ws, {"status"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, std::string("workspace: acme:app\n") + kTreeText);
  // A workspace on a tree is never validated by the server; the root's
  // changeset was fetched once.
  EXPECT_EQ(Calls("WorkspaceService/ValidateWorkspaceDiff"), 0u);
  EXPECT_EQ(Calls("ChangesetService/GetChangeset"), 1u);
  EXPECT_EQ(Mode(ws / ".tw/dependency-tree.json"), 0644);
  // The tree, with the state it was read in.
  Json cached = ReadJSON(ws / ".tw/dependency-tree.json");
  // The cache holds a copy of the state it was written under. Offline runs compare it with the
  // current state, which is how a cache from before a move is told apart.
  EXPECT_EQ(cached["state"], ReadJSON(ws / ".tw/state.json"));
  EXPECT_EQ(cached["tree"]["id"], "dep_1");
  EXPECT_EQ(cached["tree"]["entries"][0]["changeset"]["id"], "cs_aaaa1111");  // kept for offline use
  // The first newline being the last byte proves two things: there is one line, and it ends in a
  // newline.
  std::string text = ReadText(ws / ".tw/dependency-tree.json");
  EXPECT_EQ(text.find('\n'), text.size() - 1);  // one line

  r = TwIn(ws, {"status", "--json"});
  Json j = ParseJSON(r.out).value();
  EXPECT_EQ(j["dependency_id"], "dep_1");
  EXPECT_EQ(j["dependency_tree"]["changesets"][1]["state"], "needs_base_update");
  EXPECT_EQ(j["changeset_id"], "cs_bbbb2222");
  EXPECT_EQ(j["changed_paths"], Json::parse(R"(["/acme/app/c.txt"])"));

  // Offline: the cached tree, with its changesets, is enough.
  Fail("ChangesetStackService/GetStack", grpc::StatusCode::UNAVAILABLE);
  // Both calls fail, so the run passes only if the root's edits come from the cache as well as the
  // tree. These faults stay for the rest of the test, which the bad-cache checks below rely on.
  Fail("ChangesetService/GetChangeset", grpc::StatusCode::UNAVAILABLE);
  r = TwIn(ws, {"status"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "workspace: acme:app\noffline: " + server().address() +
                       " is unreachable; showing this workspace's own edits, and the dependency tree as last seen\n" +
                       kTreeText);

  // --local reads the cache and asks nothing.
  server().journal().Clear();
  // The faults are still in place, but the empty journal shows that nothing was even tried, and
  // the ancestor's edits are still taken off the list.
  r = TwIn(ws, {"status", "--local", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseJSON(r.out).value()["changed_paths"], Json::parse(R"(["/acme/app/c.txt"])"));
  EXPECT_EQ(server().journal().Count(), 0u);

  // A cache of another tree, or written for another state (a move since),
  // is ignored: offline without the tree fails.
  Json other = cached;
  other["tree"]["id"] = "dep_other";
  Json moved = cached;
  // One differing member of the state is enough to reject the cache; the tree itself is unchanged
  // here.
  moved["state"]["current_patchset_id"] = "ps_other";
  for (const Json& c : {other, moved}) {
    WriteText(ws / ".tw/dependency-tree.json", c.dump());
    r = TwIn(ws, {"status"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err,
              "the server is unreachable, and the dependency tree of this workspace's changesets is not on this "
              "machine yet\nhint: Run tw status once while online; after that it works offline.\n");
  }
  // So is one with members the message does not define.
  cached["tree"]["unknownMember"] = 1;
  WriteText(ws / ".tw/dependency-tree.json", cached.dump());
  // The tree id and the state still match, so the unknown member alone is what makes the cache
  // unusable. With --json the failure has the code "offline".
  r = TwIn(ws, {"status", "--json"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("\"code\": \"offline\""), std::string::npos) << r.err;
}

TEST_F(StatusTreeE2E, OfflineWithoutTheAncestorsEdits) {
  // The root must not be embedded here, or the tree alone would bring its edits and the failing
  // GetChangeset would not matter.
  fs::path ws = TreeCheckout(false);
  // The tree arrives, but the parent's changeset cannot be read.
  Fail("ChangesetService/GetChangeset", grpc::StatusCode::UNAVAILABLE);
  RunResult r = TwIn(ws, {"status"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "the server is unreachable, and the edits of the changesets this one builds on are not on this machine "
            "yet\nhint: Run tw status once while online; after that it works offline.\n");
  // Nothing was cached from a run that could not finish the ancestors.
  EXPECT_FALSE(fs::exists(ws / ".tw/dependency-tree.json"));
}

TEST_F(StatusTreeE2E, RefusedTreeUsesTheCache) {
  fs::path ws = TreeCheckout(true);
  // This online run fills the cache that the refused runs below read.
  ASSERT_EQ(TwIn(ws, {"status"}).exitCode, 0);
  Fail("ChangesetStackService/GetStack", grpc::StatusCode::UNAUTHENTICATED);
  RunResult r = TwIn(ws, {"status", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json j = ParseJSON(r.out).value();
  EXPECT_EQ(j["local_only"], "refused");
  EXPECT_EQ(j["dependency_id"], "dep_1");
  // PermissionDenied alike; any other failure ends the command.
  server().faults().Clear();
  Fail("ChangesetStackService/GetStack", grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(TwIn(ws, {"status"}).exitCode, 0);
  server().faults().Clear();
  // The cache is still there and would do, yet an internal error is not covered by it: only an
  // unreachable server or a refusal falls back.
  Fail("ChangesetStackService/GetStack", grpc::StatusCode::INTERNAL);
  EXPECT_EQ(TwIn(ws, {"status"}).exitCode, 1);
}

TEST_F(StatusTreeE2E, BadTrees) {
  // The plain checkout, as each case brings its own tree.
  fs::path ws = Checkout();
  struct Case {
    std::string name;
    std::string rootEdits;  // the root changeset's file edits
    std::string parentOfRoot;
    std::string want;       // in the error text
  };
  // In the first case the root names cs_bbbb2222 as its parent, and that one names the root, so
  // walking up does not end. The others leave the root's parent empty and put the fault into its
  // edits: a path outside the slice, one inside .tw, and an upsert with no hash.
  const std::vector<Case> cases = {
      {"loop", "[]", "cs_bbbb2222", "parent links form a loop"},
      {"outside the slice", R"([{"op": "upsert", "path": "/acme/lib/x", "content_hash": "sha256:00"}])", "",
       "outside the workspace slice"},
      {"under .tw", R"([{"op": "upsert", "path": "/acme/app/.tw/state.json", "content_hash": "sha256:00"}])", "",
       "reserved .tw metadata"},
      {"without content hash", R"([{"op": "upsert", "path": "/acme/app/x"}])", "", "has no content hash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case stores its tree under the same id, so the put has to replace the tree of the case
    // before; otherwise the old error would show up again.
    PutTree(R"({"id": "dep_bad", "authoring_slice": {"account": "acme", "slice": "app"}, "entries": [
        {"changeset_id": "cs_aaaa1111", "parent_changeset_id": ")" +
            c.parentOfRoot + R"(", "changeset": {"id": "cs_aaaa1111", "patchsets": [{"id": "p", "file_edits": )" +
            c.rootEdits + R"(}]}},
        {"changeset_id": "cs_bbbb2222", "parent_changeset_id": "cs_aaaa1111"}]})");
    SetState(ws, "cs_bbbb2222", "dep_bad");
    RunResult r = TwIn(ws, {"status"});
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.name << ": " << r.err;
  }
}

TEST_F(StatusE2E, ConflictsOfTheCurrentChangesetOnly) {
  fs::path ws = Checkout();
  // A current changeset and no tree, so only the changeset id decides whether conflicts.json
  // applies.
  SetState(ws, "cs_cccc3333", "");
  WriteText(ws / ".tw/conflicts.json", R"({"changeset_id": "cs_other", "conflicts": [{"path": "/acme/app/b.txt"}]})");
  RunResult r = TwIn(ws, {"status", "--json", "--local"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_FALSE(ParseJSON(r.out).value().contains("conflict_count"));
  // Conflicts recorded for another changeset do not count as local changes either.
  EXPECT_EQ(TwIn(ws, {"status", "--quiet", "--local"}).exitCode, 0);

  // Listed as b.txt, then a.txt; both output forms below give them sorted.
  WriteText(ws / ".tw/conflicts.json",
            R"({"changeset_id": "cs_cccc3333", "conflicts": [{"path": "/acme/app/b.txt"}, {"path": "/acme/app/a.txt"}]})");
  r = TwIn(ws, {"status", "--local"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out,
            "workspace: acme:app\n"
            "local: showing this workspace's own edits; --local\n"
            "status: 0 changed path(s)\n"
            "conflicts: 2 unresolved path(s)\n"
            "  /acme/app/a.txt\n"
            "  /acme/app/b.txt\n");
  r = TwIn(ws, {"status", "--json", "--local"});
  Json j = ParseJSON(r.out).value();
  EXPECT_EQ(j["conflict_count"], 2);
  EXPECT_EQ(j["conflict_paths"], Json::parse(R"(["/acme/app/a.txt", "/acme/app/b.txt"])"));
  // No file differs from the base, so the unresolved conflicts alone make --quiet fail.
  r = TwIn(ws, {"status", "--quiet", "--local"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("workspace has local changes"), std::string::npos);
}

// The way past a damaged metadata file (one that does not decode, a folder
// or a link in its place) works as the hint writes it, also in a folder
// whose name holds spaces, a quote and a dollar sign.
TEST_F(StatusE2E, DamagedMetadataHintRunsAsWrittenInAnOddFolder) {
  // Called for the server and the commit only; the workspace under test is the oddly named one
  // below.
  Checkout();
  // Unquoted, a shell would split this name at the space, open a string at the quote and expand
  // $HOME, so the hint's mv works only if tw quotes the path correctly.
  fs::path ws = MakeDir("my ws's $HOME");
  ASSERT_EQ(TwIn(ws, {"init", "acme:app"}).exitCode, 0);
  struct Case {
    const char* file;
    const char* text;  // null: a folder in the file's place; "->x": a link to x
    std::vector<std::string> args;
  } cases[] = {
      {"state.json", "{\"current_changeset_id\": 7}", {"status", "--json"}},
      {"operation.json", "{\"operation\": \"write\", \"files\": [", {"sync", "--json"}},
      {"operation.json", nullptr, {"sync", "--json"}},
      {"lock", nullptr, {"sync", "--json"}},
      {"lock", "->state.json", {"sync", "--json"}},
      {"commit.json", nullptr, {"sync", "--json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + (c.text ? c.text : "(folder)"));
    fs::path planted = ws / ".tw" / c.file;
    if (c.text == nullptr) {
      // Creating the folder or the link fails if the name is taken. The lock and operation.json
      // cases therefore also need the sync before them to have left no such file behind.
      fs::create_directory(planted);
      WriteText(planted / "inside", "kept\n");
    } else if (std::string_view(c.text).starts_with("->")) {
      // Skips the "->". The target is relative, so the link resolves to the real state.json beside
      // it.
      fs::create_symlink(c.text + 2, planted);
    } else {
      WriteText(planted, c.text);
    }
    RunResult r = TwIn(ws, c.args);
    ASSERT_EQ(r.exitCode, 1) << r.Describe();
    Json err = ParseJSON(r.err).value_or(Json());
    ASSERT_EQ(err["error"]["code"], "metadata_damaged") << r.err;
    std::string hint = err["error"]["hint"].get<std::string>();
    // Cuts the command out of the parentheses: in "(mv a b): " from is 0 and to is 7, so substr(1,
    // 6) gives "mv a b". The file's own name must not contain "): ", or the cut would end early.
    size_t from = hint.find("(mv "), to = hint.find("): ");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << hint;
    RunResult mv = RunCommand(Command{"/bin/sh", {"-c", hint.substr(from + 1, to - from - 1)}, Env(), ws, "",
                                      std::chrono::seconds(10)})
                       .value();
    ASSERT_EQ(mv.exitCode, 0) << hint << "\n" << mv.Describe();
    // Looks at the name itself without following a link, so a link left behind is noticed whatever
    // its target is.
    EXPECT_FALSE(fs::exists(fs::symlink_status(planted)));
    fs::path aside = ws / ".tw" / (std::string(c.file) + ".damaged");
    if (c.text == nullptr) {
      EXPECT_EQ(ReadText(aside / "inside"), "kept\n");
    } else if (std::string_view(c.text).starts_with("->")) {
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(aside)));
    } else {
      EXPECT_EQ(ReadText(aside), c.text);
    }
    r = TwIn(ws, c.args);
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    // The same file name comes up in several cases, so the moved copy must go before the next mv
    // uses its name. For a link this removes the link and not its target.
    fs::remove_all(aside);
  }
}

// A metadata file that does not decode is named, with the way past it; a
// damaged conflicts.json costs status only its conflicts.
TEST_F(StatusE2E, DamagedMetadataIsNamedWithTheWayPastIt) {
  fs::path ws = Checkout();
  Edit(ws);
  std::string tw = (ws / ".tw").string();
  // Unlike the files in the cases below, this one gives a warning on stderr: the exit code is 0
  // and only the conflicts section is absent from the output.
  WriteText(ws / ".tw/conflicts.json", "{\"conflicts\": [");
  RunResult r = TwIn(ws, {"status", "--local"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out.substr(0, r.out.find("status:")),
            "workspace: acme:app\nlocal: showing this workspace's own edits; --local\n");
  EXPECT_EQ(r.err.rfind("warning: decoding " + tw + "/conflicts.json: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("\nhint: Move it aside (mv " + tw + "/conflicts.json " + tw +
                       "/conflicts.json.damaged): the files keep their conflict markers, and tw modify still finds "
                       "them.\n"),
            std::string::npos)
      << r.err;
  // Removed so that its warning does not stand before the JSON error that the cases below parse
  // from stderr.
  fs::remove(ws / ".tw/conflicts.json");

  struct Case {
    const char* file;
    const char* text;
    std::string hint;
  } cases[] = {
      {"state.json", "{\"current_changeset_id\": 7}",
       "Move it aside (mv " + tw + "/state.json " + tw + "/state.json.damaged): the workspace then starts from its "
       "base commit in slice.json and forgets which changeset is current; the changesets stay on the server (tw cs "
       "list)."},
      {"base_snapshot.json", "{\"files\": 3}",
       "Move it aside (mv " + tw + "/base_snapshot.json " + tw + "/base_snapshot.json.damaged), then run tw "
       "workspace hydrate /acme/app to rebuild it from the base commit; files you changed are named before anything "
       "is overwritten."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Each file is put back at the end of its turn, so a case sees one damaged file only.
    std::string good = ReadText(ws / ".tw" / c.file);
    WriteText(ws / ".tw" / c.file, c.text);
    r = TwIn(ws, {"status", "--local", "--json"});
    EXPECT_EQ(r.exitCode, 1);
    Json err = ParseJSON(r.err).value_or(Json());
    EXPECT_EQ(err["error"]["code"], "metadata_damaged") << r.err;
    EXPECT_EQ(err["error"]["message"].get<std::string>().rfind("decoding " + tw + "/" + c.file + ": ", 0), 0u)
        << r.err;
    EXPECT_EQ(err["error"]["hint"], c.hint);
    WriteText(ws / ".tw" / c.file, good);
  }
  // A damaged record of an interrupted command stops every writer, which
  // names it and the way past it; that way works.
  WriteText(ws / ".tw/operation.json", "{\"operation\": \"write\", \"files\": [");
  r = TwIn(ws, {"sync", "--json"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  Json err = ParseJSON(r.err).value_or(Json());
  EXPECT_EQ(err["error"]["code"], "metadata_damaged") << r.err;
  EXPECT_EQ(err["error"]["hint"], "Move it aside (mv " + tw + "/operation.json " + tw +
                                      "/operation.json.damaged): the files the interrupted command changed then "
                                      "stay as they are; tw status shows them against the workspace's base.");
  fs::rename(ws / ".tw/operation.json", ws / ".tw/operation.json.damaged");
  r = TwIn(ws, {"sync"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();

  // The way the hint names works: without the file the base is hydrated
  // again.
  fs::rename(ws / ".tw/base_snapshot.json", ws / ".tw/base_snapshot.json.damaged");
  r = TwIn(ws, {"workspace", "hydrate", "/acme/app", "--force"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  r = TwIn(ws, {"status", "--local"});
  // Hydrating with --force brought a.txt and old.txt back to the base. new.txt is not part of the
  // base, so it is left alone and is the one edit that remains of the three.
  EXPECT_EQ(r.out, "workspace: acme:app\nlocal: showing this workspace's own edits; --local\nstatus: 1 changed "
                   "path(s), +1 -0\n  added  /acme/app/new.txt  +1\n");
}

// A damaged record of an interrupted command is said by status (its edits
// still listed) and by doctor, with the hint the writers give; that hint,
// run as printed, clears it for all of them.
TEST_F(StatusE2E, ADamagedOperationRecordIsSaidByStatusAndDoctor) {
  fs::path ws = Checkout();
  WriteText(ws / "acme/app/new.txt", "n\n");
  const std::string tw = (ws / ".tw").string();
  const std::string hint = "Move it aside (mv " + tw + "/operation.json " + tw +
                           "/operation.json.damaged): the files the interrupted command changed then stay as they "
                           "are; tw status shows them against the workspace's base.";
  WriteText(ws / ".tw/operation.json", "{\"kind\":");
  // A writer stops at the record before sending anything, and its hint is the text that status and
  // doctor are held to below.
  RunResult r = TwIn(ws, {"create", "--message", "new file"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  ASSERT_NE(r.err.find("\nhint: " + hint + "\n"), std::string::npos) << r.err;

  // Reading is still possible, so status warns and goes on to list the edits with exit code 0,
  // where the writer above failed.
  r = TwIn(ws, {"status", "--local"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find("added  /acme/app/new.txt"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.rfind("warning: reading " + tw + "/operation.json: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("\nhint: " + hint + "\n"), std::string::npos) << r.err;
  r = TwIn(ws, {"status", "--local", "--json"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.err.find(hint), std::string::npos) << r.err;

  // Without color codes the text can be matched exactly. For doctor the record counts as a
  // problem, so it exits 1 where status did not.
  r = TwIn(ws, {"doctor", "--no-color"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(r.out.find("\u2717 workspace " + ws.string() + " cannot be read: reading " + tw + "/operation.json: "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("    " + hint + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("no problems found"), std::string::npos) << r.out;

  // The hint's command, as printed.
  size_t from = hint.find("(mv "), to = hint.find("): ");
  // The command is cut from the expected hint, which was found word for word in each output above,
  // so this runs what the user was shown.
  RunResult mv = RunCommand(Command{"/bin/sh", {"-c", hint.substr(from + 1, to - from - 1)}, Env(), ws, "",
                                    std::chrono::seconds(10)})
                     .value();
  ASSERT_EQ(mv.exitCode, 0) << mv.Describe();
  EXPECT_EQ(ReadText(ws / ".tw/operation.json.damaged"), "{\"kind\":");
  r = TwIn(ws, {"status", "--local"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("added  /acme/app/new.txt"), std::string::npos) << r.out;
  // Only the workspace problem is checked to be gone; the exit code is left open, as doctor may
  // have other things to report.
  r = TwIn(ws, {"doctor", "--no-color"});
  EXPECT_EQ(r.out.find("cannot be read"), std::string::npos) << r.out;
  // The same command that was refused at the start now goes through.
  r = TwIn(ws, {"create", "--message", "new file"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ReadText(ws / "acme/app/new.txt"), "n\n");
}

// A base snapshot that is gone or names no base commit (with or without
// its binary form) is damage: status, diff and doctor say so with the way
// past it, never showing every file as added; the way works as printed and
// keeps the user's edit.
TEST_F(StatusE2E, AGoneOrEmptyBaseSnapshotIsDamageNotEdits) {
  fs::path ws = Checkout();
  WriteText(ws / "acme/app/new.txt", "n\n");
  const std::string snap = (ws / ".tw/base_snapshot.json").string();
  // Kept to compare after each repair: hydrating must rebuild the snapshot byte for byte.
  const std::string good = ReadText(snap);
  const std::string moveAside = "Move it aside (mv " + snap + " " + snap + ".damaged), then run";
  struct Case {
    std::string name;
    // Run inside the loop, where snap and ws, captured by reference, are still alive.
    std::function<void()> damage;
    std::string message, hintStart;
  } cases[] = {
      {"missing with its binary form", [&] { fs::remove(snap); fs::remove(ws / ".tw/base_snapshot.bin"); },
       snap + " is missing", "Run"},
      {"missing, binary form left", [&] { fs::remove(snap); }, snap + " is missing", "Run"},
      {"emptied to {}", [&] { WriteText(snap, "{}\n"); fs::remove(ws / ".tw/base_snapshot.bin"); },
       snap + " names no base commit", moveAside},
      {"emptied to {}, binary form left", [&] { WriteText(snap, "{}\n"); }, snap + " names no base commit",
       moveAside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    // A missing file leaves nothing to move, so the hint starts with "Run"; an emptied one must be
    // moved aside first, and moveAside already ends in "then run". The rest of the sentence is
    // shared.
    const std::string hint = c.hintStart + " tw workspace hydrate /acme/app to rebuild it from the base commit; files "
                             "you changed are named before anything is overwritten.";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"status", "--json"}, {"status", "--local", "--json"}, {"diff", "--json"}}) {
      RunResult r = TwIn(ws, args);
      EXPECT_EQ(r.exitCode, 1) << r.Describe();
      // Nothing on stdout: the failure comes before any path is listed, so no script can take the
      // whole base for added files.
      EXPECT_EQ(r.out, "") << r.Describe();
      Json err = ParseJSON(r.err).value_or(Json());
      EXPECT_EQ(err["error"]["code"], "metadata_damaged") << r.err;
      EXPECT_EQ(err["error"]["message"], c.message) << r.err;
      EXPECT_EQ(err["error"]["hint"], hint) << r.err;
    }
    RunResult r = TwIn(ws, {"doctor"});
    EXPECT_NE(r.exitCode, 0) << r.Describe();
    EXPECT_NE(r.out.find("cannot be read: " + c.message), std::string::npos) << r.Describe();
    EXPECT_NE(r.out.find(hint), std::string::npos) << r.Describe();
    // The hint, as printed.
    if (c.hintStart != "Run") fs::rename(snap, snap + ".damaged");
    // Without --force, as the hint says. It succeeds because new.txt is not in the way of any file
    // of the base.
    r = TwIn(ws, {"workspace", "hydrate", "/acme/app"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(ReadText(snap), good);
    r = TwIn(ws, {"status", "--local"});
    EXPECT_EQ(r.out, "workspace: acme:app\nlocal: showing this workspace's own edits; --local\nstatus: 1 changed "
                     "path(s), +1 -0\n  added  /acme/app/new.txt  +1\n")
        << r.Describe();
    r = TwIn(ws, {"doctor"});
    EXPECT_EQ(r.out.find("cannot be read"), std::string::npos) << r.Describe();
    // In the cases without a move no such file exists; fs::remove then returns false and does not
    // fail.
    fs::remove(snap + ".damaged");
  }
}

// A file whose execute bit flipped is a change that status and diff show
// as such, not a change of nothing.
TEST_F(StatusE2E, AModeChangeIsShownByStatusAndDiff) {
  fs::path ws = Checkout();
  // Only the owner's bit is added. The change is still reported as 100755, since the mode shown is
  // git's plain or executable form and not the file's exact permissions.
  fs::permissions(ws / "acme/app/b.txt", fs::perms::owner_exec, fs::perm_options::add);
  RunResult r = TwIn(ws, {"status", "--local"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // The content is the same, so the mode pair stands where the line counts would be and the
  // summary has no +/- part.
  EXPECT_EQ(r.out, "workspace: acme:app\nlocal: showing this workspace's own edits; --local\nstatus: 1 changed "
                   "path(s)\n  modified  /acme/app/b.txt  mode 100644 -> 100755\n");
  r = TwIn(ws, {"status", "--local", "--json"});
  Json change = ParseOut(r)["changes"][0];
  EXPECT_EQ(change["old_mode"], "100644");
  EXPECT_EQ(change["new_mode"], "100755");
  r = TwIn(ws, {"diff"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // Only the header and the two mode lines: with equal content there is no hunk.
  EXPECT_EQ(r.out, "diff --git a/acme/app/b.txt b/acme/app/b.txt\nold mode 100644\nnew mode 100755\n");
}

// A file whose name is not UTF-8 is refused before any call, named escaped,
// and no library line reaches the terminal.
TEST_F(StatusE2E, ANameThatIsNotUTF8IsRefusedBeforeAnyCall) {
  fs::path ws = Checkout();
  // In UTF-8 the byte 0xe9 opens a three-byte sequence, and the dot after it cannot continue one,
  // so the name is invalid. The dot also ends the C++ hex escape, which would swallow a following
  // hex digit.
  WriteText(ws / "acme/app/caf\xe9.txt", "x\n");
  server().journal().Clear();
  for (std::vector<std::string> args : {std::vector<std::string>{"status"}, {"create", "-m", "x"}}) {
    SCOPED_TRACE(args[0]);
    RunResult r = TwIn(ws, args);
    EXPECT_EQ(r.exitCode, 1);
    // The bad byte is printed as the four characters \xe9, so the message itself stays valid UTF-8
    // and the user can still tell which file is meant.
    EXPECT_EQ(r.err, "a file name in the workspace is not valid UTF-8: \"/acme/app/caf\\xe9.txt\"\nhint: Rename the "
                     "file (tw sends UTF-8 names only), or leave it out with a .gitignore rule.\n");
  }
  // The journal was cleared after the checkout, so these zeros cover both commands: neither got as
  // far as sending the name.
  EXPECT_EQ(Calls("ChangesetService/CreateChangeset"), 0u);
  EXPECT_EQ(Calls("WorkspaceService/ValidateWorkspaceDiff"), 0u);
}

}  // namespace
}  // namespace tw::e2e
