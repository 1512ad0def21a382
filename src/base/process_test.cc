/*
 * Starts real programs (sh, cat, sleep and others) and compares what comes back with exact texts,
 * codes and signals. A child that ran gives a result with its status, while one that could not
 * start gives an error. Small helpers build the options, and a test changes just the fields it is
 * about. Where a process outlives the call or must be shown dead, the script leaves its pid or a
 * marker in a file, and the test looks at that file, the pid or /proc. Time limits lie far below
 * the 30 seconds the children sleep, so a pass cannot come from a sleep that simply ran out.
 */
#include "base/process.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "base/test_tmpdir.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

// Fields other than argv keep their defaults; the case "stdin is /dev/null by default" rests on
// that.
ProcessOptions cmd(std::vector<std::string> argv) {
  ProcessOptions o;
  o.argv = std::move(argv);
  return o;
}

TEST(RunProcess, CapturesOutputAndExitStatus) {
  struct Case {
    const char* name;
    ProcessOptions opts;
    std::string out, err;
    // A child that exits has signal 0; one ended by a signal has code -1 and the signal's number.
    int code, signal;
    // Empty stands for success. The text is compared in each case, the ExitError type only where a
    // text is expected.
    const char* exitErr;
  };
  ProcessOptions withInput = cmd({"cat"});
  withInput.in = Stdio::Pipe;
  withInput.input = "hello\nworld";
  ProcessOptions withEnv = cmd({"/usr/bin/env"});
  // The expected output is exactly these two lines, so a single variable inherited from the test
  // would fail the case.
  withEnv.env = std::vector<std::string>{"A=1", "B=two words"};
  ProcessOptions withDir = cmd({"pwd"});
  withDir.dir = "/";
  // The script writes to both streams, so two empty captures show that the redirection works, not
  // that the child was silent.
  ProcessOptions quiet = cmd({"sh", "-c", "echo hidden; echo hidden >&2"});
  quiet.out = quiet.err = Stdio::Null;
  // cat ends only at end of file, which /dev/null gives at once; a stdin left open would keep it
  // waiting.
  ProcessOptions noInput = cmd({"cat"});

  const Case cases[] = {
      {"both streams and exit code", cmd({"sh", "-c", "echo out; echo err >&2; exit 3"}), "out\n", "err\n", 3, 0,
       "exit status 3"},
      {"arguments are not split or expanded", cmd({"printf", "%s|", "a b", "$HOME", "*"}), "a b|$HOME|*|", "", 0, 0, ""},
      {"input fed", withInput, "hello\nworld", "", 0, 0, ""},
      {"environment replaced", withEnv, "A=1\nB=two words\n", "", 0, 0, ""},
      {"working directory", withDir, "/\n", "", 0, 0, ""},
      {"streams to /dev/null", quiet, "", "", 0, 0, ""},
      {"stdin is /dev/null by default", noInput, "", "", 0, 0, ""},
      {"killed by a signal", cmd({"sh", "-c", "kill -TERM $$"}), "", "", -1, SIGTERM, "signal: terminated"},
  };
  // The same whether the child runs directly or under a keeper.
  for (const auto& c : cases) for (bool contain : {false, true}) {
    SCOPED_TRACE(std::string(c.name) + (contain ? " (contained)" : ""));
    ProcessOptions o = c.opts;
    o.contain = contain;
    auto r = RunProcess(o);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(c.out, r->out);
    EXPECT_EQ(c.err, r->err);
    EXPECT_EQ(c.code, r->status.code);
    EXPECT_EQ(c.signal, r->status.signal);
    EXPECT_EQ(c.exitErr, r->ExitErr().Text());
    if (*c.exitErr) {
      EXPECT_NE(nullptr, r->ExitErr().As<ExitError>());
    }
  }
}

