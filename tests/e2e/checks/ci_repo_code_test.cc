// `tw ci` runs a checks file's code as repository code runs: without this
// machine's sign-in or credentials, with a HOME and TMPDIR of its own, and
// nothing it starts outliving it, also when tw is interrupted (Ctrl-C or a
// terminate signal) in host and in container mode.
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "checks_e2e.h"
#include "harness/leftovers.h"
#include "harness/pty_session.h"

namespace tw::e2e {
namespace {

class CiRepoCodeE2E : public ChecksE2E {
 protected:
  fs::path Setup(const std::string& checks, const fs::path& at = {}) {
    fs::path ws = Checkout({{"/acme/app/.tarnwick/checks.yaml", checks}, {"/acme/app/a.txt", "a\n"}}, at);
    Write(ws / "acme/app/a.txt", "b\n");
    for (const char* tool : {"env", "sort", "grep", "setsid", "stat", "python3", "cut", "tr", "head", "kill"}) {
      fs::path p = fs::path("/usr/bin") / tool;
      fs::create_symlink(fs::exists(p) ? p : fs::path("/bin") / tool, bin_ / tool);
    }
    return ws;
  }
  void SetUp() override {
    tmp_ = MakeDir("tmp");
    SetEnv("TMPDIR", tmp_.string());
    marks_ = MakeDir("marks");
  }
  std::string Pids() const { return (marks_ / "pids").string(); }

