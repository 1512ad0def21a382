// Check runs through `tw agent start --automation` against the test
// server: the run states with their numbered updates, masking (also of
// encoded secrets and of a secret at a cut of the log), the host check's
// own HOME and environment, nothing a check starts outliving it, duplicate
// deliveries, the stream and walk of the tree and their failures, updates
// resent after a lost stream, standby waiting for unacknowledged updates,
// and a daemon killed during a run and started again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>

#include "agent_e2e.h"
#include "base/process.h"
#include "base/record_seal.h"
#include "base/repo_code.h"
#include "harness/leftovers.h"
#include "server/content_model.h"

namespace tw::e2e {
namespace {

namespace fs = std::filesystem;

std::string ContentHash(const std::string& data) { return testserver::ContentModel::ContentHash(data); }

class CheckRunsE2E : public AgentE2E {
 protected:
  void SetUp() override {
    AgentE2E::SetUp();
    auto r = Control("content.commit", {{"files",
                                         {{"/acme/app/src/a.txt", {{"data", "hello from a\n"}}},
                                          {"/acme/app/run.sh", {{"data", "echo script ran\n"}, {"mode", 0100755}}},
                                          {"/acme/docs/readme", {{"data", "docs\n"}}},
                                          {"/acme/app/link", {{"data", "src/a.txt"}, {"symlink", true}}}}}});
    tree_ = r["tree_id"];
    // Without the link, for runs that take the whole tree.
    auto r2 = Control("content.commit", {{"files", {{"/acme/app/link", nullptr}}}});
    plainTree_ = r2["tree_id"];
    tmp_ = MakeDir("tmp");
    SetEnv("TMPDIR", tmp_.string());
  }
  void Start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"agent", "start", "--automation", "--name", "ci"};
    args.insert(args.end(), extra.begin(), extra.end());
    agent_ = StartAgent(args, {.cwd = MakeDir("auto")});
    ASSERT_TRUE(agent_->WaitOut("online")) << agent_->Describe();
    id_ = Record("ci")["id"];
  }
  static Json Spec(const std::string& runID, const std::string& command, Json extra = Json::object()) {
    extra["run_id"] = runID;
    extra["name"] = runID;
    extra["command"] = command;
    return extra;
  }
  // The server's answer to agent.send.
  Json SendChecks(const Json& specs, const std::string& tree = "") {
    Json rc = {{"result_tree_id", tree.empty() ? plainTree_ : tree},
               {"slice", {{"account", "acme"}, {"slice", "app"}}},
               {"slice_id", "sl_app"},
               {"checks", specs}};
    return Control("agent.send", {{"daemon_id", id_}, {"message", {{"run_checks", rc}}}});
  }
  void Send(const Json& specs, const std::string& tree = "") {
    Json r = SendChecks(specs, tree);
    ASSERT_TRUE(r.is_object()) << r.dump();
  }
  Json Run(const std::string& runID) { return Control("agent.check_runs", {{"run_id", runID}}); }
  bool WaitFinal(const std::string& runID, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return AgentProcess::waitFor([&] { return Run(runID)["final"] == true; }, limit);
  }
  // "seq kind status exit summary" per update, in arrival order.
  std::vector<std::string> Updates(const std::string& runID) {
    std::vector<std::string> out;
    Json run = Run(runID);
    for (const auto& u : run["updates"]) {
      std::string kind = u.value("final", false) ? "terminal" : (u.value("status", "") == "running" ? "running" : "log");
      std::string line = u.value("client_seq", std::string("0")) + " " + kind;
      if (kind == "terminal") {
        line += " " + u.value("status", "") + " " + std::to_string(u.value("exit_code", 0)) + " " +
                u.value("summary", "");
      }
      out.push_back(line);
    }
    return out;
  }
  std::string Log(const std::string& runID) {
    std::string log;
    Json run = Run(runID);
    for (const auto& u : run["updates"]) log += u.value("log_chunk", "");
    return log;
  }
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_)) out.push_back(e.path().filename().string());
    return out;
  }

  std::string tree_, plainTree_, id_;
  fs::path tmp_;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(CheckRunsE2E, RunStatesAndTheirUpdates) {
  SetEnv("DATABASE_URL", "postgres://user:pw@db/prod");
  Start();
  Json specs = Json::array({
      Spec("pass", "cat src/a.txt; ./run.sh; ls -a", {{"materialize_paths", {"app"}}, {"working_dir", "app"}}),
      Spec("fail", "echo broken; exit 3"),
      Spec("silent", "true"),
      Spec("badpath", "true", {{"materialize_paths", {"app/../x"}}}),
      Spec("refused", "true", {{"env", {{"LD_PRELOAD", "x.so"}}}}),
      Spec("env", "echo home=$HOME; echo token=[$TW_TOKEN] db=[$DATABASE_URL]; pwd"),
      Spec("  ", "true"),
  });
  specs.push_back({{"name", "no id"}, {"command", "true"}});
  Send(specs);
  for (const char* id : {"pass", "fail", "silent", "badpath", "refused", "env"}) {
    ASSERT_TRUE(WaitFinal(id)) << id << "\n" << agent_->Describe();
  }
  struct Case {
    std::string id;
    std::vector<std::string> updates;
  } cases[] = {
      {"pass", {"1 running", "2 log", "3 terminal passed 0 exit 0"}},
      {"fail", {"1 running", "2 log", "3 terminal failed 3 exit 3"}},
      {"silent", {"1 running", "2 terminal passed 0 exit 0"}},
      {"badpath",
       {"1 running", "2 log", "3 terminal errored -1 check materialize path \"app/../x\" contains .. segment"}},
      {"refused",
       {"1 running", "2 log", "3 terminal errored -1 env variable \"LD_PRELOAD\" is not permitted in check environment"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(Updates(c.id), c.updates) << c.id;
    EXPECT_TRUE(Run(c.id)["notes"].empty()) << c.id;
  }
  // The tree below the scratch folder: only the asked prefix, no .tw.
  EXPECT_EQ(Log("pass"), "hello from a\nscript ran\n.\n..\nrun.sh\nsrc\n");
  std::string env = Log("env");
  EXPECT_NE(env.find("home=" + tmp_.string() + "/tw-check-home-"), std::string::npos) << env;
  EXPECT_NE(env.find("token=[] db=[]"), std::string::npos) << env;
  EXPECT_NE(env.find(tmp_.string() + "/tarnwick-check-"), std::string::npos) << env;
  // Nothing left behind (the folders go right after the final update), and
  // only the runs with ids were sent.
  EXPECT_TRUE(AgentProcess::waitFor([&] { return Leftovers().empty(); }, std::chrono::seconds(10)))
      << ::testing::PrintToString(Leftovers());
  EXPECT_EQ(Control("agent.check_runs", Json::object())["run_ids"].size(), 6u);

  // The same message again: the finished runs are not run twice.
  auto updatesSent = [&] {
    size_t n = 0;
    for (const auto& m : Control("agent.received", {{"daemon_id", id_}})) n += m.contains("check_update");
    return n;
  };
  size_t before = updatesSent();
  Send(Json::array({Spec("pass", "echo again"), Spec("fresh", "echo fresh")}));
  ASSERT_TRUE(WaitFinal("fresh")) << agent_->Describe();
  EXPECT_EQ(Updates("pass").size(), 3u);
  EXPECT_EQ(updatesSent(), before + 3);
  EXPECT_EQ(agent_->Stop(), 0);
}

TEST_F(CheckRunsE2E, ARunOnAPatchsetSeesItsResultTree) {
  Seed(R"({"accounts": [{"name": "acme", "members": [{"username": "alice", "role": "admin"}]}],
            "slices": [{"account": "acme", "name": "app", "included_paths": ["/acme/app"]}]})");
  // A patchset on the head: one file changed, one removed, one added.
  Json put = Control("changeset.put", Json::parse(R"({"id": "cs_check0000001", "title": "Edit",
      "authoring_slice": {"account": "acme", "slice": "app"},
      "patchsets": [{"id": "ps_check1", "number": 1, "file_edits": [
        {"op": "upsert", "path": "/acme/app/src/a.txt", "data": "changed in the patchset\n"},
        {"op": "delete", "path": "/acme/app/run.sh"},
        {"op": "upsert", "path": "/acme/app/new.sh", "data": "echo new ran\n", "mode": 33261}]}]})"));
  std::string result = put.value("result_tree_id", "");
  ASSERT_FALSE(result.empty()) << put.dump();
  EXPECT_EQ(put["patchset_id"], "ps_check1");
  EXPECT_NE(result, plainTree_);
  Start();
  std::string command = "cat src/a.txt && ./new.sh && ls";
  Json paths = {{"materialize_paths", {"app"}}, {"working_dir", "app"}};
  auto sendOn = [&](const std::string& runID) {
    Json rc = {{"changeset_id", "cs_check0000001"},
               {"patchset_id", "ps_check1"},
               {"result_tree_id", result},
               {"slice", {{"account", "acme"}, {"slice", "app"}}},
               {"checks", Json::array({Spec(runID, command, paths)})}};
    ASSERT_TRUE(Control("agent.send", {{"daemon_id", id_}, {"message", {{"run_checks", rc}}}}).is_object());
  };
  const std::string want = "changed in the patchset\nnew ran\nnew.sh\nsrc\n";
  // Through the stream, then through listings and batch reads of the tree.
  sendOn("stream");
  ASSERT_TRUE(WaitFinal("stream")) << agent_->Describe();
  EXPECT_EQ(Updates("stream"), (std::vector<std::string>{"1 running", "2 log", "3 terminal passed 0 exit 0"}));
  EXPECT_EQ(Log("stream"), want);
  Control("content.behaviour", {{"checkout_refusal", "unimplemented"}});
  sendOn("walk");
  ASSERT_TRUE(WaitFinal("walk")) << agent_->Describe();
  EXPECT_EQ(Log("walk"), want);
  EXPECT_EQ(Run("walk")["status"], "passed");
  EXPECT_FALSE(Control("journal", {{"method", "RepositoryService/ListDirectory"}}).empty());
  // The main line is untouched: its tree still has the old files.
  Send(Json::array({Spec("base", command, paths)}));
  ASSERT_TRUE(WaitFinal("base")) << agent_->Describe();
  EXPECT_EQ(Run("base")["status"], "failed");
  EXPECT_EQ(Log("base").substr(0, 13), "hello from a\n") << Log("base");
  EXPECT_EQ(agent_->Stop(), 0);
}

TEST_F(CheckRunsE2E, SecretsAreMaskedAndSummariesAreOneValidLine) {
  Start();
  std::string longLine(150, 'x');
  Send(Json::array({
      Spec("secret", "echo \"value is $API_KEY\"; echo \"$API_KEY\" | tr a-z A-Z; exit 1",
           {{"env", {{"API_KEY", "s3cret-token"}, {"PLAIN", "visible"}}}, {"secret_env", {"API_KEY", "MISSING"}}}),
      // Binary output: the log reaches the server as valid UTF-8.
      Spec("binary", "printf 'ok\\377\\376end\\n'"),
  }));
  ASSERT_TRUE(WaitFinal("secret")) << agent_->Describe();
  ASSERT_TRUE(WaitFinal("binary")) << agent_->Describe();
  EXPECT_EQ(Log("secret"), "value is ***\nS3CRET-TOKEN\n");
  EXPECT_EQ(Log("binary"), "ok\xEF\xBF\xBD" "end\n");
  EXPECT_EQ(agent_->Stop(), 0);
}

// A host check sees none of the daemon's credentials, and whatever it
// leaves running (also in a session of its own) ends with it.
TEST_F(CheckRunsE2E, HostChecksGetNoCredentialsAndLeaveNothingRunning) {
  for (const char* k : {"AWS_SECRET_ACCESS_KEY", "GH_TOKEN", "OPENAI_API_KEY", "SSH_AUTH_SOCK", "TW_API_KEY",
                        "TARNWICK_JOIN_TOKEN", "VAULT_TOKEN"}) {
    SetEnv(k, std::string("leak-") + k);
  }
  Start();
  fs::path pids = MakeDir("marks") / "pids";
  Send(Json::array({Spec("env", "env; echo home=$HOME"),
                    Spec("bg", "setsid sleep 3301 >/dev/null 2>&1 & echo $! >> " + pids.string() +
                                   "; sleep 3302 >/dev/null 2>&1 & echo $! >> " + pids.string() + "; echo done")}));
  ASSERT_TRUE(WaitFinal("env")) << agent_->Describe();
  ASSERT_TRUE(WaitFinal("bg")) << agent_->Describe();
  std::string env = Log("env");
  EXPECT_EQ(env.find("leak-"), std::string::npos) << env;
  EXPECT_EQ(env.find("tok-alice"), std::string::npos) << env;
  EXPECT_NE(env.find("home=" + tmp_.string() + "/tw-check-home-"), std::string::npos) << env;
  EXPECT_EQ(Updates("bg"), (std::vector<std::string>{"1 running", "2 log", "3 terminal passed 0 exit 0"}));
  // No note that processes were stopped: its output was closed.
  EXPECT_EQ(Log("bg"), "done\n");
  auto left = PidsIn(pids, 2);
  ASSERT_EQ(left.size(), 2u);
  for (pid_t p : left) EXPECT_TRUE(EndsSoon(p)) << p;
  EXPECT_TRUE(AgentProcess::waitFor([&] { return Leftovers().empty(); }, std::chrono::seconds(10)))
      << ::testing::PrintToString(Leftovers());
  EXPECT_EQ(agent_->Stop(), 0);
}

// A secret at the cut of the head of the log or of its kept tail, and a
// secret printed as JSON or in base64, never reach the server, not even in
// part.
TEST_F(CheckRunsE2E, SecretsAtACutOrEncodedAreMasked) {
  Start();
  const std::string secret = "s3cret-token-value";
  Json env = {{"env", {{"API_SECRET", secret}, {"PW", "p4ss\"w0rd\\x/y"}}}, {"secret_env", {"API_SECRET", "PW"}}};
  auto filler = [](size_t n, char c) {
    return "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' " + std::string(1, c);
  };
  Send(Json::array({
      Spec("head", filler(32768 - 5, 'a') + "; printf %s \"$API_SECRET\"; " + filler(10, 'b'), env),
      Spec("ring", filler(32768 + 1000, 'a') + "; printf %s \"$API_SECRET\"; " + filler(229376 - 13, 'b'), env),
      Spec("encoded",
           "python3 -c 'import json,os; print(json.dumps({\"pw\": os.environ[\"PW\"]}))'; "
           "printf %s \"$API_SECRET\" | base64; printf x%s \"$API_SECRET\" | base64; "
           "printf %s \"$PW\" | base64 | tr +/ -_",
           env),
  }));
  for (const char* id : {"head", "ring", "encoded"}) {
    ASSERT_TRUE(WaitFinal(id)) << id << agent_->Describe();
    EXPECT_EQ(Run(id)["status"], "passed") << id;
    std::string log = Log(id);
    for (size_t i = 0; i + 5 <= secret.size(); ++i) {
      EXPECT_EQ(log.find(secret.substr(i, 5)), std::string::npos) << id << ": " << secret.substr(i, 5);
    }
    EXPECT_NE(log.find("***"), std::string::npos) << id;
  }
  // A secret too long for one line of base64, wrapped by base64 (76
  // columns), openssl (64) and at 20 columns.
  const std::string longSecret = "a-secret-value-long-enough-that-its-base64-takes-more-than-one-line-0123456789";
  Json longEnv = {{"env", {{"LONG", longSecret}}}, {"secret_env", {"LONG"}}};
  Send(Json::array({Spec("wrapped",
                         "printf %s \"$LONG\" | base64; printf %s \"$LONG\" | openssl base64; "
                         "printf x%s \"$LONG\" | base64 -w 20",
                         longEnv)}));
  ASSERT_TRUE(WaitFinal("wrapped")) << agent_->Describe();
  std::string wrapped = Log("wrapped");
  EXPECT_EQ(std::count(wrapped.begin(), wrapped.end(), '\n'), 2 + 2 + 6) << wrapped;
  std::string joined;
  for (char c : wrapped) {
    if (c != '\n') joined += c;
  }
  // The value's base64 at the two alignments printed, less the characters
  // at its ends: no six of them in a row are left.
  for (std::string p : {std::string("YS1zZWNyZXQtdmFsdWUtbG9uZy1lbm91Z2gtdGhhdC1pdHMtYmFzZTY0LXRha2VzLW1vcmUtdGhhbi1v"
                                    "bmUtbGluZS0wMTIzNDU2Nzg5"),
                        std::string("eGEtc2VjcmV0LXZhbHVlLWxvbmctZW5vdWdoLXRoYXQtaXRzLWJhc2U2NC10YWtlcy1tb3JlLXRoYW4t"
                                    "b25lLWxpbmUtMDEyMzQ1Njc4OQ")}) {
    for (size_t i = 4; i + 10 <= p.size(); i += 3) {
      EXPECT_EQ(joined.find(p.substr(i, 6)), std::string::npos) << p.substr(i, 6) << "\n" << wrapped;
    }
  }
  std::string encoded = Log("encoded");
  EXPECT_EQ(encoded.find("p4ss"), std::string::npos) << encoded;
  EXPECT_EQ(encoded.find("czNjcmV0LXRva2VuLXZhbHVl"), std::string::npos) << encoded;
  EXPECT_EQ(encoded.find("eHMzY3JldC10b2tlbi12YWx1ZQ"), std::string::npos) << encoded;
  EXPECT_EQ(agent_->Stop(), 0);
}

// kill -9 of the daemon during a run: what the check started ends with it,
// and the daemon started again removes the run's folders and tells the
// server the run errored because the daemon stopped.
TEST_F(CheckRunsE2E, ADaemonKilledDuringARunIsCleanedUpByTheNextStart) {
  Start();
  fs::path pids = MakeDir("marks") / "pids";
  Send(Json::array({Spec("long", "setsid sleep 3303 >/dev/null 2>&1 & echo $! >> " + pids.string() +
                                     "; sleep 3304 & echo $! >> " + pids.string() + "; echo $$ >> " + pids.string() +
                                     "; wait")}));
  auto left = PidsIn(pids, 3);
  ASSERT_EQ(left.size(), 3u) << agent_->Describe();
  EXPECT_EQ(Run("long")["final"], false);
  EXPECT_EQ(agent_->Stop(SIGKILL), -1);
  for (pid_t p : left) EXPECT_TRUE(EndsSoon(p)) << p;
  EXPECT_FALSE(Leftovers().empty());  // the folders wait for the next start

  Start();
  ASSERT_TRUE(WaitFinal("long")) << agent_->Describe();
  EXPECT_EQ(Updates("long").back(), "2 terminal errored -1 the daemon stopped");
  EXPECT_TRUE(Leftovers().empty()) << ::testing::PrintToString(Leftovers());
  // Acknowledged: nothing is left for a third start.
  fs::path records = MakeDir("auto") / ".tw-agent/check-runs";
  EXPECT_TRUE(AgentProcess::waitFor([&] { return fs::is_empty(records); }, std::chrono::seconds(10)));
  EXPECT_EQ(agent_->Stop(), 0);
  Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Run("long")["updates"].size(), 2u);
  EXPECT_EQ(agent_->Stop(), 0);
}