TEST(RunProcess, LargeInputAndOutputDoNotDeadlock) {
  ProcessOptions o = cmd({"cat"});
  o.in = Stdio::Pipe;
  // 3 MiB is far more than a pipe holds. cat writes back while it still has input to read, so a
  // runner that wrote all the input before reading any output would block, with cat blocked on its
  // own full output.
  o.input.assign(3 << 20, 'x');
  for (size_t i = 0; i < o.input.size(); i += 1000) o.input[i] = '\n';
  auto r = RunProcess(o);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(o.input, r->out);

  // A child that never reads its input: the broken pipe is no failure and
  // does not kill this process.
  ProcessOptions early = cmd({"true"});
  early.in = Stdio::Pipe;
  // Again more than the pipe can take in, so the writer is still busy when the child exits and
  // meets the closed read end.
  early.input.assign(4 << 20, 'y');
  auto e = RunProcess(early);
  ASSERT_TRUE(e.ok()) << e.error().Text();
  EXPECT_TRUE(e->status.Success());
}

// What stops a program from starting comes back as the error of the call, not as an exit status,
// and with the same text whether or not the child is contained.
TEST(RunProcess, StartFailures) {
  for (bool contain : {false, true}) {
    SCOPED_TRACE(contain ? "contained" : "direct");
    auto with = [&](ProcessOptions o) {
      o.contain = contain;
      return RunProcess(o);
    };
    auto missing = with(cmd({"tw-no-such-program"}));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ("exec: \"tw-no-such-program\": executable file not found in $PATH", missing.error().Text());

    auto noFile = with(cmd({"/nonexistent/prog"}));
    ASSERT_FALSE(noFile.ok());
    EXPECT_EQ("exec: \"/nonexistent/prog\": no such file or directory", noFile.error().Text());

    testing::TempDir dir;
    std::string script = dir / "noexec.sh";
    // An Err is true when it holds a failure, so ASSERT_FALSE checks that the write worked. Mode
    // 0644 has no execute bit, which makes exec fail even for root.
    ASSERT_FALSE(WriteAtomicFile(script, "#!/bin/sh\n", 0644));
    auto notExec = with(cmd({script}));
    ASSERT_FALSE(notExec.ok());
    EXPECT_EQ("exec: \"" + script + "\": permission denied", notExec.error().Text());

    // The program itself is fine, so the folder alone can fail. IsNotExist checks that the kind of
    // error survives as well as its text.
    ProcessOptions badDir = cmd({"true"});
    badDir.dir = "/nonexistent-dir";
    auto d = with(badDir);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ("chdir /nonexistent-dir: no such file or directory", d.error().Text());
    EXPECT_TRUE(IsNotExist(d.error()));

    EXPECT_EQ("exec: no command", with(ProcessOptions{}).error().Text());
  }
}

// Three ways for a context to end a run: a deadline, a cancel from another thread, and a cancel
// before the start.
TEST(RunProcess, ContextEndsTheChild) {
  auto start = Clock::now();
  auto [ctx, cancel] = Context::Background().WithTimeout(50ms);
  auto r = RunProcess(cmd({"sleep", "30"}), ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(DeadlineExceeded()));

  auto [ctx2, cancel2] = Context::Background().WithCancel();
  // The init capture gives the thread its own copy of the cancel function; before C++20 a
  // structured binding cannot be captured by its plain name.
  std::thread t([c = cancel2] {
    std::this_thread::sleep_for(30ms);
    c();
  });
  auto r2 = RunProcess(cmd({"sh", "-c", "sleep 30"}), ctx2);
  t.join();
  ASSERT_FALSE(r2.ok());
  EXPECT_TRUE(r2.error().Is(Canceled()));
  // Both runs together should take about 80 ms; waiting out even one sleep would take 30 s.
  EXPECT_LT(Clock::now() - start, 10s);

  auto [done, cancel3] = Context::Background().WithCancel();
  cancel3();
  EXPECT_TRUE(RunProcess(cmd({"true"}), done).error().Is(Canceled()));
}

