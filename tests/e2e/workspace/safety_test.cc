// A workspace under two commands at once and under commands killed half-way:
// the workspace lock, and what the next command finds after a kill -9 at
// several points of init, hydrate and sync.
#include <signal.h>
#include <sys/stat.h>

#include "proto/core/v1/changeset.pb.h"
#include "server/changeset_model.h"
#include "store/content_hash.h"
#include <cstdlib>
#include <sstream>

#include "workspace_e2e.h"

namespace tw::e2e {
namespace {

class SafetyE2E : public WorkspaceE2E {
 protected:
  // A checkout of acme:app holding `n` files f0000.txt … (plus run.sh,
  // 0755); the main line then rewrites every one of them.
  fs::path Checkout(int n) {
    Start();
    Changes before, after;
    for (int i = 0; i < n; i++) {
      std::string name = "/acme/app/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt";
      before[name] = File("old " + std::to_string(i) + "\n");
      after[name] = File("new " + std::to_string(i) + "\n");
    }
    before["/acme/app/run.sh"] = File("#!/bin/sh\n", 0100755);
    base_ = Commit(before);
    head_ = Commit(after);
    fs::path ws = MakeDir("ws");
    RunResult r = TwIn(ws, {"init", "acme:app"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    // init took the head; the workspace starts on the older commit.
    return ws;
  }

  std::string base_, head_;
};

TEST_F(SafetyE2E, ASecondWriterWaitsThenFailsNamingTheHolderWhileReadersGoOn) {
  fs::path ws = Checkout(40);
  Commit({{"/acme/app/d0/f0.txt", File("newer\n")}, {"/acme/app/d1/f1.txt", File("newer\n")}});
  WriteText(ws / "acme/app/mine.txt", "mine\n");
  auto sync = TwPaused({"sync"}, "write:1", In(ws));
  ASSERT_TRUE(sync);

  RunOptions quick = In(ws);
  quick.env["TW_LOCK_WAIT"] = "200ms";
  RunResult second = Tw({"create", "-m", "two"}, quick);
  EXPECT_EQ(second.exitCode, 1) << second.Describe();
  EXPECT_EQ(second.err, "this workspace is busy: tw sync (process " + std::to_string(sync->pid()) +
                            ", started " + ReadJSON(ws / ".tw/lock")["started"].get<std::string>() +
                            ") is changing it\nhint: Run this command again when that one has finished; tw status "
                            "shows the workspace meanwhile.\n");
  RunResult json = Tw({"modify", "--json"}, quick);
  EXPECT_NE(json.err.find("\"code\": \"workspace_busy\""), std::string::npos) << json.Describe();
  // Trying again later is the way: the holder finishes.
  EXPECT_NE(json.err.find("\"retriable\": true"), std::string::npos) << json.Describe();
  // A wait that is no duration is refused, not taken for the default.
  RunOptions bad = In(ws);
  bad.env["TW_LOCK_WAIT"] = "abc";
  RunResult refused = Tw({"create", "-m", "two"}, bad);
  EXPECT_EQ(refused.exitCode, 1) << refused.Describe();
  EXPECT_EQ(refused.err, "TW_LOCK_WAIT is not a duration: \"abc\"\nhint: Set TW_LOCK_WAIT to a duration such as "
                         "500ms or 10s, or unset it to wait 5s.\n");

  // A reader does not wait for the lock.
  RunResult status = TwIn(ws, {"status", "--local"});
  EXPECT_EQ(status.exitCode, 0) << status.Describe();

  // The holder dies: its lock goes with it, and the next writer takes it.
  sync->Kill();
  RunResult create = TwIn(ws, {"create", "-m", "one", "--json"});
  EXPECT_EQ(create.exitCode, 0) << create.Describe();
  // A workspace at rest holds no lock file.
  EXPECT_FALSE(fs::exists(ws / ".tw/lock"));
}

// tw sync killed at several points of its work: while it writes files
// (the first, one half-way, the last) and while it records the new base.
// After each kill the next command finds the workspace as it was before the
// sync (or, once the new base was being recorded, as after it): no file
// half-written, no file of the main line taken for the user's edit, the
// user's own edit kept.
TEST_F(SafetyE2E, ASyncKilledAnywhereIsUndoneOrFinishedByTheNextCommand) {
  constexpr int kFiles = 1500;
  fs::path ws = Checkout(kFiles);
  std::string prev = ReadJSON(ws / ".tw/state.json")["base_commit_id"];
  Changes next;
  for (int i = 0; i < kFiles; i++) {
    next["/acme/app/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt"] =
        File("newest " + std::to_string(i) + "\n");
  }
  next["/acme/app/run.sh"] = std::nullopt;
  std::string head = Commit(next);
  WriteText(ws / "acme/app/mine.txt", "mine\n");
  const std::string mineOnly = "workspace: acme:app\nlocal: showing this workspace's own edits; --local\n"
                               "status: 1 changed path(s), +1 -0\n  added  /acme/app/mine.txt  +1\n";

  // The hidden files writes go through (".<name>.tw-new") found in the
  // workspace.
  auto hiddenFiles = [&] {
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(ws); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".tw") it.disable_recursion_pending();
      if (it->path().filename().string().find(".tw-new") != std::string::npos) found.push_back(it->path().string());
    }
    return found;
  };
  // "temp:700": stopped with the 700th file written under its hidden name,
  // not yet renamed into place.
  for (const std::string& point :
       std::vector<std::string>{"write:1", "temp:700", "write:700", "write:" + std::to_string(kFiles + 1)}) {
    SCOPED_TRACE(point);
    auto sync = TwPaused({"sync"}, point, In(ws));
    ASSERT_TRUE(sync);
    if (point.rfind("temp:", 0) == 0) {
      EXPECT_EQ(hiddenFiles().size(), 1u);
    }
    // A reader meanwhile is told, does not wait, and takes no file the
    // sync is writing for the user's.
    RunResult during = TwIn(ws, {"status", "--local"});
    EXPECT_EQ(during.exitCode, 0) << during.Describe();
    EXPECT_NE(during.out.find("busy: tw sync (process " + std::to_string(sync->pid()) + ") is changing this workspace"),
              std::string::npos)
        << during.out;
    EXPECT_EQ(during.out.find(".tw-new"), std::string::npos) << during.out;
    sync->Kill();

    RunResult status = TwIn(ws, {"status", "--local"});
    ASSERT_EQ(status.exitCode, 0) << status.Describe();
    EXPECT_EQ(status.out, mineOnly);
    EXPECT_NE(status.err.find("note: tw sync (process "), std::string::npos) << status.err;
    EXPECT_NE(status.err.find("were put back as they were before it"), std::string::npos) << status.err;
    EXPECT_EQ(ReadText(ws / "acme/app/d0/f0.txt"), "new 0\n");
    EXPECT_EQ(ReadText(ws / "acme/app/d9/f1499.txt"), "new 1499\n");
    EXPECT_EQ(Mode(ws / "acme/app/run.sh"), 0755);
    EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["base_commit_id"], prev);
    EXPECT_FALSE(fs::exists(ws / ".tw/operation.json"));
    EXPECT_EQ(hiddenFiles(), std::vector<std::string>{});
  }

