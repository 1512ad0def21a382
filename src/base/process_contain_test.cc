// Contained children: whatever they start, also in a session of its own,
// ends with the run: at its end, on a stop, when the thread that started it
// goes, and (repository code) when it kills its keeper.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/test_tmpdir.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

// Whether the process has ended (gone, or a zombie waiting for its reaper).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool endsSoon(pid_t pid) {
  for (int i = 0; i < 300 && !ended(pid); ++i) std::this_thread::sleep_for(10ms);
  return ended(pid);
}

// The pids a script wrote, one per line, once all `n` are there.
std::vector<pid_t> pids(const std::string& file, size_t n) {
  for (int i = 0; i < 500; ++i) {
    auto text = ReadFile(file);
    if (text) {
      std::vector<pid_t> out;
      for (const auto& l : Split(TrimSpace(*text), "\n")) {
        if (!l.empty()) out.push_back(std::stoi(l));
      }
      if (out.size() >= n) return out;
    }
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

StreamedRunOptions contained(const std::string& script, std::string* into) {
  StreamedRunOptions o;
  o.process.argv = {"sh", "-c", script};
  o.process.contain = true;
  o.output = [into](std::string_view b) { into->append(b); };
  return o;
}

// A background process that left the session, and one that closed its
// output: both outlive the script, and both end with the run.
TEST(Contained, LeftoversEndWithTheRun) {
  testing::TempDir dir;
  std::string file = dir / "pids";
  std::string out;
  auto o = contained("setsid sleep 3011 >/dev/null 2>&1 & echo $! >> " + file +
                         "; sleep 3012 >/dev/null 2>&1 & echo $! >> " + file + "; echo done",
                     &out);
  auto r = RunStreamed(o, Context::Background());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(out, "done\n");
  EXPECT_EQ(r->status.code, 0);
  EXPECT_FALSE(r->outputLeftOpen);
  EXPECT_TRUE(r->killedLeftovers);
  auto left = pids(file, 2);
  ASSERT_EQ(left.size(), 2u);
  for (pid_t p : left) EXPECT_TRUE(endsSoon(p)) << p;

  // A run that leaves nothing behind says so.
  out.clear();
  r = RunStreamed(contained("sleep 0.01 & wait; exit 4", &out), Context::Background());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status.code, 4);
  EXPECT_FALSE(r->killedLeftovers);
}

// A process in a session of its own holding the output: after the wait
// delay it is killed, not only the script's group.
TEST(Contained, OutputHeldOpenAfterExit) {
  testing::TempDir dir;
  std::string file = dir / "pids";
  std::string out;
  auto o = contained("setsid sleep 3013 & echo $! > " + file + "; echo started", &out);
  o.waitDelay = 200ms;
  auto r = RunStreamed(o, Context::Background());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(out, "started\n");
  EXPECT_TRUE(r->outputLeftOpen);
  EXPECT_TRUE(r->killedLeftovers);
  auto left = pids(file, 1);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(endsSoon(left[0]));
}

// RunProcess and Wait end when the child exits: what it left running is
// killed then, not waited for, also a process that holds its output open.
TEST(Contained, RunEndsWhenTheChildExits) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string script;
  };
  const std::string file = dir / "pids";
  const Case cases[] = {
      {"left running", "sleep 3021 >/dev/null 2>&1 & echo $! > " + file + "; echo done"},
      {"holding the output", "setsid sleep 3022 & echo $! > " + file + "; echo done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(file.c_str());
    ProcessOptions po;
    po.argv = {"sh", "-c", c.script};
    po.contain = true;
    auto [ctx, cancel] = Context::Background().WithTimeout(10s);
    auto r = RunProcess(po, ctx);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->out, "done\n");
    EXPECT_EQ(r->status.code, 0);
    auto left = pids(file, 1);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(endsSoon(left[0]));
  }

  ::unlink(file.c_str());
  ProcessOptions po;
  po.argv = {"sh", "-c", "sleep 3023 >/dev/null 2>&1 & echo $! > " + file + "; exit 3"};
  po.contain = true;
  po.out = Stdio::Null;
  po.err = Stdio::Null;
  auto p = Process::Start(po);
  ASSERT_TRUE(p) << p.error().Text();
  auto [ctx, cancel] = Context::Background().WithTimeout(10s);
  auto st = p->Wait(ctx);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->code, 3);
  EXPECT_TRUE(p->killedLeftovers());
  auto left = pids(file, 1);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(endsSoon(left[0]));
}

