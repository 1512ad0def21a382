/*
 * Starts real processes and compares what a run reports with what it left behind. The fixture's
 * cases hand a shell script to runCommand and count calls of the stop callback next to status,
 * summary and log. The cases of Run go in through a whole CheckSpec and cover the folder, the
 * environment, refusals and a missing runtime. They keep two kinds of bad end apart: an error for
 * a refused check, a RunResult for an attempted one. The settings behind waits() belong to the
 * whole process, so the fixture puts the defaults back after each case.
 */
#include "checkexec/runner.h"

#include <signal.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "base/test_tmpdir.h"
#include "checkexec/capped_log.h"
#include "checkexec/runtime.h"
#include "checkexec/settings_internal.h"
#include "checkexec/test_env.h"

namespace tw::checkexec {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RunCommandTest : public ::testing::Test {
 protected:
  // The delay also appears as "300ms" in the note that OutputHeldOpenByABackgroundProcess expects;
  // the two must change together.
  void SetUp() override { waits().waitDelay = 300ms; }
  void TearDown() override { waits() = runnerWaits{}; }
  // The script gets PATH as its whole environment. Each call of the stop callback adds one to
  // stops, so a case that runs more than one script resets the counter in between.
  RunResult run(const std::string& script, Clock::duration timeout, const Context& ctx = Context::Background(),
                std::string dir = "") {
    preparedCommand cmd{{"sh", "-c", script}, std::move(dir), {"PATH=/usr/bin:/bin"}};
    return runCommand(ctx, cmd, timeout, [this] { ++stops; });
  }
  int stops = 0;
};

// The stop callback is expected after a failed or timed-out run and not after a passed one. A
// shell that kills itself has no exit code and reports -1, yet stays "failed"; "errored" is for
// the run that hit its timeout.
TEST_F(RunCommandTest, Outcomes) {
  struct Case {
    const char* script;
    Clock::duration timeout;
    std::string status;
    int code;
    std::string summary;
    std::string log;
    int stops;
  };
  for (const Case& c : std::vector<Case>{
           {"echo out; echo err >&2", 30s, "passed", 0, "exit 0", "out\nerr\n", 0},
           {"echo failing; exit 3", 30s, "failed", 3, "exit 3", "failing\n", 1},
           {"kill -9 $$", 30s, "failed", -1, "exit -1", "", 1},
           {"echo before; exec sleep 30", 2s, "errored", -1, "timed out after 2s", "before\n", 1},
       }) {
    stops = 0;
    RunResult r = run(c.script, c.timeout);
    EXPECT_EQ(r.Status, c.status) << c.script;
    EXPECT_EQ(r.ExitCode, c.code) << c.script;
    EXPECT_EQ(r.Summary, c.summary) << c.script;
    EXPECT_EQ(r.Log, c.log) << c.script;
    EXPECT_EQ(stops, c.stops) << c.script;
  }
}

// Cancels one context at two moments: in the middle of a run, and before the next run begins. Both
// give exit code -1 or an errored result and one call of stop, but the status differs.
TEST_F(RunCommandTest, CallerCancelStopsTheProcess) {
  testing::TempDir t;
  std::string marker = t / "started";
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Cancels once the check has written its output and the marker.
  std::thread th([cancel = cancel, marker] {
    while (!fs::exists(marker)) std::this_thread::sleep_for(10ms);
    cancel();
  });
  RunResult r = run("echo started; touch " + marker + "; sleep 30", 60s, ctx);
  // The thread must be joined before it goes out of scope: destroying a std::thread that is still
  // joinable ends the whole test program.
  th.join();
  // A process ended by the stop counts as a failed run.
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Log, "started\n");
  EXPECT_EQ(stops, 1);

  stops = 0;
  // The context is already cancelled here, so the outcome is "errored" with the context's own
  // error as the summary, where the run cancelled midway was "failed".
  r = run("echo never", 10s, ctx);
  EXPECT_EQ(r.Status, "errored");
  EXPECT_EQ(r.Summary, "context canceled");
  EXPECT_EQ(stops, 1);
}

// A folder that does not exist keeps the command from starting. That is still a RunResult, and
// stop is called even so. Just the start of the summary is compared, since the rest depends on the
// system's message.
TEST_F(RunCommandTest, StartFailure) {
  RunResult r = run("true", 10s, Context::Background(), "/nonexistent/folder");
  EXPECT_EQ(r.Status, "errored");
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Summary.rfind("failed to start check: ", 0), 0u) << r.Summary;
  EXPECT_EQ(stops, 1);
}

