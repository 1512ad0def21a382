// tw fork killed (kill -9) at each step of its work: the folder holds
// nothing, the whole fork, or a workspace that every command refuses while
// naming the fork that finishes it; that command, run as written, finishes
// it with nothing of the checkpoint lost and nothing invented. A fork into
// a recorded folder killed after its switch leaves one base and keeps what
// the folder held.
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/mount/mount_fixture.h"
#include "harness/paused_run.h"

namespace tw::e2e {
namespace {

class InterruptedForkE2E : public MountE2E {
 protected:
  void SetUp() override {
    MountE2E::SetUp();
    SetEnv("TW_READAHEAD", "off");
  }

  // The paths `tw status --json` in `dir` reports changed, sorted.
  std::vector<std::string> changed(const std::string& dir) {
    RunResult r = TwIn(dir, {"status", "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    std::vector<std::string> out;
    Json doc = ParseOut(r.out);
    if (!doc.is_object() || !doc.contains("changed_paths")) return out;
    for (const auto& p : doc["changed_paths"]) out.push_back(p.get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The command in a hint "Run tw … again: …", as its words.
  static std::vector<std::string> namedCommand(const std::string& err) {
    const std::string from = "Run tw ";
    size_t at = err.find(from);
    size_t end = err.find(" again", at);
    if (at == std::string::npos || end == std::string::npos) return {};
    std::istringstream words(err.substr(at + from.size(), end - at - from.size()));
    std::vector<std::string> out;
    for (std::string w; words >> w;) out.push_back(w);
    return out;
  }
};

TEST_F(InterruptedForkE2E, AForkKilledAtEachStepIsFinishedByTheCommandItNames) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  writeFile(a / "a.txt", "forked\n");
  writeFile(a / "new.txt", "new\n");
  fs::remove(a / "src" / "util.go");
  ASSERT_EQ(TwIn(mnt, {"checkpoint"}).exitCode, 0);
  const std::vector<std::string> edits = {"/alice/a.txt", "/alice/new.txt", "/alice/src/util.go"};
  ASSERT_EQ(changed(mnt), edits);

  for (const char* point : {"fork-prepared", "fork-mounted", "lazy-moved"}) {
    SCOPED_TRACE(point);
    const std::string f = (fs::path(mnt).parent_path() / (std::string("f-") + point)).string();
    mounted_.push_back(f);
    auto run = TwPaused({"fork", "1", f}, std::string(point) + ":1", RunOptions{.cwd = mnt});
    ASSERT_TRUE(run);
    run->Kill();

    // Whatever the next command is, it names the fork that finishes it.
    const std::string hint = "Run tw -C " + mnt + " fork 1 " + f + " again";
    std::vector<RunResult> next = {Tw({"mount", f})};
    if (mountd::IsMounted(f)) next.push_back(TwIn(f, {"status"}));
    for (const RunResult& r : next) {
      EXPECT_EQ(r.exitCode, 1) << r.Describe();
      EXPECT_NE(r.err.find("the fork of checkpoint 1 into " + f + " did not finish"), std::string::npos)
          << r.Describe();
      EXPECT_NE(r.err.find(hint), std::string::npos) << r.Describe();
    }
    // That command, run as written from elsewhere, finishes the fork.
    std::vector<std::string> again = namedCommand(next.front().err);
    ASSERT_FALSE(again.empty()) << next.front().Describe();
    RunResult finished = TwIn(home(), again);
    ASSERT_EQ(finished.exitCode, 0) << finished.Describe();
    EXPECT_NE(finished.out.find("forked checkpoint 1 into a new lazy workspace at " + f), std::string::npos)
        << finished.Describe();

    fs::path fa = fs::path(f) / "alice";
    EXPECT_EQ(readFile(fa / "a.txt"), "forked\n");
    EXPECT_EQ(readFile(fa / "new.txt"), "new\n");
    EXPECT_FALSE(fs::exists(fa / "src" / "util.go"));
    EXPECT_EQ(readFile(fa / "src" / "main.go"), "package main\n");
    EXPECT_EQ(changed(f), edits);
    // The source is as it was.
    EXPECT_EQ(changed(mnt), edits);
    EXPECT_EQ(readFile(a / "a.txt"), "forked\n");
    ASSERT_EQ(Tw({"unmount", f}).exitCode, 0);
    // Remounted later, it is an ordinary workspace.
    ASSERT_EQ(Tw({"mount", f}).exitCode, 0);
    EXPECT_EQ(readFile(fa / "new.txt"), "new\n");
    ASSERT_EQ(Tw({"unmount", f}).exitCode, 0);
  }
}

// A fork killed before it made its folder holds nothing of the user's:
// mount list shows it as unfinished, workspace delete removes it without
// --force, and a new fork or mount at that path is not held up by it.
TEST_F(InterruptedForkE2E, AForkKilledBeforeItsFolderExistsHoldsNothing) {
  std::string mnt = mountHome();
  writeFile(fs::path(mnt) / "alice" / "a.txt", "one\n");
  ASSERT_EQ(TwIn(mnt, {"checkpoint"}).exitCode, 0);
  writeFile(fs::path(mnt) / "alice" / "a.txt", "two\n");
  ASSERT_EQ(TwIn(mnt, {"checkpoint"}).exitCode, 0);
  const std::string f = (fs::path(mnt).parent_path() / "f").string();
  mounted_.push_back(f);
  auto killedFork = [&] {
    auto run = TwPaused({"fork", "1", f}, "fork-prepared:1", RunOptions{.cwd = mnt});
    ASSERT_TRUE(run);
    run->Kill();
    ASSERT_FALSE(fs::exists(f));
  };

  killedFork();
  RunResult r = Tw({"mount", "list", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  bool listed = false;
  const Json list = ParseOut(r.out);
  for (const auto& w : list["workspaces"]) {
    if (w.value("mount_path", "") != f) continue;
    listed = true;
    EXPECT_EQ(w.value("unfinished_fork", false), true) << w.dump();
  }
  EXPECT_TRUE(listed) << r.out;
  r = Tw({"mount", "list"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find(f + "  (unfinished fork, its folder never made; tw workspace delete " + f + " removes it"),
            std::string::npos)
      << r.out;

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string file;  // alice/a.txt of the new workspace; empty: none made
  } cases[] = {
      {"workspace delete without --force", {"workspace", "delete", f}, ""},
      {"a fork of another checkpoint", {"-C", mnt, "fork", "2", f}, "two\n"},
      {"a new mount of the slice", {"mount", "alice:home", f}, "hello\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    killedFork();
    r = Tw(c.args);
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    if (c.file.empty()) {
      EXPECT_FALSE(fs::exists(f));
    } else {
      EXPECT_EQ(readFile(fs::path(f) / "alice" / "a.txt"), c.file);
      EXPECT_TRUE(changed(f).empty() == (c.file == "hello\n"));
      ASSERT_EQ(Tw({"workspace", "delete", "--force", f}).exitCode, 0);
    }
    r = Tw({"mount", "list", "--json"});
    const Json after = ParseOut(r.out);
    ASSERT_TRUE(after.contains("workspaces")) << r.Describe();
    for (const auto& w : after["workspaces"]) EXPECT_NE(w.value("mount_path", ""), f) << r.out;
  }
  // The source is as it was.
  EXPECT_EQ(readFile(fs::path(mnt) / "alice" / "a.txt"), "two\n");
}

// A fork killed half-way whose own note of the fork is damaged: the hint
// names the source (the slice's one workspace with checkpoints) with -C,
// so that, the checkpoint filled in, it works from anywhere.
TEST_F(InterruptedForkE2E, ADamagedForkNoteStillGetsAHintThatWorksFromAnywhere) {
  std::string mnt = mountHome();
  writeFile(fs::path(mnt) / "alice" / "a.txt", "one\n");
  ASSERT_EQ(TwIn(mnt, {"checkpoint"}).exitCode, 0);
  const std::string f = (fs::path(mnt).parent_path() / "f").string();
  mounted_.push_back(f);
  auto run = TwPaused({"fork", "1", f}, "fork-mounted:1", RunOptions{.cwd = mnt});
  ASSERT_TRUE(run);
  run->Kill();
  int damaged = 0;
  for (const auto& d : fs::directory_iterator(mountsRoot())) {
    if (!fs::exists(d.path() / "fork.json")) continue;
    writeFile(d.path() / "fork.json", "{\"source_id\": ");
    damaged++;
  }
  ASSERT_EQ(damaged, 1);

  RunResult r = Tw({"mount", f});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(r.err.find("the fork into " + f + " did not finish"), std::string::npos) << r.Describe();
  EXPECT_NE(r.err.find("Run tw -C " + mnt + " fork <checkpoint> " + f + " again: it finishes the fork. The fork was "
                       "taken from " + mnt + "; tw -C " + mnt + " checkpoint list shows its checkpoints."),
            std::string::npos)
      << r.Describe();
  std::vector<std::string> again = namedCommand(r.err);
  ASSERT_FALSE(again.empty()) << r.Describe();
  std::replace(again.begin(), again.end(), std::string("<checkpoint>"), std::string("1"));
  RunResult finished = TwIn(home(), again);
  ASSERT_EQ(finished.exitCode, 0) << finished.Describe();
  EXPECT_EQ(readFile(fs::path(f) / "alice" / "a.txt"), "one\n");
}

// A fork killed half-way refuses to be finished by another checkpoint's
// fork: that would show the wrong edits under the first fork's name.
TEST_F(InterruptedForkE2E, AnUnfinishedForkIsFinishedOnlyByItsOwnFork) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  writeFile(a / "a.txt", "one\n");
  ASSERT_EQ(TwIn(mnt, {"checkpoint"}).exitCode, 0);
  writeFile(a / "a.txt", "two\n");
  ASSERT_EQ(TwIn(mnt, {"checkpoint"}).exitCode, 0);
  const std::string f = (fs::path(mnt).parent_path() / "f").string();
  mounted_.push_back(f);
  auto run = TwPaused({"fork", "1", f}, "fork-mounted:1", RunOptions{.cwd = mnt});
  ASSERT_TRUE(run);
  run->Kill();

  RunResult other = TwIn(mnt, {"fork", "2", f});
  EXPECT_EQ(other.exitCode, 1) << other.Describe();
  EXPECT_NE(other.err.find("Run tw -C " + mnt + " fork 1 " + f + " again"), std::string::npos) << other.Describe();
  RunResult own = TwIn(mnt, {"fork", "1", f});
  ASSERT_EQ(own.exitCode, 0) << own.Describe();
  EXPECT_EQ(readFile(fs::path(f) / "alice" / "a.txt"), "one\n");
}

// A fork into the recorded folder of another workspace of the slice, on
// another base, killed once its switch moved the layer: the next command
// finishes the move's record, the workspace stands on the checkpoint's base
// everywhere with the checkpoint's files, and what it held before is in
// its checkpoint.
TEST_F(InterruptedForkE2E, AForkIntoARecordedFolderKilledAfterItsSwitchLeavesOneBase) {
  std::string f = mountHome("f");
  const std::string first = record(f)["base_commit"];
  writeFile(fs::path(f) / "alice" / "mine.txt", "mine\n");
  const std::string next = testserver::Content(server()).Commit({{"/alice/a.txt", file("newer\n")}});
  std::string mnt = mountHome();
  ASSERT_EQ(record(mnt)["base_commit"], next);
  writeFile(fs::path(mnt) / "alice" / "new.txt", "new\n");
  ASSERT_EQ(TwIn(mnt, {"checkpoint"}).exitCode, 0);

  auto run = TwPaused({"fork", "1", f}, "lazy-moved:1", RunOptions{.cwd = mnt});
  ASSERT_TRUE(run);
  run->Kill();

  RunResult st = TwIn(f, {"status"});
  EXPECT_EQ(st.exitCode, 0) << st.Describe();
  fs::path fa = fs::path(f) / "alice";
  EXPECT_EQ(readFile(fa / "a.txt"), "newer\n");
  EXPECT_EQ(readFile(fa / "new.txt"), "new\n");
  EXPECT_FALSE(fs::exists(fa / "mine.txt"));
  EXPECT_EQ(record(f)["base_commit"], next);
  Json state = ParseJSON(readFile(fs::path(f) / ".tw" / "state.json")).value();
  EXPECT_EQ(state["base_commit_id"], next) << state;
  EXPECT_EQ(changed(f), std::vector<std::string>{"/alice/new.txt"});
  Json list = ParseOut(TwIn(f, {"checkpoint", "list", "--json"}));
  ASSERT_EQ(list["checkpoints"].size(), 1u) << list;
  EXPECT_EQ(list["checkpoints"][0]["base_commit"], first) << list;
  // Its own edit is kept there: a fork of that checkpoint brings it back.
  const std::string back = (fs::path(mnt).parent_path() / "back").string();
  mounted_.push_back(back);
  RunResult fork = TwIn(f, {"fork", "1", back});
  ASSERT_EQ(fork.exitCode, 0) << fork.Describe();
  EXPECT_EQ(readFile(fs::path(back) / "alice" / "mine.txt"), "mine\n");
}

}  // namespace
}  // namespace tw::e2e
