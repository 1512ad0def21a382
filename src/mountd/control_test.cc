/*
 * Checks the control socket client over real Unix sockets in a temporary folder: which runtime
 * folder and socket name are chosen, what a call writes and reads, and how it fails. A scripted
 * listener serves one connection on its own thread and keeps the request line, so a test can check
 * both directions. The fixture first makes a runtime folder with mode 0700, because a call checks
 * folder and peer before it sends. Errors from before sending must wrap ErrNoDaemon; later ones
 * must not, as the daemon may already have seen the request.
 */
#include "mountd/control.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/test_tmpdir.h"
#include "mountd/records.h"

namespace tw::mountd {
namespace {

using namespace std::chrono_literals;
constexpr char kID[] = "0123456789abcdef";

TEST(RuntimeDir, Choice) {
  // The doubled and trailing slashes show that the chosen folder is cleaned. The map also wins
  // over both the home override and the lookup.
  const std::map<std::string, std::string> xdg{{"XDG_RUNTIME_DIR", "/run/user//1000/"}};
  auto lookup = [](const std::string& n) { return n == "XDG_RUNTIME_DIR" ? std::string("/proc-env") : ""; };
  EXPECT_EQ(RuntimeDir("/h", "/h", xdg, lookup), "/run/user/1000");
  EXPECT_EQ(RuntimeDir("", "/home/u", {}, lookup), "/proc-env");
  EXPECT_EQ(RuntimeDir("/h", "/h", {}, lookup), "/h/.tarnwick/run") << "an override keeps the process out";
  // An empty std::function is a valid lookup: RuntimeDir tests it before calling and goes on to
  // the home folder.
  EXPECT_EQ(RuntimeDir("", "/home/u", {}, {}), "/home/u/.tarnwick/run");

  // home + "/.tarnwick/run" (14 characters) at 72 characters and at 73.
  const std::string home72 = "/" + std::string(57, 'h');
  // 1 + 57 + 14 = 72 still fits kMaxRunDirLength; one more letter makes 73, and the choice moves
  // on to the temporary folder.
  const std::string home73 = "/" + std::string(58, 'h');
  ASSERT_EQ((home72 + "/.tarnwick/run").size(), 72u);
  EXPECT_EQ(RuntimeDir("", home72, {}, {}), home72 + "/.tarnwick/run");
  const char* tmp = std::getenv("TMPDIR");
  const std::string tmpDir = tmp && *tmp ? std::filesystem::path(tmp).lexically_normal().string() : "/tmp";
  const std::string plain = tmpDir + "/tarnwick-" + std::to_string(::getuid());
  EXPECT_EQ(RuntimeDir("", home73, {}, {}), plain);
  std::string hashed = RuntimeDir(home73, home73, {}, {});
  // The 9 extra characters are the dash and 8 hex digits, two for each of the first 4 bytes of the
  // override's SHA-256.
  ASSERT_EQ(hashed.size(), plain.size() + 9) << hashed;
  EXPECT_EQ(hashed.substr(0, plain.size() + 1), plain + "-");
  EXPECT_NE(hashed, RuntimeDir("/" + std::string(58, 'g'), "/" + std::string(58, 'g'), {}, {}));
}

TEST(ControlPath, Ids) {
  EXPECT_EQ(ControlPath("/run", kID), std::string("/run/tw-mount-") + kID + ".sock");
  // ControlPath has no error to return, so an invalid id maps to one fixed name and its text stays
  // out of the path. Uppercase digits fail here, 15 digits instead of 16 below.
  EXPECT_EQ(ControlPath("/run", "0123456789ABCDEF"), "/run/tw-mount-_invalid.sock");
  EXPECT_EQ(ControlPath("/run", "0123456789abcde"), "/run/tw-mount-_invalid.sock");
}

// A listener on a workspace's socket that answers one connection as told.
class ScriptedDaemon {
 public:
  enum class Act { Reply, Close, Silence };

