// What a lazy workspace does after damage: a journal line that does not
// decode is refused, losing nothing, until the user cuts it off (and can
// rewind to a checkpoint); a killed mount server's mount is named as not
// served, inside it and in the mount commands, and is served again.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/mount/mount_fixture.h"

namespace tw::e2e {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    out.push_back(text.substr(at, nl - at));
  }
  return out;
}

std::string joined(const std::vector<std::string>& ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A damaged line at the start or in the middle of the journal: the mount
// is refused with the journal, the line and the kept copy named, and
// nothing changes; mounted with the cut, the lines before it show, every
// local content stays while the copy does, and a rewind brings the rest
// back from a checkpoint.
TEST_F(MountE2E, DamagedJournalIsRefusedUntilTheUserChoosesTheCut) {
  struct Case {
    const char* name;
    size_t line;                     // from 1
    std::vector<std::string> shown;  // files of alice after the cut
  } cases[] = {
      {"first line", 1, {"a.txt", "bin", "link", "src"}},
      {"mid-journal", 3, {"a.txt", "bin", "link", "one.txt", "src"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string mnt = mountHome(std::string("m") + std::to_string(c.line));
    fs::path a = fs::path(mnt) / "alice";
    for (const char* f : {"one.txt", "two.txt", "three.txt"}) writeFile(a / f, std::string(f) + "\n");
    ASSERT_EQ(TwIn(mnt, {"checkpoint"}).exitCode, 0);
    fs::path local = stateOf(mnt) / "local";
    ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
    auto journal = lines(readFile(local / "index"));
    ASSERT_EQ(journal.size(), 4u) << "the snapshot and one record per file";
    const auto contents = names(local / "files");
    ASSERT_EQ(contents.size(), 3u);
    std::string& bad = journal[c.line - 1];
    bad = c.line == 1 ? bad.replace(bad.find("\"snapshot\":true"), 15, "\"snapshot\":tru") : bad.substr(0, bad.size() - 1);
    const std::string damaged = joined(journal);
    writeFile(local / "index", damaged);

    for (int attempt = 0; attempt < 2; ++attempt) {
      RunResult r = Tw({"mount", mnt, "--json"});
      EXPECT_EQ(r.exitCode, 1) << r.Describe();
      Json err = ParseJSON(r.err).value_or(Json())["error"];
      EXPECT_EQ(err["code"], "lazy_workspace_damaged") << r.err;
      std::string msg = err["message"].get<std::string>();
      EXPECT_EQ(msg.rfind((local / "index").string() + ", line " + std::to_string(c.line) + ": it does not decode", 0),
                0u)
          << msg;
      EXPECT_NE(msg.find("are kept in " + (local / "index.cut-").string()), std::string::npos) << msg;
      EXPECT_NE(err["hint"].get<std::string>().find("tw mount --cut-journal " + mnt), std::string::npos) << err;
      EXPECT_FALSE(mountd::IsMounted(mnt));
      EXPECT_EQ(readFile(local / "index"), damaged);
      EXPECT_EQ(names(local / "files"), contents);
    }

    RunResult r = Tw({"mount", "--cut-journal", mnt});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_NE(r.err.find("cut the journal " + (local / "index").string() + " at line " + std::to_string(c.line)),
              std::string::npos)
        << r.err;
    EXPECT_EQ(names(a), c.shown);
    EXPECT_EQ(names(local / "files"), contents) << "named by the cut copy";
    r = TwIn(mnt, {"rewind", "1"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    for (const char* f : {"one.txt", "two.txt", "three.txt"}) EXPECT_EQ(readFile(a / f), std::string(f) + "\n");
  }
}

// kill -9 of the mount server: acknowledged writes survive, the mount is
// named as not served inside it and by the mount commands, and tw mount
// serves it again.
TEST_F(MountE2E, AKilledMountServerIsNamedAndServedAgain) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  writeFile(a / "kept.txt", "kept\n");
  int pid = supervisorPid();
  ASSERT_GT(pid, 0);
  // A shell that stands in the workspace when its server dies.
  std::string script = "cd '" + a.string() + "' && kill -9 " + std::to_string(pid) + " && while kill -0 " +
                       std::to_string(pid) + " 2>/dev/null; do sleep 0.05; done; exec '" +
                       TwCommand({}).program.string() + "' status";
  RunResult r = RunCommand(Command{"/bin/sh", {"-c", script}, Env(), {}, "", std::chrono::seconds(30)}).value();
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(r.err, "the lazy workspace at " + mnt + " is not served: its mount server has stopped\nhint: Run tw mount " +
                       mnt + " to serve it again.\n");
  ASSERT_TRUE(gone(pid));

  r = Tw({"mount", "list"});
  EXPECT_NE(r.out.find("  " + mnt + "  (not served; run tw mount " + mnt + ", "), std::string::npos) << r.out;
  EXPECT_EQ(ParseOut(Tw({"mount", "list", "--json"}))["workspaces"][0]["mounted"], false);
  r = Tw({"mount", "status", mnt});
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "alice:home at " + mnt + ": not served; run tw mount " + mnt);

  r = Tw({"mount", mnt});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(readFile(a / "kept.txt"), "kept\n");
  EXPECT_NE(Tw({"mount", "list"}).out.find(mnt + "  (mounted, "), std::string::npos);
}

// kill -9 of the mount server in the middle of rm -rf, at two points: on
// the next mount every file left reads as it was written, none comes back
// or appears, and the layer keeps the contents of exactly the files left
// (a removal's content goes after its answer; one a kill left goes at the
// next mount).
TEST_F(MountE2E, AKilledRemovalLosesAndInventsNothing) {
  constexpr int kFiles = 1500;
  for (int part : {1, 2}) {
    SCOPED_TRACE(part);
    std::string mnt = mountHome("rm" + std::to_string(part));
    fs::path dir = fs::path(mnt) / "alice" / "many";
    fs::create_directory(dir);
    for (int i = 0; i < kFiles; i++) writeFile(dir / ("f" + std::to_string(i)), "file " + std::to_string(i) + "\n");
    fs::path files = stateOf(mnt) / "local" / "files";
    ASSERT_EQ(names(files).size(), size_t(kFiles));
    int pid = supervisorPid();
    ASSERT_GT(pid, 0);
    std::thread rm([&] {
      (void)RunCommand(Command{"/bin/rm", {"-rf", dir.string()}, Env(), {}, "", std::chrono::seconds(60)});
    });
    // Killed once the removals have taken a part of the contents away.
    const size_t until = size_t(kFiles - part * kFiles / 3);
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         names(files).size() > until && std::chrono::steady_clock::now() < end;) {
    }
    ::kill(pid, SIGKILL);
    rm.join();
    ASSERT_TRUE(gone(pid));

    RunResult r = Tw({"mount", mnt});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    std::vector<std::string> left = fs::exists(dir) ? names(dir) : std::vector<std::string>{};
    EXPECT_GT(left.size(), 0u) << "killed before the end";
    EXPECT_LT(left.size(), size_t(kFiles));
    for (const auto& n : left) {
      ASSERT_EQ(n.rfind('f', 0), 0u) << n;
      int i = std::stoi(n.substr(1));
      ASSERT_LT(i, kFiles) << n;
      EXPECT_EQ(readFile(dir / n), "file " + std::to_string(i) + "\n");
    }
    EXPECT_EQ(names(files).size(), left.size());
    ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
  }
}

}  // namespace
}  // namespace tw::e2e
