// automation run --local through the binary: the order of the argument and
// lookup errors, the search from subfolders, modules with a default export
// and with named exports, secrets from the three forms, callbacks, the exit
// codes and notices, --quiet, node missing from the search path, the
// temporary folder left behind by no run, and the worker run as repository
// code (no credentials, its own HOME, nothing left running after a
// terminate signal to tw). No server is started: a local run calls none.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "e2e/agent/agent_e2e.h"
#include "harness/leftovers.h"
#include "harness/tw_fixture.h"

namespace tw::e2e {
namespace {

namespace fs = std::filesystem;

// One entry for each way a local run can go. deploy lists two secrets but reveals only API_KEY, so
// HOOK can reach the script as a placeholder only. named sits in a subfolder of .tarnwick, http
// has no worker, and escape points out of .tarnwick.
constexpr const char* kAutomations = R"(version: 1
automations:
  deploy:
    on: [manual]
    secrets: [API_KEY, HOOK]
    reveal: [API_KEY]
    network: [api.example.com]
    action: {worker: deploy.mjs}
  named: {on: [manual], action: {worker: scripts/named.mjs}}
  waits: {action: {worker: waits.mjs}}
  fails: {action: {worker: fails.mjs}}
  callbacks: {action: {worker: callbacks.mjs}}
  http: {action: {http: {url: "https://api.example.com/"}}}
  escape: {action: {worker: ../escape.mjs}}
)";

constexpr const char* kDeploy = R"(export default {
  async onEvent(event, tw) {
    const secret = await tw.revealSecret('API_KEY');
    console.log(JSON.stringify({ event, secret, placeholder: tw.secret('HOOK'), token: process.env.TW_TOKEN ?? null }));
  },
};
)";

// Makes the parent folders first, so callers can name deep paths directly. Binary mode keeps the
// bytes as given, which the callback test with an invalid byte needs.
void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Builds a workspace by hand with the tools folder's definitions and scripts, and sends temporary
// files to a folder that the tests can look into. It derives from TwTest and not from
// AutomationE2E, whose SetUp would start a server.
class LocalRunE2E : public TwTest {
 protected:
  void SetUp() override {
    // Made canonical because tests compare messages that contain these paths; behind a symbolic
    // link, the path tw prints could differ from the one the test builds.
    ws_ = fs::canonical(MakeDir("ws"));
    writeFile(ws_ / ".tw/slice.json", R"({"account": "acme", "slice": "app", "included_paths": ["/acme"]})");
    fs::path tools = ws_ / "acme/tools";
    writeFile(tools / ".tarnwick/automations.yaml", kAutomations);
    writeFile(tools / ".tarnwick/deploy.mjs", kDeploy);
    writeFile(tools / ".tarnwick/scripts/named.mjs",
              "export async function onEvent(event) { console.log('named', event.automation.id); }\n");
    writeFile(tools / ".tarnwick/waits.mjs", "export function onEvent(e, tw) { tw.waitForCallback(); }\n");
    writeFile(tools / ".tarnwick/fails.mjs", "export function onEvent(e, tw) { tw.fail('nope'); }\n");
    writeFile(tools / ".tarnwick/callbacks.mjs",
              "export function onEvent(e, tw) { tw.waitForCallback(); }\n"
              "export async function onCallback(req) { console.log(JSON.stringify(await req.text())); }\n");
    // The target of the escape entry does exist, so its refusal is about the place of the file and
    // not about a missing one.
    writeFile(tools / "escape.mjs", "export function onEvent() {}\n");
    fs::create_directories(tools / "sub/deeper");
    // secrets is a mapping here where a list of names is expected. It stands on the file's third
    // line, the one quoted in the expected error.
    writeFile(ws_ / "acme/bad/.tarnwick/automations.yaml", "automations:\n  x:\n    secrets: {TOKEN: DEPLOY}\n");
    tmp_ = MakeDir("tmp");
    // Only these runs use this folder, so anything found in it afterwards was left by tw.
    SetEnv("TMPDIR", tmp_.string());
  }
  // The first element of args has to be the automation's id. After "automation" and "run" are put
  // in front it stands at index 2, and --local goes in right behind it at index 3: automation run
  // tools/deploy --local and then the rest.
  RunResult Local(std::vector<std::string> args, const fs::path& cwd, EnvMap env = {}) {
    args.insert(args.begin(), {"automation", "run"});
    args.insert(args.begin() + 3, "--local");
    return Tw(args, RunOptions{.env = std::move(env), .cwd = cwd});
  }
  // Reads all of stderr as one document, so it fails when anything was written before the error;
  // callers with mixed output have to cut that off first.
  static Json ErrorOf(const RunResult& r) {
    auto j = ParseJSON(r.err);
    EXPECT_TRUE(j.ok()) << r.Describe();
    return j && j->contains("error") ? (*j)["error"] : Json();
  }
  // Every run removes its temporary folder, however it ends.
  void ExpectNoTempLeft() { EXPECT_TRUE(fs::is_empty(tmp_)) << fs::directory_iterator(tmp_)->path(); }
  // ws_ is the workspace root, tmp_ the TMPDIR given to tw, which has to be empty again after each
  // run.
  fs::path ws_, tmp_;
};

