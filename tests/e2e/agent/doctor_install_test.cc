// agent doctor, install and uninstall through the binary, with stand-ins
// first on PATH for the programs they ask.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "agent_e2e.h"
#include "base/strings.h"

namespace tw::e2e {
namespace {

void script(const std::filesystem::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// A file that cannot be opened gives an empty string, the same as an empty file. The callers
// compare with text that is not empty, so a missing file still fails their test.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Stand-ins: podman (rootless), go, node, git, codex. Nothing else is on
// PATH, so no real tool is reached.
class AgentDoctorE2E : public AgentE2E {
 protected:
  // Sets up a machine on which the tools are present and a sign-in is saved. Each test then takes
  // away or replaces just what it is about.
  void SetUp() override {
    AgentE2E::SetUp();
    bin_ = MakeDir("bin");
    script(bin_ / "podman", "echo true\n");
    script(bin_ / "go", "echo go version go1.22.1 linux/amd64\n");
    script(bin_ / "node", "echo v20.11.0\n");
    script(bin_ / "git", "echo git version 2.43.0\n");
    // Prints nothing, unlike the others: the doctor's line for codex reports only that it was
    // found on PATH.
    script(bin_ / "codex", "exit 0\n");
    SetEnv("PATH", bin_.string());
    // The tools' 3 s limit at full length: a loaded machine may need it.
    SetEnv("TW_TEST_WAIT_SCALE", "1");
    // Only "cache" is created. The three levels below it do not exist, so the doctor runs with a
    // cache folder that has yet to be made.
    SetEnv("TARNWICK_CHECK_CACHE_DIR", (MakeDir("cache") / "not/made/yet").string());
    // A token in TW_TOKEN is reported in place of the saved sign-in, so it has to be out of the
    // way for the one saved below to count.
    UnsetEnv("TW_TOKEN");
    SaveToken("twk_0123456789abcdef");
  }
  // Writes the whole file anew, so a second call replaces the token from SetUp. The subject_id is
  // what the doctor prints after "signed in as".
  void SaveToken(const std::string& token) {
    std::filesystem::create_directories(home() / ".tarnwick");
    std::ofstream(home() / ".tarnwick/config.json")
        << Json{{"server_addr", server().address()}, {"token", token}, {"subject_id", "user_alice"}}.dump();
  }
  // Indexes the checks by name, so the tests do not depend on their order. Two checks with one
  // name would collapse into the later one, so the size of the map counts distinct names.
  std::map<std::string, Json> ByName(const Json& checks) {
    std::map<std::string, Json> out;
    for (const auto& c : checks) out[c["name"]] = c;
    return out;
  }
  std::filesystem::path bin_;
};

TEST_F(AgentDoctorE2E, TextLinesAndTheFailureCount) {
  RunResult r = Tw({"agent", "doctor"});
  std::string cfg = (home() / ".tarnwick/config.json").string();
  EXPECT_NE(r.out.find("ok  signed in  signed in as user_alice\n"), std::string::npos) << r.Describe();
  EXPECT_NE(r.out.find("ok  container runtime  podman (rootless; keep-id)\n"), std::string::npos) << r.Describe();
  // The status word is left out of the pattern, because the free space of the machine decides it.
  EXPECT_NE(r.out.find("  disk  temp: "), std::string::npos) << r.Describe();
  EXPECT_NE(r.out.find("ok  host toolchains  go version go1.22.1 linux/amd64; v20.11.0; git version 2.43.0\n"),
            std::string::npos)
      << r.Describe();
  EXPECT_NE(r.out.find("ok  agent runtime  codex found on PATH\n"), std::string::npos) << r.Describe();
  EXPECT_NE(r.out.find("ok  agent isolation  agents run as this OS user and can read the API key in " + cfg),
            std::string::npos)
      << r.Describe();
  EXPECT_NE(r.out.find("ok  repository code  host checks and runner jobs run in user namespaces of their own"),
            std::string::npos)
      << r.Describe();
  // Only the disk, which depends on this machine, may fail here.
  bool diskFails = r.out.find("fail  disk") != std::string::npos;
  EXPECT_EQ(r.exitCode, diskFails ? 1 : 0) << r.Describe();
}

TEST_F(AgentDoctorE2E, JSONWithTheErrorDocumentAndQuiet) {
  // The sign-in of TW_TOKEN counts, as the daemon goes online with it.
  std::filesystem::remove(home() / ".tarnwick/config.json");
  SetEnv("TW_TOKEN", "tok-alice");
  // Without codex one check fails whatever the disk says, so the exit status of 1 and the error
  // document below are certain.
  std::filesystem::remove(bin_ / "codex");
  RunResult r = Tw({"agent", "doctor", "--json"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  Json doc = ParseOut(r.out);
  auto checks = ByName(doc["checks"]);
  // This has to stop the test when the count is off: operator[] on the map adds a null entry for a
  // missing name, and the lookups below would compare against that.
  ASSERT_EQ(checks.size(), 7u) << r.out;
  // The whole object is compared, so an additional member on an ok check fails too.
  EXPECT_EQ(checks["signed in"],
            (Json{{"name", "signed in"}, {"status", "ok"}, {"detail", "signed in with TW_TOKEN"}}));
  EXPECT_EQ(checks["agent runtime"]["detail"], "codex is not on PATH");
  EXPECT_EQ(checks["agent isolation"]["status"], "warn");
  // A result of 0 means that the detail starts with this text; what follows the last "; " is left
  // open.
  EXPECT_EQ(checks["agent isolation"]["detail"].get<std::string>().find(
                "agents get their own short-lived key, but they run as this OS user and can read your full sign-in "
                "in TW_TOKEN; "),
            0u)
      << checks["agent isolation"];
  // Only the token changes here, and the check goes from warn to ok: with tok-alice the agents
  // could read a full sign-in, with this one they cannot.
  SetEnv("TW_TOKEN", "twk_agentkey");
  Json key = ByName(ParseOut(Tw({"agent", "doctor", "--json"}).out)["checks"])["agent isolation"];
  EXPECT_EQ(key["status"], "ok") << key;

  // Without TW_TOKEN and without a saved sign-in it fails.
  UnsetEnv("TW_TOKEN");
  checks = ByName(ParseOut(Tw({"agent", "doctor", "--json"}).out)["checks"]);
  EXPECT_EQ(checks["signed in"]["detail"], "not signed in; run tw auth login");
  EXPECT_EQ(checks["agent isolation"]["detail"], "not signed in; see signed in");
  // Puts the sign-in back for the quiet run at the end.
  SetEnv("TW_TOKEN", "tok-alice");
  // Counts in the document of the first run, since r.err belongs to that run. The number is not
  // fixed: codex alone gives "1 check(s) failed", and a full disk as well makes it 2.
  int failed = 0;
  for (const auto& c : doc["checks"]) failed += c["status"] == "fail" ? 1 : 0;
  // The checks go to stdout and the error to stderr, so each stream parses as one JSON document.
  Json err = Json::parse(r.err)["error"];
  EXPECT_EQ(err["code"], "agent_doctor_failed");
  EXPECT_EQ(err["message"], std::to_string(failed) + " check(s) failed");
  EXPECT_FALSE(err.contains("hint")) << r.err;

  RunResult quiet = Tw({"agent", "doctor", "--quiet"});
  // With --quiet the exit status is the only thing on stdout's side that still tells of the
  // failure.
  EXPECT_EQ(quiet.exitCode, 1) << quiet.Describe();
  EXPECT_EQ(quiet.out, "");
}

// Where user namespaces do not work, the doctor says that repository code
// can read this user's files and how to run apart, as a warning.
TEST_F(AgentDoctorE2E, RepositoryCodeWithoutUserNamespaces) {
  SetEnv("TW_TEST_NO_USERNS", "1");
  RunResult r = Tw({"agent", "doctor", "--automation", "--json"});
  auto checks = ByName(ParseOut(r.out)["checks"]);
  EXPECT_EQ(checks["repository code"]["status"], "warn") << r.Describe();
  // rfind with position 0 looks only at the start of the string, so this too is a prefix test.
  EXPECT_EQ(checks["repository code"]["detail"].get<std::string>().rfind(
                "host checks and runner jobs can read this user's files, its saved sign-in included", 0),
            0u)
      << r.Describe();
}

TEST_F(AgentDoctorE2E, ExpiredSavedSessionFails) {
  // {"exp":1}: long past.
  SaveToken("hdr.eyJleHAiOjF9.sig");
  RunResult r = Tw({"agent", "doctor", "--automation"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(r.out.find("fail  signed in  saved sign-in has expired; run tw auth login\n"), std::string::npos)
      << r.Describe();
  // One in TW_TOKEN is named as such.
  RunResult env = Tw({"agent", "doctor", "--automation"}, {.env = {{"TW_TOKEN", "hdr.eyJleHAiOjF9.sig"}}});
  // The saved sign-in is still the expired one from above, yet the message names TW_TOKEN: the
  // variable is looked at first. Its advice differs as well, because signing in again does not
  // help while the variable is set.
  EXPECT_EQ(env.exitCode, 1) << env.Describe();
  EXPECT_NE(env.out.find("fail  signed in  the sign-in in TW_TOKEN has expired; set TW_TOKEN to a valid token, or "
                         "unset it to use the saved sign-in (tw auth login)\n"),
            std::string::npos)
      << env.Describe();
}

TEST_F(AgentDoctorE2E, AutomationSetWithAHangingToolAndMissingOnes) {
  // git starts a child that keeps the output open and never ends; the limit
  // (3 s, scaled down for the test) stops both.
  script(bin_ / "git", "echo partial\n/bin/sleep 60 &\nwait\n");
  // Overrides the 1 from SetUp: 3 s times 0.5 leaves each tool 1.5 s.
  SetEnv("TW_TEST_WAIT_SCALE", "0.5");
  std::filesystem::remove(bin_ / "node");
  std::filesystem::remove(bin_ / "podman");
  auto start = std::chrono::steady_clock::now();
  RunResult r = Tw({"agent", "doctor", "--ci", "--json"}, {.timeout = std::chrono::seconds(20)});
  // The child sleeps for 60 s, so a doctor that waited for the output to close could not get under
  // 15 s. The 20 s limit of the run lies above that bound and ends a run that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  Json doc = ParseOut(r.out);
  // Five checks, against the seven of a plain doctor.
  ASSERT_EQ(doc["checks"].size(), 5u) << r.Describe();
  auto checks = ByName(doc["checks"]);
  // git counts as missing although it printed "partial" before it hung: output of a tool that ran
  // into the limit is not taken as its version.
  EXPECT_EQ(checks["host toolchains"]["detail"],
            "go version go1.22.1 linux/amd64; missing: node, git; checks without image or build run on this host "
            "and need them");
  EXPECT_EQ(checks["container runtime"]["detail"],
            "no container runtime found (install docker or podman); checks with image or build will error");
}

TEST_F(AgentDoctorE2E, AutomationStartWarnsWithTheChecksNotOk) {
  // Gives the start one warning that is known in advance.
  std::filesystem::remove(bin_ / "go");
  SetEnv("TW_TOKEN", "tok-alice");
  auto agent = StartAgent({"agent", "start", "--automation", "--name", "doc-1"}, {.cwd = MakeDir("auto")});
  ASSERT_TRUE(agent->WaitOut(" online\n")) << agent->Describe();
  // Read once, after the online line, so the test relies on the warnings being written before the
  // daemon reports itself online.
  std::string err = agent->Err();
  EXPECT_NE(err.find("warn  host toolchains  v20.11.0; git version 2.43.0; missing: go; checks without image or "
                     "build run on this host and need them\n"),
            std::string::npos)
      << err;
  // The start prints only the checks that are not ok, so no ok line may show up, though node and
  // git were found.
  EXPECT_EQ(err.find("ok  "), std::string::npos) << err;
  EXPECT_EQ(err.find("agent runtime"), std::string::npos) << err;
  // Signed in through TW_TOKEN, as the daemon that went online is.
  EXPECT_EQ(err.find("signed in"), std::string::npos) << err;
  EXPECT_EQ(agent->Stop(), 0);

  auto quiet = StartAgent({"agent", "start", "--automation", "--name", "doc-2", "--quiet"}, {.cwd = MakeDir("auto2")});
  // This run is quiet, so the server's record is watched rather than the output. The null test
  // comes first, as there is no state to look up until the daemon has registered.
  ASSERT_TRUE(AgentProcess::waitFor([&] { return Record("doc-2") != nullptr && Record("doc-2")["state"] == "online"; },
                                    std::chrono::seconds(15)))
      << quiet->Describe();
  // go is still missing, so the warning is due here as well and only --quiet keeps it back.
  EXPECT_EQ(quiet->Err().find("host toolchains"), std::string::npos) << quiet->Describe();
  EXPECT_EQ(quiet->Stop(), 0);
}

// systemctl and loginctl stand-ins record their arguments; the unit goes
// under an absolute XDG_CONFIG_HOME, never the real user's folder.
class AgentInstallE2E : public TwTest {
 protected:
  void SetUp() override {
    bin_ = MakeDir("bin");
    log_ = MakeDir("log") / "calls";
    // The call is logged before the failure is decided, so failed calls are recorded too. In
    // "systemctl --user enable" the second argument is the subcommand; SYSTEMCTL_FAIL=enable
    // therefore lets daemon-reload pass and fails only enable.
    script(bin_ / "systemctl", "echo \"systemctl $*\" >> \"$STANDIN_LOG\"\n"
                               "if [ -n \"$SYSTEMCTL_FAIL\" ] && [ \"$2\" = \"$SYSTEMCTL_FAIL\" ]; then\n"
                               "  echo 'Failed to connect to bus: No medium found'; exit 1\nfi\n");
    // Answers "no" when LINGER is unset or empty, which makes install print its enable-linger
    // advice.
    script(bin_ / "loginctl", "echo \"loginctl $*\" >> \"$STANDIN_LOG\"\necho \"${LINGER:-no}\"\n");
    xdg_ = MakeDir("xdg");
    SetEnv("PATH", bin_.string() + ":/usr/bin:/bin");
    SetEnv("STANDIN_LOG", log_.string());
    SetEnv("XDG_CONFIG_HOME", xdg_.string());
    SetEnv("USER", "al");
    // This setting is expected in the unit as an Environment line, while the token set next must
    // not appear there.
    SetEnv("TARNWICK_CHECK_CONCURRENCY", "3");
    SetEnv("TARNWICK_SERVICE_TOKEN", "never-written");
  }
  // For ci-7 this is systemd/user/tw-agent-ci-7.service below the test's XDG_CONFIG_HOME.
  std::filesystem::path Unit(const std::string& name) const {
    return xdg_ / "systemd/user" / ("tw-agent-" + name + ".service");
  }
  std::filesystem::path bin_, log_, xdg_;
};

TEST_F(AgentInstallE2E, InstallPrintAndUninstall) {
  // The printed unit is kept, as the file of the real install is compared with it further down.
  RunResult print = Tw({"agent", "install", "--automation", "--name", "ci-7", "--print"});
  ASSERT_EQ(print.exitCode, 0) << print.Describe();
  EXPECT_EQ(print.out.rfind("[Unit]\nDescription=Tarnwick agent daemon ci-7\n", 0), 0u) << print.out;
  EXPECT_NE(print.out.find("\nEnvironment=\"TARNWICK_CHECK_CONCURRENCY=3\"\n"), std::string::npos) << print.out;
  EXPECT_NE(print.out.find("\nWorkingDirectory=" + home().string() + "\n"), std::string::npos) << print.out;
  EXPECT_EQ(print.out.find("never-written"), std::string::npos) << print.out;
  EXPECT_FALSE(std::filesystem::exists(log_)) << "--print ran a command";
  EXPECT_FALSE(std::filesystem::exists(Unit("ci-7")));

  RunResult r = Tw({"agent", "install", "--automation", "--name", "ci-7"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out,
            "run \"sudo loginctl enable-linger al\" so it also runs while you are logged out\n"
            "logs: journalctl --user -u tw-agent-ci-7.service -f\n");
  // What --print shows is byte for byte what install writes.
  EXPECT_EQ(slurp(Unit("ci-7")), print.out);
  struct stat st {};
  ASSERT_EQ(::stat(Unit("ci-7").c_str(), &st), 0);
  // The mask drops the file type and leaves the permission bits: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The order counts: systemd has to reload before it can enable a unit file that was just
  // written. The lingering state is asked last, for the advice.
  EXPECT_EQ(slurp(log_),
            "systemctl --user daemon-reload\n"
            "systemctl --user enable --now tw-agent-ci-7.service\n"
            "loginctl show-user al -p Linger --value\n");

  std::filesystem::remove(log_);
  RunResult un = Tw({"agent", "uninstall", "ci-7"});
  ASSERT_EQ(un.exitCode, 0) << un.Describe();
  EXPECT_EQ(un.out, "uninstalled agent daemon ci-7\n");
  // The daemon is disabled and stopped while systemd still knows the unit; the reload follows.
  EXPECT_EQ(slurp(log_), "systemctl --user disable --now tw-agent-ci-7.service\nsystemctl --user daemon-reload\n");
  EXPECT_FALSE(std::filesystem::exists(Unit("ci-7")));
  RunResult again = Tw({"agent", "uninstall", "ci-7", "--json"});
  EXPECT_EQ(again.exitCode, 1) << again.Describe();
  EXPECT_EQ(Json::parse(again.err)["error"]["code"], "agent_not_installed");
}

TEST_F(AgentInstallE2E, FailuresAndBadInput) {
  SetEnv("SYSTEMCTL_FAIL", "enable");
  SetEnv("LINGER", "yes");
  RunResult r = Tw({"agent", "install", "--ci", "--name", "ci-8"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  // The message carries the full command, its exit status and what it printed, here on stdout.
  EXPECT_NE(r.err.find("systemctl --user enable --now tw-agent-ci-8.service: exit status 1: Failed to connect to bus: "
                       "No medium found"),
            std::string::npos)
      << r.Describe();
  // A failed enable does not roll the install back: the unit file stays.
  EXPECT_TRUE(std::filesystem::exists(Unit("ci-8")));

  // The arguments go without --json, which the loop adds to every case.
  struct Case {
    std::vector<std::string> args;
    std::string code;
  };
  // The slice cases differ in how far they get: with --automation a valid reference is refused as
  // an argument, "not-a-ref" fails as a reference, and "acme:b@d" splits into account and slice
  // but has a bad slug.
  const Case cases[] = {
      {{"agent", "install", "--automation", "--name", "two words"}, "invalid_args"},
      {{"agent", "install", "--automation", "--slice", "acme:web"}, "invalid_args"},
      {{"agent", "install", "--name", "box", "--slice", "not-a-ref"}, "invalid_slice_ref"},
      {{"agent", "install", "--name", "box", "--slice", "acme:b@d"}, "invalid_slug"},
      {{"agent", "install", "extra"}, "unexpected_args"},
      {{"agent", "uninstall", "a", "b"}, "invalid_args"},
      {{"agent", "uninstall", ".hidden"}, "invalid_args"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    RunResult bad = Tw(args);
    EXPECT_EQ(bad.exitCode, 1) << bad.Describe();
    EXPECT_EQ(Json::parse(bad.err, nullptr, false)["error"]["code"], c.code) << bad.Describe();
  }
}

}  // namespace
}  // namespace tw::e2e