  fs::path tmp_, marks_;
};

// The credentials a developer's shell typically holds, and tw's own.
const char* const kCredentials[] = {
    "AWS_SECRET_ACCESS_KEY", "GITHUB_TOKEN", "GH_TOKEN", "AZURE_CLIENT_SECRET", "NPM_TOKEN", "VAULT_TOKEN",
    "OPENAI_API_KEY", "SSH_AUTH_SOCK", "TW_JOIN_TOKEN", "TW_API_KEY", "TARNWICK_API_KEY", "TARNWICK_JOIN_TOKEN",
    "OPENAI_KEY", "STRIPE_KEY", "SSH_KEY", "DEPLOY_KEY", "SIGNING_KEY", "GH_PAT", "GITHUB_PAT", "MYSQL_PWD",
    "DBPASS", "SECRETKEY", "GPG_PASSPHRASE", "NPM_CONFIG__AUTH", "npm_config__auth", "DOCKER_AUTH_CONFIG",
    "CI_JOB_JWT", "COOKIE", "BEARER", "AUTH_HEADER", "KUBECONFIG", "NETRC", "GIT_ASKPASS", "SLACK_WEBHOOK_URL"};

TEST_F(CiRepoCodeE2E, HostChecksGetNoCredentialsAndAHomeOfTheirOwn) {
  fs::path ws = Setup(R"(version: 1
checks:
  env:
    env: {DECLARED_TOKEN: declared}
    run: 'env | sort; grep token "$HOME/.tarnwick/config.json" || echo no-config; echo "home=$HOME tmp=$TMPDIR"; stat -c %a "$HOME" "$TMPDIR"'
)");
  SignIn("tok-alice");  // $HOME/.tarnwick/config.json holds the key
  RunOptions o = In(ws);
  for (const char* k : kCredentials) o.env[k] = std::string("leak-") + k;
  o.env["KEEP_ME"] = "kept";
  RunResult r = Tw({"ci", "--json"}, o);
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json res = Json::parse(r.out)["results"][0];
  EXPECT_EQ(res["status"], "passed") << res.dump(2);
  std::string log = res["log"];
  EXPECT_EQ(log.find("leak-"), std::string::npos) << log;
  EXPECT_EQ(log.find("tok-alice"), std::string::npos) << log;
  EXPECT_NE(log.find("no-config\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\nKEEP_ME=kept\n"), std::string::npos) << log;
  EXPECT_NE(log.find("DECLARED_TOKEN=declared\n"), std::string::npos) << log;
  std::string home = tmp_.string() + "/tw-check-home-";
  EXPECT_NE(log.find("home=" + home), std::string::npos) << log;
  EXPECT_NE(log.find("/home tmp=" + home), std::string::npos) << log;
  EXPECT_NE(log.find("/tmp\n700\n700\n"), std::string::npos) << log;
  // Removed after the run.
  EXPECT_TRUE(EntriesLeft(tmp_, "tw-check-home-").empty());
}

TEST_F(CiRepoCodeE2E, NothingAHostCheckStartsOutlivesIt) {
  fs::path ws = Setup("version: 1\nchecks:\n  bg:\n    run: 'setsid sleep 3201 >/dev/null 2>&1 & echo $! >> " + Pids() +
                      "; sleep 3202 >/dev/null 2>&1 & echo $! >> " + Pids() + "; echo done'\n");
  RunResult r = Tw({"ci"}, In(ws));
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(StableTimes(r.out), "acme/app/bg: passed (run T)\n");
  auto pids = PidsIn(Pids(), 2);
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t p : pids) EXPECT_TRUE(EndsSoon(p)) << p;
}

// A check that kills the process keeping it (its parent) and goes on, with
// a process in a session of its own left behind: tw kills both at once and
// says what happened, instead of waiting 30 s for the output to close.
TEST_F(CiRepoCodeE2E, ACheckThatKillsItsKeeperIsStoppedAndSaysSo) {
  fs::path ws = Setup("version: 1\nchecks:\n  esc:\n    run: 'setsid sleep 3343 >/dev/null 2>&1 </dev/null & echo $! >> " +
                      Pids() + "; echo $$ >> " + Pids() + "; echo before; sleep 0.3; kill -9 $PPID; sleep 3344'\n");
  auto start = std::chrono::steady_clock::now();
  RunResult r = Tw({"ci"}, In(ws));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(StableTimes(r.out), "acme/app/esc: errored (run T, the check killed its supervisor)\n") << r.Describe();
  for (pid_t p : PidsIn(Pids(), 2)) EXPECT_TRUE(EndsSoon(p)) << p;

  RunResult j = Tw({"ci", "--json"}, In(ws));
  Json res = Json::parse(j.out)["results"][0];
  EXPECT_EQ(res["status"], "errored");
  EXPECT_NE(res["log"].get<std::string>().find("before\n"), std::string::npos) << res.dump(2);
  EXPECT_NE(res["log"].get<std::string>().find("the check killed its supervisor; every process it started was stopped"),
            std::string::npos)
      << res.dump(2);
}

// A host check looks for what tw holds, as an attacker with the shell
// would: the environment, memory, folder and descriptors of the process
// keeping it and of tw above that (found through /proc), and the saved
// sign-in in the owner's home. tw runs as an unprivileged user: as root
// every process is readable through its capabilities. Without user
// namespaces the owner's files stay readable; /proc does not.
TEST_F(CiRepoCodeE2E, AHostCheckCannotReadTwNorTheOwnersSignIn) {
  std::string why;
  if (!RunAsUnprivileged(&why)) GTEST_SKIP() << why;
  std::string probe =
      "K=$PPID; T=$(cut -d\" \" -f4 /proc/$K/stat); for p in $K $T; do"
      " (tr \"\\000\" \"\\n\" < /proc/$p/environ) 2>/dev/null | grep TW_TOKEN && echo environ-$p;"
      " (exec 3< /proc/$p/mem) 2>/dev/null && echo mem-$p;"
      " ls /proc/$p/fd/ >/dev/null 2>&1 && echo fd-$p;"
      " ls /proc/$p/cwd/ >/dev/null 2>&1 && echo cwd-$p; done;"
      " grep -o tok-alice " + (home() / ".tarnwick/config.json").string() + " 2>/dev/null; echo end";
  Write(tmp_ / "probe.sh", probe);
  // Sourced: $PPID is the process that keeps the check.
  fs::path ws = Setup("version: 1\nchecks:\n  probe:\n    run: . " + (tmp_ / "probe.sh").string() + "\n");
  SignIn("tok-alice");
  bool isolates = TwIsolatesRepoCode();
  for (bool namespaces : {true, false}) {
    SCOPED_TRACE(namespaces ? "user namespaces" : "no user namespaces");
    // Where they do not work, only the case without them can be seen.
    if (namespaces && !isolates) continue;
    RunOptions o = In(ws);
    if (!namespaces) o.env["TW_TEST_NO_USERNS"] = "1";
    RunResult r = Tw({"ci", "--json"}, o);
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    std::string log = Json::parse(r.out)["results"][0]["log"];
    if (namespaces) {
      EXPECT_EQ(log, "end\n");
    } else {
      EXPECT_EQ(log, "tok-alice\nend\n");
    }
  }
}

// With no tw folder in the owner's home, a check cannot leave one (a
// sign-in naming a server of its choosing) for tw to read afterwards; nor
// can it change or add what tw reads back from its content cache (objects
// a lazy workspace serves as the main line's files, cached listings), also
// where the cache is not there yet.
TEST_F(CiRepoCodeE2E, AHostCheckCannotPlantASignInNorCachedContent) {
  fs::path tw = home() / ".tarnwick";
  fs::path cache = home() / ".cache/tarnwick";
  std::string plant = "mkdir -p " + tw.string() + " 2>/dev/null; (echo planted > " + (tw / "config.json").string() +
                      ") 2>/dev/null || echo refused;";
  for (const char* d : {"objects", "listings"}) {
    std::string dir = (cache / d).string();
    plant += std::string(" (mkdir -p ") + dir + "/sha256/aa && echo planted > " + dir + "/sha256/aa/x) 2>/dev/null || echo refused-" +
             d + "; ls " + dir + " 2>/dev/null | head -1;";
  }
  fs::path ws = Setup("version: 1\nchecks:\n  plant:\n    run: '" + plant + "'\n");
  if (!TwIsolatesRepoCode()) GTEST_SKIP() << "repository code is not isolated on this machine";
  for (bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "a cache with objects" : "no cache yet");
    fs::remove_all(tw);
    if (!cached) fs::remove_all(cache);
    RunResult r = Tw({"ci", "--json"}, In(ws));
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(Json::parse(r.out)["results"][0]["log"], "refused\nrefused-objects\nrefused-listings\n");
    EXPECT_FALSE(fs::exists(tw / "config.json"));
    EXPECT_FALSE(fs::exists(cache / "objects/sha256/aa/x"));
    EXPECT_FALSE(fs::exists(cache / "listings/sha256"));
  }
}