// A background process holding the output, in the check's group or in a
// session of its own: stopped after the delay, and the note says so; one
// that closed its output is stopped at the end without a note.
TEST_F(RunCommandTest, OutputHeldOpenByABackgroundProcess) {
  testing::TempDir t;
  std::string pidFile = t / "pid";
  const std::string note =
      "\ntarnwick: the check exited but processes it started kept its output open for 300ms; stopped them\n";
  struct Case {
    std::string script, log;
  } cases[] = {
      {"sleep 30 & echo $! > " + pidFile + "; echo done", "done\n" + note},
      {"setsid sleep 30 & echo $! > " + pidFile + "; echo done", "done\n" + note},
      {"setsid sleep 30 >/dev/null 2>&1 & echo $! > " + pidFile + "; echo done", "done\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    stops = 0;
    auto start = Clock::now();
    RunResult r = run(c.script, 10s);
    // The sleeper would hold the output for 30 seconds, so an end within 10 shows that the run did
    // not wait for it.
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(r.Status, "passed");
    EXPECT_EQ(r.Summary, "exit 0");
    EXPECT_EQ(r.Log, c.log);
    // Cutting off a leftover process does not turn a passed check into a failed one, so stop is
    // not called.
    EXPECT_EQ(stops, 0);
    pid_t pid = std::stoi(*ReadFile(pidFile));
    // Signal 0 delivers nothing and just asks whether the process exists. It may vanish a little
    // after the run returns, hence up to 300 looks 10ms apart, about 3 seconds.
    for (int i = 0; i < 300 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_NE(::kill(pid, 0), 0) << "still running: " << pid;
  }
}

// A secret that straddles the end of the kept head or the start of the
// kept tail is masked whole: the log is cut after masking.
TEST_F(RunCommandTest, MaskedBeforeTheLogIsCut) {
  const std::string secret = "s3cret-token-value";
  RunOptions opts;
  opts.masker = secretmask::New({secret});
  struct Case {
    const char* name;
    // The secret has 18 bytes. In the head case 5 of them fit before the head is full and 13 fall
    // behind it. In the ring case the last kTailBytes bytes are 13 of the secret and kTailBytes -
    // 13 of filler, so its first 5 lie just outside the tail.
    size_t before, after;  // filler bytes around the secret
  } cases[] = {
      {"head cut", cappedBuffer::kHeadBytes - 5, 10},
      {"ring cut", cappedBuffer::kHeadBytes + 1000, cappedBuffer::kTailBytes - 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = "head -c " + std::to_string(c.before) + " /dev/zero | tr '\\0' a; printf " + secret +
                         "; head -c " + std::to_string(c.after) + " /dev/zero | tr '\\0' b";
    preparedCommand cmd{{"sh", "-c", script}, "", {"PATH=/usr/bin:/bin"}};
    RunResult r = runCommand(Context::Background(), cmd, 30s, nullptr, opts);
    ASSERT_EQ(r.Status, "passed") << r.Log.substr(0, 200);
    // Looks for each run of four bytes of the secret, so a leftover fragment is noticed as well as
    // the whole; the filler letters alone cannot form one.
    for (size_t i = 0; i + 4 <= secret.size(); ++i) {
      EXPECT_EQ(r.Log.find(secret.substr(i, 4)), std::string::npos) << secret.substr(i, 4);
    }
  }
  // Without a masker the cut would have shown part of it.
  preparedCommand cmd{{"sh", "-c", "head -c 32763 /dev/zero | tr '\\0' a; printf " + secret}, "", {"PATH=/usr/bin:/bin"}};
  // The filler is 32763 bytes long, so the five of "s3cre" end at byte 32768.
  EXPECT_NE(runCommand(Context::Background(), cmd, 30s, nullptr).Log.find("s3cre"), std::string::npos);
}

TEST(Run, HostModeFolderEnvironmentAndRefusals) {
  testing::TempDir t;
  fs::create_directories(t / "acct/proj");
  checks::CheckSpec c;
  c.Name = "acct/proj/unit";
  c.Run = "pwd; echo \"$FOO\"";
  c.WorkingDir = "acct/proj";
  c.Env = {{"FOO", "bar"}};
  auto r = checkexec::Run(Context::Background(), t.path(), c);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status, "passed");
  // The temporary folder may itself be reached through a symbolic link, so the expected path is
  // resolved before it is compared with what pwd prints.
  EXPECT_EQ(r->Log, fs::canonical(t / "acct/proj").string() + "\nbar\n");

  checks::CheckSpec services = c;
  checks::ServiceSpec db;
  db.Name = "db";
  db.Image = "postgres:16";
  services.Services.push_back(db);
  {
    // The variable is set for this block alone; the refusals below it are tested with host mode
    // allowed. Services without an image give an errored RunResult even while host mode is
    // disabled, so that answer comes before the host-mode refusal.
    ScopedEnv req("TARNWICK_CHECKS_REQUIRE_CONTAINER", "true");
    auto s = checkexec::Run(Context::Background(), t.path(), services);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Status, "errored");
    EXPECT_EQ(s->Summary, "services need a containerized check (image or build)");
    auto refused = checkexec::Run(Context::Background(), t.path(), c);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(),
              "check \"acct/proj/unit\" must declare an image or setup: host-mode execution is disabled on this daemon");
  }
  checks::CheckSpec nul = c;
  // The explicit length of 8 keeps the NUL and the "b" behind it; built from the plain literal,
  // the string would end at "echo a".
  nul.Run = std::string("echo a\0b", 8);
  EXPECT_EQ(checkexec::Run(Context::Background(), t.path(), nul).error().Text(), "check \"acct/proj/unit\" run command contains NUL");
  checks::CheckSpec outside = c;
  // The link lies inside the root by name but leads to "/", so a check of the path's text alone
  // would accept it.
  fs::create_directory_symlink("/", t / "up");
  outside.WorkingDir = "up";
  EXPECT_FALSE(checkexec::Run(Context::Background(), t.path(), outside));
}