  // Binds and listens before the constructor returns, so a client can connect at once and wait in
  // the queue until the thread accepts.
  ScriptedDaemon(const std::string& path, Act act, std::string reply = "")
      : path_(path), act_(act), reply_(std::move(reply)) {
    fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), addr.sun_path);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_.get(), 4) != 0) {
      ADD_FAILURE() << "listen " << path << ": " << ErrnoText(errno);
      return;
    }
    // Started in the body, when every member exists: serve fills request_, which is declared after
    // thread_.
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes an accept that no client ever reached; without it the join would hang. The
  // unlink lets the next listener bind the same path.
  ~ScriptedDaemon() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::unlink(path_.c_str());
  }
  // Joining first means the thread has finished writing request_, so no lock is needed. Call it
  // only after a client has connected, or the join waits on accept.
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void serve() {
    UniqueFd conn(::accept(fd_.get(), nullptr, nullptr));
    if (!conn.valid()) return;
    char c;
    // Stops at the newline that ends a request. Waiting for end of file would deadlock, since the
    // client keeps the connection open for its reply.
    while (::read(conn.get(), &c, 1) == 1) {
      request_ += c;
      if (c == '\n') break;
    }
    if (act_ == Act::Reply) (void)WriteAll(conn.get(), reply_, "reply");
    // Holds the connection open past the client's 100 ms limit; closing sooner would give it EOF
    // instead of a timeout.
    if (act_ == Act::Silence) std::this_thread::sleep_for(400ms);
  }

  std::string path_;
  Act act_;
  std::string reply_;
  UniqueFd fd_;
  std::thread thread_;
  std::string request_;
};

ControlRequest statusRequest() {
  ControlRequest r;
  r.Op = "status";
  return r;
}

class ControlTest : public ::testing::Test {
 protected:
  std::string run() const { return tmp / "run"; }
  std::string sock() const { return ControlPath(run(), kID); }
  void SetUp() override { ASSERT_FALSE(EnsureDirMode(run(), 0700)); }
  tw::testing::TempDir tmp;
};

TEST_F(ControlTest, ReplyAndRequestForm) {
  ScriptedDaemon d(sock(), ScriptedDaemon::Act::Reply,
                   R"({"pid":42,"mounted_at":"t","opens":1,"fetches":2,"fetched_files":3,"fetched_bytes":4,"errors":0,)"
                   R"("edits":[{"Op":"upsert","Path":"/a","ContentHash":"h","Mode":33188,"LocalPath":""}],"changed":2})"
                   "\n");
  ControlRequest req;
  req.Op = "restore";
  req.Paths = {"/a<b>"};
  auto r = CallDaemon(run(), kID, req);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.reply.PID, 42);
  EXPECT_EQ(r.reply.Changed, 2);
  ASSERT_EQ(r.reply.Edits.size(), 1u);
  EXPECT_EQ(r.reply.Edits[0].Path, "/a");
  EXPECT_EQ(d.request(), "{\"op\":\"restore\",\"paths\":[\"/a\\u003cb\\u003e\"]}\n");
}

// A reply of a whole base's files spans many reads; braces and escaped
// quotes inside its strings do not end it early.
TEST_F(ControlTest, LargeReplyAcrossReads) {
  ControlReply big;
  for (int i = 0; i < 20000; i++) {
    // Counted as syntax, the brackets in each path would change the depth by +1 - 1 - 1 = -1 and
    // end the value early.
    std::string p = "/a/{x\"}]/" + std::to_string(i);
    big.BaseFiles[p] = BaseFile{p, p.substr(1), "sha256:" + std::to_string(i), 0100644, i};
  }
  big.BaseFilesDigest = "20000:d";
  ScriptedDaemon d(sock(), ScriptedDaemon::Act::Reply, EncodeJSON(big.ToJSON()));
  auto r = CallDaemon(run(), kID, statusRequest());
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(r.reply.BaseFiles.size(), 20000u);
  EXPECT_EQ(r.reply.BaseFiles.at("/a/{x\"}]/19999").Size, 19999);
  EXPECT_EQ(r.reply.BaseFilesDigest, "20000:d");
}

// The stopped mark depends on whether a whole value arrived. {"pid":1, leaves the depth at 1 when
// the connection closes, so it is an unexpected EOF; {"pid":} balances, so it reaches the parser
// and fails there as an ordinary error.
TEST_F(ControlTest, RefusalsAfterSending) {
  struct Case {
    const char* name;
    ScriptedDaemon::Act act;
    std::string reply;
    std::string want;
    bool stopped;  // the daemon went away before it answered
  } cases[] = {
      {"daemon error", ScriptedDaemon::Act::Reply, R"({"pid":1,"error":"the workspace changed meanwhile"})",
       "the workspace changed meanwhile", false},
      {"closed without reply", ScriptedDaemon::Act::Close, "", "EOF", true},
      {"half a reply", ScriptedDaemon::Act::Reply, R"({"pid":1,)", "unexpected EOF", true},
      {"malformed", ScriptedDaemon::Act::Reply, "{\"pid\":}\n", "invalid JSON", false},
      {"wrong type", ScriptedDaemon::Act::Reply, "{\"pid\":\"x\"}\n", "\"pid\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Destroyed at the end of each round, which frees the socket path for the next case.
    ScriptedDaemon d(sock(), c.act, c.reply);
    auto r = CallDaemon(run(), kID, statusRequest());
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.Text().find(c.want), std::string::npos) << r.err.Text();
    EXPECT_FALSE(r.err.Is(ErrNoDaemon())) << r.err.Text();
    EXPECT_EQ(r.err.Is(ErrDaemonStopped()), c.stopped) << r.err.Text();
    EXPECT_EQ(d.request(), "{\"op\":\"status\"}\n");
  }
  // The daemon's refusal keeps its reply.
  ScriptedDaemon d(sock(), ScriptedDaemon::Act::Reply, R"({"pid":7,"error":"no"})");
  auto r = CallDaemon(run(), kID, statusRequest());
  EXPECT_EQ(r.err.Text(), "no");
  EXPECT_EQ(r.reply.PID, 7);
}

