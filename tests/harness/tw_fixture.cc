// The end-to-end test fixture.
#include "harness/tw_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace tw::e2e {

// Runs tw in a controlled environment and turns harness trouble into test failures. Tw, TwPty and
// TwPaused share TwCommand, which takes the environment from Env, lays the run's own options over
// it and, once RunAsUnprivileged has succeeded, wraps the command in setpriv. Starting a server
// stores its address in the test's environment, so later runs find it there. The sign-in and
// seeding helpers act on the in-process server, which should be started before them.
TwTest::TwTest() : root_("tw-e2e"), home_("tw-home") {}

TwTest::~TwTest() {
  // Servers first: tw runs are over, and their files go with the folders.
  process_.reset();
  if (server_) server_->Stop();
}

std::filesystem::path TwTest::MakeDir(const std::string& name) {
  std::filesystem::path dir = root_ / name;
  std::filesystem::create_directories(dir);
  return dir;
}

Json TwTest::ParseOut(const std::string& text) {
  auto j = ParseJSON(text);
  EXPECT_TRUE(j.ok()) << text;
  return j.ok() ? *j : Json();
}

Json TwTest::ParseOut(const RunResult& r) {
  auto j = ParseJSON(r.out);
  EXPECT_TRUE(j.ok()) << r.Describe();
  return j.ok() ? *j : Json();
}

void TwTest::SignIn(const std::string& token, const Json& extra) {
  Json cfg = {{"server_addr", server().address()}, {"token", token}, {"subject_id", ""}};
  // Applied last, so `extra` can replace a default: {"token": "x"} wins over the token argument.
  for (auto it = extra.begin(); it != extra.end(); ++it) cfg[it.key()] = it.value();
  std::filesystem::path dir = home() / ".tarnwick";
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the file is complete before a run
  // reads it.
  std::ofstream(dir / "config.json") << cfg.dump(2);
}

void TwTest::SignedIn() {
  auto& s = StartServer();
  testserver::UserSeed alice;
  alice.username = "alice";
  alice.token = "tok-alice";
  s.model().AddUser(alice);
  SignIn("tok-alice");
  // Has to follow StartServer, which sets the variable. A later StartServer call finds the server
  // there and does not set it again.
  UnsetEnv("TW_SERVER_ADDR");
}

Json TwTest::Control(const std::string& op, const Json& args) {
  auto r = server().Control(op, args);
  EXPECT_TRUE(r.ok()) << op << ": " << (r.ok() ? std::string() : r.error().Text());
  return r.ok() ? *r : Json();
}

// A failed ASSERT returns from this function alone; the calling test goes on.
void TwTest::Seed(const char* json) {
  auto doc = ParseJSON(json);
  ASSERT_TRUE(doc.ok()) << json;
  Err e = server().Seed(*doc);
  ASSERT_FALSE(e) << e.Text();
}

std::string TwTest::Commit(const std::map<std::string, std::string>& files) {
  Json f = Json::object();
  // {"a.txt": "hi"} is sent as {"files": {"a.txt": {"data": "hi"}}}.
  for (const auto& [path, data] : files) f[path] = Json{{"data", data}};
  return Control("content.commit", Json{{"files", f}}).value("commit_id", std::string());
}

// Starts from an empty map rather than the test process's environment, so a developer's own
// settings do not leak into runs. Of that environment just PATH is taken over.
EnvMap TwTest::Env() const {
  EnvMap env;
  const char* path = std::getenv("PATH");
  env["PATH"] = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  env["HOME"] = home().string();
  // No run reaches the real release site: a closed loopback port unless a
  // test names its own.
  env["TW_DOWNLOAD_BASE"] = "http://127.0.0.1:1";
  // Last, so that SetEnv can override the defaults above, PATH and HOME included.
  for (const auto& [k, v] : env_) env[k] = v;
  return env;
}

namespace {

// TwCommand repeats this number as text in the setpriv arguments; the two must change together.
constexpr uid_t kUnprivileged = 65534;
constexpr const char* kSetpriv = "/usr/bin/setpriv";

// Gives a tree to the unprivileged user, links left alone, and what a test
// gave to a third user (another owner than root) stays that user's.
void giveAway(const std::filesystem::path& root) {
  std::error_code ec;
  auto give = [](const std::filesystem::path& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && st.st_uid != 0 && st.st_uid != kUnprivileged) return;
    ::lchown(p.c_str(), kUnprivileged, kUnprivileged);
  };
  // The iterator visits what is below the root but not the root itself.
  give(root);
  // The error code makes an unreadable folder end the walk quietly instead of throwing. Linked
  // directories are not entered, which is the iterator's default.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    give(it->path());
  }
}

}  // namespace

