// The fixture of the lazy-workspace tests: a test server with alice's
// home slice, and a teardown that unmounts what a test mounted and stops
// the supervisor by its pid file.
#ifndef TW_TESTS_E2E_MOUNT_MOUNT_FIXTURE_H_
#define TW_TESTS_E2E_MOUNT_MOUNT_FIXTURE_H_

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "harness/tw_fixture.h"
#include "mountd/mount_table.h"
#include "server/content_model.h"

namespace tw::e2e {

namespace fs = std::filesystem;
using testserver::FileChange;

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline FileChange file(std::string data, uint32_t mode = 0100644) {
  FileChange c;
  c.data = std::move(data);
  c.mode = mode;
  return c;
}

inline FileChange link(std::string target) {
  FileChange c = file(std::move(target), 0120000);
  c.symlink = true;
  return c;
}

inline void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

class MountE2E : public TwTest {
 protected:
  void SetUp() override {
    auto& s = StartServer();
    testserver::UserSeed alice;
    alice.username = "alice";
    alice.token = "tok-alice";
    s.model().AddUser(alice);
    SetEnv("TW_TOKEN", "tok-alice");
    testserver::Content(s).Commit({
        {"/alice/a.txt", file("hello\n")},
        {"/alice/src/main.go", file("package main\n")},
        {"/alice/src/util.go", file("package util\n")},
        {"/alice/bin/run.sh", file("#!/bin/sh\necho hi\n", 0100755)},
        {"/alice/link", link("a.txt")},
    });
  }

  void TearDown() override {
    // Unmount what the test mounted, then stop the supervisor.
    for (const auto& dir : mounted_) {
      if (mountd::IsMounted(dir)) Tw({"unmount", dir});
      if (mountd::IsMounted(dir)) (void)mountd::ForceUnmount(dir);
    }
    // Leftovers under this test's folders (a fork's mount, a step that
    // failed half-way).
    std::string area = MakeDir(".teardown").parent_path().string() + "/";
    for (const auto& m : mountd::ParseMountInfo(readFile("/proc/self/mountinfo"))) {
      if (m.FSType == mountd::kFuseType && m.MountPoint.rfind(area, 0) == 0) (void)mountd::ForceUnmount(m.MountPoint);
    }
    std::ifstream pid(home() / ".tarnwick" / "run" / "tw-mountd.pid");
    int n = 0;
    if (pid >> n && n > 1) ::kill(n, SIGTERM);
  }

  RunResult TwIn(const fs::path& dir, const std::vector<std::string>& args) {
    RunOptions o;
    o.cwd = dir;
    return Tw(args, o);
  }

  // alice:home mounted at a new folder of that name.
  std::string mountHome(const std::string& name = "mnt") {
    std::string mnt = mountDir(name);
    RunResult r = Tw({"mount", "alice:home", mnt});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    return mnt;
  }

  // The lazy workspace's state folder and record.
  fs::path mountsRoot() { return home() / ".local/share/tarnwick/mounts"; }
  std::string idOf(const std::string& mnt) {
    Json j = ParseJSON(readFile(fs::path(mnt) / ".tw" / "lazy.json")).value();
    return j["id"].get<std::string>();
  }
  fs::path stateOf(const std::string& mnt) { return mountsRoot() / idOf(mnt); }
  Json record(const std::string& mnt) { return ParseJSON(readFile(stateOf(mnt) / "mount.json")).value(); }

  std::string mountDir(const std::string& name) {
    std::string dir = (MakeDir(name)).string();
    mounted_.push_back(dir);
    return dir;
  }

  Json statusJSON(const std::string& dir) {
    RunResult r = Tw({"mount", "status", dir, "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    auto doc = ParseJSON(r.out);
    EXPECT_TRUE(doc.ok()) << r.out;
    return doc.ok() ? *doc : Json();
  }

  int supervisorPid() {
    std::ifstream pid(home() / ".tarnwick" / "run" / "tw-mountd.pid");
    int n = 0;
    return pid >> n ? n : 0;
  }

  // Waits (10 s at most) until the process is gone.
  static bool gone(int pid) {
    for (int i = 0; i < 200; i++) {
      if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Whether a record names the directory.
  bool lazyRecordFor(const std::string& dir) {
    return Tw({"mount", "list"}).out.find("  " + dir + "  ") != std::string::npos;
  }

  std::vector<std::string> mounted_;
};

}  // namespace tw::e2e

#endif  // TW_TESTS_E2E_MOUNT_MOUNT_FIXTURE_H_
