// The doctor's checks against substitute probes, and the real command probe.
#include "agentd/doctor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include "base/coded_error.h"
#include "base/test_tmpdir.h"

namespace tw::agentd {
namespace {

using namespace std::chrono_literals;
// Drives the checks through FakeMachine, whose fields describe a host and whose probes answer from
// those fields, so expected texts depend on the real machine just for its temp path and user ids.
// Tests alter fields or arguments and compare status and detail as one string. Some find a check
// by name, others by position, and those lean on the order that SetsAndOrder pins. The last test
// leaves the fakes and runs the real disk and command probes.
constexpr uint64_t kGiB = uint64_t{1} << 30;

checkexec::RuntimeInfo runtimeInfo(std::string path, std::string name, bool rootless, Err err = {}) {
  checkexec::RuntimeInfo info;
  info.Path = std::move(path);
  info.Name = std::move(name);
  info.Rootless = rootless;
  info.err = std::move(err);
  return info;
}

// A machine with docker (rootful), plenty of room, every tool and codex.
struct FakeMachine {
  checkexec::RuntimeInfo runtime = runtimeInfo("/usr/bin/docker", "docker", false);
  Result<std::string> cacheRoot = std::string("/cache/tarnwick/check-cache");
  std::map<std::string, Result<uint64_t>> free;  // by path; others: 50 GiB
  // A key puts the tool on PATH and its value is what it prints, except that "fail" makes the run
  // return an error. codex can print nothing because its check looks it up without running it. The
  // newline after v20.1.0 exercises the trimming.
  std::map<std::string, std::string> tools = {
      {"go", "go version go1.22 linux/amd64"}, {"node", "v20.1.0\n"}, {"git", "git version 2.43.0"}, {"codex", ""}};
  // Paths handed to FreeBytes in call order: temp first, then cache.
  std::vector<std::string> measured;
  bool namespaces = true;
  bool pidNamespaces = true;

  // The lambdas hold this, not copies, so the machine must outlive the probes, and a field changed
  // between runs shows in the next one.
  DoctorProbes Probes() {
    DoctorProbes p;
    p.RepoCodeIsolation = [this] { return namespaces; };
    p.RepoCodePidIsolation = [this] { return pidNamespaces; };
    p.DetectRuntime = [this](const Context&) { return runtime; };
    p.CacheRoot = [this] { return cacheRoot; };
    p.FreeBytes = [this](const std::string& path) -> Result<uint64_t> {
      measured.push_back(path);
      auto it = free.find(path);
      if (it == free.end()) it = free.find("*");
      return it == free.end() ? Result<uint64_t>(50 * kGiB) : it->second;
    };
    p.LookPath = [this](const std::string& name) -> Result<std::string> {
      if (tools.count(name) == 0) return Errorf("exec: {:?}: executable file not found in $PATH", name);
      return "/bin/" + name;
    };
    p.CommandOutput = [this](const Context&, const std::string& program,
                             const std::vector<std::string>&) -> Result<std::string> {
      // Takes off the five characters of "/bin/" that LookPath put on: "/bin/go" gives "go".
      std::string out = tools.at(program.substr(5));
      if (out == "fail") return MakeError("exit status 1");
      return out;
    };
    return p;
  }
  // Goes straight to RunDoctorChecks, so neither the config file nor TW_TOKEN plays a part. The
  // default token has the API key form, which makes agent isolation "ok"; describe ignores the
  // token and hands back the given expiry.
  std::vector<DoctorCheck> Run(bool automation = false, const std::string& token = "twk_abc",
                               const std::string& subject = "user_alice", Err readErr = {},
                               std::optional<SysTime> expiry = std::nullopt) {
    auto describe = [expiry](std::string_view) { return auth::TokenDescription{"session token", expiry}; };
    return RunDoctorChecks(Context::Background(), automation, Probes(), token, subject, "/home/a/.tarnwick/config.json",
                           readErr, describe);
  }
  DoctorCheck Check(const std::string& name, bool automation = false) {
    for (const auto& c : Run(automation)) {
      if (c.Name == name) return c;
    }
    // A name not in the set gives an empty record, which line turns into two spaces, so the
    // comparison fails visibly.
    return {};
  }
};

std::string line(const DoctorCheck& c) { return c.Status + "  " + c.Detail; }

// Order matters beyond display: agentDoctorChecks rewrites the first record, and other tests read
// positions 0, 4 and 5. The automation set drops the two agent checks, which moves repository code
// from position 6 to 4.
TEST(Doctor, SetsAndOrder) {
  FakeMachine m;
  std::vector<std::string> names;
  for (const auto& c : m.Run()) names.push_back(c.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"signed in", "container runtime", "disk", "host toolchains",
                                             "agent runtime", "agent isolation", "repository code"}));
  names.clear();
  for (const auto& c : m.Run(true)) names.push_back(c.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"signed in", "container runtime", "disk", "host toolchains",
                                             "repository code"}));
}

