// tw agent runner through the binary: a queued runs_on run claimed and run,
// its masked log and outcome through the automation commands, the time
// limit, signals, claim errors and checkout failures.
#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>

#include "base/process.h"
#include "base/strings.h"
#include "e2e/runner/runner_e2e.h"
#include "harness/leftovers.h"

namespace tw::e2e {
namespace {

constexpr const char* kCI =
    "  ci:\n"
    "    on: [manual]\n"
    "    secrets: [API_KEY]\n"
    "    inputs:\n"
    "      build-mode: {type: string, default: fast}\n"
    "    action:\n"
    "      bash:\n"
    "        runs_on: [box]\n"
    "        checkout: account\n"
    "        working_dir: sub\n"
    "        env: {GREETING: hello}\n"
    "        run: |\n"
    "          echo \"$GREETING mode=$INPUT_BUILD_MODE key=$API_KEY\"\n"
    "          cat ../notes.txt\n"
    "          echo \"to stderr\" >&2\n"
    "          test -z \"${TW_TOKEN:-}\" && echo \"no user token\"\n"
    "          echo \"pwd=${PWD##*/} secrets=$(cat \"$TARNWICK_SECRETS_DIR/API_KEY\")\"\n"
    "          printf 'last line'\n";

TEST_F(RunnerE2E, QueuedRunIsClaimedRunAndReportedMasked) {
  Automations(kCI, {{"/acme/tools/notes.txt", "notes from the checkout\n"}, {"/acme/tools/sub/keep", ""}});
  std::string run = Queue("tools/ci");
  ASSERT_FALSE(run.empty());
  EXPECT_EQ(Show(run)["status"], "queued");

  RunResult r = Runner();
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "automation agent listening for acme against " + Base() + "\nrunning tools/ci (" + run + ")\n");

  Json shown = Show(run);
  EXPECT_EQ(shown["status"], "succeeded") << shown.dump();
  EXPECT_NE(shown.value("finished_at", std::string()), "");
  EXPECT_EQ(Logs(run),
            "hello mode=fast key=***\n"
            "notes from the checkout\n"
            "to stderr\n"
            "no user token\n"
            "pwd=sub secrets=***\n"
            "last line\n");
  // One claim answered with the job; the archive fetched with the run token.
  auto archive = server().journal().Entries("/automation-archive");
  ASSERT_EQ(archive.size(), 1u);
  EXPECT_EQ(archive[0].Metadata("authorization").rfind("Bearer rtok_", 0), 0u);
  auto finish = server().journal().Entries("/tarnwick.core.v1.AutomationRunService/FinishRun");
  ASSERT_EQ(finish.size(), 1u);
  Json body = Json::parse(finish[0].requests.at(0));
  EXPECT_EQ(body["outcome"], "succeeded");
  EXPECT_EQ(body["finish"], true);
  // Nothing of the job stays behind.
  for (const auto& e : std::filesystem::directory_iterator(tmp_)) {
    EXPECT_EQ(e.path().filename().string().find("tarnwick-runner-" + run), std::string::npos);
  }
}

// A long log goes out in calls of 100 lines, several of them in one burst
// while the script runs on: every line arrives, in order; a call the service
// refuses is sent again and its lines are not lost.
TEST_F(RunnerE2E, LongLogArrivesWholeInBatches) {
  Automations(
      "  many:\n    on: [manual]\n    action:\n      bash:\n        runs_on: [box]\n        checkout: none\n"
      "        run: seq 1 5000\n");
  std::string want;
  for (int i = 1; i <= 5000; ++i) want += std::to_string(i) + "\n";
  const std::string append = "/tarnwick.core.v1.AutomationRunService/AppendRunLog";

  std::string run = Queue("tools/many");
  ASSERT_EQ(Runner().exitCode, 0);
  EXPECT_EQ(Logs(run), want);
  auto calls = server().journal().Entries(append);
  ASSERT_EQ(calls.size(), 50u);
  for (const auto& c : calls) EXPECT_EQ(Json::parse(c.requests.at(0))["lines"].size(), 100u);

  Control("runner.http", {{"faults", {{{"path", append}, {"status", 503}, {"body", "busy"}, {"count", 2}}}}});
  run = Queue("tools/many");
  ASSERT_EQ(Runner().exitCode, 0);
  std::vector<int> got;
  std::string log = Logs(run);
  if (!log.empty() && log.back() == '\n') log.pop_back();
  for (const auto& line : Split(log, "\n")) got.push_back(std::stoi(line));
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), 5000u);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(got[i], i + 1);
  EXPECT_EQ(server().journal().Entries(append).size(), 50u + 50u + 2u);
}

