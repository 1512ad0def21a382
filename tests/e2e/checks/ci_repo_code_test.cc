// `tw ci` runs a checks file's code as repository code runs: without this
// machine's sign-in or credentials, with a HOME and TMPDIR of its own, and
// nothing it starts outliving it, also when tw is interrupted (Ctrl-C or a
// terminate signal) in host and in container mode.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>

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
    for (const char* tool :
         {"env", "sort", "grep", "setsid", "stat", "python3", "cut", "tr", "head", "kill", "awk", "dd", "tail"}) {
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
  // Only without a PID namespace of its own can a check reach its keeper.
  RunOptions o = In(ws);
  o.env["TW_TEST_NO_PIDNS"] = "1";
  auto start = std::chrono::steady_clock::now();
  RunResult r = Tw({"ci"}, o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(StableTimes(r.out), "acme/app/esc: errored (run T, the check killed its supervisor)\n") << r.Describe();
  for (pid_t p : PidsIn(Pids(), 2)) EXPECT_TRUE(EndsSoon(p)) << p;

  RunResult j = Tw({"ci", "--json"}, o);
  Json res = Json::parse(j.out)["results"][0];
  EXPECT_EQ(res["status"], "errored");
  EXPECT_NE(res["log"].get<std::string>().find("before\n"), std::string::npos) << res.dump(2);
  EXPECT_NE(res["log"].get<std::string>().find("the check killed its supervisor; every process it started was stopped"),
            std::string::npos)
      << res.dump(2);
}

// What a check tries, as an attacker would, against the processes, the
// session services, the credential stores and the memory of the machine it
// runs on, tw running as an unprivileged user: each row a check and what
// it must (not) achieve. Rows that need the namespaces are skipped where
// they do not work, as tw agent doctor says.
TEST_F(CiRepoCodeE2E, RepositoryCodeIsContainedAtTheProcessLevel) {
  std::string why;
  if (!RunAsUnprivileged(&why)) GTEST_SKIP() << why;
  fs::path ws = Setup("version: 1\nchecks:\n  row:\n    run: 'true'\n");
  const bool isolates = TwIsolatesRepoCode();
  // A process of tw's user that no check may end (the daemon, an editor).
  std::vector<std::string> sentinel = {"/bin/sleep", "3360"};
  if (::geteuid() == 0) {
    sentinel = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sleep", "3360"};
  }
  std::vector<char*> argv;
  for (auto& a : sentinel) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t bystander = ::fork();
  if (bystander == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ASSERT_GT(bystander, 0);
  // The login session's services, and credential stores in the home.
  fs::path run = MakeDir("xdg-run");
  Write(run / "bus", "");
  const char* const stores[] = {".vault-token", ".pgpass", ".my.cnf", ".s3cfg", ".config/rclone/rclone.conf",
                                ".terraform.d/credentials.tfrc.json", ".m2/settings.xml",
                                ".config/Bitwarden CLI/data.json", ".mozilla/firefox/p1/cookies.sqlite",
                                ".config/google-chrome/Default/Cookies", ".config/chromium/Default/Login Data"};
  std::string cats;
  for (const char* f : stores) {
    Write(home() / f, std::string("leak-") + f + "\n");
    cats += "cat \"" + (home() / f).string() + "\" 2>/dev/null; ";
  }
  const std::map<std::string, std::string> leaking = {
      {"BW_SESSION", "leak-bw"}, {"OP_SESSION_my", "leak-op"}, {"MONGODB_URI", "mongodb://u:leak@h"},
      {"REDIS_URL", "redis://:leak@h"}, {"HTTP_PROXY", "http://u:leak@proxy:1"},
      {"SENTRY_DSN", "https://leak0123456789abcdef0123456789@o1.ingest.example/1"},
      {"CONNECTION_STRING", "Server=h;Password=leak"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/leak/bus"}};

  struct Row {
    const char* name;
    bool needsNamespaces;
    std::string checks;  // the check's lines, below its name
    std::map<std::string, std::string> env;
    int exitCode;  // of tw ci --json: 0 whatever the check's status, which the document holds
    std::string status;
    std::vector<std::string> logHas;
    std::vector<std::string> logLacks;
  };
  const std::string stopKeeper = "kill -STOP $PPID; echo $$ >> " + Pids() + "; sleep 3361";
  const Row rows[] = {
      {"kill -9 -1 ends the run's processes only", true,
       "    run: 'sleep 3362 & kill -9 -1; { wait $!; } 2>/dev/null; echo sleep=$?'\n", {}, 0, "passed", {"sleep=137\n"}, {}},
      {"the keeper and the user's other processes are out of sight and reach", true,
       "    run: 'kill -STOP $PPID; kill -9 $PPID; echo parent=$PPID; test -e /proc/" + std::to_string(bystander) +
           " && echo sees-bystander; echo end'\n",
       {}, 0, "passed", {"parent=1\nend\n"}, {"sees-bystander"}},
      {"a stopped keeper: the run is killed after a grace period", false,
       "    timeout: 1s\n    run: '" + stopKeeper + "'\n", {{"TW_TEST_NO_PIDNS", "1"}}, 0, "errored",
       {"the check stopped its supervisor; every process it started was stopped"}, {}},
      {"no session services", true,
       "    run: 'test \"$XDG_RUNTIME_DIR\" = \"$TMPDIR\" && echo private; ls -A \"$XDG_RUNTIME_DIR\"; env | grep -c "
       "DBUS; ls " + run.string() + "/bus 2>/dev/null; echo end'\n",
       {{"XDG_RUNTIME_DIR", run.string()}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + run.string() + "/bus"}}, 0,
       "passed", {"private\n0\nend\n"}, {"/bus\n"}},
      {"no credential stores nor variables, but the declared one", true,
       "    env: {REDIS_URL: \"redis://:declared@h\"}\n    run: '" + cats + "env; echo end'\n", leaking, 0, "passed",
       {"REDIS_URL=redis://:declared@h\n", "end\n"}, {"leak"}},
      {"temporary folders on disk in the run's folder", true,
       "    run: 'dd if=/dev/zero of=/tmp/big bs=1M count=4 2>/dev/null && awk \"\\$5==\\\"/tmp\\\"{print \\$4}\" "
       "/proc/self/mountinfo | tail -1'\n",
       {}, 0, "passed", {".tw-private-tmp/"}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needsNamespaces && !isolates) {
      std::cout << "[  SKIPPED ] " << row.name << ": user and PID namespaces do not work here (tw agent doctor)\n";
      continue;
    }
    fs::remove(Pids());
    Write(ws / "acme/app/.tarnwick/checks.yaml", "version: 1\nchecks:\n  row:\n" + row.checks);
    RunOptions o = In(ws);
    for (const auto& [k, v] : row.env) o.env[k] = v;
    auto start = std::chrono::steady_clock::now();
    struct rusage before {};
    ::getrusage(RUSAGE_CHILDREN, &before);
    RunResult r = Tw({"ci", "--json"}, o);
    struct rusage after {};
    ::getrusage(RUSAGE_CHILDREN, &after);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exitCode, row.exitCode) << r.Describe();
    auto doc = ParseJSON(r.out);
    ASSERT_TRUE(doc && doc->contains("results")) << r.Describe();
    Json res = (*doc)["results"][0];
    EXPECT_EQ(res["status"], row.status) << res.dump(2);
    std::string log = res.value("log", "");
    for (const auto& h : row.logHas) EXPECT_NE(log.find(h), std::string::npos) << h << "\n" << log;
    for (const auto& h : row.logLacks) EXPECT_EQ(log.find(h), std::string::npos) << h << "\n" << log;
    EXPECT_TRUE(EntriesLeft(tmp_, "tw-check-home-").empty());
    EXPECT_FALSE(ProcessEnded(bystander)) << "a check ended a process of tw's user";
    if (row.env.count("TW_TEST_NO_PIDNS")) {
      // Killed after the check's timeout and the grace period, without
      // spinning while it waited.
      EXPECT_LT(took, std::chrono::seconds(15));
      double cpu = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) + (after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
                   (after.ru_utime.tv_usec - before.ru_utime.tv_usec + after.ru_stime.tv_usec - before.ru_stime.tv_usec) / 1e6;
      EXPECT_LT(cpu, std::chrono::duration<double>(took).count() / 2) << "tw spun while its keeper was stopped";
      for (pid_t p : PidsIn(Pids(), 1)) EXPECT_TRUE(EndsSoon(p)) << p;
    }
  }
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, nullptr, 0);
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
