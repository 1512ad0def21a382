#include "base/repo_code.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/temp_dir.h"
#include "base/test_tmpdir.h"

namespace tw {
namespace {

TEST(IsCredentialEnvName, Table) {
  for (const char* k :
       {"AWS_SECRET_ACCESS_KEY", "AWS_PROFILE", "GITHUB_TOKEN", "GH_TOKEN", "AZURE_CLIENT_SECRET", "NPM_TOKEN",
        "VAULT_TOKEN", "VAULT_ADDR", "OPENAI_API_KEY", "SSH_AUTH_SOCK", "TW_TOKEN", "TW_JOIN_TOKEN", "TW_API_KEY",
        "TARNWICK_TOKEN", "TARNWICK_API_KEY", "TARNWICK_JOIN_TOKEN", "DATABASE_URL", "GOOGLE_APPLICATION_CREDENTIALS",
        "DB_PASSWORD", "PGPASSWORD_FILE_X", "MY_SECRET_VALUE", "SECRET", "PASSWORD", "TOKEN", "STRIPE_APIKEY",
        "SMTP_PASSWD", "DEPLOY_PRIVATE_KEY", "CI_ACCESS_KEY_ID", "REGISTRY_CREDENTIALS", " tw_token ",
        "TW_SERVICE_PRIVATE_KEY_FILE", "TOKEN_COUNT",
        // Names a deny-list of exact words missed.
        "OPENAI_KEY", "STRIPE_KEY", "SSH_KEY", "DEPLOY_KEY", "SIGNING_KEY", "GH_PAT", "GITHUB_PAT", "MYSQL_PWD",
        "DBPASS", "SECRETKEY", "GPG_PASSPHRASE", "NPM_CONFIG__AUTH", "npm_config__auth", "DOCKER_AUTH_CONFIG",
        "CI_JOB_JWT", "COOKIE", "BEARER", "AUTH_HEADER", "KUBECONFIG", "NETRC", "GIT_ASKPASS", "SLACK_WEBHOOK_URL",
        "XAUTHORITY", "sudo_askpass", "my-api.key"}) {
    EXPECT_TRUE(IsCredentialEnvName(k)) << k;
  }
  for (const char* k : {"HOME", "PATH", "LANG", "TW_SERVER_ADDR", "TARNWICK_SERVER_ADDR", "TOKENIZERS_PARALLELISM",
                        "KEEP_ME", "GITHUB_ACTIONS", "SECRETARY", "KEYBOARD", "", "PWD", "OLDPWD", "pwd",
                        "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "PATTERN", "PATH_PATTERN", "XKB_DEFAULT_KEYMAP"}) {
    EXPECT_FALSE(IsCredentialEnvName(k)) << k;
  }
  // The daemon's runtime rule: tw's own secrets only, the token allowance.
  EXPECT_TRUE(IsTwSecretEnvName("tw_token", false));
  EXPECT_FALSE(IsTwSecretEnvName("TW_TOKEN", true));
  EXPECT_TRUE(IsTwSecretEnvName("TARNWICK_RUNNER_TOKEN", true));
  EXPECT_FALSE(IsTwSecretEnvName("OPENAI_API_KEY", false));
}

// Names and values that carry a sign-in whatever the name: session keys,
// URLs with a password or a key for a user, connection strings' password
// fields; and what looks like them but carries nothing.
TEST(IsCredentialEnv, SessionsURLsAndConnectionStrings) {
  struct Case {
    const char* name;
    const char* value;
    bool credential;
  } cases[] = {
      {"BW_SESSION", "x", true},
      {"OP_SESSION_my", "x", true},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1/bus", true},
      {"DBUS_STARTER_ADDRESS", "unix:path=/run/user/1/bus", true},
      {"MONGODB_URI", "mongodb://u:p@h:27017/db", true},
      {"REDIS_URL", "redis://:pw@h", true},
      {"HTTP_PROXY", "http://u:p@proxy:1", true},
      {"https_proxy", "http://proxy:3128", false},
      {"SENTRY_DSN", "https://0123456789abcdef0123456789abcdef@o1.ingest.example/4", true},
      {"CONNECTION_STRING", "Server=h;Database=d;User Id=u;Password=p", true},
      {"ODBC", "DSN=x;UID=u;PWD=p;", true},
      {"PG", "host=h user=u password=p", true},
      {"MIRRORS", "https://a.example/x,https://u:p@b.example/y", true},
      {"REPO", "ssh://git@host/repo.git", false},
      {"REPO_HTTP", "https://user@host/repo.git", false},
      {"PROXY_X", "http://u:@h/", false},
      {"SESSION_NAME", "x", false},
      {"LANG", "C.UTF-8", false},
      {"PATH", "/usr/bin:/bin", false},
      {"XDG_SESSION_TYPE", "x11", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    EXPECT_EQ(IsCredentialEnv(c.name, c.value), c.credential);
  }
}

TEST(RepoCodeEnv, DropsCredentialsAndGivesItsOwnHome) {
  std::vector<std::string> host = {"PATH=/bin",         "HOME=/home/alice", "GITHUB_TOKEN=ghp_x", "TMPDIR=/tmp",
                                   "=nameless",         "NOEQUALS",         "LANG=C",             "AWS_REGION=x",
                                   "TW_SERVER_ADDR=a:1", "SSH_AUTH_SOCK=/s", "XDG_RUNTIME_DIR=/run/user/1",
                                   "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1/bus", "REDIS_URL=redis://:pw@h"};
  EXPECT_EQ(RepoCodeEnv(host, "/run/h", "/run/t"),
            (std::vector<std::string>{"PATH=/bin", "LANG=C", "TW_SERVER_ADDR=a:1", "HOME=/run/h", "TMPDIR=/run/t",
                                      "XDG_RUNTIME_DIR=/run/t"}));
}

TEST(RunDirs, PrivateAndRemovedWhateverTheRunLeft) {
  testing::TempDir parent;
  std::string root;
  {
    auto d = RunDirs::Make("tw-run-", parent.path());
    ASSERT_TRUE(d) << d.error().Text();
    root = d->root();
    EXPECT_EQ(root.rfind(parent.path() + "/tw-run-", 0), 0u) << root;
    for (const std::string& p : {root, d->home(), d->tmp()}) {
      struct stat st;
      ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
    // A run that locks its owner out of a folder it made.
    std::filesystem::create_directories(d->home() + "/locked/deep");
    ASSERT_FALSE(WriteAtomicFile(d->home() + "/locked/deep/f", "x", 0400));
    ::chmod((d->home() + "/locked/deep").c_str(), 0500);
    ::chmod((d->home() + "/locked").c_str(), 0);
    RunDirs moved = std::move(*d);
    EXPECT_EQ(moved.root(), root);
  }
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_FALSE(RemoveAllForce(root));  // gone already: no error

  auto bad = RunDirs::Make("x-", parent / "missing");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsNotExist(bad.error())) << bad.error().Text();
}

// A folder whose owner no longer runs goes; one of a running process, one
// named otherwise, a link and a file stay.
TEST(RunDirs, StaleFoldersOfGoneProcessesAreSwept) {
  testing::TempDir parent;
  // The child lives until its start time is read: a zombie has none.
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  pid_t gone = ::fork();
  if (gone == 0) {
    ::close(hold[1]);
    char c;
    (void)!::read(hold[0], &c, 1);
    ::_exit(0);
  }
  ::close(hold[0]);
  auto goneStart = ProcessStartTicks(gone);
  ::close(hold[1]);
  ::waitpid(gone, nullptr, 0);
  ASSERT_TRUE(goneStart);
  std::string stale = "tw-run-" + std::to_string(gone) + "-" + std::to_string(*goneStart) + "-abcDEF";
  std::string live = "tw-run-1-" + std::to_string(ProcessStartTicks(1).value_or(1)) + "-abcDEF";
  std::string runIDStale = "tw-run-id-with-dashes-" + std::to_string(gone) + "-" + std::to_string(*goneStart) + "-a1b2c3";
  for (const std::string& d : {stale, live, runIDStale, std::string("tw-run-XXXXXX"), std::string("other-1-2-abcdef")}) {
    std::filesystem::create_directories(parent / (d + "/home/deep"));
  }
  std::filesystem::create_directories(parent / "target");
  std::string linkName = "tw-run-" + std::to_string(gone) + "-" + std::to_string(*goneStart) + "-linkxx";
  std::filesystem::create_directory_symlink(parent / "target", parent / linkName);
  std::string fileName = "tw-run-" + std::to_string(gone) + "-" + std::to_string(*goneStart) + "-filexx";
  ASSERT_FALSE(WriteAtomicFile(parent / fileName, "x", 0600));
  ::chmod((parent / (stale + "/home")).c_str(), 0);

  auto removed = SweepStaleRunDirs(parent.path(), "tw-run-");
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{stale, runIDStale}));
  for (const std::string& kept : {live, std::string("tw-run-XXXXXX"), std::string("other-1-2-abcdef"), linkName,
                                  fileName, std::string("target")}) {
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(parent / kept))) << kept;
  }