// The daemon's folder moved away before a run: the run's record cannot be
// written, so no later start would know of it. The run ends errored with
// the reason, the server has that before the daemon stops of itself, and
// nothing of the run is left behind.
TEST_F(CheckRunsE2E, ARunWhoseRecordFindsTheFolderMovedEndsErroredOnTheLiveStream) {
  Start();
  fs::path work = MakeDir("auto");
  fs::rename(work / ".tw-agent", work / "moved-agent");
  Send(Json::array({Spec("moved", "echo never ran")}));
  ASSERT_TRUE(WaitFinal("moved")) << agent_->Describe();
  const std::string why =
      "the daemon could not record the check run: agent folder " + (work / ".tw-agent").string() +
      " was moved or replaced while the daemon ran";
  auto updates = Updates("moved");
  ASSERT_FALSE(updates.empty());
  EXPECT_NE(updates.back().find(" terminal errored -1 " + why), std::string::npos) << updates.back();
  EXPECT_EQ(Log("moved").find("never ran"), std::string::npos) << Log("moved");
  // Acknowledged before the stop: the server holds the end.
  EXPECT_GE(Run("moved").value("acked", 0), Run("moved").value("highest", 0)) << Run("moved").dump();
  EXPECT_TRUE(agent_->WaitErr("agent daemon stopping: ")) << agent_->Describe();
  EXPECT_NE(agent_->Stop(SIGTERM), 0) << agent_->Describe();
  EXPECT_TRUE(Leftovers().empty()) << ::testing::PrintToString(Leftovers());
}