TEST_F(RunnerE2E, NothingQueuedEndsAtOnce) {
  Automations(kCI);
  RunResult r = Runner();
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(server().journal().Entries("/automation-runner/claim").size(), 1u);
  // --quiet writes nothing at all.
  r = Runner({"--quiet"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
}

TEST_F(RunnerE2E, FailingScriptReportsFailedAndStillExitsZero) {
  Automations(
      "  bad:\n    on: [manual]\n    secrets: [API_KEY]\n    action: {bash: {runs_on: [box], checkout: none, run: \"echo $API_KEY; "
      "exit 3\"}}\n");
  std::string run = Queue("tools/bad");
  RunResult r = Runner();
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json shown = Show(run);
  EXPECT_EQ(shown["status"], "failed");
  EXPECT_EQ(shown["error"], "exit status 3");
  EXPECT_EQ(Logs(run), "***\n");
  EXPECT_TRUE(server().journal().Entries("/automation-archive").empty());
}

// A job runs as repository code does: none of the runner's credentials
// and no sign-in file through HOME, which is the job's own, in its folder.
TEST_F(RunnerE2E, AJobGetsNoCredentialsAndAHomeOfItsOwn) {
  SignIn("tok-alice");
  for (const char* k : {"GITHUB_TOKEN", "AWS_SECRET_ACCESS_KEY", "AZURE_CLIENT_SECRET", "NPM_TOKEN", "OPENAI_API_KEY",
                        "SSH_AUTH_SOCK", "TARNWICK_API_KEY", "TW_JOIN_TOKEN", "OPENAI_KEY", "STRIPE_KEY", "SSH_KEY",
                        "DEPLOY_KEY", "SIGNING_KEY", "GH_PAT", "GITHUB_PAT", "MYSQL_PWD", "DBPASS", "SECRETKEY",
                        "GPG_PASSPHRASE", "NPM_CONFIG__AUTH", "npm_config__auth", "DOCKER_AUTH_CONFIG", "CI_JOB_JWT",
                        "COOKIE", "BEARER", "AUTH_HEADER", "KUBECONFIG", "NETRC", "GIT_ASKPASS", "SLACK_WEBHOOK_URL"}) {
    SetEnv(k, std::string("leak-") + k);
  }
  Automations(
      "  env:\n    on: [manual]\n    action:\n      bash:\n        runs_on: [box]\n        checkout: none\n"
      "        env: {DECLARED_TOKEN: declared}\n"
      "        run: |\n"
      "          env\n"
      "          cat \"$HOME/.tarnwick/config.json\" 2>/dev/null || echo no-config\n"
      "          echo \"home=$HOME tmp=$TMPDIR\"\n"
      "          stat -c %a \"$HOME\" \"$TMPDIR\"\n");
  std::string run = Queue("tools/env");
  RunResult r = Runner();
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(Show(run)["status"], "succeeded");
  std::string log = Logs(run);
  EXPECT_EQ(log.find("leak-"), std::string::npos) << log;
  EXPECT_EQ(log.find("tok-alice"), std::string::npos) << log;
  EXPECT_NE(log.find("DECLARED_TOKEN=declared\n"), std::string::npos) << log;
  EXPECT_NE(log.find("no-config\n"), std::string::npos) << log;
  std::string folder = tmp_.string() + "/tarnwick-runner-" + run + "-";
  EXPECT_NE(log.find("home=" + folder), std::string::npos) << log;
  EXPECT_NE(log.find("/home tmp=" + folder), std::string::npos) << log;
  EXPECT_NE(log.find("/tmp\n700\n700\n"), std::string::npos) << log;
  EXPECT_TRUE(EntriesLeft(tmp_, "tarnwick-runner-").empty());
}

// Whatever a job leaves running ends with it, also a process in a session
// of its own; and so when a signal stops the runner during the job.
TEST_F(RunnerE2E, NothingAJobStartsOutlivesIt) {
  std::string pids = (MakeDir("marks") / "pids").string();
  Automations(
      "  bg:\n    on: [manual]\n    secrets: [API_KEY]\n    action: {bash: {runs_on: [box], checkout: none, run: \""
      "setsid sleep 3401 >/dev/null 2>&1 & echo $! >> " + pids + "; echo done\"}}\n"
      "  long:\n    on: [manual]\n    secrets: [API_KEY]\n    action: {bash: {runs_on: [box], checkout: none, run: \""
      "setsid sleep 3402 & echo $! >> " + pids + "; sleep 3403 & echo $! >> " + pids + "; wait\"}}\n");
  std::string run = Queue("tools/bg");
  ASSERT_EQ(Runner().exitCode, 0);
  EXPECT_EQ(Show(run)["status"], "succeeded");
  auto left = PidsIn(pids, 1);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(EndsSoon(left[0]));

  std::filesystem::remove(pids);
  run = Queue("tools/long");
  AgentProcess p(TwCommand({"agent", "runner", "--account", "acme", "--label", "box"}), MakeDir("io"));
  left = PidsIn(pids, 2);
  ASSERT_EQ(left.size(), 2u) << p.Describe();
  EXPECT_EQ(p.Stop(SIGTERM), 0) << p.Describe();
  for (pid_t pid : left) EXPECT_TRUE(EndsSoon(pid)) << pid;
  EXPECT_EQ(Show(run)["status"], "failed");
  EXPECT_TRUE(EntriesLeft(tmp_, "tarnwick-runner-").empty());
}

// A job looks for the runner's sign-in as an attacker with the shell
// would: the owner's saved key (its home found in the user database, or
// known) and the environment, memory, folder and descriptors of the
// process keeping it and of the runner. The runner runs as an unprivileged
// user (root reads every process). Where user namespaces work none of it
// is reachable; without them the runner warns at its start and the key is
// still masked in the log.
TEST_F(RunnerE2E, AJobCannotReadTheRunnersSignInNorItsProcesses) {
  std::string why;
  if (!RunAsUnprivileged(&why)) GTEST_SKIP() << why;
  SignIn("tok-alice");
  std::string config = (home() / ".tarnwick/config.json").string();
  std::filesystem::path probe = MakeDir("probe") / "probe.sh";
  WriteFile(probe,
            "set +e +u +o pipefail\n"
            "H=$(getent passwd $(id -un) | cut -d: -f6); cat \"$H/.tarnwick/config.json\" 2>/dev/null\n"
            "grep -o 'tok-[a-z]*' " + config + " 2>/dev/null\n"
            "K=$PPID; T=$(cut -d' ' -f4 /proc/$K/stat)\n"
            "for p in $K $T; do\n"
            "  (tr '\\000' '\\n' < /proc/$p/environ) 2>/dev/null | grep TW_TOKEN && echo environ-$p\n"
            "  (exec 3< /proc/$p/mem) 2>/dev/null && echo mem-$p\n"
            "  ls /proc/$p/fd/ >/dev/null 2>&1 && echo fd-$p\n"
            "  ls /proc/$p/cwd/ >/dev/null 2>&1 && echo cwd-$p\n"
            "done\n"
            "echo end\n");
  Automations("  probe:\n    on: [manual]\n    action: {bash: {runs_on: [box], checkout: none, run: \". " +
              probe.string() + "\"}}\n");
  bool isolates = TwIsolatesRepoCode();
  for (bool namespaces : {true, false}) {
    SCOPED_TRACE(namespaces ? "user namespaces" : "no user namespaces");
    // Where they do not work, only the case without them can be seen.
    if (namespaces && !isolates) continue;
    if (namespaces) {
      UnsetEnv("TW_TEST_NO_USERNS");
    } else {
      SetEnv("TW_TEST_NO_USERNS", "1");
    }
    std::string run = Queue("tools/probe");
    RunResult r = Runner();
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(Show(run)["status"], "succeeded") << Show(run).dump();
    if (namespaces) {
      EXPECT_EQ(Logs(run), "end\n");
      EXPECT_EQ(r.err.find("warning:"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(Logs(run), "***\nend\n");
      EXPECT_NE(r.err.find("warning: jobs can read this user's files, its saved sign-in included"), std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find("hint: run the runner as a user of its own"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("tw agent runner --account acme\n"), std::string::npos) << r.err;
    }
  }
}

// A job that kills the process keeping it: the runner kills what it left
// at once and reports why.
TEST_F(RunnerE2E, AJobThatKillsItsKeeperIsStoppedAndReported) {
  // Its keeper is out of its reach in a PID namespace of its own.
  SetEnv("TW_TEST_NO_PIDNS", "1");
  std::string pids = (MakeDir("marks") / "pids").string();
  Automations("  esc:\n    on: [manual]\n    action: {bash: {runs_on: [box], checkout: none, run: \""
              "setsid sleep 3414 >/dev/null 2>&1 </dev/null & echo $! >> " + pids + "; echo $$ >> " + pids +
              "; echo before; sleep 0.3; kill -9 $PPID; sleep 3415\"}}\n");
  std::string run = Queue("tools/esc");
  auto start = std::chrono::steady_clock::now();
  RunResult r = Runner();
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  Json shown = Show(run);
  EXPECT_EQ(shown["status"], "failed");
  EXPECT_EQ(shown["error"], "the job killed its supervisor");
  EXPECT_EQ(Logs(run), "before\n");
  for (pid_t p : PidsIn(pids, 2)) EXPECT_TRUE(EndsSoon(p)) << p;
}

// In a PID namespace of its own a job cannot kill its keeper, nor the
// namespace's process 1 above it: it runs to its end, and what it started
// ends with it.
TEST_F(RunnerE2E, AJobInItsOwnPidNamespaceCannotKillItsKeeper) {
  if (!PidIsolationAvailable()) GTEST_SKIP() << "PID namespaces do not work on this machine";
  std::string pids = (MakeDir("marks") / "pids").string();
  Automations("  esc:\n    on: [manual]\n    action: {bash: {runs_on: [box], checkout: none, run: \""
              "setsid sleep 3417 >/dev/null 2>&1 </dev/null & echo $! >> " + pids +
              "; kill -9 1; kill -9 $PPID; sleep 0.3; echo after\"}}\n");
  std::string run = Queue("tools/esc");
  RunResult r = Runner();
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(Show(run)["status"], "succeeded") << Show(run).dump();
  EXPECT_EQ(Logs(run), "after\n");
  for (pid_t pid : PidsIn(pids, 1)) EXPECT_TRUE(EndsSoon(pid)) << pid;
}

// What a job tries against the jobs and daemons beside it, as an attacker
// would, the runner running as an unprivileged user: each row a job and
// what it must (not) achieve. Rows that need the namespaces are skipped
// where they do not work, as tw agent doctor says.
TEST_F(RunnerE2E, AJobIsContainedFromOtherJobsAndDaemons) {
  std::string why;
  if (!RunAsUnprivileged(&why)) GTEST_SKIP() << why;
  const bool isolates = TwIsolatesRepoCode();
  // Another daemon of this user, its folder outside the home, listed where
  // every tw process of the user finds it.
  std::filesystem::path other = MakeDir("other-daemon");
  const std::string d = other.string();
  WriteFile(other / ".tw-agent/check-runs/r.json", "leak-record\n");
  WriteFile(other / "conversations/c1/acme/web/notes.txt", "leak-workspace\n");
  WriteFile(other / "run-homes/c1/.tarnwick/config.json", "leak-key\n");
  WriteFile(home() / ".tarnwick/agent-daemons", d + "\n");
  // Another job's folder in the runner's temporary folder.
  const std::string otherJob = "tarnwick-runner-other-job";
  WriteFile(tmp_ / otherJob / "secrets" / "API_KEY", "other-job-secret\n");
  const std::string sysTmp = tmp_.string();
  const bool curl = ::access("/usr/bin/curl", X_OK) == 0;
  // curl's status of a POST to the output setter at $1.
  const std::string post = "p() { curl -s -o /dev/null -w \"%{http_code}\\n\" -d \"{\\\"key\\\":\\\"$2\\\",\\\"value\\\":\\\"v\\\"}\" \"$1/tw/output/set\"; }; ";

  struct Row {
    const char* name;
    bool needsNamespaces;
    bool needsCurl;
    std::string run;      // the job's bash, one line
    const char* extra;    // automation members before its action
    std::map<std::string, std::string> env;
    std::string status;
    std::string error;
    std::string log;  // the whole log, when not empty
    std::vector<std::string> logLacks;
  };
  const Row rows[] = {
      {"a bridge refuses callers without its job's secret (another job that found its port)", false, true,
       post + "B=${TARNWICK_BRIDGE_URL%/*}; p \"$B\" bare; p \"$B/0123abcd\" guessed; p \"$TARNWICK_BRIDGE_URL\" own", "", {},
       "succeeded", "", "403\n403\n200\n", {}},
      {"another daemon's state and workspaces are out of sight and reach", true, false,
       "cat " + d + "/.tw-agent/check-runs/r.json " + d + "/conversations/c1/acme/web/notes.txt " + d +
           "/run-homes/c1/.tarnwick/config.json 2>/dev/null || true; echo entries=$(ls -A " + d + "/conversations " + d +
           "/.tw-agent " + d + "/run-homes 2>/dev/null | grep -vc -e \":$\" -e \"^$\" || true); (echo forged > " + d + "/.tw-agent/check-runs/f.json) 2>/dev/null || echo refused; (echo x > " +
           d + "/conversations/c1/acme/web/planted.txt) 2>/dev/null || echo refused; echo end",
       "", {}, "succeeded", "", "entries=0\nrefused\nrefused\nend\n", {"leak"}},
      {"its temporary folders are on disk in its own folder, another job's folder out of sight", true, false,
       "echo a > /tmp/probe-tmp; echo b > " + sysTmp + "/probe-sys; echo c > \"$TMPDIR/probe-own\"; find \"$TMPDIR/..\" "
           "-name \"probe-*\" -printf \"%P\\n\" | sed \"s,^.tw-private-tmp/[0-9]*/,private/,\" | sort || true; ls " + sysTmp +
           " | grep -c tarnwick-runner || true; cat " + sysTmp + "/" + otherJob + "/secrets/API_KEY 2>/dev/null || echo hidden",
       "", {}, "succeeded", "", "private/probe-sys\nprivate/probe-tmp\ntmp/probe-own\n1\nhidden\n", {"other-job"}},
      {"a job that stops its keeper: killed after the grace period and reported as such", false, false,
       "kill -STOP $PPID; echo before; sleep 3419", "    timeout: 1s\n", {{"TW_TEST_NO_PIDNS", "1"}}, "errored",
       "the job stopped its supervisor; every process it started was killed after the grace period", "", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needsNamespaces && !isolates) {
      std::cout << "[  SKIPPED ] " << row.name << ": user and mount namespaces do not work here (tw agent doctor)\n";
      continue;
    }
    if (row.needsCurl && !curl) {
      std::cout << "[  SKIPPED ] " << row.name << ": curl is not installed\n";
      continue;
    }
    for (const auto& [k, v] : row.env) SetEnv(k, v);
    Json runYAML = row.run;  // quoted as JSON, which YAML reads
    Automations(std::string("  row:\n    on: [manual]\n") + row.extra +
                "    action: {bash: {runs_on: [box], checkout: none, run: " + runYAML.dump() + "}}\n");
    std::string run = Queue("tools/row");
    auto start = std::chrono::steady_clock::now();
    RunResult r = Runner();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    for (const auto& [k, v] : row.env) UnsetEnv(k);
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    Json shown = Show(run);
    EXPECT_EQ(shown["status"], row.status) << shown.dump();
    EXPECT_EQ(shown.value("error", ""), row.error) << shown.dump();
    std::string log = Logs(run);
    if (!row.log.empty()) {
      EXPECT_EQ(log, row.log);
    }
    for (const auto& l : row.logLacks) EXPECT_EQ(log.find(l), std::string::npos) << l << "\n" << log;
    EXPECT_EQ(EntriesLeft(tmp_, "tarnwick-runner-"), std::vector<std::string>{otherJob});
  }
  // What the jobs wrote in their temporary folders went with them.
  for (const auto& probe : {std::filesystem::path("/tmp/probe-tmp"), tmp_ / "probe-sys"}) {
    EXPECT_FALSE(std::filesystem::exists(probe)) << probe;
  }
  // Nothing was planted in the other daemon's folder, and only the job's
  // own call set an output.
  EXPECT_FALSE(std::filesystem::exists(other / ".tw-agent/check-runs/f.json"));
  EXPECT_FALSE(std::filesystem::exists(other / "conversations/c1/acme/web/planted.txt"));
  auto outputs = server().journal().Entries("/tarnwick.core.v1.AutomationRunService/SetRunOutput");
  if (curl) {
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(Json::parse(outputs[0].requests.at(0))["key"], "own");
  }
}

// kill -9 of the runner during a job: the job's processes end with it,
// and the next runner removes the job folder (secrets and all) and reports
// the run it lost; a third start has nothing left to do.
TEST_F(RunnerE2E, TheNextRunnerCleansUpAndReportsAJobAKilledRunnerLost) {
  std::string pids = (MakeDir("marks") / "pids").string();
  Automations("  long:\n    on: [manual]\n    secrets: [API_KEY]\n    action: {bash: {runs_on: [box], checkout: none, "
              "run: \"echo $$ >> " + pids + "; sleep 3416\"}}\n");
  std::string run = Queue("tools/long");
  {
    AgentProcess p(TwCommand({"agent", "runner", "--account", "acme", "--label", "box"}), MakeDir("io"));
    auto left = PidsIn(pids, 1);
    ASSERT_EQ(left.size(), 1u) << p.Describe();
    EXPECT_EQ(p.Stop(SIGKILL), -1) << p.Describe();
    EXPECT_TRUE(EndsSoon(left[0]));
  }
  auto folders = EntriesLeft(tmp_, "tarnwick-runner-" + run + "-");
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(ReadFile(tmp_ / folders[0] / "secrets/API_KEY"), kSecretValue);
  EXPECT_EQ(Show(run)["status"], "running");

  RunResult r = Runner();
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.err.find("reported run " + run + ", which a runner that stopped had left\n"), std::string::npos)
      << r.Describe();
  EXPECT_TRUE(EntriesLeft(tmp_, "tarnwick-runner-").empty());
  Json shown = Show(run);
  EXPECT_EQ(shown["status"], "failed") << shown.dump();
  EXPECT_EQ(shown["error"], "the runner stopped");

  r = Runner();
  EXPECT_EQ(r.err.find("reported run"), std::string::npos) << r.Describe();
}

TEST_F(RunnerE2E, TimeLimitEndsTheJobAndWhatItStarted) {
  // A child that keeps the output open would hold a runner that waits for
  // the end of the output; the whole group goes at the limit.
  Automations(
      "  slow:\n    on: [manual]\n    timeout: 1s\n    action: {bash: {runs_on: [box], checkout: none, run: \"echo start; "
      "(sleep 60; echo late) & sleep 60\"}}\n");
  std::string run = Queue("tools/slow");
  auto before = std::chrono::steady_clock::now();
  RunResult r = Runner();
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
  Json shown = Show(run);
  EXPECT_EQ(shown["status"], "failed");
  EXPECT_EQ(shown["error"], "bash runner timed out after 1s");
  EXPECT_EQ(Logs(run), "start\n");
}

// A limit the clock cannot hold (what a service sends for "no limit") is
// a limit that never comes, not one that passed before the script started.
TEST_F(RunnerE2E, AHugeTimeLimitNeverWraps) {
  Automations("  quick:\n    on: [manual]\n    action: {bash: {runs_on: [box], checkout: none, run: \"echo ran\"}}\n");
  for (Json limit : {Json(INT64_MAX), Json("9223372036854775807")}) {
    SCOPED_TRACE(limit.dump());
    Control("runner.http", {{"job_timeout_ms", limit}});
    std::string run = Queue("tools/quick");
    RunResult r = Runner();
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    Json shown = Show(run);
    EXPECT_EQ(shown["status"], "succeeded") << shown.dump();
    EXPECT_EQ(Logs(run), "ran\n");
  }
}

TEST_F(RunnerE2E, ClaimErrorsWithOnce) {
  Automations(kCI);
  struct {
    const char* name;
    Json control;
    std::string err;
  } cases[] = {
      {"status", {{"faults", {{{"path", "/automation-runner/claim"}, {"status", 503}, {"body", "  busy\n"}}}}},
       "runner claim error: HTTP 503: busy\n"},
      {"not json", {{"claim_not_json", true}}, "runner claim error: decoding claim answer: "},
      {"server text escaped",
       {{"faults", {{{"path", "/automation-runner/claim"}, {"status", 503}, {"body", "busy\x1b]0;owned\x07"}}}}},
       "runner claim error: HTTP 503: busy\\x1b]0;owned\\x07\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Control("runner.http", c.control);
    RunResult r = Runner();
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.Describe();
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.Describe();
  }
  Control("runner.http", Json::object());
  // Labels are for admins.
  SetEnv("TW_TOKEN", "tok-bob");
  RunResult r = Runner();
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(r.err.find("runner claim error: HTTP 403: runner labels need an account admin"), std::string::npos)
      << r.Describe();
}

TEST_F(RunnerE2E, CommandLineRefusals) {
  struct {
    const char* name;
    std::vector<std::string> args;
    std::string code, text;
  } cases[] = {
      {"blank account", {"agent", "runner", "--account", "  "}, "invalid_args", "--account is required"},
      {"positional", {"agent", "runner", "--account", "acme", "extra"}, "unexpected_args", "unexpected arguments: extra"},
      {"plaintext to another host",
       {"agent", "runner", "--account", "acme", "--once", "--server-url", "http://runner.example.test:8080/"},
       "insecure_transport", "refusing to send"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    args.push_back("--json");
    RunResult r = Tw(args);
    EXPECT_NE(r.exitCode, 0) << r.Describe();
    Json err = ParseOut(r.err)["error"];
    EXPECT_EQ(err["code"], c.code) << r.Describe();
    EXPECT_NE(err.value("message", std::string()).find(c.text), std::string::npos) << r.Describe();
  }
  UnsetEnv("TW_TOKEN");
  RunResult r = Tw({"agent", "runner", "--account", "acme", "--json"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("not_logged_in"), std::string::npos) << r.Describe();
}

TEST_F(RunnerE2E, CutOffArchiveReportsErrored) {
  Automations(kCI, {{"/acme/tools/notes.txt", std::string(300000, 'n')}});
  std::string run = Queue("tools/ci");
  Control("runner.http", {{"cut_archive", true}});
  RunResult r = Runner();
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.err.find("run " + run + " error: "), std::string::npos) << r.Describe();
  Json shown = Show(run);
  EXPECT_EQ(shown["status"], "errored");
  EXPECT_EQ(shown["error"].get<std::string>().rfind("checkout failed: ", 0), 0u) << shown.dump();
}

TEST_F(RunnerE2E, SignalWhileWaitingEndsCleanly) {
  Automations(kCI);
  SetEnv("TW_TEST_WAIT_SCALE", "0.01");
  AgentProcess p(TwCommand({"agent", "runner", "--account", "acme", "--poll-interval", "10s"}), MakeDir("io"));
  ASSERT_TRUE(p.WaitErr("automation agent listening for acme")) << p.Describe();
  ASSERT_TRUE(AgentProcess::waitFor(
      [&] { return !server().journal().Entries("/automation-runner/claim").empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(p.Stop(SIGINT), 0) << p.Describe();
  EXPECT_EQ(p.Err().find("claim error"), std::string::npos) << p.Describe();
}

TEST_F(RunnerE2E, SignalWhileAJobRunsReportsTheRun) {
  Automations(
      "  long:\n    on: [manual]\n    action: {bash: {runs_on: [box], checkout: none, run: \"echo begun; sleep 60\"}}\n");
  std::string run = Queue("tools/long");
  AgentProcess p(TwCommand({"agent", "runner", "--account", "acme", "--label", "box"}), MakeDir("io"));
  ASSERT_TRUE(p.WaitErr("running tools/long")) << p.Describe();
  // Give bash a moment to start before the signal arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(p.Stop(SIGTERM), 0) << p.Describe();
  Json shown = Show(run);
  EXPECT_EQ(shown["status"], "failed") << shown.dump();
  EXPECT_EQ(shown["error"], "signal: killed");
  EXPECT_EQ(Logs(run), "begun\n");
}

// Mounts a small tmpfs at `disk` and fills it, leaving `freePages` pages
// free; false (with errno set) where no tmpfs can be mounted.
bool MountFullDisk(const std::filesystem::path& disk, int freePages) {
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0) return false;
  if (freePages > 0) WriteFile(disk / "page", std::string(4096 * freePages, 'x'));
  {
    std::ofstream fill(disk / "filler", std::ios::binary);
    std::string k(4096, 'f');
    while (fill.write(k.data(), k.size())) fill.flush();
  }
  std::filesystem::remove(disk / "page");
  return true;
}

// The job's files written on a small file system that is full, or has room
// for two pages: a file that cannot be written whole fails the run with the
// reason, and nothing of the script runs.
TEST_F(RunnerE2E, AJobFileThatCannotBeWrittenFailsTheRun) {
  namespace fs = std::filesystem;
  std::filesystem::path marks = MakeDir("marks");
  std::string script = "echo started > " + (marks / "ran").string() + "\\n";
  for (int i = 0; i < 100; ++i) script += "# " + std::string(60, 'p') + "\\n";
  script += "echo end\\n";
  struct Case {
    std::string name;
    int freePages;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"full", 0, "job folder: write secrets/API_KEY: no space left on device"},
      // The secret and the event file take the two pages.
      {"two pages", 2, "job folder: write script.sh: no space left on device"},
  };
  Automations("  big:\n    on: [manual]\n    secrets: [API_KEY]\n    action: {bash: {runs_on: [box], checkout: none, "
              "run: \"" + script + "\"}}\n");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path disk = MakeDir("disk-" + std::to_string(++n));
    if (!MountFullDisk(disk, c.freePages)) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct unmount {
      fs::path d;
      ~unmount() { ::umount2(d.c_str(), MNT_DETACH); }
    } unmounter{disk};
    fs::path tmp = disk / "tmp";
    fs::create_directories(tmp);
    SetEnv("TMPDIR", tmp.string());
    std::string run = Queue("tools/big");
    RunResult r = Runner();
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    Json shown = Show(run);
    EXPECT_EQ(shown["status"], "errored") << shown.dump();
    EXPECT_EQ(shown.value("error", std::string()), c.error) << shown.dump();
    EXPECT_FALSE(std::filesystem::exists(marks / "ran"));
    EXPECT_EQ(Logs(run), "");
    EXPECT_TRUE(EntriesLeft(tmp, "tarnwick-runner-").empty());
  }
}

// The run's record kept on a full file system: one that cannot be written
// at the start fails the run before anything of it runs; an outcome that
// does not fit at first takes the place of the record it replaces, so that
// a later runner reports the run's true outcome, never "the runner
// stopped" for a run that succeeded.
TEST_F(RunnerE2E, ARunsRecordOnAFullDiskNeverReportsAFalseOutcome) {
  namespace fs = std::filesystem;
  std::filesystem::path marks = MakeDir("marks");
  Automations("  mark:\n    on: [manual]\n    action: {bash: {runs_on: [box], checkout: none, run: \"echo ran > " +
              (marks / "ran").string() + "; echo ok\"}}\n");
  struct Case {
    std::string name;
    int freePages;
    bool reportFails;  // the server cannot take the report at first
    std::string status, error, logged;
  };
  const std::vector<Case> cases = {
      {"full", 0, false, "errored", "job record: ", "no space left on device"},
      // Room for one record: the outcome replaces the record of the start.
      {"one page", 1, true, "succeeded", "", ""},
  };
  std::filesystem::path records = home() / ".tarnwick" / "runner-jobs";
  std::filesystem::create_directories(records);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(marks / "ran");
    if (!MountFullDisk(records, c.freePages)) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct unmount {
      fs::path d;
      ~unmount() { ::umount2(d.c_str(), MNT_DETACH); }
    } unmounter{records};
    std::string run = Queue("tools/mark");
    if (c.reportFails) {
      Control("runner.http", {{"faults", {{{"path", "/tarnwick.core.v1.AutomationRunService/FinishRun"},
                                           {"status", 503}, {"body", "busy"}, {"count", -1}}}}});
    }
    RunResult r = Runner();
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    if (!c.logged.empty()) {
      EXPECT_NE(r.err.find(c.logged), std::string::npos) << r.Describe();
    }
    if (c.reportFails) {
      EXPECT_EQ(Show(run)["status"], "running");
      Control("runner.http", Json::object());
      r = Runner();
      ASSERT_EQ(r.exitCode, 0) << r.Describe();
      EXPECT_NE(r.err.find("reported run " + run), std::string::npos) << r.Describe();
    }
    Json shown = Show(run);
    EXPECT_EQ(shown["status"], c.status) << shown.dump();
    EXPECT_EQ(shown.value("error", std::string()).substr(0, c.error.size()), c.error) << shown.dump();
    EXPECT_EQ(std::filesystem::exists(marks / "ran"), c.status == "succeeded");
    fs::remove(records / "filler");
    EXPECT_TRUE(EntriesLeft(records, "").empty());
  }
}

// The records' folder holds run tokens and the start deletes in it: a link
// in its place is refused with a code before anything is read or written
// through it; a file in it that is no record is removed, and said so.
TEST_F(RunnerE2E, TheRecordFolderIsNeverFollowedAndWhatItRemovesIsLogged) {
  Automations("  quick:\n    on: [manual]\n    action: {bash: {runs_on: [box], checkout: none, run: \"echo hi\"}}\n");
  std::filesystem::path records = home() / ".tarnwick" / "runner-jobs";
  std::filesystem::create_directories(records.parent_path());
  std::filesystem::path store = MakeDir("store");
  WriteFile(store / "notes.json", "precious\n");
  std::filesystem::create_directory_symlink(store, records);
  std::string run = Queue("tools/quick");
  RunResult r = Runner({"--json"});
  EXPECT_NE(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.err.find("unsafe_runner_folder"), std::string::npos) << r.Describe();
  EXPECT_NE(r.err.find(records.string() + " is a symbolic link"), std::string::npos) << r.Describe();
  EXPECT_EQ(ReadFile(store / "notes.json"), "precious\n");
  EXPECT_EQ(EntriesLeft(store, ""), std::vector<std::string>{"notes.json"});
  EXPECT_EQ(Show(run)["status"], "queued");

  std::filesystem::remove(records);
  std::filesystem::create_directories(records);
  WriteFile(records / "bogus.json", "not a record\n");
  r = Runner();
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.err.find("removed " + (records / "bogus.json").string() + ": no job record of this runner"),
            std::string::npos)
      << r.Describe();
  EXPECT_FALSE(std::filesystem::exists(records / "bogus.json"));
  EXPECT_EQ(Show(run)["status"], "succeeded");
}

// A report the server refuses for good ends the run's record: the next
// start has no run to report again.
TEST_F(RunnerE2E, ARefusedReportIsNotTakenForALostRun) {
  Automations("  quick:\n    on: [manual]\n    action: {bash: {runs_on: [box], checkout: none, run: \"echo hi\"}}\n");
  std::string run = Queue("tools/quick");
  Control("runner.http", {{"faults", {{{"path", "/tarnwick.core.v1.AutomationRunService/FinishRun"}, {"status", 400},
                                       {"body", "no such outcome"}, {"count", -1}}}}});
  RunResult r = Runner();
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.err.find("run " + run + " error: the server refused the run's report: FinishRun HTTP 400: no such outcome"),
            std::string::npos)
      << r.Describe();
  EXPECT_EQ(server().journal().Entries("/tarnwick.core.v1.AutomationRunService/FinishRun").size(), 1u);
  Control("runner.http", Json::object());
  r = Runner();
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.err.find("reported run"), std::string::npos) << r.Describe();
  EXPECT_EQ(server().journal().Entries("/tarnwick.core.v1.AutomationRunService/FinishRun").size(), 1u);
}

}  // namespace
}  // namespace tw::e2e