TEST(Contained, StopAndCancelKillEverything) {
  testing::TempDir dir;
  std::string file = dir / "pids";
  std::string out;
  auto o = contained("setsid sh -c 'sleep 3014' & echo $! >> " + file + "; sleep 3015 & echo $! >> " + file +
                         "; echo $$ >> " + file + "; wait",
                     &out);
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread t([&, c = cancel] {
    pids(file, 3);
    c();
  });
  auto r = RunStreamed(o, ctx);
  t.join();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->stopped);
  EXPECT_EQ(r->status.signal, SIGKILL);
  for (pid_t p : pids(file, 3)) EXPECT_TRUE(endsSoon(p)) << p;

  // Wait with a context that ends, and a Process destroyed unwaited.
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "waited");
    std::string f2 = dir / (destroy ? "d" : "w");
    ProcessOptions po;
    po.argv = {"sh", "-c", "setsid sleep 3016 & echo $! > " + f2 + "; wait"};
    po.contain = true;
    pid_t keeper;
    {
      auto p = Process::Start(po);
      ASSERT_TRUE(p) << p.error().Text();
      keeper = p->keeperPid();
      EXPECT_NE(keeper, p->pid());
      ASSERT_EQ(pids(f2, 1).size(), 1u);
      if (!destroy) {
        auto [c2, cancel2] = Context::Background().WithTimeout(50ms);
        auto st = p->Wait(c2);
        EXPECT_TRUE(st.error().Is(DeadlineExceeded()));
      }
    }
    EXPECT_TRUE(endsSoon(pids(f2, 1)[0]));
    EXPECT_NE(::kill(keeper, 0), 0) << "the keeper is reaped";
  }
}

// A child that ends before Wait is called: its end is in the reports Wait
// reads first, and Wait returns at once (it used to wait on the keeper,
// which waited for a stop, with the leftover running).
TEST(Contained, WaitSeesAnEndReportedBeforeIt) {
  ProcessOptions po;
  po.argv = {"sh", "-c", "sleep 3019 >/dev/null 2>&1 & exit 3"};
  po.out = po.err = Stdio::Null;
  po.contain = true;
  auto p = Process::Start(po);
  ASSERT_TRUE(p) << p.error().Text();
  std::this_thread::sleep_for(300ms);
  auto [ctx, cancel] = Context::Background().WithTimeout(5s);
  auto start = std::chrono::steady_clock::now();
  auto st = p->Wait(ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->code, 3);
  EXPECT_TRUE(p->killedLeftovers());
  EXPECT_FALSE(p->supervisorLost());
}

// The keeper ends the run when the thread that started it goes without
// waiting (as when this process is killed).
TEST(Contained, EndsWithItsThread) {
  testing::TempDir dir;
  std::string file = dir / "pids";
  pid_t keeper = -1;
  std::thread t([&] {
    ProcessOptions po;
    po.argv = {"sh", "-c", "setsid sleep 3017 & echo $! > " + file + "; sleep 3018"};
    po.contain = true;
    auto p = Process::Start(po);
    ASSERT_TRUE(p) << p.error().Text();
    keeper = p->keeperPid();
    ASSERT_EQ(pids(file, 1).size(), 1u);
    p->Release();
  });
  t.join();
  ASSERT_GT(keeper, 0);
  int st = 0;
  ASSERT_EQ(::waitpid(keeper, &st, 0), keeper);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_TRUE(endsSoon(pids(file, 1)[0]));
}

