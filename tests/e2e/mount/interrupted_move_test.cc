// A lazy workspace's move cut short: the mount server killed (kill -9) at
// each step of a sync, a rewind and a fork, and the sync itself killed
// after the layer moved or while it records the new base. The next mount or
// command finishes or undoes the move: one base everywhere, every local
// edit kept, nothing invented, and the next sync works.
#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/mount/mount_fixture.h"
#include "harness/paused_run.h"
#include "server/changeset_model.h"

namespace tw::e2e {
namespace {

class InterruptedMoveE2E : public MountE2E {
 protected:
  void SetUp() override {
    MountE2E::SetUp();
    SetEnv("TW_READAHEAD", "off");
  }

  // Mounted by a supervisor that stops at the first pass of `point`.
  std::string mountPausing(const std::string& name, const std::string& point) {
    std::string mnt = mountDir(name);
    RunOptions o;
    o.env["TW_TEST_PAUSE_AT"] = point + ":1";
    RunResult r = Tw({"mount", "alice:home", mnt}, o);
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    return mnt;
  }

  // Waits (60 s at most) until the supervisor says it stopped at `point`.
  bool supervisorPaused(const std::string& point) {
    const fs::path log = home() / ".tarnwick" / "run" / "tw-mountd.log";
    const std::string line = "tw-test-pause: " + point + " 1";
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60); std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      if (readFile(log).find(line) != std::string::npos) return true;
    }
    return false;
  }

  // Runs `args` in `dir` until the supervisor stops at `point`, kills the
  // supervisor there and returns what the command said.
  RunResult killServerAt(const std::string& dir, const std::vector<std::string>& args, const std::string& point) {
    int pid = supervisorPid();
    EXPECT_GT(pid, 0);
    RunResult out;
    std::thread run([&] { out = TwIn(dir, args); });
    bool paused = supervisorPaused(point);
    EXPECT_TRUE(paused) << point;
    ::kill(pid, SIGKILL);
    run.join();
    EXPECT_TRUE(gone(pid));
    return out;
  }

  static std::string baseOf(const Json& doc, const char* key) { return doc.value(key, std::string()); }
  Json twFile(const std::string& mnt, const std::string& name) {
    return ParseJSON(readFile(fs::path(mnt) / ".tw" / name)).value_or(Json());
  }

  // One base in the record, the layer's journal, state.json and slice.json,
  // and no record of a move or half-made commit left in .tw.
  void expectOneBase(const std::string& mnt, const std::string& want) {
    EXPECT_EQ(baseOf(record(mnt), "base_commit"), want);
    EXPECT_EQ(baseOf(twFile(mnt, "state.json"), "base_commit_id"), want);
    EXPECT_EQ(baseOf(twFile(mnt, "slice.json"), "base_commit_id"), want);
    EXPECT_EQ(baseOf(twFile(mnt, "base_snapshot.json"), "commit_id"), want);
    EXPECT_NE(readFile(stateOf(mnt) / "local" / "index").find(want), std::string::npos);
    for (const auto& e : fs::directory_iterator(fs::path(mnt) / ".tw")) {
      std::string n = e.path().filename().string();
      EXPECT_TRUE(n != "operation.json" && n != "commit.json" && n.find(".staged") == std::string::npos) << n;
    }
  }

