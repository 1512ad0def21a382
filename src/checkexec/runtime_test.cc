/*
 * Puts small shell scripts named docker and podman on PATH and checks what the probes make of
 * their output and exit codes. The remembered runtime and waits() are shared by the process, so
 * the fixture clears the first before and after each case and resets the second at the end. Cases
 * change the answer by rewriting or removing a script between calls.
 */
#include "checkexec/runtime.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/test_tmpdir.h"
#include "checkexec/settings_internal.h"
#include "checkexec/test_env.h"

namespace tw::checkexec {
namespace {

using namespace std::chrono_literals;

// A folder put alone on PATH (with sh's own folder for the scripts' tools)
// holding stand-in docker and podman scripts.
class RuntimeTest : public ::testing::Test {
 protected:
  // The initializer of path_ reads dir_, so dir_ must stay declared before it: members are built
  // in the order of their declaration.
  RuntimeTest() : path_("PATH", (dir_.path() + ":/usr/bin:/bin").c_str()) { forgetRuntimeForTest(); }
  ~RuntimeTest() override {
    forgetRuntimeForTest();
    waits() = runnerWaits{};
  }
  // Replaces an earlier script of the same name, which lets a case change a runtime's behaviour
  // midway.
  void Program(const std::string& name, const std::string& body) {
    std::string p = dir_ / name;
    std::ofstream(p, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  void Remove(const std::string& name) { std::remove((dir_ / name).c_str()); }

  testing::TempDir dir_;
  ScopedEnv path_;
};

TEST_F(RuntimeTest, Probes) {
  struct Case {
    const char* docker;  // null: not installed
    const char* podman;
    std::string name;    // empty: none usable
    bool rootless;
    std::string err;
  };
  const char* dockerDown = "echo 'Cannot connect to the Docker daemon. Is it running?' >&2; exit 1";
  // The blank line in the middle and the final line feed check that the reason is the last line of
  // the trimmed output, here "no socket".
  const char* podmanDown = "printf 'Error: podman service\\n\\nno socket\\n'; exit 125";
  for (const Case& c : std::vector<Case>{
           {dockerDown, "echo true", "podman", true, ""},
           {nullptr, podmanDown, "", false, "podman is installed but does not answer: no socket"},
           {dockerDown, podmanDown, "", false,
            "docker is installed but does not answer: Cannot connect to the Docker daemon. Is it running?"},
           {nullptr, nullptr, "", false, "no container runtime found (install docker or podman)"},
           {"echo '[\"name=seccomp,profile=builtin\",\"name=rootless\"]'", nullptr, "docker", true, ""},
           {"echo '[\"name=seccomp,profile=builtin\"]'", nullptr, "docker", false, ""},
           {nullptr, "echo TRUE", "podman", false, ""},
           {"exit 7", nullptr, "", false, "docker is installed but does not answer: exit status 7"},
           {"printf '\\377\\376garbage\\nlast words'; exit 1", nullptr, "", false,
            "docker is installed but does not answer: last words"},
       }) {
    // A script left over from the row before would otherwise still answer in a row that means "not
    // installed".
    Remove("docker");
    Remove("podman");
    if (c.docker) Program("docker", c.docker);
    if (c.podman) Program("podman", c.podman);
    RuntimeInfo info = probeRuntimes(Context::Background());
    EXPECT_EQ(info.Name, c.name) << (c.docker ? c.docker : "-");
    EXPECT_EQ(info.OK(), !c.name.empty());
    EXPECT_EQ(info.Rootless, c.rootless) << c.name;
    EXPECT_EQ(info.err ? info.err.Text() : "", c.err);
    if (!c.name.empty()) {
      EXPECT_EQ(info.Path, dir_ / c.name);
    }
  }
}

TEST_F(RuntimeTest, ProbeArgumentsAndAHangingRuntime) {
  std::string log = dir_ / "args";
  // Docker's script overwrites the log and podman's appends to it, so the probes must run in this
  // order for both lines to be there.
  Program("docker", "echo \"$@\" > " + log + "; echo '[]'");
  Program("podman", "echo \"$@\" >> " + log + "; echo false");
  EXPECT_TRUE(probeRuntime(Context::Background(), "docker", dir_ / "docker").OK());
  EXPECT_TRUE(probeRuntime(Context::Background(), "podman", dir_ / "podman").OK());
  std::ifstream in(log);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "info --format {{json .SecurityOptions}}\ninfo --format {{.Host.Security.Rootless}}\n");

  waits().probeTimeout = 300ms;
  // The script prints something and then hangs. The error must name the deadline and not
  // "partial", as the output of a stopped probe is dropped.
  Program("docker", "echo partial; exec sleep 30");
  auto start = Clock::now();
  RuntimeInfo info = probeRuntime(Context::Background(), "docker", dir_ / "docker");
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_TRUE(info.err);
  EXPECT_EQ(info.err.Text(), "docker is installed but does not answer: context deadline exceeded");
}

// The first failure must not stick, or the repaired docker would go unseen. After one success even
// removing the program changes nothing, because no new probe is made.
TEST_F(RuntimeTest, AWorkingAnswerIsRememberedAFailureIsNot) {
  Program("docker", "exit 1");
  EXPECT_FALSE(DetectRuntime(Context::Background()).OK());
  Program("docker", "echo '[]'");
  RuntimeInfo first = DetectRuntime(Context::Background());
  EXPECT_TRUE(first.OK());
  Program("docker", "exit 1");
  Remove("docker");
  RuntimeInfo again = DetectRuntime(Context::Background());
  EXPECT_TRUE(again.OK());
  EXPECT_EQ(again.Path, first.Path);
}

TEST(LastLine, Table) {
  EXPECT_EQ(lastLine("  one\ntwo\n\n"), "two");
  EXPECT_EQ(lastLine("only"), "only");
  EXPECT_EQ(lastLine(""), "");
}

}  // namespace
}  // namespace tw::checkexec