// Only the child's own streams reach it: a descriptor this process leaves
// open across exec does not, so the keeper of one run never holds another
// run's output.
TEST(Contained, NoStrayDescriptors) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::dup2(p[1], 57), 57);
  ProcessOptions po;
  po.argv = {"sh", "-c", "ls /proc/$$/fd"};
  po.contain = true;
  auto r = RunProcess(po);
  ::close(57);
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Split(TrimSpace(r->out), "\n"), (std::vector<std::string>{"0", "1", "2"})) << r->out;
}

// Repository code (ProcessOptions::isolate): it gains no privileges, and
// where user namespaces work it cannot see the paths it is given to hide
// nor read this process through /proc.
TEST(Isolated, NoPrivilegesNoHiddenPathsNoSightOfThisProcess) {
  testing::TempDir dir;
  ASSERT_FALSE(MakeDirAll(dir / "secret-dir", 0700));
  ASSERT_FALSE(WriteAtomicFile(dir / "secret-dir/config.json", "token-in-folder", 0600));
  ASSERT_FALSE(WriteAtomicFile(dir / "secret-file", "token-in-file", 0600));
  std::string self = std::to_string(::getpid());
  ProcessOptions po;
  po.argv = {"sh", "-c",
             "grep NoNewPrivs /proc/self/status; cat " + dir / "secret-dir/config.json" + " " + dir / "secret-file" +
                 " 2>/dev/null; echo overwritten > " + dir / "secret-file" + " 2>/dev/null;"
                 " cat /proc/" + self + "/environ >/dev/null 2>&1 && echo environ-read;"
                 " ls /proc/" + self + "/cwd/ >/dev/null 2>&1 && echo cwd-read;"
                 " umount " + dir / "secret-dir" + " 2>/dev/null; cat " + dir / "secret-dir/config.json" +
                 " 2>/dev/null; echo end"};
  po.isolate = true;
  po.hide = {dir / "secret-dir", dir / "secret-file", dir / "missing"};
  auto r = RunProcess(po);
  ASSERT_TRUE(r) << r.error().Text();
  if (!IsolationAvailable()) {
    EXPECT_EQ(r->out.rfind("NoNewPrivs:\t1\n", 0), 0u) << r->out;
    GTEST_SKIP() << "unprivileged user and mount namespaces do not work on this machine";
  }
  EXPECT_EQ(r->out, "NoNewPrivs:\t1\nend\n") << r->err;
  EXPECT_EQ(*ReadFile(dir / "secret-file"), "token-in-file");
  EXPECT_EQ(*ReadFile(dir / "secret-dir/config.json"), "token-in-folder");
}

// A file kept in a hidden folder is shown, read-only, at a file of the
// run's own (ProcessOptions::bindFiles), and nowhere else; the run's
// process 1 holds no word of the plan in its arguments, where every
// process of the run could read the hidden paths.
TEST(Isolated, BoundFileShowsOnlyAtItsTargetAndThePlanIsInNoArguments) {
  if (!IsolationAvailable()) GTEST_SKIP() << "unprivileged user and mount namespaces do not work on this machine";
  testing::TempDir dir;
  const std::string kept = dir / "kept";
  const std::string own = dir / "own";
  ASSERT_FALSE(MakeDirAll(kept, 0700));
  ASSERT_FALSE(MakeDirAll(own, 0700));
  ASSERT_FALSE(WriteAtomicFile(kept + "/key", "the-key", 0600));
  ASSERT_FALSE(WriteAtomicFile(own + "/key", "", 0600));
  ProcessOptions po;
  po.argv = {"sh", "-c",
             "cat " + own + "/key; echo; cat \"$KEPT/key\" 2>/dev/null || echo hidden;"
             " echo changed > " + own + "/key 2>/dev/null || echo read-only;"
             " tr '\\0' ' ' < /proc/1/cmdline; echo"};
  // The hidden folder's name reaches the run in its environment only.
  po.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "KEPT=" + kept};
  po.dir = own;
  po.isolate = true;
  po.writable = {own};
  po.hide = {kept};
  po.bindFiles = {{kept + "/key", own + "/key"}};
  auto r = RunProcess(po);
  ASSERT_TRUE(r) << r.error().Text();
  std::vector<std::string> lines = Split(r->out, "\n");
  ASSERT_GE(lines.size(), 4u) << r->out << r->err;
  EXPECT_EQ(lines[0], "the-key");
  EXPECT_EQ(lines[1], "hidden");
  EXPECT_EQ(lines[2], "read-only");
  EXPECT_EQ(lines[3].find(kept), std::string::npos) << lines[3];
  EXPECT_EQ(*ReadFile(kept + "/key"), "the-key");
  EXPECT_EQ(*ReadFile(own + "/key"), "");
}

