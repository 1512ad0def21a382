// Commands that drop or replace a lazy workspace's edits (restore, sync's
// base move, rewind) run only once their checkpoint is saved: refused with
// nothing changed when it cannot be, and killed after it with every edit
// still in the workspace or in the checkpoint.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/mount/mount_fixture.h"
#include "harness/paused_run.h"

namespace tw::e2e {
namespace {

class MoveCheckpointE2E : public MountE2E {
 protected:
  void SetUp() override {
    MountE2E::SetUp();
    SetEnv("TW_READAHEAD", "off");
  }

  Json checkpointList(const std::string& mnt) {
    RunResult r = TwIn(mnt, {"checkpoint", "list", "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    return ParseJSON(r.out).value_or(Json());
  }
};

TEST_F(MoveCheckpointE2E, NoDestructiveCommandRunsWithoutItsCheckpoint) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  writeFile(a / "a.txt", "mine\n");
  writeFile(a / "new.txt", "new\n");
  std::string base = record(mnt)["base_commit"];
  // The main line moves elsewhere, so that sync has a base to move to.
  testserver::Content(server()).Commit({{"/alice/src/util.go", file("package util // v2\n")}});
  // Every number a checkpoint could take is held by a folder.
  fs::path cps = stateOf(mnt) / "checkpoints";
  for (int n = 1; n <= 10000; n++) fs::create_directories(cps / (std::to_string(n) + ".json"));

  struct Case {
    const char* name;
    fs::path dir;
    std::vector<std::string> args;
  } cases[] = {
      {"restore everything", mnt, {"restore", "--all", "--json"}},
      {"restore one file", a, {"restore", "a.txt", "--json"}},
      {"sync moves the base", mnt, {"sync", "--json"}},
      {"bare rewind", mnt, {"rewind", "--json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = TwIn(c.dir, c.args);
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    Json e = ParseJSON(r.err).value_or(Json())["error"];
    EXPECT_EQ(e.value("code", ""), "checkpoint_failed") << r.err;
    EXPECT_EQ(e.value("message", "").find("no checkpoint could be saved before "), 0u) << r.err;
    EXPECT_EQ(e.value("hint", ""), "Nothing was changed. Fix the cause and run the command again.");
    EXPECT_EQ(readFile(a / "a.txt"), "mine\n");
    EXPECT_EQ(readFile(a / "new.txt"), "new\n");
    EXPECT_EQ(record(mnt)["base_commit"], base);
  }
  RunResult st = TwIn(mnt, {"status"});
  EXPECT_EQ(st.exitCode, 0) << st.Describe();

  // Once a number is free the restore saves its checkpoint and runs.
  fs::remove(cps / "1.json");
  RunResult r = TwIn(mnt, {"restore", "--all"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "undid 2 local edits; they match the base again\n");
  EXPECT_EQ(readFile(a / "a.txt"), "hello\n");
  EXPECT_FALSE(fs::exists(a / "new.txt"));
  Json list = checkpointList(mnt);
  ASSERT_EQ(list["checkpoints"].size(), 1u) << list.dump();
  EXPECT_EQ(list["checkpoints"][0]["message"], "before tw restore");
}

// A restore killed once its checkpoint is saved leaves the edits in place;
// run again it drops them, and the checkpoint brings them back.
TEST_F(MoveCheckpointE2E, RestoreKilledAfterItsCheckpointLosesNothing) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  writeFile(a / "a.txt", "mine\n");
  writeFile(a / "new.txt", "new\n");

  auto run = TwPaused({"restore", "--all"}, "restore-checkpointed:1", RunOptions{.cwd = mnt});
  ASSERT_TRUE(run);
  run->Kill();
  EXPECT_EQ(readFile(a / "a.txt"), "mine\n");
  EXPECT_EQ(readFile(a / "new.txt"), "new\n");
  Json list = checkpointList(mnt);
  ASSERT_EQ(list["checkpoints"].size(), 1u) << list.dump();

  RunResult r = TwIn(mnt, {"restore", "--all"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(readFile(a / "a.txt"), "hello\n");
  EXPECT_FALSE(fs::exists(a / "new.txt"));
  // The second restore found the same edits saved already.
  EXPECT_EQ(checkpointList(mnt)["checkpoints"].size(), 1u);

  r = TwIn(mnt, {"rewind", "1"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(readFile(a / "a.txt"), "mine\n");
  EXPECT_EQ(readFile(a / "new.txt"), "new\n");
}

// A file a process appends to (opening it for each line) after the restore
// saved its checkpoint is not dropped with lines no checkpoint holds: the
// restore refuses with nothing changed, and once the writer is done it runs
// and its checkpoint holds every line. A restore of another path is not
// held up by the writer.
TEST_F(MoveCheckpointE2E, ARestoreRefusesWhenFilesChangeAfterItsCheckpoint) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  writeFile(a / "a.txt", "mine\n");
  writeFile(a / "log.txt", "line 0\n");
  auto appendLines = [&](int from, int to) {
    for (int i = from; i < to; i++) {
      int fd = ::open((a / "log.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      std::string line = "line " + std::to_string(i) + "\n";
      ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      ::close(fd);
    }
  };
  std::string all = "line 0\n";
  for (int i = 1; i < 200; i++) all += "line " + std::to_string(i) + "\n";
  // After the pause's own line.
  auto refusal = [](const RunResult& r) {
    return ParseJSON(r.err.substr(std::min(r.err.size(), r.err.find('{'))))
        .value_or(Json::object())
        .value("error", Json::object());
  };

  // A change that opens nothing (a file cut short by its path) is seen by
  // the check the restore makes with the layer held still.
  writeFile(a / "cut.txt", "0123456789");
  {
    auto run = TwPaused({"restore", "--all", "--json"}, "restore-checkpointed:1", RunOptions{.cwd = mnt});
    ASSERT_TRUE(run);
    ASSERT_EQ(::truncate((a / "cut.txt").c_str(), 5), 0);
    run->Resume();
    RunResult r = run->Wait();
    ASSERT_EQ(r.exitCode, 1) << r.Describe();
    Json e = refusal(r);
    EXPECT_EQ(e.value("code", ""), "workspace_changed") << r.Describe();
    EXPECT_EQ(e.value("message", ""),
              "files in the workspace changed while tw restore saved them (/alice/cut.txt changed); nothing was "
              "restored");
    EXPECT_EQ(e.value("hint", ""),
              "A program is still writing in the workspace: let it finish, then run tw restore --all again.");
    EXPECT_EQ(readFile(a / "cut.txt"), "01234");
    EXPECT_EQ(readFile(a / "a.txt"), "mine\n");
  }

  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"everything", {"restore", "--all", "--json"}},
      {"the folder", {"restore", "alice", "--json"}},
      {"the file", {"restore", "alice/log.txt", "--json"}},
  };
  int lines = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = TwPaused(c.args, "restore-checkpointed:1", RunOptions{.cwd = mnt});
    ASSERT_TRUE(run);
    appendLines(lines, lines + 10);
    lines += 10;
    run->Resume();
    RunResult r = run->Wait();
    ASSERT_EQ(r.exitCode, 1) << r.Describe();
    // The writer's last close may still be on its way to the mount server,
    // which then refuses the file as open for writing: a refusal as well.
    Json e = refusal(r);
    if (e.value("code", "") == "restore_failed") {
      EXPECT_NE(e.value("message", "").find("/alice/log.txt is open for writing"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(e.value("code", ""), "workspace_changed") << r.Describe();
      EXPECT_NE(e.value("message", "").find("/alice/log.txt changed"), std::string::npos) << r.err;
    }
    EXPECT_NE(e.value("message", "").find("nothing was restored"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(a / "a.txt"), "mine\n");
    EXPECT_EQ(readFile(a / "log.txt"), all.substr(0, readFile(a / "log.txt").size()));
  }
  appendLines(lines, 200);
  ASSERT_EQ(readFile(a / "log.txt"), all);

  // Another path than the one written is restored all the same.
  auto run = TwPaused({"restore", "alice/a.txt"}, "restore-checkpointed:1", RunOptions{.cwd = mnt});
  ASSERT_TRUE(run);
  appendLines(200, 201);
  all += "line 200\n";
  run->Resume();
  RunResult r = run->Wait();
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(readFile(a / "a.txt"), "hello\n");

  r = TwIn(mnt, {"restore", "--all"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_FALSE(fs::exists(a / "log.txt"));
  Json list = checkpointList(mnt);
  ASSERT_FALSE(list["checkpoints"].empty()) << list.dump();
  int64_t newest = list["checkpoints"].back()["number"];
  r = TwIn(mnt, {"rewind", std::to_string(newest)});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(readFile(a / "log.txt"), all);
}

// The checkpoint before a restore is saved whatever else the workspace
// holds: a file a process keeps appending to (saved as read), a name with a
// backslash. Each edit the restore dropped comes back from it.
TEST_F(MoveCheckpointE2E, TheCheckpointBeforeARestoreHoldsEveryEdit) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  writeFile(a / "a.txt", "mine\n");
  writeFile(a / "a\\b.txt", "back\n");
  std::atomic<bool> stop{false};
  std::thread appender([&] {
    int fd = ::open((a / "log.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    while (!stop) ASSERT_EQ(::write(fd, "line\n", 5), 5);
    ::close(fd);
  });
  RunResult r = TwIn(a, {"restore", "a.txt"});
  stop = true;
  appender.join();
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(a / "a.txt"), "hello\n");
  ASSERT_EQ(checkpointList(mnt)["checkpoints"].size(), 1u);

  r = TwIn(mnt, {"restore", "--all"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_FALSE(fs::exists(a / "a\\b.txt"));
  EXPECT_FALSE(fs::exists(a / "log.txt"));
  ASSERT_EQ(checkpointList(mnt)["checkpoints"].size(), 2u);

  r = TwIn(mnt, {"rewind", "1"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(readFile(a / "a.txt"), "mine\n");
  EXPECT_EQ(readFile(a / "a\\b.txt"), "back\n");
  std::string log = readFile(a / "log.txt");
  EXPECT_EQ(log.size() % 5, 0u);
  EXPECT_EQ(log.find_first_not_of("line\n"), std::string::npos);
  r = TwIn(mnt, {"rewind", "2"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(readFile(a / "a.txt"), "hello\n");
  EXPECT_EQ(readFile(a / "a\\b.txt"), "back\n");
  EXPECT_GE(readFile(a / "log.txt").size(), log.size());
}

// What status does not list is no edit and no checkpoint holds it: an
// ignored file, a folder of them, a .git folder stay through every restore,
// and the count says only the edits dropped. An ignored file where the
// restore brings back a base file refuses it with nothing changed.
TEST_F(MoveCheckpointE2E, ARestoreLeavesWhatIsNoEdit) {
  testserver::Content(server()).Commit({{"/alice/.gitignore", file("*.log\nbuild/\n")}});
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  std::map<fs::path, std::string> kept = {
      {a / "x.log", "noise\n"},
      {a / "build" / "deep" / "out.o", "obj\n"},
      {a / "src" / "debug.log", "debug\n"},
      {fs::path(mnt) / ".git" / "HEAD", "ref: refs/heads/main\n"},
  };
  for (const auto& [p, text] : kept) {
    fs::create_directories(p.parent_path());
    writeFile(p, text);
  }
  fs::remove(a / "src" / "util.go");
  writeFile(a / "a.txt", "mine\n");

  struct Case {
    const char* name;
    fs::path dir;
    std::vector<std::string> args;
    const char* out;
  } cases[] = {
      {"an ignored file named", a, {"restore", "x.log"}, "nothing to restore: no local edits under x.log\n"},
      {"a folder with an edit and an ignored file", a, {"restore", "src"},
       "undid 1 local edit under src; it matches the base again\n"},
      {"everything", mnt, {"restore", "--all"}, "undid 1 local edit; it matches the base again\n"},
      {"only ignored files left", mnt, {"restore", "--all"}, "nothing to restore: no local edits\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = TwIn(c.dir, c.args);
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(r.out, c.out);
    for (const auto& [p, text] : kept) EXPECT_EQ(readFile(p), text) << p;
  }
  EXPECT_EQ(readFile(a / "src" / "util.go"), "package util\n");
  EXPECT_EQ(readFile(a / "a.txt"), "hello\n");
  // Each edit dropped is in a checkpoint, and only edits are.
  Json list = checkpointList(mnt);
  ASSERT_EQ(list["checkpoints"].size(), 2u) << list.dump();
  EXPECT_EQ(list["checkpoints"][0]["edits"], 2);
  EXPECT_EQ(list["checkpoints"][1]["edits"], 1);

  // A folder of ignored files where the base has a file.
  fs::remove(a / "a.txt");
  fs::create_directories(a / "a.txt");
  writeFile(a / "a.txt" / "trace.log", "trace\n");
  RunResult r = TwIn(a, {"restore", "--all", "--json"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  Json e = ParseJSON(r.err).value_or(Json())["error"];
  EXPECT_EQ(e.value("code", ""), "untracked_in_the_way") << r.err;
  EXPECT_NE(e.value("message", "").find("alice/a.txt/trace.log; nothing was changed"), std::string::npos) << r.err;
  EXPECT_EQ(e.value("hint", ""), "Move " + (a / "a.txt" / "trace.log").string() +
                                     " out of the workspace, then run tw restore --all again.");
  EXPECT_EQ(readFile(a / "a.txt" / "trace.log"), "trace\n");
  // Its hint works.
  fs::copy_file(a / "a.txt" / "trace.log", MakeDir("away") / "trace.log");
  fs::remove(a / "a.txt" / "trace.log");
  r = TwIn(a, {"restore", "--all"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(readFile(a / "a.txt"), "hello\n");
}

// A checkpoint keeps its own copy of what it saved: clearing the client
// cache loses nothing, and a content gone from both is named as the
// checkpoint's.
TEST_F(MoveCheckpointE2E, CheckpointsSurviveAClearedCache) {
  fs::path cacheDir = MakeDir("cache");
  SetEnv("TW_CLIENT_CACHE_DIR", cacheDir.string());
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  writeFile(a / "mine.txt", "only here\n");
  writeFile(a / "a.txt", "edited\n");
  ASSERT_EQ(TwIn(mnt, {"checkpoint"}).exitCode, 0);
  ASSERT_EQ(TwIn(mnt, {"restore", "--all"}).exitCode, 0);
  ASSERT_FALSE(fs::exists(a / "mine.txt"));

  fs::remove_all(cacheDir);
  RunResult r = TwIn(mnt, {"rewind", "1"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(readFile(a / "mine.txt"), "only here\n");
  EXPECT_EQ(readFile(a / "a.txt"), "edited\n");

  ASSERT_EQ(TwIn(mnt, {"restore", "--all"}).exitCode, 0);
  fs::remove_all(cacheDir);
  fs::remove_all(stateOf(mnt) / "checkpoints" / "objects");
  r = TwIn(mnt, {"rewind", "1", "--json"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  Json e = ParseJSON(r.err).value_or(Json())["error"];
  EXPECT_EQ(e.value("code", ""), "checkpoint_content_missing") << r.err;
  EXPECT_EQ(e.value("message", "").find("checkpoint 1 cannot be put back: the server has no content "), 0u) << r.err;
  EXPECT_EQ(e.value("hint", ""),
            "tw checkpoint list shows the other checkpoints; tw rewind <n> or tw fork <n> <dir> opens one.");
  EXPECT_FALSE(fs::exists(a / "mine.txt"));
  EXPECT_EQ(readFile(a / "a.txt"), "hello\n");
}

}  // namespace
}  // namespace tw::e2e