// A host check in a workspace (a check run at capture) edits its files but
// never tw's metadata of it, which that capture reads.
TEST(Run, AHostCheckCannotChangeTheWorkspacesMetadata) {
  if (!IsolationAvailable()) GTEST_SKIP() << "unprivileged user and mount namespaces do not work on this machine";
  testing::TempDir t;
  fs::create_directories(t / ".tw");
  ASSERT_FALSE(WriteAtomicFile(t / ".tw/base.json", "{}", 0644));
  checks::CheckSpec c;
  c.Name = "acct/proj/edit";
  // Each attempt on .tw falls back to an echo, and the last command writes an ordinary file. The
  // script therefore passes although its writes are refused, and the files on disk decide the
  // test.
  c.Run = "echo x > .tw/base.json || echo refused; touch .tw/new || echo refused; rm -f .tw/base.json || echo refused;"
          " echo edited > f.txt";
  auto r = checkexec::Run(Context::Background(), t.path(), c);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status, "passed") << r->Log;
  auto meta = ReadFile(t / ".tw/base.json");
  ASSERT_TRUE(meta);
  EXPECT_EQ(*meta, "{}");
  EXPECT_FALSE(fs::exists(t / ".tw/new"));
  auto edited = ReadFile(t / "f.txt");
  ASSERT_TRUE(edited);
  EXPECT_EQ(*edited, "edited\n");
}

TEST(Run, NoContainerRuntimeIsUnrunnable) {
  testing::TempDir empty;
  ScopedEnv path("PATH", empty.path().c_str());
  // An empty PATH folder is not enough: a runtime remembered from an earlier case would be
  // returned without a new search.
  forgetRuntimeForTest();
  checks::CheckSpec c;
  c.Name = "lint";
  c.Run = "true";
  c.Image = "alpine:3";
  auto r = checkexec::Run(Context::Background(), empty.path(), c);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status, "errored");
  EXPECT_EQ(r->ExitCode, -1);
  EXPECT_TRUE(r->Unrunnable);
  EXPECT_EQ(r->Summary, "no container runtime found (install docker or podman)");
  EXPECT_EQ(r->Log, "");
}

TEST(Run, Notes) {
  EXPECT_EQ(withNotes({" ", "built image x", "started services: db"}, "out\n"),
            "[tarnwick] built image x\n[tarnwick] started services: db\nout\n");
  EXPECT_EQ(withNotes({"", "  "}, "out\n"), "out\n");
  // The text is trimmed before the cut, so blank space in front does not end up in the line.
  EXPECT_EQ(oneLine("  first\nsecond\n"), "first");
}

}  // namespace
}  // namespace tw::checkexec