// A zombie counts as gone: it has been killed and only waits for its parent to reap it. In a line
// such as "123 (sleep) S 1" the state stands two characters after the closing parenthesis. The
// last one is searched for, because the program's name may itself contain parentheses. An empty
// line gives false, so a polling caller asks again.
bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(RunProcess, CancellingAProcessGroupStopsGrandchildren) {
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/tw_proc_test.XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(tmpl));
  std::string pidFile = std::string(tmpl) + "/pid";
  // The shell puts sleep in the background, records its pid from $! and waits. A signal to the
  // shell alone would leave that sleep running.
  ProcessOptions o = cmd({"sh", "-c", "sleep 30 & echo $! > " + pidFile + "; wait"});
  o.newProcessGroup = true;
  // The deadline must leave the shell time to write the pid file, which is read after the run.
  auto [ctx, cancel] = Context::Background().WithTimeout(300ms);
  auto r = RunProcess(o, ctx);
  EXPECT_TRUE(r.error().Is(DeadlineExceeded()));
  auto text = ReadFile(pidFile);
  ASSERT_TRUE(text.ok());
  pid_t grandchild = std::stoi(*text);
  bool gone = false;
  // At most 200 rounds of 10 ms, about 2 s, so the sleep cannot have ended by itself.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = processGone(grandchild);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  std::filesystem::remove_all(tmpl);
}

// The callback keeps the pointer `into`, so the string must outlive the run. It appends and never
// clears, so a test that uses one string for two runs has to empty it between them.
StreamedRunOptions streamed(std::string script, std::string* into) {
  StreamedRunOptions o;
  o.process = cmd({"sh", "-c", std::move(script)});
  o.process.newProcessGroup = true;
  o.output = [into](std::string_view b) { into->append(b); };
  return o;
}

TEST(RunStreamed, OneChannelInOrderWithTheExitStatus) {
  std::string out;
  auto r = RunStreamed(streamed("echo one; echo two >&2; echo three; exit 3", &out), Context::Background());
  ASSERT_TRUE(r) << r.error().Text();
  // The order across the two streams is certain only because both go through one channel; two
  // pipes read separately could swap "two" and "three".
  EXPECT_EQ(out, "one\ntwo\nthree\n");
  EXPECT_EQ(r->status.code, 3);
  EXPECT_FALSE(r->stopped);
  EXPECT_FALSE(r->outputLeftOpen);

  StreamedRunOptions bad;
  bad.process = cmd({"/nonexistent/prog"});
  EXPECT_FALSE(RunStreamed(bad, Context::Background()));
  auto [done, cancel] = Context::Background().WithCancel();
  cancel();
  // A context that ended before the start gives an error; one that ends during the run gives a
  // result with `stopped` set, as DeadlineAndCancelStopTheChild shows.
  auto never = RunStreamed(streamed("echo no", &out), done);
  ASSERT_FALSE(never);
  EXPECT_TRUE(never.error().Is(Canceled()));
}

TEST(RunStreamed, FeedsStandardInput) {
  // More than a pipe holds, read whole; and a child that reads nothing.
  std::string big(300000, 'x');
  big += "end";
  std::string out;
  auto o = streamed("wc -c", &out);
  o.process.in = Stdio::Pipe;
  o.process.input = big;
  auto r = RunStreamed(o, Context::Background());
  ASSERT_TRUE(r) << r.error().Text();
  // 300000 bytes and the three of "end" make 300003. The trim drops the newline and any padding wc
  // puts around the number.
  EXPECT_EQ(TrimSpace(out), "300003");
  out.clear();
  // echo exits without reading, so the rest of the input has nowhere to go; the run must still
  // report the output and status 0.
  o = streamed("echo ignored", &out);
  o.process.in = Stdio::Pipe;
  o.process.input = big;
  r = RunStreamed(o, Context::Background());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(out, "ignored\n");
  EXPECT_EQ(r->status.code, 0);
}