TEST_F(ControlTest, SilencePastTheLimit) {
  ScriptedDaemon d(sock(), ScriptedDaemon::Act::Silence);
  Json reply;
  // Called directly because CallDaemon's own limit is 300 seconds.
  Err e = CallUnixControlJSON(sock(), 100ms, Json{{"op", "status"}}, reply);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "read unix " + sock() + ": i/o timeout");
  EXPECT_FALSE(e.Is(ErrNoDaemon()));
}

TEST_F(ControlTest, RefusalsBeforeSending) {
  ControlRequest req = statusRequest();
  // Nobody listening, no socket at all.
  auto r = CallDaemon(run(), kID, req);
  ASSERT_TRUE(r.err.Is(ErrNoDaemon())) << r.err.Text();
  EXPECT_EQ(r.err.Text().rfind("no mount daemon answers: dial unix " + sock(), 0), 0u) << r.err.Text();

  // An invalid id fails before any folder is looked at.
  r = CallDaemon(tmp / "nowhere", "BAD", req);
  EXPECT_TRUE(r.err.Is(ErrInvalidID()));

  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string want;
  } cases[] = {
      {"missing", [](const std::string&) {}, "lstat"},
      {"mode 0755", [](const std::string& d) { (void)EnsureDirMode(d, 0755); }, "has unsafe mode 0755 (want 0700)"},
      {"link to a 0700 folder",
       [&](const std::string& d) {
         (void)EnsureDirMode(tmp / "real", 0700);
         // The target would pass every check; lstat looks at the link itself, so the link is
         // refused.
         std::filesystem::create_directory_symlink(tmp / "real", d);
       },
       "is not a real directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp / (std::string("rt-") + c.name);
    c.make(dir);
    auto res = CallDaemon(dir, kID, req);
    ASSERT_TRUE(res.err.Is(ErrNoDaemon())) << res.err.Text();
    EXPECT_EQ(res.err.Text().rfind("no mount daemon answers: ", 0), 0u);
    EXPECT_NE(res.err.Text().find(c.want), std::string::npos) << res.err.Text();
  }
}

TEST_F(ControlTest, RuntimeFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  const std::string dir = tmp / "theirs";
  ASSERT_FALSE(EnsureDirMode(dir, 0700));
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  // The mode is still 0700, so only the owner can cause the refusal.
  Err e = VerifyRuntimeDir(dir);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "mount runtime directory " + dir + " belongs to uid 65534, not to uid 0");
}

// A daemon of another user: the socket is bound as root in our folder, then
// the child drops to uid 65534 before it listens, so that it is the peer.
TEST_F(ControlTest, PeerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::string p = sock();
    std::copy(p.begin(), p.end(), addr.sun_path);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    // The group goes first: after setuid the process may no longer change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    if (::listen(fd, 1) != 0) ::_exit(4);
    (void)!::write(ready[1], "x", 1);
    int c = ::accept(fd, nullptr, nullptr);
    char buf[64];
    // The client connects, checks the peer and closes, so this read should return 0 and the child
    // exit with 0.
    ssize_t n = c >= 0 ? ::read(c, buf, sizeof buf) : -1;
    ::_exit(n > 0 ? 5 : 0);  // 5: something was sent to it
  }
  ::close(ready[1]);
  char x;
  // Waits until the child listens, as an earlier dial would be refused. With the parent's write
  // end closed, a child that died in setup gives 0 here, not a hang.
  ASSERT_EQ(::read(ready[0], &x, 1), 1);
  ::close(ready[0]);
  auto r = CallDaemon(run(), kID, statusRequest());
  ASSERT_TRUE(r.err.Is(ErrNoDaemon())) << r.err.Text();
  EXPECT_NE(r.err.Text().find("rejected unix socket peer uid 65534 (expected 0)"), std::string::npos) << r.err.Text();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "nothing is sent to a peer of another user";
}

}  // namespace
}  // namespace tw::mountd