  // Killed while it records the new base: the next command finishes that.
  auto sync = TwPaused({"sync"}, "commit:1", In(ws));
  ASSERT_TRUE(sync);
  sync->Kill();
  RunResult create = TwIn(ws, {"create", "-m", "mine", "--json"});
  ASSERT_EQ(create.exitCode, 0) << create.Describe();
  EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["base_commit_id"], head);
  EXPECT_EQ(ReadText(ws / "acme/app/d9/f1499.txt"), "newest 1499\n");
  EXPECT_FALSE(fs::exists(ws / "acme/app/run.sh"));
  EXPECT_FALSE(fs::exists(ws / ".tw/commit.json"));
  // The changeset holds the one edit of the user's.
  Json made = ParseOut(create);
  auto lock = server().model().Acquire();
  const auto* cs = testserver::ChangesetsOf(server()).Find(made["changeset_id"].get<std::string>());
  ASSERT_NE(cs, nullptr);
  ASSERT_EQ(cs->patchsets_size(), 1);
  ASSERT_EQ(cs->patchsets(0).file_edits_size(), 1);
  EXPECT_EQ(cs->patchsets(0).file_edits(0).path(), "/acme/app/mine.txt");
}

// tw init killed while it writes the checkout leaves a folder no command
// can use: every command says what happened and names the one that clears
// it from where the user stands; tw init again there starts over.
TEST_F(SafetyE2E, AnInitKilledHalfWayIsNamedAndClearedByTheNextInit) {
  Start();
  Changes files;
  for (int i = 0; i < 1500; i++) files["/acme/app/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt"] = File("x");
  Commit(files);
  fs::path ws = MakeDir("ws");
  auto init = TwPaused({"init", "acme:app"}, "write:600", In(ws));
  ASSERT_TRUE(init);
  RunResult busy = TwIn(ws, {"status"});
  EXPECT_EQ(busy.exitCode, 1);
  EXPECT_EQ(busy.err.rfind("this workspace is busy: tw init acme:app (process " + std::to_string(init->pid()), 0), 0u)
      << busy.err;
  std::string who = "tw init acme:app (process " + std::to_string(init->pid()) + ")";
  init->Kill();

  RunResult r = TwIn(ws, {"status"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, who + " was interrupted before it finished, and left an unfinished checkout in " + ws.string() +
                       "\nhint: Run tw init acme:app again here: it clears what the interrupted one wrote and starts "
                       "over.\n");
  r = TwIn(ws / "acme/app", {"sync"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, who + " was interrupted before it finished, and left an unfinished checkout in " + ws.string() +
                       "\nhint: Run tw workspace delete " + ws.string() + " to remove the unfinished checkout.\n");

  r = TwIn(ws, {"init", "acme:app"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.err, "note: cleared the unfinished checkout an interrupted " + who + " left here\n");
  EXPECT_NE(r.out.find("hydrated 1500 file(s)"), std::string::npos) << r.out;
  RunResult st = TwIn(ws, {"status", "--local"});
  EXPECT_EQ(st.out, "workspace: acme:app\nlocal: showing this workspace's own edits; --local\nstatus: clean\n");

  // An init of a new folder named from its parent, killed: each hint runs
  // as printed where it was printed, from inside the folder and from below.
  fs::path parent = MakeDir("parent");
  init = TwPaused({"init", "acme:app", "named"}, "write:600", In(parent));
  ASSERT_TRUE(init);
  init->Kill();
  const fs::path named = parent / "named";
  for (const fs::path& at : {named, named / "acme/app"}) {
    SCOPED_TRACE(at.string());
    r = TwIn(at, {"status"});
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    size_t run = r.err.find("hint: Run tw ");
    ASSERT_NE(run, std::string::npos) << r.err;
    std::string cmd = r.err.substr(run + 13);
    for (const char* stop : {" again here", " to remove", "\n"}) cmd = cmd.substr(0, cmd.find(stop));
    std::vector<std::string> args;
    std::istringstream words(cmd);
    for (std::string w; words >> w;) args.push_back(w);
    RunResult next = TwIn(at, args);
    EXPECT_EQ(next.exitCode, 0) << next.Describe();
    if (at == named) {
      st = TwIn(named, {"status", "--local"});
      EXPECT_NE(st.out.find("status: clean"), std::string::npos) << st.Describe();
      // Killed again for the hint from below.
      fs::remove_all(named);
      init = TwPaused({"init", "acme:app", "named"}, "write:600", In(parent));
      ASSERT_TRUE(init);
      init->Kill();
    } else {
      EXPECT_FALSE(fs::exists(named / ".tw"));
    }
  }
  // Killed once more, the same init run again from the parent starts over.
  init = TwPaused({"init", "acme:app", "named"}, "write:600", In(parent));
  ASSERT_TRUE(init);
  init->Kill();
  r = TwIn(parent, {"init", "acme:app", "named"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();

  // Killed again, the folder can also be deleted from anywhere.
  fs::path other = MakeDir("other");
  init = TwPaused({"init", "acme:app"}, "write:10", In(other));
  ASSERT_TRUE(init);
  init->Kill();
  r = TwIn(ws, {"workspace", "delete", other.string()});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_FALSE(fs::exists(other));
}

// Two inits into one folder: the one holding the folder's lock wins and
// leaves a whole workspace; the other fails busy, naming it, and removes
// nothing of what the winner writes.
TEST_F(SafetyE2E, OfTwoInitsIntoOneFolderOneWinsAndTheOtherTouchesNothing) {
  Start();
  Changes files;
  for (int i = 0; i < 200; i++) files["/acme/app/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt"] = File("x");
  Commit(files);
  fs::path ws = MakeDir("ws");
  auto first = TwPaused({"init", "acme:app"}, "write:20", In(ws));
  ASSERT_TRUE(first);
  RunResult second = TwIn(ws, {"init", "acme:app"});
  EXPECT_EQ(second.exitCode, 1) << second.Describe();
  EXPECT_EQ(second.err, "this folder is busy: tw init acme:app (process " + std::to_string(first->pid()) +
                            ") is already initialising or changing it\nhint: Wait for it to finish, then run tw "
                            "status to see the workspace it made.\n");
  EXPECT_TRUE(fs::exists(ws / ".tw/operation.json"));
  first->Resume();
  RunResult won = first->Wait();
  ASSERT_EQ(won.exitCode, 0) << won.Describe();
  RunResult st = TwIn(ws, {"status", "--local"});
  EXPECT_EQ(st.out, "workspace: acme:app\nlocal: showing this workspace's own edits; --local\nstatus: clean\n");
  // Run once the first has finished, it finds the workspace.
  second = TwIn(ws, {"init", "acme:app"});
  EXPECT_EQ(second.exitCode, 1) << second.Describe();
  EXPECT_NE(second.err.find("already inside a tarnwick workspace"), std::string::npos) << second.err;

  // Started together, in fresh folders: exactly one of each pair wins, and
  // the folder is a whole workspace.
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE(round);
    fs::path race = MakeDir("race" + std::to_string(round));
    auto a = PausedRun::Start(TwCommand({"init", "acme:app"}, In(race)), "never:1");
    auto b = PausedRun::Start(TwCommand({"init", "acme:app"}, In(race)), "never:1");
    ASSERT_TRUE(a && b);
    RunResult ra = (*a)->Wait(), rb = (*b)->Wait();
    ASSERT_EQ((ra.exitCode == 0) + (rb.exitCode == 0), 1) << ra.Describe() << rb.Describe();
    const RunResult& lost = ra.exitCode == 0 ? rb : ra;
    EXPECT_EQ(lost.exitCode, 1) << lost.Describe();
    bool coded = lost.err.rfind("this folder is busy: tw init acme:app", 0) == 0 ||
                 lost.err.find("already inside a tarnwick workspace") != std::string::npos;
    EXPECT_TRUE(coded) << lost.err;
    st = TwIn(race, {"status", "--local"});
    EXPECT_EQ(st.out, "workspace: acme:app\nlocal: showing this workspace's own edits; --local\nstatus: clean\n")
        << st.Describe();
  }
}

// What the user put into the folder of an init killed half-way (a file at
// the root, one in the slice's folder, a folder of their own, a file the
// init wrote and they changed) is never removed: the next init names it and
// stops, its hint moves it out of the way, and the init then run again
// starts over. The same holds for tw workspace delete of that folder.
TEST_F(SafetyE2E, AnInitRunAgainClearsOnlyWhatTheKilledOneWrote) {
  Start();
  Changes files;
  for (int i = 0; i < 600; i++) files["/acme/app/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt"] = File("x");
  files["/acme/app/empty"] = EmptyFolder();
  Commit(files);
  // The text in the hint's parentheses, run by the shell in `dir`.
  auto runHint = [](const std::string& err, const fs::path& dir) {
    size_t open = err.find('(', err.find("hint: "));
    size_t close = err.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return -1;
    return std::system(("cd '" + dir.string() + "' && " + err.substr(open + 1, close - open - 1)).c_str());
  };
  for (const char* point : {"write:1", "temp:300", "write:599"}) {
    SCOPED_TRACE(point);
    fs::path ws = MakeDir(std::string("ws-") + point);
    auto init = TwPaused({"init", "acme:app"}, point, In(ws));
    ASSERT_TRUE(init);
    init->Kill();
    WriteText(ws / "NOTES.txt", "notes\n");
    WriteText(ws / "acme/app/mywork.txt", "work\n");
    fs::create_directory(ws / "mine");
    WriteText(ws / "acme/app/d1/f1.txt", "changed\n");  // written by the init, or new
    // What the folder holds besides tw's own metadata (whose lock comes
    // and goes with each command).
    auto files = [&] {
      std::vector<std::string> out = Tree(ws);
      std::erase_if(out, [](const std::string& p) { return p.rfind(".tw/", 0) == 0; });
      return out;
    };
    std::vector<std::string> before = files();

    RunResult r = TwIn(ws, {"init", "acme:app"});
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_EQ(r.err.rfind("the unfinished checkout an interrupted tw init acme:app (process ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(" also holds what it did not write: NOTES.txt, acme/app/d1/f1.txt, acme/app/mywork.txt, "
                         "mine/; nothing was removed\nhint: Move them out of this folder (mkdir -p "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("), then run tw init acme:app again here.\n"), std::string::npos) << r.err;
    EXPECT_EQ(files(), before);
    RunResult json = TwIn(ws, {"init", "acme:app", "--json"});
    EXPECT_NE(json.err.find("\"code\": \"workspace_not_empty\""), std::string::npos) << json.Describe();

    ASSERT_EQ(runHint(r.err, ws), 0);
    fs::path kept = ws.string() + ".kept";
    EXPECT_EQ(ReadText(kept / "NOTES.txt"), "notes\n");
    EXPECT_EQ(ReadText(kept / "acme/app/mywork.txt"), "work\n");
    EXPECT_EQ(ReadText(kept / "acme/app/d1/f1.txt"), "changed\n");
    EXPECT_TRUE(fs::is_directory(kept / "mine"));
    r = TwIn(ws, {"init", "acme:app"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_NE(r.err.find("note: cleared the unfinished checkout an interrupted tw init acme:app"), std::string::npos);
    EXPECT_NE(r.out.find("hydrated 600 file(s)"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::is_directory(ws / "acme/app/empty"));
    EXPECT_EQ(TwIn(ws, {"status", "--local"}).out,
              "workspace: acme:app\nlocal: showing this workspace's own edits; --local\nstatus: clean\n");
  }

  // tw workspace delete of such a folder, from elsewhere, keeps the user's
  // file the same way.
  fs::path other = MakeDir("other");
  auto init = TwPaused({"init", "acme:app"}, "write:10", In(other));
  ASSERT_TRUE(init);
  init->Kill();
  WriteText(other / "acme/app/d0/mine.txt", "mine\n");
  fs::path away = MakeDir("away");
  RunResult r = TwIn(away, {"workspace", "delete", other.string()});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(r.err.find("also holds what it did not write: acme/app/d0/mine.txt; nothing was removed"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("), then run tw workspace delete " + other.string() + " again.\n"), std::string::npos) << r.err;
  EXPECT_EQ(ReadText(other / "acme/app/d0/mine.txt"), "mine\n");
  ASSERT_EQ(runHint(r.err, away), 0);
  r = TwIn(away, {"workspace", "delete", other.string()});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(ReadText(fs::path(other.string() + ".kept") / "acme/app/d0/mine.txt"), "mine\n");
}

// tw status killed while it hashes edited files into the object cache, at
// several points: no temporary file is left in the cache, every object there
// holds what its name says, and the next status reports the same edits.
TEST_F(SafetyE2E, AStatusKilledWhileHashingLeavesTheCacheWhole) {
  fs::path ws = Checkout(1200);
  for (const char* at : {"object:1", "object:300", "object:599"}) {
    SCOPED_TRACE(at);
    // Contents new to the cache in each round.
    for (int i = 0; i < 1200; i += 2) {
      WriteText(ws / ("acme/app/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt"),
                std::string("edited ") + at + " " + std::to_string(i) + "\n");
    }
    auto status = TwPaused({"status", "--local", "--json"}, at, In(ws));
    ASSERT_TRUE(status);
    status->Kill();
    EXPECT_TRUE(fs::is_empty(CacheRoot() / "tmp"));
    int objects = 0;
    for (const auto& e : fs::recursive_directory_iterator(CacheRoot() / "objects")) {
      if (!e.is_regular_file()) continue;
      objects++;
      EXPECT_EQ(store::RawContentHash(ReadText(e.path())), "sha256:" + e.path().filename().string()) << e.path();
    }
    EXPECT_GT(objects, 0);
  }
  RunResult st = TwIn(ws, {"status", "--local", "--json"});
  ASSERT_EQ(st.exitCode, 0) << st.Describe();
  EXPECT_EQ(ParseOut(st)["changed_path_count"], 600);
  EXPECT_TRUE(fs::is_empty(CacheRoot() / "tmp"));
}

// A kill -9 followed by a crash can leave a kept before-content short in
// the cache (objects are not synced to disk): putting the sync's files back
// reads that content from the server again rather than writing it.
TEST_F(SafetyE2E, AKilledSyncIsPutBackFromTheServerWhenAKeptContentIsDamaged) {
  fs::path ws = Checkout(40);
  Commit({{"/acme/app/d0/f0.txt", File("newer\n")}, {"/acme/app/d1/f1.txt", File("newer\n")}});
  auto sync = TwPaused({"sync"}, "write:2", In(ws));
  ASSERT_TRUE(sync);
  sync->Kill();
  ASSERT_EQ(ReadText(ws / "acme/app/d0/f0.txt"), "newer\n");
  fs::path kept = ObjectPath(store::RawContentHash("new 0\n"));
  ASSERT_TRUE(fs::exists(kept));
  fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write);
  WriteText(kept, "ne");

  RunResult status = TwIn(ws, {"status", "--local"});
  ASSERT_EQ(status.exitCode, 0) << status.Describe();
  EXPECT_NE(status.err.find("were put back as they were before it"), std::string::npos) << status.err;
  EXPECT_EQ(ReadText(ws / "acme/app/d0/f0.txt"), "new 0\n");
  EXPECT_EQ(ReadText(ws / "acme/app/d1/f1.txt"), "new 1\n");
  EXPECT_EQ(ReadText(kept), "new 0\n");
  EXPECT_FALSE(fs::exists(ws / ".tw/operation.json"));
}

// tw workspace hydrate killed while it writes: the files it wrote go again
// (the user had removed them), and a second run brings them all back.
TEST_F(SafetyE2E, AHydrateKilledHalfWayIsPutBack) {
  fs::path ws = Checkout(1500);
  fs::remove_all(ws / "acme/app/d3");
  WriteText(ws / "acme/app/d4/f4.txt", "edited\n");
  auto hydrate = TwPaused({"workspace", "hydrate", "d3", "d4", "--force"}, "write:60", In(ws));
  ASSERT_TRUE(hydrate);
  hydrate->Kill();
  RunResult st = TwIn(ws, {"status", "--local", "--json"});
  ASSERT_EQ(st.exitCode, 0) << st.Describe();
  EXPECT_NE(st.err.find("note: tw workspace hydrate d3 d4 (process "), std::string::npos) << st.err;
  EXPECT_EQ(ParseOut(st)["changed_path_count"], 151);
  EXPECT_TRUE(!fs::exists(ws / "acme/app/d3") || fs::is_empty(ws / "acme/app/d3"));
  EXPECT_EQ(ReadText(ws / "acme/app/d4/f4.txt"), "edited\n");

  RunResult again = TwIn(ws, {"workspace", "hydrate", "d3"});
  ASSERT_EQ(again.exitCode, 0) << again.Describe();
  st = TwIn(ws, {"status", "--local", "--json"});
  EXPECT_EQ(ParseOut(st)["changed_path_count"], 1) << st.Describe();
  EXPECT_EQ(ReadText(ws / "acme/app/d3/f3.txt"), "new 3\n");
}


// An operation record naming a path that no command of tw writes (absolute,
// climbing out, into .tw) is damage: nothing it names is put back or
// removed, and the command fails naming the record.
TEST_F(WorkspaceE2E, AnOperationRecordNamingAPathOutsideTheWorkspaceIsRefused) {
  Start();
  Commit({{"/acme/app/a.txt", File("a\n")}});
  const std::string hash = store::RawContentHash("a\n");
  int n = 0;
  for (const char* path : {"/some/abs.txt", "../abs.txt", "acme/../../abs.txt", ".tw/state.json"}) {
    SCOPED_TRACE(path);
    fs::path ws = MakeDir("ws" + std::to_string(n++));
    ASSERT_EQ(TwIn(ws, {"init", "acme:app"}).exitCode, 0);
    Json rec = {{"operation", "write"}, {"command", "tw sync"}, {"pid", 1}, {"started", "2026-01-01T00:00:00Z"},
                {"files", Json::array({Json{{"path", path},
                                            {"from", Json{{"content_hash", hash}, {"mode", 0100644}}},
                                            {"to", nullptr}}})}};
    WriteText(ws / ".tw/operation.json", rec.dump());
    const std::string state = ReadText(ws / ".tw/state.json");
    // Status warns, naming the record; a writer stops.
    RunResult r = TwIn(ws, {"status"});
    EXPECT_NE(r.err.find("operation.json"), std::string::npos) << r.Describe();
    r = TwIn(ws, {"workspace", "hydrate", "/acme/app", "--json"});
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_NE(r.err.find("\"code\": \"metadata_damaged\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("operation.json"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(ws / "some"));
    EXPECT_FALSE(fs::exists(ws.parent_path() / "abs.txt"));
    EXPECT_EQ(ReadText(ws / ".tw/state.json"), state);
    EXPECT_TRUE(fs::exists(ws / ".tw/operation.json"));
  }
}

// A named pipe, a link or a folder planted in place of a metadata file
// hangs no command and is never followed: status ends at once, and the
// files of record fail naming the file.
TEST_F(WorkspaceE2E, PlantedMetadataNeitherHangsNorIsFollowed) {
  Start();
  Commit({{"/acme/app/a.txt", File("a\n")}});
  const std::vector<std::string> files = {"slice.json",        "state.json",      "base_snapshot.json",
                                          "base_snapshot.bin", "stat_cache.json", "stat_cache.bin",
                                          "commit.json",       "operation.json"};
  for (const char* kind : {"fifo", "link", "folder"}) {
    for (const auto& name : files) {
      SCOPED_TRACE(std::string(kind) + " " + name);
      fs::path ws = MakeDir(std::string("ws-") + kind + "-" + name);
      ASSERT_EQ(TwIn(ws, {"init", "acme:app"}).exitCode, 0);
      fs::path p = ws / ".tw" / name;
      fs::remove(p);
      if (std::string(kind) == "fifo") {
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
      }
      if (std::string(kind) == "link") fs::create_symlink("/etc/passwd", p);
      if (std::string(kind) == "folder") fs::create_directory(p);
      // The commit list and the operation record are read by a command
      // that writes.
      bool written = name == "commit.json" || name == "operation.json";
      RunResult r = TwIn(ws, {written ? "sync" : "status"});
      bool ofRecord = name == "slice.json" || name == "state.json" || name == "base_snapshot.json" ||
                      name == "commit.json" || name == "operation.json";
      if (ofRecord) {
        EXPECT_NE(r.exitCode, 0) << r.Describe();
        EXPECT_NE(r.err.find(name), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("root:"), std::string::npos) << r.err;
      } else {
        // A cache in the wrong form is rebuilt from the files of record.
        EXPECT_EQ(r.exitCode, 0) << r.Describe();
      }
    }
  }
}

}  // namespace
}  // namespace tw::e2e