  std::vector<std::string> changed(const std::string& mnt) {
    RunResult r = TwIn(mnt, {"status", "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    std::vector<std::string> out;
    Json doc = ParseOut(r);
    for (const auto& p : doc["changed_paths"]) out.push_back(p);
    return out;
  }
};

// kill -9 of the mount server during tw sync, before the layer's journal
// names the new base and after it: the next mount keeps the workspace on
// the base its layer stands on, with its metadata, and the local edits;
// later main-line changes of the same file sync as usual.
TEST_F(InterruptedMoveE2E, AServerKilledDuringSyncLeavesOneBase) {
  struct Case {
    const char* point;
    bool moved;
  } cases[] = {{"layer-move", false}, {"layer-moved", true}, {"layer-move-answer", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    std::string mnt = mountPausing(std::string("m-") + c.point, c.point);
    fs::path a = fs::path(mnt) / "alice";
    const std::string before = baseOf(record(mnt), "base_commit");
    writeFile(a / "a.txt", "mine\n");
    writeFile(a / "new.txt", "new\n");
    const std::string v2 = testserver::Content(server()).Commit({{"/alice/src/main.go", file("package main // v2\n")}});

    RunResult sync = killServerAt(mnt, {"sync"}, c.point);
    EXPECT_EQ(sync.exitCode, 1) << sync.Describe();
    RunResult r = Tw({"mount", mnt});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_NE(r.err.find("note: tw sync (process "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.moved ? ") was interrupted after it moved this lazy workspace to " + v2.substr(7, 12)
                                 : "was interrupted before it moved this lazy workspace; it stays on " +
                                       before.substr(7, 12)),
              std::string::npos)
        << r.err;
    expectOneBase(mnt, c.moved ? v2 : before);
    EXPECT_EQ(readFile(a / "a.txt"), "mine\n");
    EXPECT_EQ(readFile(a / "new.txt"), "new\n");
    EXPECT_EQ(readFile(a / "src" / "main.go"), c.moved ? "package main // v2\n" : "package main\n");
    EXPECT_EQ(changed(mnt), (std::vector<std::string>{"/alice/a.txt", "/alice/new.txt"}));

    const std::string v3 = testserver::Content(server()).Commit({{"/alice/src/main.go", file("package main // v3\n")}});
    r = TwIn(mnt, {"sync"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    expectOneBase(mnt, v3);
    EXPECT_EQ(readFile(a / "src" / "main.go"), "package main // v3\n");
    EXPECT_EQ(readFile(a / "a.txt"), "mine\n");
    EXPECT_EQ(changed(mnt), (std::vector<std::string>{"/alice/a.txt", "/alice/new.txt"}));
    ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
  }
}

// tw sync itself killed after the layer moved and while it records the new
// base: the next command finishes the record, with the sync patchset and
// the conflicts the sync made.
TEST_F(InterruptedMoveE2E, ASyncKilledAfterTheLayerMovedIsFinished) {
  for (const char* point : {"lazy-moved:1", "commit:1", "commit:3"}) {
    SCOPED_TRACE(point);
    // Each in a workspace of its own, on a file of its own.
    const std::string n = std::string(1, point[0]) + point[std::strlen(point) - 1];
    const std::string m = "/alice/m" + n + ".txt";
    testserver::Content(server()).Commit({{m, file("1\n2\n3\n4\n5\n")}});
    std::string mnt = mountHome("k" + n);
    fs::path a = fs::path(mnt) / "alice";
    // A draft changeset that the workspace's state names.
    std::string base = record(mnt)["base_commit"];
    std::string id = "cs_eeee55" + n;
    Json cs = {{"id", id},
               {"authoring_slice", {{"account", "alice"}, {"slice", "home"}}},
               {"author", "alice"},
               {"status", "draft"},
               {"base_commit_id", base},
               {"patchsets", Json::array({{{"id", id + "_1"}, {"number", 1}, {"base_commit_id", base}}})}};
    ASSERT_TRUE(server().Control("changeset.put", cs).ok());
    Json st = twFile(mnt, "state.json");
    st["current_changeset_id"] = id;
    st["current_patchset_id"] = id + "_1";
    writeFile(fs::path(mnt) / ".tw" / "state.json", st.dump(2));
    writeFile(fs::path(mnt) / m.substr(1), "1 mine\n2\n3\n4\n5\n");
    writeFile(a / "b.txt", "mine only\n");
    const std::string head = testserver::Content(server()).Commit({{m, file("1\n2\n3\n4\n5 theirs\n")}});

    auto sync = TwPaused({"sync", "--merge", "manual"}, point, RunOptions{.cwd = mnt});
    ASSERT_TRUE(sync);
    sync->Kill();
    RunResult status = TwIn(mnt, {"status"});
    ASSERT_EQ(status.exitCode, 0) << status.Describe();
    expectOneBase(mnt, head);
    EXPECT_EQ(readFile(a / "b.txt"), "mine only\n");
    std::string marked = readFile(fs::path(mnt) / m.substr(1));
    EXPECT_NE(marked.find("<<<<<<< tarnwick local\n1 mine\n"), std::string::npos) << marked;
    EXPECT_NE(marked.find("5 theirs\n>>>>>>> tarnwick remote\n"), std::string::npos) << marked;
    const std::string ps = testserver::ChangesetsOf(server()).Find(id)->current_patchset_id();
    EXPECT_NE(ps, id + "_1");
    EXPECT_EQ(twFile(mnt, "state.json")["current_patchset_id"], ps);
    Json conflicts = twFile(mnt, "conflicts.json");
    EXPECT_EQ(conflicts["patchset_id"], ps) << conflicts;
    ASSERT_TRUE(conflicts["conflicts"].is_array()) << conflicts;
    EXPECT_EQ(conflicts["conflicts"][0]["path"], m);
    ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
  }
}

// kill -9 of the mount server during a rewind: the layer holds what it held
// before, or the checkpoint whole; either way one more rewind works.
TEST_F(InterruptedMoveE2E, AServerKilledDuringRewindLeavesOneState) {
  for (const char* point : {"layer-move", "layer-moved"}) {
    SCOPED_TRACE(point);
    const bool moved = std::string(point) == "layer-moved";
    std::string mnt = mountPausing(std::string("r-") + point, point);
    fs::path a = fs::path(mnt) / "alice";
    writeFile(a / "a.txt", "checkpointed\n");
    writeFile(a / "cp.txt", "cp\n");
    ASSERT_EQ(TwIn(mnt, {"checkpoint"}).exitCode, 0);
    ASSERT_EQ(TwIn(mnt, {"restore", "--all"}).exitCode, 0);
    writeFile(a / "a.txt", "now\n");
    writeFile(a / "now.txt", "now\n");

    RunResult rewind = killServerAt(mnt, {"rewind", "1"}, point);
    EXPECT_EQ(rewind.exitCode, 1) << rewind.Describe();
    ASSERT_EQ(Tw({"mount", mnt}).exitCode, 0);
    if (moved) {
      EXPECT_EQ(readFile(a / "a.txt"), "checkpointed\n");
      EXPECT_TRUE(fs::exists(a / "cp.txt"));
      EXPECT_FALSE(fs::exists(a / "now.txt"));
    } else {
      EXPECT_EQ(readFile(a / "a.txt"), "now\n");
      EXPECT_FALSE(fs::exists(a / "cp.txt"));
      EXPECT_TRUE(fs::exists(a / "now.txt"));
    }
    RunResult r = TwIn(mnt, {"rewind", "1"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(readFile(a / "a.txt"), "checkpointed\n");
    EXPECT_FALSE(fs::exists(a / "now.txt"));
    ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
  }
}

// kill -9 of the mount server while a fork fills its new workspace: the
// source is served again as it was, and the fork is either gone or shows
// the checkpoint whole.
TEST_F(InterruptedMoveE2E, AServerKilledDuringForkInventsNothing) {
  for (const char* point : {"layer-move", "layer-moved"}) {
    SCOPED_TRACE(point);
    std::string mnt = mountPausing(std::string("s-") + point, point);
    fs::path a = fs::path(mnt) / "alice";
    writeFile(a / "a.txt", "forked\n");
    ASSERT_EQ(TwIn(mnt, {"checkpoint"}).exitCode, 0);
    std::string f = (fs::path(mnt).parent_path() / (std::string("f-") + point)).string();
    mounted_.push_back(f);

    RunResult fork = killServerAt(mnt, {"fork", "1", f}, point);
    EXPECT_EQ(fork.exitCode, 1) << fork.Describe();
    if (!lazyRecordFor(f)) {
      // Rolled back: the way on is the fork, not a mount of what is gone.
      EXPECT_NE(fork.err.find("Nothing of the new workspace was kept; run tw fork 1 " + f + " again."),
                std::string::npos)
          << fork.Describe();
      EXPECT_EQ(fork.err.find("Mount it again"), std::string::npos) << fork.Describe();
    }
    ASSERT_EQ(Tw({"mount", mnt}).exitCode, 0);
    EXPECT_EQ(readFile(a / "a.txt"), "forked\n");
    EXPECT_EQ(changed(mnt), std::vector<std::string>{"/alice/a.txt"});
    if (lazyRecordFor(f)) {
      ASSERT_EQ(Tw({"mount", f}).exitCode, 0);
      EXPECT_EQ(readFile(fs::path(f) / "alice" / "a.txt"), "forked\n");
    }
    RunResult r = TwIn(mnt, {"sync"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    // The next case starts a supervisor of its own.
    int pid = supervisorPid();
    for (const auto& dir : {mnt, f}) {
      if (mountd::IsMounted(dir)) {
        ASSERT_EQ(Tw({"unmount", dir}).exitCode, 0);
      }
    }
    ASSERT_TRUE(gone(pid));
  }
}

}  // namespace
}  // namespace tw::e2e
