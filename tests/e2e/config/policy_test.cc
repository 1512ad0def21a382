// tw policy through the binary, against the test server's folder policy
// computed from the main line, the secrets and the account's CI pool.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "harness/tw_fixture.h"
#include "proto/core/v1/automation.pb.h"

namespace tw::e2e {
namespace {

namespace api = tarnwick::core::v1;
namespace fs = std::filesystem;

// The first four automations each use a different kind of action, so each takes another form in
// the listing. The last has no action, and its name holds a real escape byte once YAML has read
// \e, which makes it both a problem entry and a test of escaping.
constexpr const char* kAutomations =
    "version: 1\n"
    "automations:\n"
    "  build: {on: [push, manual], action: {bash: {runtime: node, script: build.sh}}}\n"
    "  gate: {on: [changeset.updated], action: {check: [lint, test]}}\n"
    "  notify: {on: [push], action: {http: {url: 'https://hooks.example.com/x'}}}\n"
    "  pipeline: {on: [manual], action: {steps: [{worker: a.js}]}}\n"
    "  \"bad\\e[31mname\": {on: [push]}\n";

class PolicyE2E : public TwTest {
 protected:
  void SetUp() override {
    StartServer();
    Seed(R"({"users": [{"username": "alice", "token": "tok-alice"}, {"username": "bob", "token": "tok-bob"}],
             "accounts": [{"name": "acme", "members": [{"username": "alice", "role": "owner"},
                                                      {"username": "bob", "role": "reader"}]}]})");
    // Policy files lie at two levels to show how each kind is inherited. For /acme/services the
    // nearer owners.yaml is used alone, while the checks of both folders are listed together. The
    // commit id is kept for the expected output and for --ref.
    first_ = Commit({
        {"/acme/.tarnwick/owners.yaml", "version: 1\nowners:\n  - paths: ['**']\n    owners: [alice]\n"},
        {"/acme/.tarnwick/checks.yaml", "version: 1\nchecks:\n  lint: {run: make lint, required: true}\n"},
        {"/acme/services/.tarnwick/owners.yaml",
         "version: 1\nowners:\n  - paths: ['**/*.go', docs/**]\n    owners: [alice, bob]\n    require: 1\n"
         "  - paths: [deploy/**]\n    owners: [alice]\n    require: 2\n    require_human: 2\n"},
        {"/acme/services/.tarnwick/checks.yaml",
         "version: 1\nchecks:\n  test: {run: make test, required: true, started_by: trigger}\n"},
        {"/acme/services/.tarnwick/automations.yaml", kAutomations},
        {"/acme/services/api/main.go", "package main\n"},
    });
    // NPM is stored for both /acme and /acme/services, and the nearer one wins, so it is listed
    // once as defined here. DB exists just at /acme and shows as inherited.
    Control("secret.put", {{"account", "acme"}, {"name", "DB"}, {"value", "x"}, {"paths", {"/acme"}}});
    Control("secret.put", {{"account", "acme"}, {"name", "NPM"}, {"value", "x"}, {"paths", {"/acme"}}});
    Control("secret.put", {{"account", "acme"}, {"name", "NPM"}, {"value", "y"}, {"paths", {"/acme/services"}}});
    // The pool names d2, but no such daemon is seeded, and d3 is named like its own id. These are
    // the two cases where the text form prints the bare id instead of "name (id)".
    Control("auth.seed", ParseOut(R"({"daemons": [{"id": "d1", "name": "build-pool"}, {"id": "d3", "name": "d3"}],
                                       "ci_pools": [{"account": "acme", "daemon_ids": ["d1", "d2", "d3"]}]})"));
    // Commands run as alice, the owner, unless a test sets another token.
    SetEnv("TW_TOKEN", "tok-alice");
  }
  // Returns what the client last sent, so tests can check the path and ref on the wire apart from
  // the printed answer. With no such call it records a failure and returns an empty request
  // instead of reading an empty optional.
  api::GetFolderPolicyRequest LastRequest() {
    auto e = server().journal().Last("AutomationService/GetFolderPolicy");
    EXPECT_TRUE(e.has_value());
    return e ? e->Request<api::GetFolderPolicyRequest>() : api::GetFolderPolicyRequest();
  }
  // Needed where the folder is worked out from the working folder, as with no argument or a
  // relative one.
  RunResult TwAt(const std::vector<std::string>& args, const fs::path& cwd) {
    RunOptions o;
    o.cwd = cwd;
    return Tw(args, o);
  }
  std::string first_;
};

TEST_F(PolicyE2E, TextFormWithProblemsOnStandardError) {
  RunResult r = Tw({"policy", "/acme/services"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("/acme/services", LastRequest().path());
  EXPECT_EQ("", LastRequest().ref());
  // Some words here come from defaults or other files: `offline` is not written in kAutomations,
  // "from /acme" marks a check inherited from the parent, and "automation-started" stands for
  // `started_by: trigger`.
  EXPECT_EQ("folder: /acme/services\n"
            "commit: " + first_ + "\n"
            "\nOwners:\n"
            "  source: /acme/services/.tarnwick/owners.yaml\n"
            "  **/*.go,docs/**\talice,bob\t(require=1)\n"
            "  deploy/**\talice\t(require=2 require_human=2)\n"
            "\nChecks:\n"
            "  acme/lint [required, from /acme]\tmake lint\n"
            "  acme/services/test [required, automation-started]\tmake test\n"
            "\nAutomations:\n"
            "  acme/services/build\ton push,manual\tbash node offline build.sh\n"
            "  acme/services/gate\ton changeset.updated\tcheck lint,test\n"
            "  acme/services/notify\ton push\thttp https://hooks.example.com/x\n"
            "  acme/services/pipeline\ton manual\tsteps 1 step\n"
            "\nSecrets:\n"
            "  DB\t(inherited from /acme)\n"
            "  NPM\t(defined here)\n"
            "\nCI Runners:\n"
            "  1. build-pool (d1)\n"
            "  2. d2\n"
            "  3. d3\n",
            r.out);
  // The problem's text comes from a file anyone could write: escaped.
  EXPECT_TRUE(HasPrefix(r.err, "problem (automations) /acme/services/.tarnwick/automations.yaml: automation "
                               "\"bad\\x1b[31mname\""))
      << r.err;
  EXPECT_EQ(std::string::npos, r.err.find('\x1b'));
  // Exactly one newline: the escaped name cannot spread the problem over several lines.
  EXPECT_EQ(1u, Split(r.err, "\n").size() - 1);

  // JSON: every member in its order; problems only there.
  RunResult j = Tw({"policy", "/acme/services", "--json"});
  ASSERT_EQ(0, j.exitCode) << j.Describe();
  EXPECT_EQ("", j.err);
  Json doc = ParseOut(j.out);
  std::vector<std::string> keys;
  // The members are collected in document order and compared as a list, so moving one fails the
  // test as surely as dropping it.
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ((std::vector<std::string>{"folder", "account", "commit_id", "owner_config_path", "owner_source_folder",
                                      "owner_rules", "checks", "automations", "secrets", "can_manage_secrets",
                                      "ci_daemon_ids", "ci_daemon_names", "problems"}),
            keys);
  EXPECT_EQ(ParseOut(R"({"paths": ["deploy/**"], "owners": ["alice"], "require": 2, "require_human": 2})"),
            doc["owner_rules"][1]);
  // The first rule sets no require_human, and the member is then absent rather than 0.
  EXPECT_FALSE(doc["owner_rules"][0].contains("require_human"));
  // checks.yaml gives no started_by for lint; the answer fills in "patchset". The text form shows
  // a remark just for the other case, as with `test`.
  EXPECT_EQ(ParseOut(R"({"id": "acme/lint", "name": "lint", "folder": "/acme",
                         "config_path": "/acme/.tarnwick/checks.yaml", "run": "make lint",
                         "started_by": "patchset", "required": true})"),
            doc["checks"][0]);
  // The file gives the triggers, the runtime and the script. Size, checkout, working_dir, egress
  // and concurrency are filled in, so a change of those defaults shows up here.
  EXPECT_EQ(ParseOut(R"({"id": "acme/services/build", "folder": "/acme/services", "on": ["push", "manual"],
                         "action": "bash", "bash": {"runtime": "node", "size": "basic", "checkout": "folder",
                                                  "script": "build.sh", "working_dir": "."},
                         "egress": "offline", "concurrency": "parallel"})"),
            doc["automations"][0]);
  EXPECT_EQ("NPM", doc["secrets"][1]["name"]);
  EXPECT_EQ("/acme/services", doc["secrets"][1]["source_folder"]);
  // The rest of the id is not predictable, so the prefix alone is checked.
  EXPECT_TRUE(HasPrefix(doc["secrets"][1]["secret_id"].get<std::string>(), "sec_"));
  EXPECT_EQ(true, doc["can_manage_secrets"]);
  // The names run parallel to ci_daemon_ids, so d2 keeps its place with an empty string; leaving
  // it out would shift d3 onto the wrong id.
  EXPECT_EQ(ParseOut(R"(["build-pool", "", "d3"])"), doc["ci_daemon_names"]);
  EXPECT_EQ("automations", doc["problems"][0]["kind"]);

  // A reader of the account manages no secrets: the member is left out.
  SetEnv("TW_TOKEN", "tok-bob");
  EXPECT_FALSE(ParseOut(Tw({"policy", "/acme/services", "--json"}).out).contains("can_manage_secrets"));
}

TEST_F(PolicyE2E, FoldersRefsAndRefusals) {
  fs::path ws = MakeDir("ws");
  fs::create_directories(ws / ".tw");
  // A hand-written slice.json is enough for the command to take ws as a workspace, so no checkout
  // is needed. Folders below ws then map to canonical paths: ws/acme/services becomes
  // /acme/services.
  std::ofstream(ws / ".tw" / "slice.json") << R"({"account":"acme","slice":"home","included_paths":["/acme"]})";
  fs::create_directories(ws / "acme" / "services");

  RunResult inside = TwAt({"policy", "--json"}, ws / "acme" / "services");
  ASSERT_EQ(0, inside.exitCode) << inside.Describe();
  EXPECT_EQ("/acme/services", LastRequest().path());
  // A path without a leading slash is resolved inside the workspace. --quiet drops the output but
  // the request is still sent, as LastRequest shows.
  RunResult relative = TwAt({"policy", "acme/services/api", "--quiet"}, ws);
  ASSERT_EQ(0, relative.exitCode) << relative.Describe();
  EXPECT_EQ("", relative.out);
  EXPECT_EQ("/acme/services/api", LastRequest().path());

  // Cleared so that the count of zero below covers just the three refusals that follow: each has
  // to fail before anything reaches the server.
  server().journal().Clear();
  // The workspace root lies above /acme and names no canonical folder. That is a different message
  // from running outside a workspace, though the hint is the same.
  RunResult root = TwAt({"policy"}, ws);
  EXPECT_EQ(1, root.exitCode);
  EXPECT_EQ("cannot tell which folder that is\nhint: Pass a canonical folder, such as /acme/services.\n", root.err);
  RunResult outside = Tw({"policy"});
  EXPECT_EQ("not in a tarnwick workspace\nhint: Pass a canonical folder, such as /acme/services.\n", outside.err);
  RunResult two = Tw({"policy", "/a", "/b"});
  EXPECT_EQ(1, two.exitCode);
  EXPECT_EQ("expected at most 1 argument(s), got 2\nhint: Usage: tw policy [folder] [--ref <ref>]\n", two.err);
  EXPECT_EQ(0u, server().journal().Count(""));

  // --ref goes trimmed; the first commit's checks, before a later change.
  Commit({{"/acme/services/.tarnwick/checks.yaml", "version: 1\nchecks:\n  e2e: {run: make e2e}\n"}});
  // The new commit replaces `test` with `e2e`. Index 1 is the folder's own check, because the
  // inherited acme/lint comes first.
  RunResult now = Tw({"policy", "/acme/services", "--json"});
  EXPECT_EQ("acme/services/e2e", ParseOut(now.out)["checks"][1]["id"]);
  RunResult then = Tw({"policy", "/acme/services", "--ref", "  " + first_ + " ", "--json"});
  ASSERT_EQ(0, then.exitCode) << then.Describe();
  EXPECT_EQ(first_, LastRequest().ref());
  EXPECT_EQ("acme/services/test", ParseOut(then.out)["checks"][1]["id"]);
  EXPECT_EQ(first_, ParseOut(then.out)["commit_id"]);

  // Without the handler the server acts like one that lacks this call, and the client turns that
  // into "unsupported" with a hint. Nothing puts the handler back, so this stays at the end.
  server().RemoveHandler("AutomationService/GetFolderPolicy");
  RunResult old = Tw({"policy", "/acme", "--json"});
  EXPECT_EQ(1, old.exitCode);
  Json err = ParseOut(old.err)["error"];
  EXPECT_EQ("unsupported", err["code"]);
  EXPECT_EQ("this server does not run automations", err["message"]);
  EXPECT_EQ("Upgrade the server.", err["hint"]);
}

TEST_F(PolicyE2E, AnEmptyAnswer) {
  // No policy file, secret or runner pool was set up for /alice, yet the text form prints each
  // heading with a placeholder, and the commit is still known.
  RunResult r = Tw({"policy", "/alice/notes"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("folder: /alice/notes\n"
            "commit: " + first_ + "\n"
            "\nOwners:\n  (none)\n"
            "\nChecks:\n  (none)\n"
            "\nAutomations:\n  (none)\n"
            "\nSecrets:\n  (none)\n"
            "\nCI Runners:\n  (none configured on account)\n",
            r.out);
  EXPECT_EQ("", r.err);
  // A server that sends no commit leaves the commit line out.
  server().Handle<api::GetFolderPolicyRequest, api::FolderPolicyResponse>(
      "AutomationService/GetFolderPolicy",
      [](testserver::CallCtx&, const api::GetFolderPolicyRequest& req, api::FolderPolicyResponse* resp) {
        // Just the folder is filled in, so the other members keep their protobuf defaults, among
        // them the empty commit id.
        resp->set_folder(req.path());
        return grpc::Status::OK;
      });
  RunResult bare = Tw({"policy", "/alice/notes"});
  EXPECT_TRUE(HasPrefix(bare.out, "folder: /alice/notes\n\nOwners:\n  (none)\n")) << bare.out;
  // Unlike the text form, JSON leaves the empty sections out altogether, but keeps account and
  // commit_id as empty strings. The comparison is exact, down to the indentation and the final
  // newline.
  EXPECT_EQ("{\n  \"folder\": \"/alice/notes\",\n  \"account\": \"\",\n  \"commit_id\": \"\"\n}\n",
            Tw({"policy", "/alice/notes", "--json"}).out);
}

}  // namespace
}  // namespace tw::e2e