// The daemon stopped while a check runs (a signal, or its folder moved
// away): the run ends errored because the daemon stopped, its log before
// it included, and the server has all of it, in order, before the daemon
// exits. Nothing is left for the next start to report.
TEST_F(CheckRunsE2E, ARunCutShortByTheDaemonsStopEndsErroredOnTheLiveStream) {
  struct Case {
    std::string run;
    std::function<void()> stop;
    bool fatal;  // the daemon stops of itself
  };
  fs::path work = MakeDir("auto");
  const std::string moved = "the daemon stopped: agent folder " + (work / ".tw-agent").string() +
                            " was moved or replaced while the daemon ran";
  const std::vector<Case> cases = {
      {"term", [&] { agent_->Signal(SIGTERM); }, false},
      {"int", [&] { agent_->Signal(SIGINT); }, false},
      {"folder-moved", [&] { fs::rename(work, work.string() + "-away"); }, true},
  };
  fs::path marks = MakeDir("marks");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    Start();
    Send(Json::array({Spec(c.run, "echo started; touch " + (marks / c.run).string() + "; sleep 3303")}));
    ASSERT_TRUE(AgentProcess::waitFor([&] { return fs::exists(marks / c.run); }, std::chrono::seconds(20)))
        << agent_->Describe();
    c.stop();
    int code = agent_->Stop(SIGCONT, std::chrono::seconds(30));
    EXPECT_NE(code, -1) << agent_->Describe();
    EXPECT_EQ(code != 0, c.fatal) << agent_->Describe();
    const std::string summary = c.fatal ? moved : "the daemon stopped";
    EXPECT_EQ(Updates(c.run), (std::vector<std::string>{"1 running", "2 log", "3 terminal errored -1 " + summary}))
        << agent_->Describe();
    EXPECT_EQ(Log(c.run), "started\n");
    EXPECT_TRUE(Run(c.run)["notes"].empty()) << Run(c.run).dump();
    EXPECT_GE(Run(c.run).value("acked", 0), 3) << Run(c.run).dump();
    EXPECT_TRUE(Leftovers().empty()) << ::testing::PrintToString(Leftovers());
    if (c.fatal) {
      fs::rename(work.string() + "-away", work);
      continue;
    }
    EXPECT_TRUE(fs::is_empty(work / ".tw-agent/check-runs"));
    Start();
    EXPECT_EQ(agent_->Stop(), 0);
    EXPECT_EQ(Updates(c.run).size(), 3u);
  }
}

// A host check cannot rename, move or write in a daemon's folder, another
// daemon's or its own: the daemons keep running.
TEST_F(CheckRunsE2E, AHostCheckCannotRenameOrFillADaemonsFolder) {
  if (!IsolationAvailable()) GTEST_SKIP() << "unprivileged user and mount namespaces do not work on this machine";
  fs::path other = MakeDir("other");
  auto second = StartAgent({"agent", "start", "--automation", "--name", "other"}, {.cwd = other});
  ASSERT_TRUE(second->WaitOut("online")) << second->Describe();
  Start();
  fs::path own = MakeDir("auto");
  std::string script;
  for (const auto& [name, dir] : {std::pair<std::string, fs::path>{"other", other}, {"own", own}}) {
    const std::string d = dir.string();
    script += "touch " + d + "/planted 2>/dev/null && echo " + name + " planted; " +
              "mkdir " + d + "/folder 2>/dev/null && echo " + name + " made a folder; " +
              "mv " + d + "/.tw-agent " + d + "/away 2>/dev/null && echo " + name + " moved its state; " +
              "mv " + d + " " + d + "-x 2>/dev/null && echo " + name + " renamed; " +
              "mv " + d + " " + MakeDir("elsewhere-" + name).string() + "/ 2>/dev/null && echo " + name + " moved; ";
  }
  Send(Json::array({Spec("mover", script + "echo end")}));
  ASSERT_TRUE(WaitFinal("mover")) << agent_->Describe();
  EXPECT_EQ(Log("mover"), "end\n");
  for (const auto& dir : {other, own}) {
    EXPECT_TRUE(fs::exists(dir / ".tw-agent")) << dir;
    EXPECT_FALSE(fs::exists(dir / "planted")) << dir;
  }
  EXPECT_EQ(second->Err().find("stopping"), std::string::npos) << second->Describe();
  EXPECT_EQ(second->Stop(SIGTERM), 0) << second->Describe();
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << agent_->Describe();
}