// What a check could change in the owner's home to steer the owner's and
// tw's later processes (shell start-up files, a program ahead on PATH, the
// agent daemon's user service, git settings) stays as it was, while the
// check still writes its workspace, which lies in that home, and its own
// HOME and TMPDIR. Without user namespaces nothing changes: the home stays
// writable.
TEST_F(CiRepoCodeE2E, AHostCheckCannotChangeTheOwnersHome) {
  const char* const targets[] = {".bashrc", ".profile", ".local/bin/x", ".config/systemd/user/tw-agent.service",
                                 ".config/git/config", ".gitconfig"};
  std::string tries;
  for (const char* t : targets) {
    std::string p = (home() / t).string();
    tries += "(echo planted > " + p + ") 2>/dev/null && echo " + t + " yes || echo " + t + " no; ";
  }
  tries += "(echo out > ../built && echo $HOME > \"$HOME/h\" && echo $TMPDIR > \"$TMPDIR/t\") 2>/dev/null && cat ../built "
           "\"$HOME/h\" \"$TMPDIR/t\" | head -1";
  fs::path ws = Setup("version: 1\nchecks:\n  plant:\n    working_dir: sub\n    run: '" + tries + "'\n",
                      home() / "src/ws");
  Write(ws / "acme/app/sub/keep", "");
  fs::create_directories(home() / ".local/bin");
  bool isolates = TwIsolatesRepoCode();
  for (bool namespaces : {true, false}) {
    SCOPED_TRACE(namespaces ? "user namespaces" : "no user namespaces");
    if (namespaces && !isolates) continue;
    for (const char* t : targets) {
      fs::remove(home() / t);
      if (std::string(t) != ".local/bin/x") Write(home() / t, std::string("owner's ") + t + "\n");
    }
    fs::remove(ws / "acme/app/built");
    RunOptions o = In(ws);
    if (!namespaces) o.env["TW_TEST_NO_USERNS"] = "1";
    RunResult r = Tw({"ci", "--json"}, o);
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    std::string want;
    for (const char* t : targets) want += std::string(t) + (namespaces ? " no\n" : " yes\n");
    EXPECT_EQ(Json::parse(r.out)["results"][0]["log"], want + "out\n");
    EXPECT_EQ(ReadText(ws / "acme/app/built"), "out\n");
    for (const char* t : targets) {
      std::string owner = std::string(t) == ".local/bin/x" ? "" : std::string("owner's ") + t + "\n";
      if (namespaces) {
        EXPECT_EQ(ReadText(home() / t), owner) << t;
      } else {
        EXPECT_EQ(ReadText(home() / t), "planted\n") << t;
      }
    }
  }
}