  // A new run folder names this process, and the first of a prefix sweeps.
  std::filesystem::create_directories(parent / (stale + "/home"));
  auto d = RunDirs::Make("tw-run-", parent.path());
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->root().rfind(parent / ("tw-run-" + std::to_string(::getpid()) + "-"), 0), 0u) << d->root();
  EXPECT_FALSE(std::filesystem::exists(parent / stale));
}

// Below each home, the credential folders; what the process added; never
// the folder the run works in or one that holds it.
TEST(RepoCodeHiddenPaths, HomesAddedPathsAndTheRunsOwnFolder) {
  testing::TempDir home;
  std::string saved = ::getenv("HOME") ? ::getenv("HOME") : "";
  ::setenv("HOME", home.path().c_str(), 1);
  HideFromRepoCode(home / "agent/.tw-agent");
  auto paths = RepoCodeHiddenPaths(home / "ws").hide;
  auto has = [&](const std::string& p) { return std::find(paths.begin(), paths.end(), p) != paths.end(); };
  for (const char* e : {".tarnwick", ".ssh", ".aws", ".netrc", ".config/gh", "agent/.tw-agent"}) {
    EXPECT_TRUE(has(home / e)) << e;
  }
  // The content cache tw reads back, where it is by default and where the
  // cache variables move it in the user's places; its check-cache stays.
  for (const char* e : {"objects", "listings", "pins", "tmp"}) EXPECT_TRUE(has(home / (std::string(".cache/tarnwick/") + e))) << e;
  EXPECT_FALSE(has(home / ".cache/tarnwick/check-cache"));
  ::setenv("TW_CLIENT_CACHE_DIR", (home / "elsewhere").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", "/var/cache", 1);
  auto moved = RepoCodeHiddenPaths(home / "ws").hide;
  ::unsetenv("TW_CLIENT_CACHE_DIR");
  ::unsetenv("XDG_CACHE_HOME");
  EXPECT_NE(std::find(moved.begin(), moved.end(), home / "elsewhere/objects"), moved.end());
  EXPECT_EQ(std::find(moved.begin(), moved.end(), "/var/cache/tarnwick/objects"), moved.end());
  // The lazy workspace servers' control sockets in the runtime folder.
  testing::TempDir run;
  ASSERT_FALSE(WriteAtomicFile(run / "tw-mount-ws1.sock", "", 0600));
  ASSERT_FALSE(WriteAtomicFile(run / "other.sock", "", 0600));
  ::setenv("XDG_RUNTIME_DIR", run.path().c_str(), 1);
  auto withRun = RepoCodeHiddenPaths(home / "ws").hide;
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_NE(std::find(withRun.begin(), withRun.end(), run / "tw-mount-ws1.sock"), withRun.end());
  EXPECT_EQ(std::find(withRun.begin(), withRun.end(), run / "other.sock"), withRun.end());
  // The session's runtime folder itself (the session bus, the agents'
  // sockets), unless it holds the temporary folder, where runs live.
  EXPECT_NE(std::find(withRun.begin(), withRun.end(), run.path()), withRun.end());
  ::setenv("XDG_RUNTIME_DIR", CleanPath(SystemTempDir()).c_str(), 1);
  auto holdsTemp = RepoCodeHiddenPaths(home / "ws").hide;
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(std::find(holdsTemp.begin(), holdsTemp.end(), CleanPath(SystemTempDir())), holdsTemp.end());
  for (const char* e : {".vault-token", ".pgpass", ".my.cnf", ".s3cfg", ".config/rclone",
                        ".terraform.d/credentials.tfrc.json", ".m2/settings.xml", ".config/Bitwarden CLI", ".mozilla",
                        ".config/google-chrome", ".config/chromium"}) {
    EXPECT_TRUE(has(home / e)) << e;
  }
  // What the credential variables name, in the places files of the user
  // are; never a system folder.
  ::setenv("SSH_AUTH_SOCK", (home / "agent.sock").c_str(), 1);
  ::setenv("KUBECONFIG", (home / "k1:" + home / "k2").c_str(), 1);
  ::setenv("MY_TOKEN_DIR", "/usr", 1);
  auto named = RepoCodeHiddenPaths(home / "ws").hide;
  for (const char* v : {"SSH_AUTH_SOCK", "KUBECONFIG", "MY_TOKEN_DIR"}) ::unsetenv(v);
  for (const char* e : {"agent.sock", "k1", "k2"}) {
    EXPECT_NE(std::find(named.begin(), named.end(), home / e), named.end()) << e;
  }
  EXPECT_EQ(std::find(named.begin(), named.end(), "/usr"), named.end());
  auto inside = RepoCodeHiddenPaths(home / ".tarnwick/run/x").hide;
  EXPECT_EQ(std::find(inside.begin(), inside.end(), home / ".tarnwick"), inside.end());
  EXPECT_NE(std::find(inside.begin(), inside.end(), home / ".ssh"), inside.end());
  ::setenv("HOME", saved.c_str(), 1);
}

// Every daemon's state and workspaces are hidden, whichever process runs
// the code: the list in the home names them, and a folder that no longer
// holds a daemon's state drops out of it at the next registration. A run
// in one conversation's workspace keeps it and loses the others.
// A run gets a private copy of the shared temporary folder unless it works
// in that folder or above it; a HOME or TMPDIR that is the folder itself
// (a conversation's runtime given the daemon's TMPDIR) gets it all the same.
TEST(RunAsRepoCode, PrivateTemporaryFolderUnlessTheRunWorksInIt) {
  testing::TempDir work;
  const std::string temp = CleanPath(SystemTempDir());
  struct row {
    std::string dir, tmpdir;
    bool privateCopy;
  } rows[] = {
      {work.path(), "", true},
      {work.path(), "TMPDIR=" + temp, true},
      {work.path(), "HOME=" + temp, true},
      {temp, "", false},
      {"/", "", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.dir + " " + r.tmpdir);
    ProcessOptions po;
    po.argv = {"true"};
    po.dir = r.dir;
    po.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    if (!r.tmpdir.empty()) po.env->push_back(r.tmpdir);
    RunAsRepoCode(po);
    EXPECT_EQ(std::find(po.privateDirs.begin(), po.privateDirs.end(), temp) != po.privateDirs.end(), r.privateCopy);
  }
}

TEST(RepoCodeHiddenPaths, EveryRegisteredDaemonsStateAndWorkspaces) {
  testing::TempDir home;
  std::string saved = ::getenv("HOME") ? ::getenv("HOME") : "";
  ::setenv("HOME", home.path().c_str(), 1);
  for (const char* d : {"a/.tw-agent", "a/conversations/c1", "a/conversations/c2", "b/.tw-agent", "gone/.tw-agent"}) {
    ASSERT_FALSE(MakeDirAll(home / d, 0700)) << d;
  }
  for (const char* d : {"a", "b", "gone"}) ASSERT_FALSE(RegisterDaemonFolder(home / d)) << d;
  ASSERT_FALSE(RegisterDaemonFolder(home / "a"));  // listed once
  std::filesystem::remove_all(home / "gone/.tw-agent");  // no daemon's state any more
  ASSERT_FALSE(RegisterDaemonFolder(home / "b"));
  auto list = ReadFile(home / ".tarnwick/agent-daemons");
  ASSERT_TRUE(list.ok()) << list.error().Text();
  EXPECT_EQ(*list, home / "a\n" + home / "b\n");
  struct stat st {};
  ASSERT_EQ(::stat((home / ".tarnwick/agent-daemons").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto paths = RepoCodeHiddenPaths(home / "ws").hide;
  auto has = [&](const std::vector<std::string>& in, const std::string& p) {
    return std::find(in.begin(), in.end(), p) != in.end();
  };
  for (const char* e : {"a/.tw-agent", "a/conversations", "a/run-homes", "b/.tw-agent", "b/conversations"}) {
    EXPECT_TRUE(has(paths, home / e)) << e;
  }
  // A run in one conversation's workspace: that daemon's conversations
  // folder is covered with only c1 shown in it (so that a conversation
  // made later is out of sight too), the rest hidden whole.
  auto inConv = RepoCodeHiddenPaths(home / "a/conversations/c1/acme/web", {home / "a/run-homes/c1"});
  EXPECT_FALSE(has(inConv.hide, home / "a/conversations"));
  EXPECT_FALSE(has(inConv.hide, home / "a/conversations/c1"));
  EXPECT_EQ(inConv.showOnly, (std::vector<std::string>{home / "a/conversations/c1", home / "a/run-homes/c1"}));
  EXPECT_TRUE(has(inConv.hide, home / "a/.tw-agent"));
  EXPECT_TRUE(has(inConv.hide, home / "b/conversations"));
  EXPECT_TRUE(has(inConv.hide, home / "b/run-homes"));
  EXPECT_TRUE(RegisterDaemonFolder("relative/dir"));
  ::setenv("HOME", saved.c_str(), 1);
}

// A folder dropped from the list (no daemon's state left in it) takes its
// secrets folder along; a listed folder keeps its own, and a secrets entry
// that is a link is never followed nor removed.
// A folder that is there but holds no daemon's state any more is forgotten
// with its secrets; one that is away (moved for a while) keeps its place,
// its key mark and its secrets.
TEST(RegisterDaemonFolder, AForgottenFoldersSecretsGoWithIt) {
  testing::TempDir home;
  std::string saved = ::getenv("HOME") ? ::getenv("HOME") : "";
  ::setenv("HOME", home.path().c_str(), 1);
  for (const char* d : {"a/.tw-agent", "gone/.tw-agent", "linked/.tw-agent", "away/.tw-agent", "elsewhere"}) {
    ASSERT_FALSE(MakeDirAll(home / d, 0700)) << d;
  }
  for (const char* d : {"a", "gone", "away"}) {
    auto secrets = DaemonSecretsDir(home / d);
    ASSERT_TRUE(secrets) << secrets.error().Text();
    ASSERT_FALSE(MakeDirAll(*secrets + "/runtime-keys", 0700));
    ASSERT_FALSE(WriteAtomicFile(*secrets + "/record-key", std::string(32, 'k'), 0600));
    ASSERT_FALSE(RegisterDaemonFolder(home / d, std::string(d) == "away" ? "m1" : ""));
  }
  ASSERT_FALSE(WriteAtomicFile(home / "elsewhere/keep", "kept", 0600));
  const std::string linked = DaemonSecretsDirIn(home.path(), home / "linked");
  ASSERT_EQ(::symlink((home / "elsewhere").c_str(), linked.c_str()), 0);
  ASSERT_FALSE(RegisterDaemonFolder(home / "linked"));
  for (const char* d : {"gone/.tw-agent", "linked/.tw-agent"}) std::filesystem::remove_all(home / d);
  std::filesystem::rename(home / "away", home / "away.off");
  ASSERT_FALSE(RegisterDaemonFolder(home / "a"));
  EXPECT_EQ(*ReadFile(home / ".tarnwick/agent-daemons"), home / "a\n" + home / "away\n@m1 " + home / "away\n");
  EXPECT_FALSE(std::filesystem::exists(DaemonSecretsDirIn(home.path(), home / "gone")));
  EXPECT_EQ(*ReadFile(DaemonSecretsDirIn(home.path(), home / "a") + "/record-key"), std::string(32, 'k'));
  EXPECT_EQ(*ReadFile(DaemonSecretsDirIn(home.path(), home / "away") + "/record-key"), std::string(32, 'k'));
  EXPECT_TRUE(std::filesystem::is_symlink(linked));
  EXPECT_EQ(*ReadFile(home / "elsewhere/keep"), "kept");
  // Back in its place, the daemon finds its key mark listed.
  std::filesystem::rename(home / "away.off", home / "away");
  auto entry = RegisteredDaemonFolder(home / "away");
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->listed);
  EXPECT_EQ(entry->keyMark, "m1");
  ::setenv("HOME", saved.c_str(), 1);
}

// Runs of repository code that see a daemon's folder as it is: one begun
// before the folder was listed (or made), and one begun after the listed
// folder was renamed. A listed folder's covers follow it when it is
// renamed; a run of another home is not this home's to answer for.
TEST(RunsSeeing, RunsThatBeganBeforeAFolderWasListed) {
  testing::TempDir home;
  std::string saved = ::getenv("HOME") ? ::getenv("HOME") : "";
  ::setenv("HOME", home.path().c_str(), 1);
  const std::string d1 = home / "d1", d2 = home / "d2", moved = home / "d1-moved";
  for (const std::string& d : {d1 + "/.tw-agent", d1 + "/conversations", home / "ws"}) ASSERT_FALSE(MakeDirAll(d, 0700));
  ASSERT_FALSE(RegisterDaemonFolder(d1));
  // A run that waits for a line on its input.
  auto start = [&]() {
    ProcessOptions po;
    po.argv = {"sh", "-c", "read line"};
    po.dir = home / "ws";
    po.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    po.in = Stdio::Pipe;
    po.out = po.err = Stdio::Null;
    RunAsRepoCode(po);
    return Process::Start(po);
  };
  // Its namespace is there once its program runs.
  auto running = [](Process& p) {
    const std::string ns = "/proc/" + std::to_string(p.pid()) + "/ns/mnt";
    for (int i = 0; i < 500; ++i) {
      char self[64] = {}, other[64] = {};
      if (::readlink("/proc/self/ns/mnt", self, sizeof self - 1) > 0 &&
          ::readlink(ns.c_str(), other, sizeof other - 1) > 0 && std::string(self) != other) {
        return true;
      }
      ::usleep(10000);
    }
    return false;
  };
  if (!IsolationAvailable()) GTEST_SKIP() << "unprivileged user and mount namespaces do not work on this machine";
  auto first = start();
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(running(*first));
  EXPECT_TRUE(RunsSeeing({d1 + "/.tw-agent", d1 + "/conversations"}).empty());
  ASSERT_FALSE(MakeDirAll(d2 + "/.tw-agent", 0700));
  ASSERT_FALSE(RegisterDaemonFolder(d2));
  const std::vector<pid_t> firstRun = RunsSeeing({d2 + "/.tw-agent"});
  EXPECT_FALSE(firstRun.empty());
  std::filesystem::rename(d1, moved);
  EXPECT_TRUE(RunsSeeing({moved + "/.tw-agent", moved + "/conversations"}).empty());
  // The list still names d1: a run begun now sees the folder it moved to,
  // and hides d2.
  auto second = start();
  ASSERT_TRUE(second) << second.error().Text();
  ASSERT_TRUE(running(*second));
  const std::vector<pid_t> secondRun = RunsSeeing({moved + "/.tw-agent"});
  EXPECT_FALSE(secondRun.empty());
  for (pid_t p : secondRun) EXPECT_EQ(std::count(firstRun.begin(), firstRun.end(), p), 0) << p;
  EXPECT_EQ(RunsSeeing({d2 + "/.tw-agent"}), firstRun);
  testing::TempDir other;
  ASSERT_FALSE(MakeDirAll(other / ".tarnwick", 0700));
  ::setenv("HOME", other.path().c_str(), 1);
  EXPECT_TRUE(RunsSeeing({d2 + "/.tw-agent"}).empty());
  ::setenv("HOME", home.path().c_str(), 1);
  for (auto* p : {&*first, &*second}) {
    p->CloseStdin();
    auto st = p->Wait();
    ASSERT_TRUE(st) << st.error().Text();
  }
  ::setenv("HOME", saved.c_str(), 1);
}

// The mark of a folder's record key is kept beside its line, also for the
// other folders when one registers; a list that is not a small regular
// file is damaged: nothing reads it as empty (runs refuse, hiding
// nothing), and a registration leaves it as it was rather than drop the
// other daemons.
TEST(RepoCodeHiddenPaths, ADamagedListOfDaemonsIsKeptAndRefusesRuns) {
  testing::TempDir home;
  std::string saved = ::getenv("HOME") ? ::getenv("HOME") : "";
  ::setenv("HOME", home.path().c_str(), 1);
  for (const char* d : {"a/.tw-agent", "b/.tw-agent"}) ASSERT_FALSE(MakeDirAll(home / d, 0700)) << d;
  ASSERT_FALSE(RegisterDaemonFolder(home / "a", "0123abcd"));
  ASSERT_FALSE(RegisterDaemonFolder(home / "b"));
  const std::string list = home / ".tarnwick/agent-daemons";
  EXPECT_EQ(*ReadFile(list), home / "a\n@0123abcd " + home / "a\n" + home / "b\n");
  auto a = RegisteredDaemonFolder(home / "a");
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_TRUE(a->listed);
  EXPECT_EQ(a->keyMark, "0123abcd");
  auto c = RegisteredDaemonFolder(home / "c");
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c->listed);
  ASSERT_FALSE(RegisterDaemonFolder(home / "b", "ffff"));
  EXPECT_EQ(RegisteredDaemonFolder(home / "a")->keyMark, "0123abcd");
  EXPECT_EQ(RegisteredDaemonFolder(home / "b")->keyMark, "ffff");

  const std::string good = *ReadFile(list);
  ASSERT_FALSE(WriteAtomicFile(home / "elsewhere", good, 0600));
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"huge", [&] { ASSERT_FALSE(WriteAtomicFile(list, good + std::string(2 << 20, 0x0a), 0600)); }, "is larger than"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0); }, "is not a regular file"},
      {"link", [&] { std::filesystem::create_symlink(home / "elsewhere", list); }, "symbolic links"},
      {"folder", [&] { ASSERT_FALSE(MakeDirAll(list, 0700)); }, "is not a regular file"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove_all(list);
    k.damage();
    struct stat before {};
    ASSERT_EQ(::lstat(list.c_str(), &before), 0);
    for (Err e : {RegisteredDaemonFolder(home / "a").error(), RegisteredDaemonFolders().error(),
                  RegisterDaemonFolder(home / "c", "beef"), RepoCodeHiddenPaths(home / "ws").refused}) {
      ASSERT_TRUE(e);
      auto coded = AsError(e);
      ASSERT_TRUE(coded) << e.Text();
      EXPECT_EQ(coded->Code, "agent_registry_damaged");
      EXPECT_NE(coded->Message.find(list), std::string::npos) << coded->Message;
      EXPECT_NE(coded->Message.find(k.why), std::string::npos) << coded->Message;
      EXPECT_NE(coded->Hint.find("mv " + list + " " + list + ".damaged"), std::string::npos) << coded->Hint;
    }
    struct stat after {};
    ASSERT_EQ(::lstat(list.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mode, before.st_mode);
    // A run that would hide by it does not start.
    ProcessOptions po;
    po.argv = {"/bin/true"};
    po.dir = home / "ws";
    RunAsRepoCode(po);
    if (IsolationAvailable()) {
      auto ran = RunProcess(po);
      ASSERT_FALSE(ran.ok());
      EXPECT_EQ(AsError(ran.error())->Code, "agent_registry_damaged");
    }
  }
  std::filesystem::remove_all(list);
  EXPECT_FALSE(RepoCodeHiddenPaths(home / "ws").refused);
  ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace tw