// A bind whose source is not a regular file of the user's fails the start:
// the run never gets a path in place of the file it expects.
TEST(Isolated, ABindOfNoFileFailsTheStart) {
  if (!IsolationAvailable()) GTEST_SKIP() << "unprivileged user and mount namespaces do not work on this machine";
  testing::TempDir dir;
  ASSERT_FALSE(WriteAtomicFile(dir / "target", "", 0600));
  ASSERT_FALSE(MakeDirAll(dir / "a-folder", 0700));
  for (std::string source : {dir / "missing", dir / "a-folder"}) {
    ProcessOptions po;
    po.argv = {"true"};
    po.isolate = true;
    po.bindFiles = {{source, dir / "target"}};
    auto r = RunProcess(po);
    ASSERT_FALSE(r) << source;
    EXPECT_NE(r.error().Text().find("isolating"), std::string::npos) << r.error().Text();
  }
}

// A folder shown alone in its covered parent (ProcessOptions::showOnly):
// the run works in it and writes there; its siblings, those there at the
// start and one made while the run goes on, are out of sight.
TEST(Isolated, ShowOnlyCoversTheParentAlsoForFoldersMadeLater) {
  testing::TempDir dir;
  const std::string convs = dir / "conversations";
  for (const char* d : {"c1/ws", "c2"}) ASSERT_FALSE(MakeDirAll(convs + "/" + d, 0700));
  ASSERT_FALSE(WriteAtomicFile(convs + "/c2/secret", "c2-secret", 0600));
  ProcessOptions po;
  // Lists the parent, waits for a line, lists it again and tries the
  // folder made meanwhile.
  po.argv = {"sh", "-c",
             "ls -a " + convs + " | tr '\\n' ' '; echo; read line; ls -a " + convs + " | tr '\\n' ' '; echo;"
             " cat " + convs + "/c2/secret " + convs + "/c3/secret 2>/dev/null; echo mine > own.txt && echo wrote;"
             " mkdir " + convs + "/c4 2>/dev/null && echo made"};
  po.dir = convs + "/c1/ws";
  po.in = Stdio::Pipe;
  po.out = Stdio::Pipe;
  po.isolate = true;
  po.writable = {po.dir};
  po.showOnly = {convs + "/c1"};
  if (!IsolationAvailable()) GTEST_SKIP() << "unprivileged user and mount namespaces do not work on this machine";
  auto p = Process::Start(po);
  ASSERT_TRUE(p) << p.error().Text();
  // Reads the child's output up to `lines` newlines or its end.
  std::string out;
  auto readLines = [&](size_t lines) {
    char buf[256];
    while (static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) < lines) {
      ssize_t n = ::read(p->stdoutFd(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  };
  readLines(1);
  EXPECT_EQ(out, ". .. c1 \n");
  ASSERT_FALSE(MakeDirAll(convs + "/c3", 0700));
  ASSERT_FALSE(WriteAtomicFile(convs + "/c3/secret", "c3-secret", 0600));
  ASSERT_EQ(::write(p->stdinFd(), "go\n", 3), 3);
  p->CloseStdin();
  readLines(100);
  auto st = p->Wait();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(out, ". .. c1 \n. .. c1 \nwrote\n");
  EXPECT_EQ(*ReadFile(convs + "/c1/ws/own.txt"), "mine\n");
  EXPECT_FALSE(std::filesystem::exists(convs + "/c4"));
}

// Repository code with a read-only home: nothing in it, nor in a mount
// below it, can be changed (also reached by ".." from the run's folder),
// but for its writable folders and private temporary folders below it; a
// home that is, or lies below, a writable folder stays writable. Through
// mount_setattr and through remounts, as on kernels before 5.12.
TEST(Isolated, ReadOnlyHomeButForTheRunsFolders) {
  testing::TempDir dir;
  const std::string home = dir / "home", ws = home + "/work space", tmp = home + "/tmp";
  for (const auto& d : {ws, tmp, home + "/.config/systemd/user"}) ASSERT_FALSE(MakeDirAll(d, 0700));
  ASSERT_FALSE(WriteAtomicFile(home + "/.bashrc", "mine\n", 0600));
  ::symlink(home.c_str(), (dir / "link").c_str());
  // Each line: the path tried, then whether the write went through.
  const std::string script =
      "for f in \"$HOME_UNDER_TEST/.bashrc\" \"$HOME_UNDER_TEST/.config/systemd/user/tw-agent.service\" ../.bashrc"
      " out \"$HOME_UNDER_TEST/tmp/x\"; do (echo changed > \"$f\") 2>/dev/null && echo \"$f yes\" || echo \"$f no\";"
      " done";
  struct Case {
    const char* name;
    std::string readOnly;
    std::vector<std::string> writable;
    bool homeWritable;
  } cases[] = {
      {"home read-only, its folder writable", home, {ws}, false},
      {"the home named through a link", dir / "link", {ws}, false},
      {"the home is a writable folder", home, {home}, true},
      {"a writable folder holds the home", home, {dir.path()}, true},
      {"no such home", dir / "missing", {ws}, true},
  };
  for (const auto& c : cases) {
    for (bool setattr : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (setattr ? "" : ", remounts"));
      ASSERT_FALSE(WriteAtomicFile(home + "/.bashrc", "mine\n", 0600));
      (void)::unlink((home + "/.config/systemd/user/tw-agent.service").c_str());
      ProcessOptions po;
      po.argv = {"sh", "-c", script};
      po.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME_UNDER_TEST=" + home};
      if (!setattr) po.env->push_back("TW_TEST_NO_MOUNT_SETATTR=1");
      po.dir = ws;
      po.isolate = true;
      po.readOnly = {c.readOnly};
      po.writable = c.writable;
      po.privateDirs = {tmp};
      auto r = RunProcess(po);
      ASSERT_TRUE(r) << r.error().Text();
      if (!IsolationAvailable()) GTEST_SKIP() << "unprivileged user and mount namespaces do not work on this machine";
      const char* h = c.homeWritable ? "yes" : "no";
      std::string want = home + "/.bashrc " + h + "\n" + home + "/.config/systemd/user/tw-agent.service " + h +
                         "\n../.bashrc " + h +
                         "\nout yes\n" + home + "/tmp/x yes\n";
      EXPECT_EQ(r->out, want) << r->err;
      EXPECT_EQ(*ReadFile(home + "/.bashrc"), c.homeWritable ? "changed\n" : "mine\n");
      EXPECT_EQ(::access((home + "/tmp/x").c_str(), F_OK), -1) << "the private copy's file reached the folder";
    }
  }
}

// A folder in the run's own, made read-only for it (tw's metadata of the
// workspace it edits): nothing in it, nor in a mount below it, can be
// changed, nor can the folder be moved away or removed, while the rest of
// the working folder stays writable. Through mount_setattr and through
// remounts; a link in its place is passed over.
TEST(Isolated, AFolderReadOnlyInsideAWritableOne) {
  testing::TempDir dir;
  const std::string ws = dir / "ws";
  ASSERT_FALSE(MakeDirAll(ws + "/.tw/sub", 0700));
  ASSERT_FALSE(MakeDirAll(dir / "elsewhere", 0700));
  const std::string script =
      "for f in .tw/slice.json .tw/sub/x edit.txt ../elsewhere/x; do (echo changed > \"$f\") 2>/dev/null && echo "
      "\"$f yes\" || echo \"$f no\"; done; mv .tw .tw-old 2>/dev/null && echo moved; rm -rf .tw 2>/dev/null && "
      "echo removed; echo end";
  for (bool setattr : {true, false}) {
    SCOPED_TRACE(setattr ? "mount_setattr" : "remounts");
    ASSERT_FALSE(WriteAtomicFile(ws + "/.tw/slice.json", "mine\n", 0600));
    ProcessOptions po;
    po.argv = {"sh", "-c", script};
    po.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    if (!setattr) po.env->push_back("TW_TEST_NO_MOUNT_SETATTR=1");
    po.dir = ws;
    po.isolate = true;
    po.writable = {ws};
    po.readOnlyInside = {ws + "/.tw", ws + "/missing", dir / "link"};
    ::symlink((dir / "elsewhere").c_str(), (dir / "link").c_str());
    auto r = RunProcess(po);
    ASSERT_TRUE(r) << r.error().Text();
    if (!IsolationAvailable()) GTEST_SKIP() << "unprivileged user and mount namespaces do not work on this machine";
    EXPECT_EQ(r->out, ".tw/slice.json no\n.tw/sub/x no\nedit.txt yes\n../elsewhere/x yes\nend\n") << r->err;
    EXPECT_EQ(*ReadFile(ws + "/.tw/slice.json"), "mine\n");
    EXPECT_EQ(*ReadFile(ws + "/edit.txt"), "changed\n");
  }
}

// The lists of state to hide are read again once the run's mounts are
// made: one that names a folder its owner did not know of (a daemon
// listed meanwhile) fails the start; one that names only known folders
// (marks may change), or none, lets it run.
TEST(Isolated, AListNamingAFolderAddedMeanwhileFailsTheStart) {
  if (!IsolationAvailable()) GTEST_SKIP() << "unprivileged user and mount namespaces do not work on this machine";
  testing::TempDir dir;
  const std::string list = dir / "agent-daemons";
  struct Case {
    const char* name;
    std::string text;  // empty: no list
    bool runs;
  } cases[] = {
      {"known folders and a changed mark", "/srv/a\n@k2 /srv/a\n/srv/b\n", true},
      {"no list", "", true},
      {"a folder listed meanwhile", "/srv/a\n/srv/b\n/srv/c\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)::unlink(list.c_str());
    if (!c.text.empty()) {
      ASSERT_FALSE(WriteAtomicFile(list, c.text, 0600));
    }
    ProcessOptions po;
    po.argv = {"sh", "-c", "echo ran"};
    po.isolate = true;
    po.stateLists = {list};
    po.stateListed = {"/srv/a", "/srv/b"};
    auto r = RunProcess(po);
    if (c.runs) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->out, "ran\n");
    } else {
      ASSERT_FALSE(r);
      auto coded = AsError(r.error());
      ASSERT_TRUE(coded) << r.error().Text();
      EXPECT_EQ(coded->Code, "isolation_list_changed");
    }
  }
}