// kill -9 of tw during a check: the check ends with it, its folder stays,
// and the next run removes it.
TEST_F(CiRepoCodeE2E, TheNextRunSweepsWhatAKilledRunLeft) {
  fs::path ws = Setup("version: 1\nchecks:\n  long:\n    run: 'echo $$ >> " + Pids() + "; sleep 3345'\n");
  auto pty = TwPty({"ci"}, In(ws));
  ASSERT_TRUE(pty);
  auto pids = PidsIn(Pids(), 1);
  ASSERT_EQ(pids.size(), 1u) << pty->Output();
  ::kill(pty->pid(), SIGKILL);
  pty->Wait();
  EXPECT_TRUE(EndsSoon(pids[0]));
  EXPECT_EQ(EntriesLeft(tmp_, "tw-check-home-").size(), 1u);

  Write(ws / "acme/app/.tarnwick/checks.yaml", "version: 1\nchecks:\n  quick:\n    run: 'true'\n");
  RunResult r = Tw({"ci"}, In(ws));
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_TRUE(EntriesLeft(tmp_, "tw-check-home-").empty()) << ::testing::PrintToString(EntriesLeft(tmp_, "tw-check-home-"));
}

// Ctrl-C on the terminal, or a terminate signal to tw, while a check runs:
// every process of the check ends (one that left its session too), the
// container is removed, and the environment file and folders go.
TEST_F(CiRepoCodeE2E, InterruptStopsTheCheckAndCleansUp) {
  struct Case {
    const char* name;
    bool container;
    bool ctrlC;
  } cases[] = {
      {"host, Ctrl-C", false, true},
      {"host, SIGTERM", false, false},
      {"container, Ctrl-C", true, true},
      {"container, SIGTERM", true, false},
  };
  std::string host = "setsid sleep 3203 & echo $! >> " + Pids() + "; sleep 3204 & echo $! >> " + Pids() +
                     "; echo $$ >> " + Pids() + "; wait";
  std::string boxed = "sleep 3205 & echo $! >> " + Pids() + "; echo $$ >> " + Pids() + "; echo $API_SECRET >/dev/null; wait";
  fs::path ws = Setup("version: 1\nchecks:\n  host:\n    run: '" + host + "'\n    paths: [host/**]\n"
                      "  boxed:\n    image: alpine:3\n    env: {API_SECRET: s3cr3t-api}\n    run: '" +
                      boxed + "'\n    paths: [boxed/**]\n");
  InstallRuntime("docker");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Pids());
    // One change, so that only this case's check runs.
    std::string trigger = c.container ? "boxed/x" : "host/x";
    Write(ws / "acme/app" / trigger, std::string(c.name) + "\n");
    auto pty = TwPty({"ci"}, In(ws));
    ASSERT_TRUE(pty);
    auto pids = PidsIn(Pids(), c.container ? 2 : 3);
    ASSERT_EQ(pids.size(), c.container ? 2u : 3u) << pty->Output();
    if (c.ctrlC) {
      ASSERT_FALSE(pty->Send("\x03"));
    } else {
      ::kill(pty->pid(), SIGTERM);
    }
    RunResult r = pty->Wait();
    EXPECT_EQ(r.exitCode, 2) << r.Describe();
    EXPECT_NE(r.out.find("interrupted; the checks were stopped"), std::string::npos) << r.out;
    for (pid_t p : pids) EXPECT_TRUE(EndsSoon(p)) << p;
    EXPECT_TRUE(EntriesLeft(tmp_, "tw-check-home-").empty());
    EXPECT_TRUE(EntriesLeft(tmp_, "tarnwick-ci-env-").empty());
    if (c.container) {
      std::string name;
      bool removed = false;
      for (const auto& call : Journal()) {
        auto argv = call["argv"].get<std::vector<std::string>>();
        if (argv[0] == "run" && argv.size() > 3) name = argv[3];
        if (!name.empty() && argv == std::vector<std::string>{"rm", "-f", "-v", "--", name}) removed = true;
      }
      EXPECT_TRUE(removed) << name;
    }
    Write(ws / "acme/app" / trigger, "");
    fs::remove(ws / "acme/app" / trigger);
  }
}

}  // namespace
}  // namespace tw::e2e