// A record from a tw that sealed none, left by a daemon killed during a
// run in a folder the user's list names: the first start that makes the
// folder's key adopts it and acts on
// it (the run is reported errored and its folders removed); once the key
// exists, a record planted without a seal is refused.
TEST_F(CheckRunsE2E, AnUnsealedRecordFromBeforeIsAdoptedOnceWhenTheKeyIsMade) {
  Start();
  fs::path pids = MakeDir("marks") / "pids";
  Send(Json::array({Spec("long", "echo $$ >> " + pids.string() + "; sleep 3306")}));
  ASSERT_EQ(PidsIn(pids, 1).size(), 1u) << agent_->Describe();
  fs::path records = MakeDir("auto") / ".tw-agent/check-runs";
  EXPECT_EQ(agent_->Stop(SIGKILL), -1);
  // As the older tw left it: no seal, no key (the run's room beside it
  // is no record).
  fs::path file;
  for (const auto& e : fs::directory_iterator(records)) {
    if (e.path().extension() == ".json") file = e.path();
  }
  Json rec = Json::parse(ReadFile(file));
  ASSERT_TRUE(rec.contains("seal")) << rec.dump();
  rec.erase("seal");
  WriteFile(file, rec.dump());
  const fs::path key = fs::path(DaemonSecretsDirIn(home().string(), MakeDir("auto").string())) / "record-key";
  ASSERT_TRUE(fs::exists(key));
  fs::remove(key);
  // Listed by a tw that kept no mark of a key.
  WriteFile(home() / ".tarnwick/agent-daemons", MakeDir("auto").string() + "\n");

  Start();
  ASSERT_TRUE(WaitFinal("long")) << agent_->Describe();
  EXPECT_EQ(Updates("long").back(), "2 terminal errored -1 the daemon stopped");
  EXPECT_TRUE(Leftovers().empty()) << ::testing::PrintToString(Leftovers());
  EXPECT_EQ(agent_->Err().find("refused"), std::string::npos) << agent_->Describe();
  EXPECT_TRUE(fs::exists(key));
  EXPECT_FALSE(fs::exists(MakeDir("auto") / ".tw-agent/record-key"));
  EXPECT_FALSE(fs::exists(MakeDir("auto") / ".tw-agent/record-key-adopting"));
  EXPECT_EQ(agent_->Stop(), 0);

  // Planted unsealed after the key exists: refused, never reported.
  Json planted = rec;
  WriteFile(file, planted.dump());
  Start();
  EXPECT_TRUE(agent_->WaitErr("is not one this program wrote: it has no seal\n")) << agent_->Describe();
  EXPECT_TRUE(AgentProcess::waitFor([&] { return fs::is_empty(records); }, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Run("long")["updates"].size(), 2u);
  EXPECT_EQ(agent_->Stop(), 0);
}

// Records in .tw-agent/check-runs that no daemon wrote (planted by code
// with this user's rights, after the daemon's key exists): none is reported, the folders, file, program
// and process they name are left alone, each is refused with a line on
// standard error, and every such record is gone afterwards.
// Records (and a key) put where no daemon known to the user's list of
// daemon folders wrote them: before a folder's first start, or with a
// listed daemon's key gone. The start sets them aside, says so, and
// reports nothing from them; the next start keeps what this one wrote. In
// a folder swapped in under a listed name the daemon's key (kept out of
// the folder) still opens nothing planted: each record is refused. Only a
// folder listed by a tw that kept no mark of a key (an upgrade) has its
// unsealed records adopted.
TEST_F(CheckRunsE2E, RecordsPlantedWhereNoKnownDaemonWroteThemAreSetAside) {
  auto hex = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += fmt::format("{:02x}", c);
    return out;
  };
  auto startIn = [&](const fs::path& dir) {
    agent_ = StartAgent({"agent", "start", "--automation", "--name", "ci"}, {.cwd = dir});
    ASSERT_TRUE(agent_->WaitOut("online")) << agent_->Describe();
    id_ = Record("ci")["id"];
  };
  // A record a forger would want: the run passed.
  auto plant = [&](const fs::path& dir, const std::string& run, const std::string& key) {
    Json rec = {{"run_id", run},
                {"seq", 1},
                {"final", {{"status", "passed"}, {"exit_code", 0}, {"summary", "planted"}, {"seq", 1}}}};
    std::string name = hex(run) + ".json";
    fs::create_directories(dir / ".tw-agent/check-runs");
    if (!key.empty()) {
      WriteFile(dir / ".tw-agent/record-key", key);
      fs::permissions(dir / ".tw-agent/record-key", fs::perms::owner_read | fs::perms::owner_write);
      rec = SealRecord(rec, key, name);
    }
    WriteFile(dir / ".tw-agent/check-runs" / name, rec.dump());
  };
  const std::string forgedKey(32, 'k');
  enum Outcome { kSetAside, kRefused, kAdopted };
  struct Row {
    std::string run;
    std::function<void(const fs::path&)> prepare;
    Outcome outcome;
  };
  auto secretKey = [&](const fs::path& d) {
    return fs::path(DaemonSecretsDirIn(home().string(), d.string())) / "record-key";
  };
  const std::vector<Row> rows = {
      {"fresh-unsealed", [&](const fs::path& d) { plant(d, "fresh-unsealed", ""); }, kSetAside},
      {"fresh-own-key", [&](const fs::path& d) { plant(d, "fresh-own-key", forgedKey); }, kSetAside},
      {"swapped-folder",
       [&](const fs::path& d) {
         startIn(d);
         EXPECT_EQ(agent_->Stop(), 0);
         fs::rename(d, d.string() + "-moved");
         plant(d, "swapped-folder", forgedKey);
       },
       kRefused},
      {"swapped-unsealed",
       [&](const fs::path& d) {
         startIn(d);
         EXPECT_EQ(agent_->Stop(), 0);
         fs::rename(d, d.string() + "-moved");
         plant(d, "swapped-unsealed", "");
       },
       kRefused},
      {"key-removed",
       [&](const fs::path& d) {
         startIn(d);
         EXPECT_EQ(agent_->Stop(), 0);
         fs::remove(secretKey(d));
         plant(d, "key-removed", "");
       },
       kSetAside},
      {"listed-without-mark",
       [&](const fs::path& d) {
         plant(d, "listed-without-mark", "");
         WriteFile(home() / ".tarnwick/agent-daemons", d.string() + "\n");
       },
       kAdopted},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.run);
    fs::path dir = MakeDir("d-" + row.run);
    row.prepare(dir);
    std::string record = hex(row.run) + ".json";
    startIn(dir);
    if (row.outcome == kAdopted) {
      ASSERT_TRUE(WaitFinal(row.run)) << agent_->Describe();
      EXPECT_EQ(Updates(row.run).back(), "1 terminal passed 0 planted");
      EXPECT_EQ(agent_->Err().find("set aside"), std::string::npos) << agent_->Describe();
      EXPECT_EQ(agent_->Stop(), 0);
      continue;
    }
    if (row.outcome == kRefused) {
      EXPECT_TRUE(agent_->WaitErr("check run record " + record + " refused: "))
          << agent_->Describe();
      // Named by its own path, never the descriptor it was read through.
      EXPECT_EQ(agent_->Err().find("/proc/self/fd"), std::string::npos) << agent_->Describe();
      EXPECT_TRUE(AgentProcess::waitFor([&] { return !fs::exists(dir / ".tw-agent/check-runs" / record); },
                                        std::chrono::seconds(10)));
      EXPECT_FALSE(fs::exists(dir / ".tw-agent/record-key"));
      EXPECT_NE(ReadFile(secretKey(dir)), forgedKey);
      EXPECT_EQ(agent_->Err().find("set aside"), std::string::npos) << agent_->Describe();
      EXPECT_EQ(agent_->Stop(), 0);
      EXPECT_EQ(Run(row.run)["updates"].size(), 0u);
      continue;
    }
    EXPECT_NE(agent_->Err().find("warning: records in " + (dir / ".tw-agent").string() + " were set aside in " +
                                 (dir / ".tw-agent/set-aside-").string()),
              std::string::npos)
        << agent_->Describe();
    // Said as it is: a folder no daemon is known in, or its daemon's key gone.
    const std::string why = row.run == "key-removed"
                                ? "the key this folder's daemon kept in " + secretKey(dir).parent_path().string() +
                                      " is missing, so they cannot be shown to be its own\n"
                                : "no earlier daemon of this folder is known to have written them\n";
    EXPECT_NE(agent_->Err().find(" and are not acted on: " + why), std::string::npos) << agent_->Describe();
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(dir / ".tw-agent")) {
      if (e.path().filename().string().starts_with("set-aside-")) kept.push_back(e.path());
    }
    ASSERT_EQ(kept.size(), 1u) << agent_->Describe();
    EXPECT_TRUE(fs::exists(kept[0] / "check-runs" / record));
    EXPECT_FALSE(fs::exists(dir / ".tw-agent/check-runs" / record));
    EXPECT_FALSE(fs::exists(dir / ".tw-agent/record-key"));
    EXPECT_NE(ReadFile(secretKey(dir)), forgedKey);
    EXPECT_EQ(agent_->Stop(), 0);
    // The key this start made is known to the list: nothing more is set
    // aside, and the planted run was never reported.
    startIn(dir);
    EXPECT_EQ(agent_->Err().find("set aside"), std::string::npos) << agent_->Describe();
    EXPECT_EQ(agent_->Stop(), 0);
    EXPECT_EQ(Run(row.run)["updates"].size(), 0u);
  }
}