// In a PID namespace of its own a run neither sees nor reaches its keeper
// (its parent is the namespace's process 1, which takes no signal from
// it), nor any other process of this user: `kill -9 -1` ends the run's
// own processes only (the sender's excepted, as ever).
TEST(Isolated, APidNamespaceOfItsOwn) {
  if (!PidIsolationAvailable()) GTEST_SKIP() << "PID namespaces do not work on this machine";
  std::string self = std::to_string(::getpid());
  StreamedRunOptions o;
  o.process.argv = {"sh", "-c",
                    "kill -STOP $PPID; kill -9 $PPID; echo parent=$PPID; test -e /proc/" + self +
                        " && echo sees-tw; sleep 3044 & kill -9 -1; { wait $!; } 2>/dev/null; echo sleep=$?"};
  o.process.isolate = true;
  std::string out;
  o.output = [&](std::string_view b) { out.append(b); };
  auto r = RunStreamed(o, Context::Background());
  ASSERT_TRUE(r) << r.error().Text();
  // The kill reached the run's other process, not this one.
  EXPECT_EQ(out, "parent=1\nsleep=137\n");
  EXPECT_TRUE(r->status.Success()) << r->status.String();
  EXPECT_FALSE(r->supervisorLost);
}

// A keeper stopped by its run (SIGSTOP; only reachable without a PID
// namespace) does not hold up the end: once told to stop, it is killed
// after the grace period and the run says so, without spinning.
TEST(Contained, AStoppedKeeperIsKilledAfterTheGracePeriod) {
  StreamedRunOptions o;
  o.process.argv = {"sh", "-c", "kill -STOP $PPID; exec sleep 4"};
  o.process.contain = true;
  std::string out;
  o.output = [&](std::string_view b) { out.append(b); };
  auto [ctx, cancel] = Context::Background().WithTimeout(300ms);
  auto start = std::chrono::steady_clock::now();
  std::clock_t cpu = std::clock();
  auto r = RunStreamed(o, ctx);
  auto took = std::chrono::steady_clock::now() - start;
  double spent = static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC;
  cancel();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->stopped);
  EXPECT_TRUE(r->supervisorStuck);
  EXPECT_TRUE(r->supervisorLost);
  EXPECT_LT(took, 10s);
  EXPECT_LT(spent, std::chrono::duration<double>(took).count() / 2) << "spun while the keeper was stopped";
}