// A grandchild holding the output open: after the child's exit the wait
// delay ends the wait, and the stop ends the whole group.
TEST(RunStreamed, WaitDelayAfterExitStopsTheGroup) {
  std::string out;
  testing::TempDir dir;
  std::string pidFile = dir / "pid";
  // The background sleep inherits the shell's output, so the channel does not reach its end when
  // the shell exits.
  auto opts = streamed("sleep 30 & echo $! > " + pidFile + "; echo started; exit 0", &out);
  opts.waitDelay = 200ms;
  auto start = Clock::now();
  auto r = RunStreamed(opts, Context::Background());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(out, "started\n");
  EXPECT_EQ(r->status.code, 0);
  // The two flags tell the cases apart: the child exited by itself, so `stopped` stays false, and
  // only the output was still held open when the delay ran out.
  EXPECT_TRUE(r->outputLeftOpen);
  EXPECT_FALSE(r->stopped);
  auto pid = ReadFile(pidFile);
  ASSERT_TRUE(pid);
  pid_t grandchild = std::stoi(*pid);
  // The killed grandchild is reaped by init shortly after.
  for (int i = 0; i < 200 && ::kill(grandchild, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  // Signal 0 sends nothing and only asks whether the pid exists. A zombie still exists for kill,
  // unlike for processGone, so this waits until the grandchild is reaped.
  EXPECT_NE(::kill(grandchild, 0), 0);
}

TEST(RunStreamed, DeadlineAndCancelStopTheChild) {
  std::string out;
  int stops = 0;
  // exec turns the shell itself into sleep, so SIGKILL to the one child ends the sleep and leaves
  // no grandchild behind.
  auto opts = streamed("echo before; exec sleep 30", &out);
  opts.stop = [&](Process& p) {
    ++stops;
    (void)p.Signal(SIGKILL);
  };
  // The 2 s give the shell time to print "before", which must be in the output although the child
  // is killed later.
  auto [ctx, cancel] = Context::Background().WithTimeout(2s);
  auto r = RunStreamed(opts, ctx);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->stopped);
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(out, "before\n");

  auto [c2, cancel2] = Context::Background().WithCancel();
  testing::TempDir dir;
  std::string marker = dir / "started";
  // Only the arguments change: the second run keeps the stop callback and its counter, which is
  // why `stops` is 2 at the end.
  opts.process.argv = {"sh", "-c", "touch " + marker + "; exec sleep 30"};
  // Cancels once the child is surely running.
  std::thread t([cancel = cancel2, marker] {
    while (::access(marker.c_str(), F_OK) != 0) std::this_thread::sleep_for(10ms);
    cancel();
  });
  r = RunStreamed(opts, c2);
  t.join();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->stopped);
  EXPECT_EQ(stops, 2);
}

TEST(Process, PipesForAConversation) {
  ProcessOptions o = cmd({"cat"});
  o.in = Stdio::Pipe;
  auto p = Process::Start(o);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  ASSERT_EQ(6, ::write(p->stdinFd(), "hello\n", 6));
  char buf[16];
  // Blocks until cat has echoed the line, which shows that data flows both ways while the child
  // still runs.
  ASSERT_EQ(6, ::read(p->stdoutFd(), buf, sizeof buf));
  EXPECT_EQ("hello\n", std::string(buf, 6));
  // cat exits only at the end of its input; without this the Wait below would not return.
  p->CloseStdin();
  auto st = p->Wait();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->Success());
  // The first Wait has already collected the child, so there is no status left and the second
  // reports an error.
  EXPECT_FALSE(p->Wait().ok());
}

TEST(Process, DestroyingAnUnwaitedChildKillsIt) {
  pid_t pid;
  {
    auto p = Process::Start(cmd({"sleep", "30"}));
    ASSERT_TRUE(p.ok());
    pid = p->pid();
    // The move hands over the child: at the end of the block both objects are destroyed, and the
    // child is ended through `moved`.
    Process moved = std::move(*p);
    EXPECT_EQ(pid, moved.pid());
  }
  // Checked once, without polling, so the child must be dead by the time the destructor returns.
  EXPECT_TRUE(processGone(pid));
}