// Whether host checks and runner jobs can read this user's files, said
// plainly, with the way out.
TEST(Doctor, RepositoryCode) {
  FakeMachine m;
  EXPECT_EQ(line(m.Check("repository code")),
            "ok  host checks and runner jobs run in user namespaces of their own, which hide this user's tw folder "
            "and credential folders");
  // User namespaces without PID namespaces: what a check can still do.
  m.pidNamespaces = false;
  EXPECT_EQ(line(m.Check("repository code")),
            "warn  host checks and runner jobs run in user namespaces of their own, which hide this user's tw folder "
            "and credential folders, but PID namespaces do not work on this machine: they can signal every process "
            "of this user (kill -9 -1 ends the daemon and your shell); run the daemon and the runner as a user of "
            "their own (sudo useradd --create-home tw-runner, then sudo -iu tw-runner tw auth login)");
  // pidNamespaces is still false, but without user namespaces its value changes nothing. Both sets
  // must give the same words.
  m.namespaces = false;
  for (bool automation : {false, true}) {
    EXPECT_EQ(line(m.Check("repository code", automation)),
              "warn  host checks and runner jobs can read this user's files, its saved sign-in included: "
              "unprivileged user namespaces do not work on this machine; run the daemon and the runner as a user of "
              "their own (sudo useradd --create-home tw-runner, then sudo -iu tw-runner tw auth login)");
  }
  EXPECT_FALSE(DoctorFailure(m.Run()));
}

TEST(Doctor, SignedIn) {
  FakeMachine m;
  auto first = [](const std::vector<DoctorCheck>& cs) { return line(cs[0]); };
  EXPECT_EQ(first(m.Run(false, "twk_abc", " user_alice ")), "ok  signed in as user_alice");
  EXPECT_EQ(first(m.Run(false, "twk_abc", " ")), "ok  signed in");
  EXPECT_EQ(first(m.Run(false, "  ")), "fail  not signed in; run tw auth login");
  EXPECT_EQ(first(m.Run(false, "tok", "u", MakeError("unexpected end of input"))),
            "fail  cannot read config: unexpected end of input; run tw auth login");
  // An hour either way keeps the result clear of the time the test itself takes.
  EXPECT_EQ(first(m.Run(false, "tok", "u", {}, Now() - 1h)), "fail  saved sign-in has expired; run tw auth login");
  EXPECT_EQ(first(m.Run(false, "tok", "u", {}, Now() + 1h)), "ok  signed in as u");
}

TEST(Doctor, ContainerRuntime) {
  struct Case {
    checkexec::RuntimeInfo info;
    std::string want;
  };
  std::string uid = std::to_string(::getuid()) + ":" + std::to_string(::getgid());
  // The second case has both a path and an error and the third has neither; both must warn. The
  // keep-id wording belongs to rootless podman, while rootless docker gets the general form.
  const Case cases[] = {
      {runtimeInfo("", "", false, MakeError("no container runtime found (install docker or podman)")),
       "warn  no container runtime found (install docker or podman); checks with image or build will error"},
      {runtimeInfo("/p/docker", "docker", false, MakeError("docker is installed but does not answer: boom")),
       "warn  docker is installed but does not answer: boom; checks with image or build will error"},
      {runtimeInfo("", "", false), "warn  no usable container runtime; checks with image or build will error"},
      {runtimeInfo("/p/podman", "podman", true), "ok  podman (rootless; keep-id)"},
      {runtimeInfo("/p/docker", "docker", true), "ok  docker (rootless)"},
      {runtimeInfo("/p/docker", "docker", false), "ok  docker (rootful; checks run as uid " + uid + ")"},
  };
  for (const auto& c : cases) {
    FakeMachine m;
    m.runtime = c.info;
    EXPECT_EQ(line(m.Check("container runtime")), c.want);
  }
}