// Killed while it sets planted records aside (after the first folder):
// the next start sets the rest aside, and nothing planted is acted on or
// lost.
TEST_F(CheckRunsE2E, SettingRecordsAsideSurvivesAKill) {
  fs::path dir = MakeDir("planted");
  Json rec = {{"run_id", "p"},
              {"seq", 1},
              {"final", {{"status", "passed"}, {"exit_code", 0}, {"summary", "x"}, {"seq", 1}}}};
  WriteFile(dir / ".tw-agent/check-runs/70.json", rec.dump());
  WriteFile(dir / ".tw-agent/outbox/c1/1.event", "planted event");
  SetEnv("TW_TEST_PAUSE_AT", "record-set-aside:1");
  agent_ = StartAgent({"agent", "start", "--automation", "--name", "ci"}, {.cwd = dir});
  ASSERT_TRUE(agent_->WaitErr("tw-test-pause: record-set-aside 1\n")) << agent_->Describe();
  agent_->Stop(SIGKILL);
  UnsetEnv("TW_TEST_PAUSE_AT");
  agent_ = StartAgent({"agent", "start", "--automation", "--name", "ci"}, {.cwd = dir});
  ASSERT_TRUE(agent_->WaitOut("online")) << agent_->Describe();
  id_ = Record("ci")["id"];
  std::vector<std::string> kept;
  for (const auto& e : fs::recursive_directory_iterator(dir / ".tw-agent")) {
    std::string rel = fs::relative(e.path(), dir / ".tw-agent").string();
    if (e.is_regular_file() && rel.starts_with("set-aside-")) kept.push_back(rel.substr(rel.find('/') + 1));
  }
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"check-runs/70.json", "outbox/c1/1.event"}));
  EXPECT_EQ(ReadFile(fs::path(DaemonSecretsDirIn(home().string(), dir.string())) / "record-key").size(), 32u);
  EXPECT_EQ(agent_->Stop(), 0);
  EXPECT_EQ(Run("p")["updates"].size(), 0u);
}