TEST(StartDetached, RunsWithoutWaiting) {
  char tmpl[] = "/tmp/tw_proc_test.XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(tmpl));
  std::string marker = std::string(tmpl) + "/ran";
  ASSERT_FALSE(StartDetached({"sh", "-c", "echo yes > " + marker}));
  std::string got;
  // The loop compares the content, since the shell creates the file before echo has written to it.
  for (int i = 0; i < 200 && got != "yes\n"; ++i) {
    auto r = ReadFile(marker);
    if (r.ok()) got = *r;
    if (got != "yes\n") std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ("yes\n", got);
  // A program that cannot be found is still reported to the caller, although nobody waits for a
  // detached one.
  EXPECT_TRUE(StartDetached({"tw-no-such-browser", "http://x"}));
  std::filesystem::remove_all(tmpl);
}

// The file's content once it ends with `end`, or what it holds after five
// seconds: a program that never writes it fails the test instead of
// hanging it.
std::string waitForEnd(const std::string& path, std::string_view end) {
  std::string got;
  for (int i = 0; i < 500; ++i) {
    // A file that does not exist yet counts as empty, so waiting can begin before the program has
    // created it.
    got = ReadFile(path).value_or("");
    if (HasSuffix(got, end)) break;
    std::this_thread::sleep_for(10ms);
  }
  return got;
}

TEST(StartDetached, OptionsReachTheProgram) {
  char tmpl[] = "/tmp/tw_proc_test.XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(tmpl));
  const std::string dir = tmpl;
  const std::string log = dir + "/log", out = dir + "/out";
  // The log already holds a line; finding "before" ahead of "oops" at the end shows that errLog is
  // appended to, not truncated.
  ASSERT_FALSE(WriteAtomicFile(log, "before\n", 0600));
  DetachedOptions opts;
  // Its folder, environment, parent and descriptors, and a line on
  // standard error.
  opts.argv = {"detached-name", "-c",
               "echo \"$PWD $TW_DETACHED_VAR $0 $(ls /proc/self/fd | wc -l) $PPID\" > " + out + "; echo oops >&2"};
  // `path` is the file that runs, while argv[0] is only the name the program sees, which the shell
  // prints as $0.
  opts.path = "/bin/sh";
  opts.env = std::vector<std::string>{"TW_DETACHED_VAR=v1", "PATH=/usr/bin:/bin"};
  opts.dir = "/";
  opts.errLog = log;
  ASSERT_FALSE(StartDetached(opts));
  // The five fields are, in order, the folder, the variable, $0, the number of open descriptors
  // and the parent's pid.
  std::vector<std::string> got = Split(TrimSpace(waitForEnd(out, "\n")), " ");
  ASSERT_EQ(5u, got.size()) << Join(got, " ");
  EXPECT_EQ("/", got[0]);
  EXPECT_EQ("v1", got[1]);
  EXPECT_EQ("detached-name", got[2]);
  // 0, 1, 2 and the one ls itself reads /proc/self/fd through.
  EXPECT_EQ("4", got[3]);
  // The program is not a direct child of the test process.
  EXPECT_NE(std::to_string(::getpid()), got[4]);
  EXPECT_EQ("before\noops\n", waitForEnd(log, "oops\n"));

  struct Case {
    const char* name;
    std::string program, path, dir;
    std::string want;
  };
  const Case kCases[] = {
      {"missing folder", "sh", "", dir + "/missing", "chdir " + dir + "/missing: no such file or directory"},
      {"program that cannot run", "x", dir + "/log", "", "fork/exec " + dir + "/log: permission denied"},
      {"program not on PATH", "tw-no-such-program", "", "",
       "exec: \"tw-no-such-program\": executable file not found in $PATH"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DetachedOptions bad;
    bad.argv = {c.program};
    bad.path = c.path;
    bad.dir = c.dir;
    Err e = StartDetached(bad);
    // "ok" stands for a start that worked, so an unexpected success shows up as a plain text
    // difference.
    EXPECT_EQ(c.want, e ? e.Text() : "ok");
  }
  std::filesystem::remove_all(tmpl);
}

TEST(LookPath, Table) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.ok());
  EXPECT_EQ('/', (*sh)[0]);
  // A name with a slash is taken as a path and comes back unchanged; "sh" above is searched for in
  // PATH.
  EXPECT_EQ("/bin/sh", *LookPath("/bin/sh"));
  EXPECT_EQ("exec: \"/tmp\": is a directory", LookPath("/tmp").error().Text());
  EXPECT_FALSE(LookPath("").ok());
}

TEST(Environ, MatchesProcessEnvironment) {
  ::setenv("TW_PROCESS_TEST_VAR", "v=1", 1);
  auto env = Environ();
  // The value itself contains "=", so the entry must hold everything after the first one.
  EXPECT_NE(env.end(), std::find(env.begin(), env.end(), "TW_PROCESS_TEST_VAR=v=1"));
}

}  // namespace
}  // namespace tw