TEST(Doctor, DiskThresholdsAndAmounts) {
  struct Case {
    uint64_t temp, cache;
    std::string want;
  };
  // Sizes sit on the limits and one byte under them. 1 GiB less a byte prints as 1.0 and fails,
  // while exactly 1 GiB prints the same and warns; 5 GiB less a byte warns and exactly 5 is "ok".
  const Case cases[] = {
      {kGiB / 2, 20 * kGiB, "fail  temp: 0.5 GiB free; cache: 20.0 GiB free"},
      {20 * kGiB, kGiB - 1, "fail  temp: 20.0 GiB free; cache: 1.0 GiB free"},
      {kGiB, 20 * kGiB, "warn  temp: 1.0 GiB free; cache: 20.0 GiB free"},
      {static_cast<uint64_t>(4.9 * kGiB), 20 * kGiB, "warn  temp: 4.9 GiB free; cache: 20.0 GiB free"},
      {5 * kGiB - 1, 20 * kGiB, "warn  temp: 5.0 GiB free; cache: 20.0 GiB free"},
      {5 * kGiB, 20 * kGiB, "ok  temp: 5.0 GiB free; cache: 20.0 GiB free"},
  };
  std::error_code ec;
  // Found the way doctorDisk finds it, so the key in free matches the path the check asks for. The
  // cache key matches too, because nearestExistingAncestor returns an existing folder as it is.
  std::string tmp = std::filesystem::temp_directory_path(ec).string();
  testing::TempDir dir;
  for (const auto& c : cases) {
    FakeMachine m;
    m.cacheRoot = dir.path();
    m.free = {{tmp, c.temp}, {dir.path(), c.cache}};
    EXPECT_EQ(line(m.Check("disk")), c.want);
  }
}

TEST(Doctor, DiskMeasuredAtTheCachesNearestFolderAndItsFailures) {
  testing::TempDir dir;
  FakeMachine m;
  // None of these three folders exists, so the search climbs past them to dir itself.
  m.cacheRoot = dir / "not/yet/there";
  m.Check("disk");
  ASSERT_EQ(m.measured.size(), 2u);
  EXPECT_EQ(m.measured[1], dir.path());

  FakeMachine unknown;
  // Wrapped, to show that the check still finds the sentinel under added context and leaves the
  // "statfs" text out.
  unknown.free = {{"*", Wrap(ErrDiskSpaceUnknown(), "statfs")}};
  EXPECT_EQ(line(unknown.Check("disk")), "warn  unknown");

  FakeMachine noCache;
  // Temp still has its 50 GiB, but once one side fails the detail lists errors and leaves the good
  // amount out.
  noCache.cacheRoot = MakeError("find a cache folder for checks: no home");
  EXPECT_EQ(line(noCache.Check("disk")), "warn  cache: find a cache folder for checks: no home");

  FakeMachine both;
  both.cacheRoot = MakeError("no cache");
  both.free = {{"*", MakeError("statfs /tmp: permission denied")}};
  EXPECT_EQ(line(both.Check("disk")), "warn  temp: statfs /tmp: permission denied; cache: no cache");
}

TEST(Doctor, HostToolchains) {
  const std::string tail = "; checks without image or build run on this host and need them";
  FakeMachine all;
  EXPECT_EQ(line(all.Check("host toolchains")), "ok  go version go1.22 linux/amd64; v20.1.0; git version 2.43.0");
  FakeMachine onlyGit;
  onlyGit.tools.erase("go");
  onlyGit.tools.erase("node");
  EXPECT_EQ(line(onlyGit.Check("host toolchains")), "warn  git version 2.43.0; missing: go, node" + tail);
  FakeMachine none;
  none.tools = {};
  EXPECT_EQ(line(none.Check("host toolchains")), "warn  missing: go, node, git" + tail);
  // A tool that fails or says nothing counts as missing.
  FakeMachine broken;
  // Both tools stay on PATH, so their lookups succeed: go then returns an error, and node prints
  // blanks that trim to nothing.
  broken.tools["go"] = "fail";
  broken.tools["node"] = " \n";
  EXPECT_EQ(line(broken.Check("host toolchains")), "warn  git version 2.43.0; missing: go, node" + tail);
}