// The run may stop its keeper before the keeper has said it started (a
// busy machine runs the program first): starting does not wait for that
// report forever, and the end comes as above.
TEST(Contained, AKeeperStoppedBeforeItsFirstReportDoesNotHoldUpTheStart) {
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    StreamedRunOptions o;
    // The program stops its parent, the keeper, as its first act.
    o.process.argv = {"sh", "-c", "exec kill -STOP $PPID"};
    o.process.contain = true;
    o.output = [](std::string_view) {};
    auto [ctx, cancel] = Context::Background().WithTimeout(50ms);
    auto start = std::chrono::steady_clock::now();
    auto r = RunStreamed(o, ctx);
    cancel();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

// A run that kills its keeper (without a PID namespace of its own): this
// process adopts what it left (the script, a process in a session of its
// own, one that double-forked) and kills it at once, not after the wait
// delay.
TEST(Isolated, AKilledKeeperLeavesNothingRunning) {
  if (PidIsolationAvailable()) GTEST_SKIP() << "the run cannot reach its keeper here (APidNamespaceOfItsOwn)";
  testing::TempDir dir;
  std::string file = dir / "pids";
  StreamedRunOptions o;
  o.process.argv = {"sh", "-c",
                    "setsid sleep 3041 >/dev/null 2>&1 & echo $! >> " + file + "; (setsid sleep 3042 & echo $! >> " +
                        file + ") ; echo $$ >> " + file + "; sleep 0.2; kill -9 $PPID; sleep 3043"};
  o.process.isolate = true;
  std::string out;
  o.output = [&](std::string_view b) { out.append(b); };
  o.waitDelay = 30s;
  auto start = std::chrono::steady_clock::now();
  auto r = RunStreamed(o, Context::Background());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->supervisorLost);
  EXPECT_FALSE(r->status.Success());
  EXPECT_LT(took, 10s);
  auto left = pids(file, 3);
  ASSERT_EQ(left.size(), 3u);
  for (pid_t p : left) EXPECT_TRUE(endsSoon(p)) << p;
}

}  // namespace
}  // namespace tw