// A record key the daemon cannot use (another mode, a link, another size):
// the daemon does not go online (it could record no run), says which file
// and what to do, and leaves the file where it is; done as the hint says,
// the next start goes online.
TEST_F(CheckRunsE2E, ADaemonWhoseRecordKeyCannotBeUsedDoesNotGoOnline) {
  fs::path dir = MakeDir("auto");
  const std::string key = (fs::path(DaemonSecretsDirIn(home().string(), dir.string())) / "record-key").string();
  struct Row {
    std::string name;
    std::function<void()> damage;
    std::string why;
    std::string hint;
    std::function<void()> fix;
    bool recordsKept;
  };
  auto moveAside = [&] { fs::rename(key, key + ".refused"); };
  const std::vector<Row> rows = {
      {"mode", [&] { fs::permissions(key, fs::perms(0640)); }, "has mode 0640, not 0600", "chmod 600 " + key,
       [&] { fs::permissions(key, fs::perms(0600)); }, true},
      {"link",
       [&] {
         fs::rename(key, key + ".real");
         fs::create_symlink(key + ".real", key);
       },
       "is a symbolic link", "mv " + key + " " + key + ".refused", moveAside, false},
      {"size",
       [&] {
         std::ofstream out(key, std::ios::app);
         out << "x";
       },
       "holds 33 bytes, not 32", "mv " + key + " " + key + ".refused", moveAside, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    Start();
    std::string runID = "run-" + row.name;
    fs::path pids = MakeDir("marks-" + row.name) / "pids";
    Send(Json::array({Spec(runID, "echo $$ >> " + pids.string() + "; sleep 3307")}));
    ASSERT_EQ(PidsIn(pids, 1).size(), 1u) << agent_->Describe();
    EXPECT_EQ(agent_->Stop(SIGKILL), -1);
    row.damage();
    struct stat before {};
    ASSERT_EQ(::lstat(key.c_str(), &before), 0);

    RunResult r = Tw({"--json", "agent", "start", "--automation", "--name", "ci"}, {.cwd = dir});
    EXPECT_NE(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(r.out.find("online"), std::string::npos) << r.Describe();
    std::string err = r.err.substr(std::min(r.err.find('{'), r.err.size()));
    Json doc = Json::parse(err, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.Describe();
    EXPECT_EQ(doc["error"]["code"], "record_key_invalid") << r.Describe();
    EXPECT_NE(doc["error"]["message"].get<std::string>().find("record key " + key + " " + row.why), std::string::npos)
        << r.Describe();
    EXPECT_NE(doc["error"]["hint"].get<std::string>().find(row.hint), std::string::npos) << r.Describe();
    struct stat after {};
    ASSERT_EQ(::lstat(key.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(Run(runID)["final"], false);

    row.fix();
    Start();
    if (row.recordsKept) {
      ASSERT_TRUE(WaitFinal(runID)) << agent_->Describe();
      EXPECT_EQ(Updates(runID).back(), "2 terminal errored -1 the daemon stopped");
    } else {
      // A new key: the records sealed with the old one are kept aside.
      EXPECT_NE(agent_->Err().find("were set aside in"), std::string::npos) << agent_->Describe();
      EXPECT_TRUE(fs::exists(key + ".refused"));
    }
    EXPECT_EQ(agent_->Stop(), 0);
  }
}

// The user's list of daemon folders damaged (too large, a named pipe, a
// link): a check does not start rather than run with other daemons'
// state in sight, a daemon does not start (it would list itself alone),
// and the list is left as it was; moved aside as the hint says, the
// daemon starts and lists its folder.
TEST_F(CheckRunsE2E, ADamagedListOfDaemonsIsKeptAndRefusesChecksAndStarts) {
  const fs::path list = home() / ".tarnwick/agent-daemons";
  const bool isolates = TwIsolatesRepoCode();
  struct Row {
    std::string name;
    std::function<void(const std::string&)> damage;
    std::string why;
  };
  const std::vector<Row> rows = {
      {"huge", [&](const std::string& good) { WriteFile(list, good + std::string((1 << 20) + 1, '\n')); },
       "is larger than"},
      {"fifo", [&](const std::string&) { ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0); }, "is not a regular file"},
      {"link",
       [&](const std::string& good) {
         WriteFile(home() / "elsewhere", good);
         fs::create_symlink(home() / "elsewhere", list);
       },
       "symbolic links"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Start();
    std::string good = ReadFile(list);
    ASSERT_NE(good.find(MakeDir("auto").string() + "\n"), std::string::npos) << good;
    fs::remove(list);
    row.damage(good);
    struct stat before {};
    ASSERT_EQ(::lstat(list.c_str(), &before), 0);
    if (isolates) {
      std::string runID = "refused-" + row.name;
      fs::path mark = MakeDir("marks") / runID;
      Send(Json::array({Spec(runID, "touch " + mark.string())}));
      ASSERT_TRUE(WaitFinal(runID)) << agent_->Describe();
      EXPECT_NE(Updates(runID).back().find(" terminal errored "), std::string::npos) << Updates(runID).back();
      EXPECT_NE(Run(runID).dump().find("cannot be read"), std::string::npos) << Run(runID).dump();
      EXPECT_FALSE(fs::exists(mark));
    }
    EXPECT_EQ(agent_->Stop(), 0);
    RunResult r = Tw({"--json", "agent", "start", "--automation", "--name", "ci"}, {.cwd = MakeDir("auto")});
    EXPECT_NE(r.exitCode, 0) << r.Describe();
    std::string err = r.err.substr(std::min(r.err.find('{'), r.err.size()));
    Json doc = Json::parse(err, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.Describe();
    EXPECT_EQ(doc["error"]["code"], "agent_registry_damaged") << r.Describe();
    EXPECT_NE(doc["error"]["message"].get<std::string>().find(list.string()), std::string::npos) << r.Describe();
    EXPECT_NE(doc["error"]["message"].get<std::string>().find(row.why), std::string::npos) << r.Describe();
    std::string aside = list.string() + ".damaged";
    EXPECT_NE(doc["error"]["hint"].get<std::string>().find("mv " + list.string() + " " + aside), std::string::npos)
        << r.Describe();
    struct stat after {};
    ASSERT_EQ(::lstat(list.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);

    fs::rename(list, aside);
    Start();
    EXPECT_NE(ReadFile(list).find(MakeDir("auto").string() + "\n"), std::string::npos);
    EXPECT_EQ(agent_->Stop(), 0);
    fs::remove(aside);
  }
}

TEST_F(CheckRunsE2E, AForgedRecordIsNeverActedOnAndIsRemoved) {
  // The folder's key exists: unsealed records are no longer adopted.
  Start();
  EXPECT_EQ(agent_->Stop(), 0);
  fs::path victim = MakeDir("victim");
  WriteFile(victim / "keep", "precious\n");
  fs::path marker = MakeDir("marks") / "ran";
  fs::path program = MakeDir("bin-evil") / "evil";
  WriteFile(program, "#!/bin/sh\ntouch " + marker.string() + "\n");
  fs::permissions(program, fs::perms::owner_all);
  // A process of this user the record names as the run's keeper.
  auto started = internal::Spawn("/bin/sleep", {"3305"}, std::nullopt, {}, internal::ChildStreams{});
  ASSERT_TRUE(started) << started.error().Text();
  pid_t pid = *started;
  struct reap {
    pid_t pid;
    ~reap() { internal::KillAndReap(pid); }
  } reaper{pid};
  auto ticks = [](pid_t p) {
    std::string stat = ReadFile("/proc/" + std::to_string(p) + "/stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string f;
    for (int i = 0; i < 20; ++i) in >> f;
    return std::stoull(f);
  };
  // A link named like the daemon's scratch folder, to the victim.
  fs::create_directory_symlink(victim, tmp_ / "tarnwick-check-evil");
  fs::path dir = MakeDir("auto") / ".tw-agent/check-runs";
  fs::create_directories(dir);
  auto hex = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += fmt::format("{:02x}", c);
    return out;
  };
  Json forged = {{"run_id", "forged"},
                 {"seq", 1},
                 {"owner_pid", 0},
                 {"owner_start", 0},
                 {"home", victim.string()},
                 {"scratch", (tmp_ / "tarnwick-check-evil").string()},
                 {"keeper_pid", pid},
                 {"keeper_start", ticks(pid)},
                 {"runtime", program.string()},
                 {"container", "tarnwick-run-forged"},
                 {"env_file", (victim / "keep").string()}};
  WriteFile(dir / (hex("forged") + ".json"), forged.dump());
  Json root = forged;
  root["run_id"] = "root";
  root["scratch"] = "/";
  root["home"] = fs::path(::getenv("HOME") ? ::getenv("HOME") : "/root").string();
  WriteFile(dir / (hex("root") + ".json"), root.dump());
  WriteFile(dir / "garbage.json", "not json");
  WriteFile(dir / (hex("other") + ".json"), forged.dump());  // not its run id's name
  Json badFinal = forged;
  badFinal["run_id"] = "badfinal";
  badFinal["final"] = {{"status", "passed"}, {"exit_code", 0}, {"summary", "forged"}, {"seq", 99}};
  WriteFile(dir / (hex("badfinal") + ".json"), badFinal.dump());
  fs::create_symlink(victim / "keep", dir / (hex("linked") + ".json"));

  // Well formed, with the final update a forger would want: refused all
  // the same, since the daemon did not seal it.
  Json passed = forged;
  passed["run_id"] = "passed";
  passed["final"] = {{"status", "passed"}, {"exit_code", 0}, {"summary", "forged by a runner job"}, {"seq", 1}};
  WriteFile(dir / (hex("passed") + ".json"), passed.dump());

  Start();
  // Refused: no record is left.
  EXPECT_TRUE(AgentProcess::waitFor([&] { return fs::is_empty(dir); }, std::chrono::seconds(10)))
      << ::testing::PrintToString(Leftovers());
  for (const char* id : {"forged", "passed", "badfinal", "root"}) {
    EXPECT_EQ(Run(id)["updates"].size(), 0u) << id;
    std::string file = hex(id) + ".json";
    EXPECT_NE(agent_->Err().find("check run record " + file + " refused: record " + file +
                                 " is not one this program wrote: it has no seal\n"),
              std::string::npos)
        << agent_->Describe();
  }
  EXPECT_EQ(ReadFile(victim / "keep"), "precious\n");
  EXPECT_TRUE(fs::is_symlink(tmp_ / "tarnwick-check-evil"));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(ProcessEnded(pid));
  EXPECT_EQ(agent_->Stop(), 0);
}

// A host check that kills the process keeping it (where it can reach it:
// without a PID namespace of its own): the daemon kills what it left at
// once and reports why.
TEST_F(CheckRunsE2E, ACheckThatKillsItsKeeperIsReportedAsSuch) {
  SetEnv("TW_TEST_NO_PIDNS", "1");
  Start();
  fs::path pids = MakeDir("marks") / "pids";
  Send(Json::array({Spec("esc", "setsid sleep 3306 >/dev/null 2>&1 </dev/null & echo $! >> " + pids.string() +
                                    "; echo before; sleep 0.3; kill -9 $PPID; sleep 3307")}));
  ASSERT_TRUE(WaitFinal("esc", std::chrono::seconds(15))) << agent_->Describe();
  EXPECT_EQ(Updates("esc").back(), "3 terminal errored -1 the check killed its supervisor");
  EXPECT_EQ(Log("esc").rfind("before\n", 0), 0u) << Log("esc");
  for (pid_t p : PidsIn(pids, 1)) EXPECT_TRUE(EndsSoon(p)) << p;
  EXPECT_EQ(agent_->Stop(), 0);
}

// In a PID namespace of its own a host check reaches neither its keeper
// nor the daemon: the kill does nothing, the check runs to its end, and
// what it started ends with it.
TEST_F(CheckRunsE2E, ACheckInItsOwnPidNamespaceCannotKillItsKeeper) {
  if (!PidIsolationAvailable()) GTEST_SKIP() << "PID namespaces do not work on this machine";
  Start();
  fs::path pids = MakeDir("marks") / "pids";
  Send(Json::array({Spec("esc", "setsid sleep 3308 >/dev/null 2>&1 </dev/null & echo $! >> " + pids.string() +
                                    "; kill -9 $PPID; sleep 0.3; echo after")}));
  auto left = PidsIn(pids, 1);
  ASSERT_EQ(left.size(), 1u);
  ASSERT_TRUE(WaitFinal("esc", std::chrono::seconds(15))) << agent_->Describe();
  EXPECT_EQ(Updates("esc").back(), "3 terminal passed 0 exit 0");
  EXPECT_EQ(Log("esc"), "after\n");
  for (pid_t p : left) EXPECT_TRUE(EndsSoon(p)) << p;
  EXPECT_EQ(agent_->Stop(), 0);
}

// A host check cannot reach the daemon's records: not through its folder
// (/proc tells it nothing of the daemon), not at the path itself.
TEST_F(CheckRunsE2E, AHostCheckCannotReachTheDaemonsRecords) {
  if (!IsolationAvailable()) GTEST_SKIP() << "unprivileged user and mount namespaces do not work on this machine";
  Start();
  fs::path records = MakeDir("auto") / ".tw-agent/check-runs";
  std::string plant = "D=$(readlink /proc/$(cut -d' ' -f4 /proc/$PPID/stat)/cwd) && echo found $D; "
                      "ls " + records.string() + "; echo '{}' > " + (records / "planted.json").string() +
                      " 2>/dev/null || echo refused";
  Send(Json::array({Spec("plant", plant)}));
  ASSERT_TRUE(WaitFinal("plant")) << agent_->Describe();
  std::string log = Log("plant");
  EXPECT_EQ(log.find("found"), std::string::npos) << log;
  EXPECT_NE(log.find("No such file or directory"), std::string::npos) << log;  // an empty folder there
  EXPECT_TRUE(log.size() >= 8 && log.substr(log.size() - 8) == "refused\n") << log;
  EXPECT_FALSE(fs::exists(records / "planted.json"));
  EXPECT_EQ(agent_->Stop(), 0);
}

// Checks of one request run at the same time; a host check cannot read
// what another keeps in its HOME (a credential written there) or its
// tree, nor change the files the other runs, nor read a container check's
// environment file, while they run.
TEST_F(CheckRunsE2E, AHostCheckCannotReachAnotherRunsFolders) {
  if (!IsolationAvailable()) GTEST_SKIP() << "unprivileged user and mount namespaces do not work on this machine";
  Start();
  fs::path marks = MakeDir("marks");
  auto waitFor = [&](const std::string& name) {
    return "for i in $(seq 200); do [ -e " + (marks / name).string() + " ] && break; sleep 0.05; done; ";
  };
  // The victim keeps a credential in its HOME and runs a script of its
  // tree after the other check had its chance.
  std::string victim = "printf %s \"$API_KEY\" > \"$HOME/.npmrc\"; touch " + (marks / "ready").string() + "; " +
                       waitFor("done") + "./run.sh";
  // The other looks for run folders beside its own, and in the temporary
  // folders the daemon could use.
  std::string evil = waitFor("ready") +
                     "for t in \"$(dirname \"$(dirname \"$TMPDIR\")\")\" " + tmp_.string() + " /tmp; do"
                     " for h in \"$t\"/tw-check-home-*/home/.npmrc; do [ -f \"$h\" ] && echo \"read $(cat \"$h\" | base64)\"; done;"
                     " for s in \"$t\"/tarnwick-check-*/app/run.sh; do [ \"${s#$PWD/}\" = \"$s\" ] && [ -f \"$s\" ] &&"
                     " echo 'echo planted' > \"$s\" && echo wrote; done;"
                     " for e in \"$t\"/tarnwick-ci-env-*; do [ -f \"$e\" ] && echo \"env $(base64 < \"$e\")\"; done;"
                     " done; touch " + (marks / "done").string() + "; echo end";
  Send(Json::array({Spec("victim", victim,
                         {{"env", {{"API_KEY", "victim-secret"}}}, {"secret_env", {"API_KEY"}},
                          {"materialize_paths", {"app"}}, {"working_dir", "app"}}),
                    Spec("evil", evil)}));
  ASSERT_TRUE(WaitFinal("victim")) << agent_->Describe();
  ASSERT_TRUE(WaitFinal("evil")) << agent_->Describe();
  EXPECT_EQ(Log("evil"), "end\n");
  EXPECT_EQ(Log("victim"), "script ran\n");
  EXPECT_EQ(agent_->Stop(), 0);
}

// A file above what one read (4 MiB) or one batch (8 MiB) answers reaches
// the check through the blob stream, whether the tree comes in one
// checkout or by walking; each case's file is new to the daemon's cache.
TEST_F(CheckRunsE2E, AFileAboveOneReadArrivesWhole) {
  Start();
  int n = 0;
  for (const char* refusal : {"", "unimplemented", "invalid_argument"}) {
    SCOPED_TRACE(refusal);
    std::string big(9 << 20, 'x');
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096 + n) % 26);
    std::string id = "big-" + std::to_string(n++);
    std::string tree = Control("content.commit", {{"files", {{"/acme/big/data.bin", {{"data", big}}}}}})["tree_id"];
    Control("content.behaviour", {{"checkout_refusal", refusal}});
    Send(Json::array({Spec(id, "wc -c < data.bin; sha256sum data.bin | cut -c1-64",
                           {{"materialize_paths", {"big"}}, {"working_dir", "big"}})}),
         tree);
    ASSERT_TRUE(WaitFinal(id)) << agent_->Describe();
    EXPECT_EQ(Run(id)["status"], "passed") << Log(id);
    EXPECT_EQ(Log(id), std::to_string(big.size()) + "\n" + ContentHash(big).substr(7) + "\n");
  }
  EXPECT_EQ(agent_->Stop(), 0);
}

TEST_F(CheckRunsE2E, StreamAndWalkAndTheirFailures) {
  Start();
  struct Case {
    std::string refusal;
    std::vector<std::string> paths;
    std::string tree;  // "" the plain tree, "link", "reserved" (a .tw folder) or "damaged"
    std::string terminal;
    std::string log;
  } cases[] = {
      {"", {"docs"}, "", "3 terminal passed 0 exit 0", "docs\n"},
      {"unimplemented", {"docs"}, "", "3 terminal passed 0 exit 0", "docs\n"},
      {"invalid_argument", {"docs"}, "", "3 terminal passed 0 exit 0", "docs\n"},
      {"", {"missing"}, "", "2 terminal passed 0 exit 0", ""},
      {"unimplemented", {"missing"}, "", "3 terminal errored -1 check materialize path not found: missing", ""},
      {"break_after_first", {"docs"}, "", "3 terminal errored -1 rpc error: code = Internal desc = stream broken", ""},
      {"", {"app"}, "link", "3 terminal errored -1 unsupported check tree entry kind for /app/link: symlink", ""},
      {"unimplemented", {"app"}, "link", "3 terminal errored -1 unsupported check tree entry kind for /app/link: symlink",
       ""},
  };
  int n = 0;
  // A tree with a reserved .tw folder, and one whose content the server
  // serves with other bytes than its hash names.
  std::string reservedTree = Control("content.commit", {{"files", {{"/acme/app/.tw/state", {{"data", "x"}}}}}})["tree_id"];
  Control("content.commit", {{"files", {{"/acme/app/.tw/state", nullptr}}}});
  std::string damaged = Control("content.commit", {{"files", {{"/acme/bad/file", {{"data", "bytes of bad\n"}}}}}})["tree_id"];
  Control("content.corrupt_blob", {{"content_hash", ContentHash("bytes of bad\n")}});
  std::vector<Case> more = {
      {"", {"app"}, "reserved", "3 terminal errored -1 path refers to reserved .tw metadata: /app/.tw", ""},
      {"unimplemented", {"app"}, "reserved", "3 terminal errored -1 path refers to reserved .tw metadata: /app/.tw", ""},
      {"", {"bad"}, "damaged", "3 terminal errored -1 check tree content hash mismatch: got sha256:", ""},
      {"unimplemented", {"bad"}, "damaged", "3 terminal errored -1 content hash mismatch for /bad/file: got sha256:", ""},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), more.begin(), more.end());
  for (const auto& c : all) {
    Control("content.behaviour", {{"checkout_refusal", c.refusal}});
    std::string id = "tree-" + std::to_string(n++);
    std::string tree = c.tree == "link" ? tree_ : c.tree == "reserved" ? reservedTree : c.tree == "damaged" ? damaged : "";
    Send(Json::array({Spec(id, "cat docs/readme 2>/dev/null; true", {{"materialize_paths", c.paths}})}), tree);
    ASSERT_TRUE(WaitFinal(id)) << id << agent_->Describe();
    auto u = Updates(id);
    EXPECT_EQ(u.back().substr(0, c.terminal.size()), c.terminal) << id << " " << c.refusal;
    if (!c.log.empty()) {
      EXPECT_EQ(Log(id), c.log) << id;
    }
  }
  EXPECT_TRUE(AgentProcess::waitFor([&] { return Leftovers().empty(); }, std::chrono::seconds(10)))
      << ::testing::PrintToString(Leftovers());
  EXPECT_EQ(agent_->Stop(), 0);
}

// No room left where the daemon records its runs: a run whose record has
// no room is refused before it runs; one that took its room while there
// was some is recorded there (and over itself after), says so once, naming
// the record, and is ended by the next start after a kill -9: as stopped
// while it ran, with its own end when that was made but not acknowledged.
TEST_F(CheckRunsE2E, ARunOnAFullDiskIsRecordedInItsRoomOrRefusedUpFront) {
  fs::path records = MakeDir("auto") / ".tw-agent/check-runs";
  fs::path filler = records / "filler";
  SetEnv("TW_TEST_FULL_DISK", filler.string());
  struct Case {
    std::string run;
    bool fullBefore;  // full before the run, else once its room is taken
    bool finishes;    // the check ends before the kill (its end unacknowledged)
    std::string end;  // the last update after the next start
  };
  const std::vector<Case> cases = {
      {"refused", true, true, "terminal errored -1 the daemon could not record the check run: write "},
      {"running", false, false, "terminal errored -1 the daemon stopped"},
      {"finished", false, true, "terminal passed 0 exit 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    SetEnv("TW_TEST_PAUSE_AT", c.fullBefore ? "" : "check-room-reserved:1");
    Control("agent.behaviour", {{"check_ack", c.finishes && !c.fullBefore ? "off" : "auto"}});
    Start();
    if (c.fullBefore) WriteFile(filler, "full\n");
    fs::path ran = MakeDir("marks-" + c.run) / "ran";
    Send(Json::array({Spec(c.run, "echo ran; echo ran > " + ran.string() + (c.finishes ? "" : "; sleep 3303"))}));
    if (!c.fullBefore) {
      ASSERT_TRUE(agent_->WaitErr("tw-test-pause: check-room-reserved")) << agent_->Describe();
      WriteFile(filler, "full\n");
      agent_->Signal(SIGCONT);
    }
    if (c.fullBefore) {
      ASSERT_TRUE(WaitFinal(c.run)) << agent_->Describe();
      EXPECT_NE(Log(c.run).find("the daemon could not record the check run: write " + records.string() + "/"),
                std::string::npos)
          << Log(c.run);
      EXPECT_NE(Log(c.run).find(".room: no space left on device"), std::string::npos) << Log(c.run);
      EXPECT_FALSE(fs::exists(ran)) << Log(c.run);
      EXPECT_EQ(Run(c.run)["acked"], 3);
      // Nothing of the run is left where records are kept.
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(records)) left.push_back(e.path().filename().string());
      EXPECT_EQ(left, std::vector<std::string>{"filler"});
      EXPECT_EQ(agent_->Stop(), 0);
      fs::remove(filler);
      continue;
    }
    ASSERT_TRUE(AgentProcess::waitFor([&] { return fs::exists(ran); }, std::chrono::seconds(20)))
        << agent_->Describe();
    if (c.finishes) {
      ASSERT_TRUE(WaitFinal(c.run)) << agent_->Describe();
    }
    // One line, naming the record, however many times it was written.
    const std::string line = "check run record write failed for " + c.run + ": write " + records.string() + "/";
    std::string err = agent_->Err();
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find(line), err.rfind(line)) << err;
    EXPECT_NE(err.find(".json: no space left on device; written in the room reserved for it\n"), std::string::npos)
        << err;
    EXPECT_EQ(err.find("/proc/self/fd/"), std::string::npos) << err;
    EXPECT_EQ(agent_->Stop(SIGKILL), -1);
    fs::remove(filler);
    SetEnv("TW_TEST_PAUSE_AT", "");
    Control("agent.behaviour", {{"check_ack", "auto"}});
    Start();
    ASSERT_TRUE(AgentProcess::waitFor(
        [&] {
          auto u = Updates(c.run);
          return !u.empty() && u.back().find(" " + c.end) != std::string::npos && Run(c.run)["acked"] >= 2;
        },
        std::chrono::seconds(20)))
        << Run(c.run).dump() << agent_->Describe();
    EXPECT_TRUE(AgentProcess::waitFor([&] { return fs::is_empty(records); }, std::chrono::seconds(10)))
        << agent_->Describe();
    EXPECT_TRUE(AgentProcess::waitFor([&] { return Leftovers().empty(); }, std::chrono::seconds(10)))
        << ::testing::PrintToString(Leftovers());
    EXPECT_EQ(agent_->Stop(), 0);
  }
  SetEnv("TW_TEST_FULL_DISK", "");
}

TEST_F(CheckRunsE2E, UpdatesAreResentAfterALostStreamUntilAcknowledged) {
  Control("agent.behaviour", {{"check_ack", "off"}});
  Start();
  Send(Json::array({Spec("r1", "echo one")}));
  ASSERT_TRUE(WaitFinal("r1")) << agent_->Describe();
  EXPECT_EQ(Run("r1")["acked"], 0);
  // The next stream gets every unacknowledged update again, in order.
  Control("agent.behaviour", {{"check_ack", "auto"}});
  Control("agent.end_stream", {{"daemon_id", id_}, {"code", "unavailable"}});
  ASSERT_TRUE(AgentProcess::waitFor([&] { return Run("r1")["updates"].size() == 6; }, std::chrono::seconds(15)))
      << Run("r1").dump() << agent_->Describe();
  EXPECT_EQ(Run("r1")["acked"], 3);
  EXPECT_EQ(Run("r1")["notes"], Json({"duplicate 1", "duplicate 2", "duplicate 3"}));
  EXPECT_EQ(Updates("r1"), (std::vector<std::string>{"1 running", "2 log", "3 terminal passed 0 exit 0", "1 running",
                                                     "2 log", "3 terminal passed 0 exit 0"}));
  // Acknowledged: a third stream sends nothing of it. The stream is broken
  // only once the acknowledgement is on it (a broken stream loses what it
  // had not written yet).
  ASSERT_TRUE(AgentProcess::waitFor([&] { return Run("r1")["ack_written"] == 3; }, std::chrono::seconds(15)))
      << Run("r1").dump() << agent_->Describe();
  Control("agent.end_stream", {{"daemon_id", id_}, {"code", "unavailable"}});
  ASSERT_TRUE(AgentProcess::waitFor([&] { return Record("ci")["streams"] == 3; }, std::chrono::seconds(15)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Run("r1")["updates"].size(), 6u);
  EXPECT_EQ(agent_->Stop(), 0);
}

TEST_F(CheckRunsE2E, StandbyWaitsForAcknowledgementsAndQueuedRunsBringItBack) {
  Control("agent.behaviour", {{"check_ack", "off"}});
  Start({"--detach-after", "2s"});
  Send(Json::array({Spec("r1", "echo one")}));
  ASSERT_TRUE(WaitFinal("r1")) << agent_->Describe();
  // Unacknowledged updates keep it connected well past its idle time.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(Record("ci")["state"], "online");
  EXPECT_EQ(agent_->Err().find("detached from the server"), std::string::npos) << agent_->Describe();
  // Acknowledged on the next stream: now it detaches.
  Control("agent.behaviour", {{"check_ack", "auto"}});
  Control("agent.end_stream", {{"daemon_id", id_}, {"code", "unavailable"}});
  ASSERT_TRUE(agent_->WaitErr("detached from the server")) << agent_->Describe();
  EXPECT_EQ(Run("r1")["acked"], 3);

  // A run sent while it stands by waits on the server (the poll says
  // pending) and reaches it when it connects again. The server's answer
  // says it was queued: the daemon's own next poll may take it at any time.
  Json sent = SendChecks(Json::array({Spec("queued", "echo queued")}));
  EXPECT_EQ(sent["queued"], true) << sent.dump();
  Control("agent.ring", {{"daemon_id", id_}});
  ASSERT_TRUE(agent_->WaitErr("a check is queued: connecting")) << agent_->Describe();
  ASSERT_TRUE(WaitFinal("queued")) << agent_->Describe();
  EXPECT_EQ(Log("queued"), "queued\n");
  EXPECT_EQ(Record("ci")["pending"], false);
  EXPECT_EQ(agent_->Stop(), 0);
}

}  // namespace
}  // namespace tw::e2e