// Most rows hold more than one mistake, and the one reported shows which check runs first. That
// fixes the order: account, inputs, secrets' form, search, definition, secrets' names, node.
TEST_F(LocalRunE2E, ArgumentAndLookupErrorsComeInOrder) {
  fs::path tools = ws_ / "acme/tools";
  // An empty folder used as the whole PATH, so that node cannot be found.
  fs::path noNode = MakeDir("empty-path");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    fs::path cwd;
    std::string code, message, hint;
    // Empty by default, so only the rows that need another PATH name it.
    EnvMap env{};
  };
  // Row by row the earlier mistakes are put right. "a=b=c" passes the input check, as the name
  // ends at the first equals sign, so the bad secret behind it is reported, and before the unknown
  // id nosuch. The row with OTHER also has an unreadable callback file and no node, and still
  // fails on the secret. An id without a folder is looked for at the account's top, shown as
  // /acme/.
  const Case cases[] = {
      {"the account comes first", {"tools/deploy", "-i", "novalue", "--secret", "bad"}, MakeDir("outside"),
       "account_required", "pass --account, or run inside a workspace", ""},
      {"then the inputs", {"tools/deploy", "-i", "novalue", "--secret", "bad"}, tools, "invalid_argument",
       "--input novalue is not key=value", ""},
      {"a blank input name", {"tools/deploy", "-i", " =x"}, tools, "invalid_argument", "--input  =x is not key=value",
       ""},
      {"then the secrets", {"nosuch", "-i", "a=b=c", "--secret", "bad"}, tools, "invalid_argument",
       "--secret takes NAME=value", ""},
      {"then the search", {"tools/nosuch", "--secret", "A=b"}, tools, "automation_not_found",
       "no .tarnwick/automations.yaml defining nosuch at /acme/tools in or above " + tools.string(),
       "Run tw automation run --local from inside the workspace that has the automation's folder."},
      {"an id without folder", {"deploy"}, tools, "automation_not_found",
       "no .tarnwick/automations.yaml defining deploy at /acme/ in or above " + tools.string(),
       "Run tw automation run --local from inside the workspace that has the automation's folder."},
      {"a file of another shape", {"bad/x"}, ws_ / "acme/bad", "invalid_automations",
       (ws_ / "acme/bad/.tarnwick/automations.yaml").string() +
           ": yaml: unmarshal errors:\n  line 3: cannot unmarshal !!map into []string",
       ""},
      {"no worker", {" tools/http ", "--secret", "A=b"}, tools, "not_a_worker",
       "automation  tools/http  has no worker action; --local runs worker scripts only", ""},
      {"a worker outside .tarnwick", {"tools/escape"}, tools, "invalid_automations",
       "worker ../escape.mjs must stay inside the .tarnwick folder", ""},
      {"a secret not listed, before callbacks and node", {"tools/deploy", "--secret", "OTHER=1", "--callback", "no.json"},
       tools, "invalid_argument", "--secret OTHER: the automation does not list it in secrets", "",
       EnvMap{{"PATH", noNode.string()}}},
      {"node missing", {"tools/deploy", "--secret", "API_KEY=1"}, tools, "node_required",
       "--local runs the script with node, which is not on PATH", "Install Node.js 20 or newer.",
       EnvMap{{"PATH", noNode.string()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    RunResult r = Local(args, c.cwd, c.env);
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    Json e = ErrorOf(r);
    EXPECT_EQ(e.value("code", ""), c.code);
    EXPECT_EQ(e.value("message", ""), c.message);
    EXPECT_EQ(e.value("hint", ""), c.hint);
    // A refused run must leave stdout empty, so that a script reading the worker's output gets
    // nothing to mistake for it.
    EXPECT_EQ(r.out, "");
  }
  // A callback file that cannot be read fails with the reading error.
  RunResult r = Local({"tools/deploy", "--callback", "no.json"}, tools);
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(r.err.find("open no.json: no such file or directory"), std::string::npos) << r.Describe();
  ExpectNoTempLeft();
}

// The worker runs as repository code does: none of this machine's
// credentials, a HOME and TMPDIR of its own; and a terminate signal to tw
// ends it and all it started (also in a session of its own) before tw
// exits, leaving no folder.
TEST_F(LocalRunE2E, RunsAsRepositoryCodeAndEndsWithASignal) {
  fs::path jobs = ws_ / "acme/jobs";
  // Kept in a folder outside tmp_, because the file has to outlast the run and must not count as
  // something left behind.
  std::string pids = (MakeDir("marks") / "pids").string();
  writeFile(jobs / ".tarnwick/automations.yaml",
            "version: 1\nautomations:\n  env: {action: {worker: env.mjs}}\n  hangs: {action: {worker: hangs.mjs}}\n");
  // Looks for the planted values and not for the variables' names, so a credential passed on under
  // another name would be reported too.
  writeFile(jobs / ".tarnwick/env.mjs",
            "export function onEvent() {\n"
            "  const leaked = Object.keys(process.env).filter((k) => process.env[k].startsWith('leak-'));\n"
            "  console.log(JSON.stringify({ home: process.env.HOME, tmp: process.env.TMPDIR, leaked }));\n"
            "}\n");
  // A worker that never ends: the interval keeps node's event loop alive and the promise never
  // resolves. Its child is detached, which gives it a session of its own, so a signal sent to the
  // worker's process group would miss it. Both process ids are written down for the test.
  writeFile(jobs / ".tarnwick/hangs.mjs",
            "import { spawn } from 'node:child_process';\n"
            "import { appendFileSync } from 'node:fs';\n"
            "export function onEvent() {\n"
            "  const c = spawn('sleep', ['3501'], { detached: true, stdio: 'ignore' });\n"
            "  appendFileSync('" + pids + "', `${c.pid}\\n${process.pid}\\n`);\n"
            "  setInterval(() => {}, 1000);\n"
            "  return new Promise(() => {});\n"
            "}\n");
  EnvMap env;
  for (const char* k : {"GITHUB_TOKEN", "AWS_SECRET_ACCESS_KEY", "OPENAI_API_KEY", "SSH_AUTH_SOCK", "TW_API_KEY"}) {
    // The common start of all the values is what env.mjs filters on.
    env[k] = std::string("leak-") + k;
  }
  RunResult r = Local({"jobs/env", "--quiet"}, jobs, env);
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // Works only because the script prints a single JSON line; anything else on stdout would make
  // the parse fail.
  Json out = Json::parse(r.out);
  std::string folder = tmp_.string() + "/tw-local-automation-";
  // rfind with position 0 matches at the start only, so this asks whether the path begins with the
  // run's own folder below TMPDIR.
  EXPECT_EQ(out["home"].get<std::string>().rfind(folder, 0), 0u) << r.out;
  EXPECT_EQ(out["tmp"].get<std::string>().rfind(folder, 0), 0u) << r.out;
  EXPECT_EQ(out["leaked"], Json::array()) << r.out;
  ExpectNoTempLeft();

  // Started in the background, since the test has to act while the worker is still running.
  AgentProcess p(TwCommand({"automation", "run", "jobs/hangs", "--local"},
                           RunOptions{.cwd = jobs}),
                 MakeDir("io"));
  auto left = PidsIn(pids, 2);
  // The signal may go out only once both processes are on record; sent earlier, it could find a
  // worker that has not yet started its child.
  ASSERT_EQ(left.size(), 2u) << p.Describe();
  // An interrupted run exits with 2, apart from the 1 of a failed run.
  EXPECT_EQ(p.Stop(SIGTERM), 2) << p.Describe();
  EXPECT_NE(p.Err().find("interrupted; the local run was stopped"), std::string::npos) << p.Describe();
  // Covers the worker and its detached child alike.
  for (pid_t pid : left) EXPECT_TRUE(EndsSoon(pid)) << pid;
  ExpectNoTempLeft();
}

// A worker that leaves a detached process in a session of its own and
// ends: the run ends with it (it used to print its success and hang), and
// the process does not outlive it. One that kills the process keeping it
// (where it can reach it: without a PID namespace of its own) fails at
// once, and what it started is stopped.
TEST_F(LocalRunE2E, WhatAWorkerLeavesNeitherHoldsTheRunNorOutlivesIt) {
  fs::path jobs = ws_ / "acme/jobs";
  std::string pids = (MakeDir("marks") / "pids").string();
  writeFile(jobs / ".tarnwick/automations.yaml",
            "version: 1\nautomations:\n  detach: {action: {worker: detach.mjs}}\n  kills: {action: {worker: kills.mjs}}\n"
            "  trykill: {action: {worker: tries_kill.mjs}}\n");
  // The shell writes its own id and then becomes the sleep through exec, so the id on file is that
  // of the sleeping process. unref lets node end without waiting for the child, and the loop holds
  // the worker until the file exists, so that it cannot end before the process is there.
  writeFile(jobs / ".tarnwick/detach.mjs",
            "import { spawn } from 'node:child_process';\n"
            "import { existsSync } from 'node:fs';\n"
            "export async function onEvent() {\n"
            "  spawn('setsid', ['sh', '-c', 'echo $$ >> " + pids + "; exec sleep 3604'],"
            " { detached: true, stdio: 'ignore' }).unref();\n"
            "  while (!existsSync('" + pids + "')) await new Promise((r) => setTimeout(r, 10));\n"
            "}\n");
  // The shell's parent is the worker, and the fourth field of /proc/<pid>/stat is a process's
  // parent, so the number cut out is that of the process keeping the worker. The sleep is started
  // in a session of its own first, so that something is left to be stopped after the kill.
  writeFile(jobs / ".tarnwick/kills.mjs",
            "import { spawn } from 'node:child_process';\n"
            "export function onEvent() {\n"
            "  spawn('sh', ['-c', 'setsid sleep 3605 & echo $! >> " + pids + "; sleep 0.2; kill -9 " +
                "$(cut -d\" \" -f4 /proc/$PPID/stat)'], { stdio: 'ignore' });\n"
            "  return new Promise(() => {});\n"
            "}\n");
  // Within a PID namespace, process 1 does not die from a SIGKILL sent from inside, so the shell's
  // kill has no effect. The promise resolves when the shell exits, and the worker then ends as
  // usual.
  writeFile(jobs / ".tarnwick/tries_kill.mjs",
            "import { spawn } from 'node:child_process';\n"
            "export function onEvent() {\n"
            "  const c = spawn('sh', ['-c', 'setsid sleep 3606 & echo $! >> " + pids + "; kill -9 1'],"
            " { stdio: 'ignore' });\n"
            "  return new Promise((r) => c.on('exit', r));\n"
            "}\n");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The script waits for this file to appear; one left from the previous round would let it end
    // too early and would hand the test an old id.
    fs::remove(pids);
    // The child sleeps for 3604 seconds, so a run that waits for it would hit the 15 second limit
    // and show up as timedOut.
    RunResult r = Tw({"automation", "run", "jobs/detach", "--local", "--quiet"},
                     RunOptions{.cwd = jobs, .timeout = std::chrono::seconds(15)});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_FALSE(r.timedOut);
    auto left = PidsIn(pids, 1);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(EndsSoon(left[0]));
  }

  // The worker's keeper is out of its reach in a PID namespace of its
  // own: the top of what it sees is the namespace's process 1, which it
  // cannot kill; the worker goes on to its end and what it started ends
  // with the run.
  if (PidIsolationAvailable()) {
    fs::remove(pids);
    RunResult r = Tw({"automation", "run", "jobs/trykill", "--local", "--quiet"},
                     RunOptions{.cwd = jobs, .timeout = std::chrono::seconds(15)});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_FALSE(r.timedOut);
    for (pid_t p : PidsIn(pids, 1)) EXPECT_TRUE(EndsSoon(p)) << p;
  }

  fs::remove(pids);
  // The variable turns the PID namespace off, so that the keeper is within the worker's reach even
  // on machines that have one. The worker's promise never resolves, so only noticing the keeper's
  // death can end the run before the limit.
  RunResult r = Tw({"automation", "run", "jobs/kills", "--local", "--quiet"},
                   RunOptions{.env = {{"TW_TEST_NO_PIDNS", "1"}}, .cwd = jobs, .timeout = std::chrono::seconds(15)});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(r.err.find("the worker killed the process that kept it; everything it started was stopped\n"),
            std::string::npos)
      << r.Describe();
  EXPECT_NE(r.err.find("local run of jobs/kills did not succeed"), std::string::npos) << r.Describe();
  for (pid_t p : PidsIn(pids, 1)) EXPECT_TRUE(EndsSoon(p)) << p;
  ExpectNoTempLeft();
}

TEST_F(LocalRunE2E, FindsTheAutomationFromASubfolderAndRunsNamedExports) {
  // The folder is two levels below tools, and the definition file is found by going up. --yes and
  // --follow are accepted beside --local and do not disturb the run.
  RunResult r = Local({"tools/named", "--yes", "--follow"}, ws_ / "acme/tools/sub/deeper");
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // The script sees the full id, folder included, and not just the name from the file.
  EXPECT_EQ(r.out, "named tools/named\n");
  // The notice has to be the very first thing on stderr, before anything node writes, and it gives
  // the resolved path of the script.
  EXPECT_EQ(r.err.rfind("running tools/named locally (" + (ws_ / "acme/tools/.tarnwick/scripts/named.mjs").string() +
                            ") with node\n",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("[tw] run succeeded\n"), std::string::npos) << r.err;
  ExpectNoTempLeft();
}

// Gives deploy one secret through each of the three flags and follows both into the script, while
// tw's own token must stay out.
TEST_F(LocalRunE2E, DefaultExportGetsTheEventAndSecretsButNotTheToken) {
  fs::path file = MakeDir("secrets") / "hook";
  writeFile(file, "h00k\n");
  SetEnv("TW_TOKEN", "tok-should-not-leak");
  SetEnv("MY_KEY", "k3y");
  // Outside any workspace, with the account named.
  fs::path plain = MakeDir("plain");
  // Copies the account folder without .tw/slice.json beside it. The files are found all the same,
  // but the account can then come only from --account.
  fs::copy(ws_ / "acme", plain / "acme", fs::copy_options::recursive);
  // The slashes around the id are dropped, as the event below shows. API_KEY is given twice, by
  // flag and from the environment, and the value from the environment is the one that counts.
  RunResult r = Local({"/tools/deploy/", "--account", "acme", "-i", "region=eu", "--secret", "API_KEY=flag",
                       "--secret-env", "API_KEY=MY_KEY", "--secret-file", "HOOK=" + file.string()},
                      plain / "acme/tools");
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json out = ParseOut(r.out);
  EXPECT_EQ(out["secret"], "k3y");
  // HOOK is not in the definition's reveal list, and the placeholder is made from its name; the
  // file's content does not appear in it.
  EXPECT_EQ(out["placeholder"], "tw-local-secret:HOOK");
  EXPECT_TRUE(out["token"].is_null()) << r.out;
  Json event = out["event"];
  // The folder is written from the account down while the id leaves the account out: /acme/tools
  // and tools/deploy.
  EXPECT_EQ(event["automation"], (Json{{"folder", "/acme/tools"}, {"id", "tools/deploy"}, {"name", "deploy"}}));
  EXPECT_EQ(event["trigger"], event["automation"]);
  EXPECT_EQ(event["inputs"], (Json{{"region", "eu"}}));
  EXPECT_EQ(event["event"], "manual");
  // No server hands out an event id, a commit or a sender here, so a local run fills in fixed
  // values, and scripts can rely on these fields being there.
  EXPECT_EQ(event["id"], "evt_local");
  EXPECT_EQ(event["definition_commit"], "local");
  EXPECT_EQ(event["sender"], (Json{{"kind", "human"}, {"username", "local"}}));
  // The script prints the revealed value on stdout itself; tw's own lines on stderr must not
  // repeat it.
  EXPECT_EQ(r.err.find("k3y"), std::string::npos) << r.err;
  ExpectNoTempLeft();
}

TEST_F(LocalRunE2E, ExitCodesAndNotices) {
  fs::path tools = ws_ / "acme/tools";
  const std::string waiting = "the run is waiting for a callback; pass --callback <file> to send one\n";
  // errHas lists pieces that stderr must contain, in no set order; errLacks lists those that must
  // not appear.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit;
    std::vector<std::string> errHas, errLacks;
  };
  // Quiet removes the opening line and the advice about --callback, but neither the "[tw] run"
  // lines nor the final error. A failed run never gets the advice, quiet or not.
  const Case cases[] = {
      {"waiting is success with the notice", {"tools/waits"}, 0,
       {"running tools/waits locally (", "[tw] run waiting\n", waiting}, {}},
      {"quiet leaves the notices out", {"tools/waits", "--quiet"}, 0, {"[tw] run waiting\n"}, {"running ", waiting}},
      {"a failed run", {"tools/fails"}, 1, {"[tw] run failed: nope\n", "local run of tools/fails did not succeed"},
       {waiting}},
      {"a failed run, quiet", {"tools/fails", "--quiet"}, 1, {"local run of tools/fails did not succeed"},
       {"running "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Local(c.args, tools);
    EXPECT_EQ(r.exitCode, c.exit) << r.Describe();
    for (const std::string& s : c.errHas) EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n" << r.err;
    for (const std::string& s : c.errLacks) EXPECT_EQ(r.err.find(s), std::string::npos) << s << "\n" << r.err;
  }
  // The error document follows what node wrote.
  RunResult r = Local({"tools/fails", "--json"}, tools);
  // Stderr starts with the notice and the worker's lines. The document is printed with
  // indentation, so its opening brace is followed by a newline; cutting there leaves text that
  // ErrorOf can parse.
  size_t doc = r.err.find("{\n");
  ASSERT_NE(doc, std::string::npos) << r.Describe();
  r.err = r.err.substr(doc);
  EXPECT_EQ(ErrorOf(r).value("code", ""), "automation_failed");
  ExpectNoTempLeft();
}

TEST_F(LocalRunE2E, CallbackBodiesArriveInOrderWithInvalidBytesReplaced) {
  fs::path dir = MakeDir("bodies");
  writeFile(dir / "a.json", R"({"a":1})");
  // The first byte cannot begin a UTF-8 sequence, and the braces after it are plain text that must
  // survive.
  writeFile(dir / "b.bin", "\xff{}");
  RunResult r = Local({"tools/callbacks", "--callback", (dir / "a.json").string(), "--callback",
                       (dir / "b.bin").string()},
                      ws_ / "acme/tools");
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // The script prints each body through JSON.stringify, hence the outer quotes. The invalid byte
  // arrives as U+FFFD, whose three bytes are EF BF BD.
  EXPECT_EQ(r.out, "\"{\\\"a\\\":1}\"\n\"\xEF\xBF\xBD{}\"\n");
  // The file has 3 bytes, but the replacement turns one of them into three, so 3 + 2 = 5 are sent.
  // The count is taken after the replacement.
  EXPECT_NE(r.err.find("[tw] callback 2: POST 5 bytes\n"), std::string::npos) << r.err;
  // onCallback does not end the run, so after the last body it is waiting again and the notice
  // appears although callbacks were given.
  EXPECT_NE(r.err.find("the run is waiting for a callback"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tw::e2e