TEST(Doctor, AgentRuntimeAndIsolation) {
  FakeMachine m;
  auto cs = m.Run();
  EXPECT_EQ(line(cs[4]), "ok  codex found on PATH");
  EXPECT_EQ(line(cs[5]), "ok  agents run as this OS user and can read the API key in /home/a/.tarnwick/config.json; "
                         "keep it limited to the daemon's slices (tw auth keys list shows its scope)");
  // Without the API key prefix this counts as a full sign-in. Position 0 from find means the
  // detail starts with the text; the advice after it is not compared.
  cs = m.Run(false, "twsess_full");
  EXPECT_EQ(cs[5].Status, "warn");
  EXPECT_EQ(cs[5].Detail.find("agents get their own short-lived key, but they run as this OS user and can read your "
                              "full sign-in in /home/a/.tarnwick/config.json; run the daemon as a separate OS user"),
            0u);
  EXPECT_EQ(line(m.Run(false, "")[5]), "warn  not signed in; see signed in");
  // The API key alone would give "ok"; the read error takes precedence.
  EXPECT_EQ(line(m.Run(false, "twk_x", "u", MakeError("bad"))[5]), "warn  not signed in; see signed in");
  m.tools.erase("codex");
  EXPECT_EQ(line(m.Run()[4]), "fail  codex is not on PATH");
}

TEST(Doctor, FailureCountsFailedChecksOnly) {
  EXPECT_FALSE(DoctorFailure({{"a", "ok", ""}, {"b", "warn", ""}}));
  Err e = DoctorFailure({{"a", "fail", ""}, {"b", "warn", ""}});
  ASSERT_TRUE(e);
  auto coded = AsError(e);
  ASSERT_TRUE(coded.has_value());
  EXPECT_EQ(coded->Code, "agent_doctor_failed");
  EXPECT_EQ(coded->Hint, "");
  EXPECT_EQ(e.Text(), "1 check(s) failed");
}

TEST(Doctor, NearestExistingAncestor) {
  testing::TempDir dir;
  EXPECT_EQ(nearestExistingAncestor(dir.path()), dir.path());
  // Normalises to a/c/ under dir, loses the slash, then climbs from a/c over a to dir.
  EXPECT_EQ(nearestExistingAncestor(dir / "a/b/../c/"), dir.path());
  EXPECT_EQ(nearestExistingAncestor("/"), "/");
}

TEST(Doctor, RealFreeBytesAndCommandProbe) {
  testing::TempDir dir;
  auto free = DoctorFreeBytes(dir.path());
  ASSERT_TRUE(free) << free.error().Text();
  EXPECT_GT(*free, 0u);
  // statvfs fails on a path that does not exist, which is why doctorDisk looks for an existing
  // parent first.
  EXPECT_FALSE(DoctorFreeBytes(dir / "missing"));

  // A tool whose child keeps the output open is stopped at the limit, with
  // the child, and the probe does not wait for the pipe to close.
  std::string script = dir / "hang";
  {
    std::ofstream f(script);
    // The background sleep inherits the script's output, so killing the shell alone would leave
    // the pipe open for up to 30 seconds. Its pid goes to a file because the probe returns no
    // output on an error.
    f << "#!/bin/sh\necho started\nsleep 30 &\necho $! >" << (dir / "child") << "\nwait\n";
  }
  ::chmod(script.c_str(), 0755);
  DoctorProbes p = MergeDoctorProbes(nullptr);
  auto [ctx, cancel] = Context::Background().WithTimeout(300ms);
  auto start = std::chrono::steady_clock::now();
  auto out = p.CommandOutput(ctx, script, {});
  cancel();
  EXPECT_FALSE(out);
  // Five seconds is far above the 300 ms limit and far below the 30 second sleep, so a slow
  // machine passes and a probe that waits for the child does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  std::ifstream pidFile(dir / "child");
  pid_t child = 0;
  pidFile >> child;
  // Has to come before kill, where pid 0 would mean the test's own process group and look alive
  // for the whole wait.
  ASSERT_GT(child, 0);
  // Signal 0 sends nothing and tests whether the pid exists. A killed child still counts until it
  // is reaped, hence the polling: 500 rounds of 10 ms, about 5 seconds.
  auto gone = [child] { return ::kill(child, 0) != 0; };
  for (int i = 0; i < 500 && !gone(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone()) << "the tool's child outlived the limit";

  // Writes to both streams and expects one string, as CommandOutput is to return them together.
  auto ok = p.CommandOutput(Context::Background(), "/bin/sh", {"-c", "echo out; echo err >&2"});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, "out\nerr\n");
}

}  // namespace
}  // namespace tw::agentd