bool TwTest::RunAsUnprivileged(std::string* why) {
  // Not root means already unprivileged: runs stay as they are and unprivileged_ remains false.
  if (::geteuid() != 0) return true;
  if (::access(kSetpriv, X_OK) != 0) {
    *why = "tw cannot be run as an unprivileged user here: no setpriv";
    return false;
  }
  // Another user needs the execute bit on the parent folder to reach the test's folders: mode 0711
  // passes, 0700 does not. The test's own folders need no check, as giveAway hands them over.
  for (const auto& p : {root_.path().parent_path(), home_.path().parent_path()}) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
      *why = "tw cannot be run as an unprivileged user here: " + p.string() + " is closed to other users";
      return false;
    }
  }
  unprivileged_ = true;
  return true;
}

uid_t TwTest::TwUser() const { return unprivileged_ ? kUnprivileged : ::geteuid(); }

// Asks tw itself rather than probing the system, so the answer holds for the user and environment
// of the test's runs. Output that is no JSON, or that lacks the check, counts as not isolated; the
// exit code is not looked at.
bool TwTest::TwIsolatesRepoCode() {
  RunOptions o;
  o.env["TW_TEST_NO_USERNS"] = "";
  RunResult r = Tw({"agent", "doctor", "--automation", "--json"}, o);
  auto doc = ParseJSON(r.out);
  if (!doc || !doc->contains("checks")) return false;
  for (const auto& c : (*doc)["checks"]) {
    if (c.value("name", "") == "repository code") return c.value("status", "") == "ok";
  }
  return false;
}

Command TwTest::TwCommand(const std::vector<std::string>& args, const RunOptions& opts) const {
  Command cmd;
  cmd.program = TwBinary();
  cmd.args = args;
  if (unprivileged_) {
    // Repeated for each command because the test, still root, may have made new files since the
    // last one. Building a command thus changes ownership on disk, even if the command is never
    // run.
    giveAway(root_.path());
    giveAway(home_.path());
    cmd.program = kSetpriv;
    // The "--" ends setpriv's own options, so tw's arguments are not taken for them.
    cmd.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", TwBinary().string()};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  }
  cmd.env = Env();
  // The run's variables override the test's, which override the defaults: opts.env, then env_,
  // then Env's own.
  for (const auto& [k, v] : opts.env) cmd.env[k] = v;
  cmd.cwd = opts.cwd.empty() ? home() : opts.cwd;
  cmd.stdinData = opts.stdinData;
  cmd.timeout = opts.timeout;
  return cmd;
}

// A non-zero exit is no failure here; tests check exitCode themselves.
RunResult TwTest::Tw(const std::vector<std::string>& args, const RunOptions& opts) {
  auto r = RunCommand(TwCommand(args, opts));
  if (!r) {
    ADD_FAILURE() << r.error().Text();
    return RunResult{};
  }
  if (r->timedOut) ADD_FAILURE() << "tw timed out after " << opts.timeout.count() << " ms: " << r->Describe();
  return std::move(*r);
}

std::unique_ptr<PtySession> TwTest::TwPty(const std::vector<std::string>& args, const RunOptions& opts,
                                          PtySize size) {
  auto s = PtySession::Start(TwCommand(args, opts), size);
  if (!s) {
    ADD_FAILURE() << s.error().Text();
    return nullptr;
  }
  return std::move(*s);
}

std::unique_ptr<PausedRun> TwTest::TwPaused(const std::vector<std::string>& args, const std::string& point,
                                            const RunOptions& opts) {
  auto run = PausedRun::Start(TwCommand(args, opts), point);
  if (!run) {
    ADD_FAILURE() << run.error().Text();
    return nullptr;
  }
  if (!(*run)->WaitPaused()) {
    // Waits for the run to end so that the failure message can show its output and exit.
    RunResult r = (*run)->Wait();
    ADD_FAILURE() << "tw did not reach " << point << ": " << r.Describe();
    return nullptr;
  }
  return std::move(*run);
}

// Options count on the first call alone; later calls return the running server and ignore them.
testserver::TestServer& TwTest::StartServer(testserver::ServerOptions opts) {
  if (!server_) {
    server_ = std::make_unique<testserver::TestServer>(std::move(opts));
    if (Err e = server_->Start()) ADD_FAILURE() << e.Text();
    // Set after Start, when the server has its address.
    SetEnv("TW_SERVER_ADDR", server_->address());
  }
  return *server_;
}

testserver::TestServer& TwTest::server() {
  if (!server_) ADD_FAILURE() << "server() before StartServer()";
  // The failure is already recorded; starting a default server still gives the caller a valid
  // reference.
  return StartServer();
}

ServerProcess* TwTest::StartServerProcess(const ServerProcessOptions& opts) {
  if (!process_) {
    auto p = ServerProcess::Start(opts);
    if (!p) {
      ADD_FAILURE() << p.error().Text();
      return nullptr;
    }
    // Kept on success alone, so a call after a failed start tries again.
    process_ = std::move(*p);
    // The same variable StartServer sets: with both servers in one test, tw talks to the one
    // started last.
    SetEnv("TW_SERVER_ADDR", process_->address());
  }
  return process_.get();
}

}  // namespace tw::e2e
