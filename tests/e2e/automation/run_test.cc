// automation run, rerun and cancel through the binary: inputs from flags and
// prompts (under a pseudo-terminal), the confirmation, the refusals without
// a terminal, --yes, --from-changeset, following the new run, and the
// server's judgement of what reaches it.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "e2e/automation/automation_e2e.h"
#include "proto/core/v1/automation.pb.h"

namespace tw::e2e {
namespace {

namespace api = tarnwick::core::v1;
namespace fs = std::filesystem;

// In the C++ source `\\e` leaves `\e` in the YAML, which its double quotes turn into a real escape
// byte, so the description and the confirmation both carry terminal codes. The entries differ on
// purpose: deploy has inputs and a confirmation, pipeline requires a human, and nightly has no
// manual trigger.
constexpr const char* kAutomations =
    "version: 1\n"
    "automations:\n"
    "  deploy:\n"
    "    on: [manual]\n"
    "    inputs:\n"
    "      region: {type: string, required: true}\n"
    "      env: {type: choice, options: [staging, prod], required: true, description: \"Target \\e[31menv\"}\n"
    "      tag: {type: string, required: true, default: latest}\n"
    "      note: {type: string}\n"
    "    manual: {confirm: \"Deploy \\e[2Jnow?\"}\n"
    "    action: {worker: deploy.js}\n"
    "  pipeline:\n"
    "    on: [manual]\n"
    "    manual: {require_human: true}\n"
    "    action: {steps: [{id: build, bash: {run: make}}, {worker: b.js}]}\n"
    "  nightly: {on: [push], action: {worker: n.js}}\n";

class RunE2E : public AutomationE2E {
 protected:
  void SetUp() override {
    AutomationE2E::SetUp();
    Commit({{"/acme/services/.tarnwick/automations.yaml", kAutomations}});
  }
  // Without a journal entry the EXPECT records the failure and a default request comes back, so
  // callers go on to compare empty fields instead of dereferencing an empty optional.
  api::RunAutomationRequest LastRun() {
    auto e = server().journal().Last("AutomationService/RunAutomation");
    EXPECT_TRUE(e.has_value());
    return e ? e->Request<api::RunAutomationRequest>() : api::RunAutomationRequest();
  }
  // A protobuf map has no fixed iteration order; copying it into std::map lets tests compare the
  // whole set at once, so an unexpected extra input fails as well as a missing one.
  std::map<std::string, std::string> Inputs(const api::RunAutomationRequest& r) {
    return {r.inputs().begin(), r.inputs().end()};
  }
};

TEST_F(RunE2E, FlagsCarryEverythingWithoutATerminal) {
  // Each -i splits at its first `=`, so `note=a=b=c` gives note the value `a=b=c`. The key is
  // trimmed but the value is not: ` region = us,east` replaces the earlier region with ` us,east`,
  // leading space included. --yes stands in for the confirmation that deploy asks for.
  RunResult r = Auto({"run", "services/deploy", "--account", "acme", "-i", "region=eu,west", "-i", "env=prod", "-i", "note=a=b=c",
                      "-i", " region = us,east", "--yes", "--account", "acme"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  api::RunAutomationRequest req = LastRun();
  EXPECT_EQ("acme", req.account());
  EXPECT_EQ("services/deploy", req.automation_id());
  EXPECT_EQ("", req.ref());
  EXPECT_FALSE(req.definition_from_changeset());
  // A later value for a key replaces an earlier one; commas stay.
  EXPECT_EQ((std::map<std::string, std::string>{{"env", "prod"}, {"note", "a=b=c"}, {"region", " us,east"}}),
            Inputs(req));
  // The run id is generated, so it is read back from the list before the exact output line can be
  // built. Exactly one listed run also shows that the command queued nothing twice.
  Json doc = ParseOut(Auto({"runs", "--account", "acme", "--json"}).out);
  ASSERT_EQ(1u, doc["runs"].size());
  std::string id = doc["runs"][0]["id"];
  EXPECT_EQ("queued run " + id + " of services/deploy\n", r.out);
  // The server filled the default in.
  EXPECT_EQ("latest", doc["runs"][0]["inputs"]["tag"]);
  EXPECT_EQ("alice", doc["runs"][0]["triggered_by"]);
}

TEST_F(RunE2E, RefusalsWithoutATerminal) {
  struct Case {
    std::vector<std::string> args;
    std::string code, message, hint;
  };
  // The first row lacks both region and --yes, and the missing input is what gets reported, so
  // inputs are checked before the confirmation. In the second, `region=` counts as given although
  // it is empty, and the command gets as far as the confirmation. The parsed JSON message holds
  // the raw escape byte, unlike the text shown at a terminal.
  const Case cases[] = {
      {{"-i", "env=prod"}, "invalid_argument", "required input \"region\" is missing",
       "Pass --input region=<value>."},
      {{"-i", "env=prod", "-i", "region="}, "confirmation_required", "Deploy \x1b[2Jnow?",
       "Pass --yes to confirm non-interactively."},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"run", "services/deploy", "--account", "acme", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Auto(args);
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    Json e = ErrorOf(r);
    EXPECT_EQ(c.code, e.value("code", ""));
    EXPECT_EQ(c.message, e.value("message", ""));
    EXPECT_EQ(c.hint, e.value("hint", ""));
  }
  // No recorded call means that both refusals came from the client, before anything was sent.
  EXPECT_EQ(0u, Calls("AutomationService/RunAutomation"));
  // --non-interactive at a terminal is refused the same way.
  auto pty = TwPty({"automation", "run", "services/deploy", "--account", "acme", "--non-interactive", "-i", "env=prod"});
  ASSERT_TRUE(pty);
  RunResult p = pty->Wait();
  EXPECT_EQ(1, p.exitCode) << p.Describe();
  EXPECT_NE(std::string::npos, p.out.find("required input \"region\" is missing")) << p.out;
  EXPECT_EQ(0u, Calls("AutomationService/RunAutomation"));
}

TEST_F(RunE2E, ServerJudgesWhatReachesIt) {
  struct Case {
    std::string token;
    std::vector<std::string> args;
    std::string code;
  };
  // The rows need to get past the client's own checks. nightly is triggered by push only, none
  // does not exist, dev is not among the options staging and prod, and pipeline requires a human.
  // The third row passes region and --yes so that neither a missing input nor the confirmation
  // stops it first.
  const Case cases[] = {
      {"tok-alice", {"services/nightly"}, "failed_precondition"},
      {"tok-alice", {"services/none"}, "not_found"},
      {"tok-alice", {"services/deploy", "-i", "env=dev", "-i", "region=x", "--yes"}, "invalid_argument"},
      {"tok-robo", {"services/pipeline", "--account", "acme"}, "permission_denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // The token is replaced for each row, because the last one runs as a different user from the
    // first three.
    SetEnv("TW_TOKEN", c.token);
    std::vector<std::string> args = {"run", "--account", "acme", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Auto(args);
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    EXPECT_FALSE(ErrorOf(r).value("code", "").empty()) << r.Describe();
  }
  // One call per row: even `env=dev`, which the definition rules out, is left for the server to
  // refuse.
  EXPECT_EQ(4u, Calls("AutomationService/RunAutomation"));
}

TEST_F(RunE2E, PromptsAtATerminal) {
  // The working directory is services/api, one level below the folder whose .tarnwick defines
  // deploy, so the bare name has to be resolved through a parent folder to `services/deploy`.
  fs::path ws = Workspace("ws", "acme", {"/acme"}, {"services/api"});
  RunOptions o;
  o.cwd = ws / "acme" / "services" / "api";
  // A bare name from the workspace folder; inputs asked in the listed order.
  auto pty = TwPty({"automation", "run", "deploy", "-i", "note=n"}, o);
  ASSERT_TRUE(pty);
  // env is asked first although the YAML declares region first. The escape byte from the
  // description must appear as the four visible characters `\x1b`, so that it cannot act on the
  // terminal.
  ASSERT_TRUE(pty->Expect("env (staging|prod) - Target \\x1b[31menv: ")) << pty->Output();
  // SendLine gives a false value on success, hence ASSERT_FALSE. Waiting for each prompt before
  // answering keeps every answer paired with its question.
  ASSERT_FALSE(pty->SendLine("  prod "));
  ASSERT_TRUE(pty->Expect("region: ")) << pty->Output();
  ASSERT_FALSE(pty->SendLine("eu"));
  ASSERT_TRUE(pty->Expect("Deploy \\x1b[2Jnow? [y/N]: ")) << pty->Output();
  // The confirmation ignores surrounding blanks and letter case, so ` Yes ` is accepted.
  ASSERT_FALSE(pty->SendLine(" Yes "));
  RunResult r = pty->Wait();
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_NE(std::string::npos, r.out.find("queued run ")) << r.out;
  api::RunAutomationRequest req = LastRun();
  EXPECT_EQ("services/deploy", req.automation_id());
  // The typed `  prod ` arrives as `prod`: prompted answers are trimmed, unlike -i values. tag is
  // neither asked for nor sent, as its default is left to the server.
  EXPECT_EQ((std::map<std::string, std::string>{{"env", "prod"}, {"note", "n"}, {"region", "eu"}}), Inputs(req));

  // The confirmation declined, or an empty answer: nothing is queued.
  const std::pair<std::vector<std::string>, std::string> declined[] = {
      {{"n"}, "automation run canceled"},
      {{""}, "automation run canceled"},
  };
  for (const auto& [answers, message] : declined) {
    // Both required inputs are given as flags, so the confirmation is the only question left.
    auto p = TwPty({"automation", "run", "services/deploy", "--account", "acme", "-i", "env=prod", "-i", "region=eu"});
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->Expect("[y/N]: ")) << p->Output();
    ASSERT_FALSE(p->SendLine(answers[0]));
    RunResult d = p->Wait();
    EXPECT_EQ(1, d.exitCode) << d.Describe();
    EXPECT_NE(std::string::npos, d.out.find(message)) << d.out;
  }
  // --yes skips the confirmation but not the questions for missing inputs. An answer of blanks
  // trims to nothing and is refused, whereas an empty value given with -i is accepted as present.
  auto empty = TwPty({"automation", "run", "services/deploy", "--account", "acme", "--yes"});
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->Expect("env (staging|prod)")) << empty->Output();
  ASSERT_FALSE(empty->SendLine("   "));
  RunResult e = empty->Wait();
  EXPECT_EQ(1, e.exitCode) << e.Describe();
  EXPECT_NE(std::string::npos, e.out.find("required input \"env\" is empty")) << e.out;
  // The single call is the confirmed run at the top of this test; the two declined runs and the
  // empty answer added none.
  EXPECT_EQ(1u, Calls("AutomationService/RunAutomation"));
}

TEST_F(RunE2E, FromChangesetAsksNothing) {
  // The patchset replaces the whole automations file with one that defines only fresh, while the
  // landed file from SetUp stays as it was.
  Control("changeset.put",
          {{"id", "cs_00112233445566778899aabbcc"},
           {"authoring_slice", {{"account", "acme"}, {"slice", "app"}}},
           {"status", "open"},
           {"patchsets",
            {{{"id", "ps_1"},
              {"number", 1},
              {"file_edits",
               {{{"op", "upsert"},
                 {"path", "/acme/services/.tarnwick/automations.yaml"},
                 {"data", "version: 1\nautomations:\n  fresh: {on: [manual], action: {worker: f.js}}\n"}}}}}}}});
  fs::path ws = Workspace("ws", "acme", {"/acme"}, {"services"});
  // The changeset is named by the first ten digits after `cs_`; the request must carry the full
  // id.
  RunResult r = Auto({"run", "fresh", "--from-changeset", "0011223344"}, ws / "acme" / "services");
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  api::RunAutomationRequest req = LastRun();
  EXPECT_EQ("services/fresh", req.automation_id());
  EXPECT_TRUE(req.definition_from_changeset());
  EXPECT_EQ("cs_00112233445566778899aabbcc", req.changeset_id());
  // The definition is not looked up beforehand, so the client has no inputs or confirmation to ask
  // about. This count must be taken before the next command, which runs without the changeset.
  EXPECT_EQ(0u, Calls("AutomationService/ListAutomations"));
  // The definition that has not landed is not on the main line.
  RunResult main = Auto({"run", "services/fresh", "--account", "acme", "--json"});
  EXPECT_EQ("not_found", ErrorOf(main).value("code", "")) << main.Describe();
}

TEST_F(RunE2E, FollowTheNewRun) {
  // Each element of next_run_polls is what one successive poll reports: first running with a link
  // and a log chunk, then failed with an error.
  Control("automation.behaviour",
          {{"next_run_polls",
            {{{"status", "running"}, {"details_url", "https://ci/1"}, {"logs", {{{"chunk", "hello\n"}}}}},
             {{"status", "failed"}, {"error", "exit 1"}}}}});
  RunResult r = Auto({"run", "services/deploy", "--account", "acme", "-i", "env=prod", "-i", "region=eu", "--yes", "-f"});
  // With -f the exit code follows the outcome of the run, so a run that was queued without trouble
  // still gives 1 when it fails.
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  // Only the log goes to stdout; the notes about progress go to stderr, which keeps piped output
  // free of them.
  EXPECT_EQ("hello\n", r.out);
  std::vector<std::string> lines = Split(r.err, "\n");
  // This has to be an ASSERT, since the lines are indexed right below.
  ASSERT_GE(lines.size(), 3u) << r.err;
  EXPECT_TRUE(HasPrefix(lines[0], "started run run_")) << r.err;
  EXPECT_EQ("details: https://ci/1", lines[1]);
  EXPECT_NE(std::string::npos, r.err.find("ended with status failed: exit 1")) << r.err;

  // Quiet: no "started" note, the log and progress all the same.
  Control("automation.behaviour", {{"next_run_polls", {{{"status", "succeeded"}, {"logs", {{{"chunk", "ok\n"}}}}}}}});
  RunResult q = Auto({"run", "services/deploy", "--account", "acme", "-i", "env=prod", "-i", "region=eu", "--yes", "-f", "--quiet"});
  EXPECT_EQ(0, q.exitCode) << q.Describe();
  EXPECT_EQ("ok\n", q.out);
  EXPECT_EQ("", q.err);

  // A new run's log past one page, written before the end: all of it.
  Control("automation.behaviour", {{"log_page_size", 20}});
  Json many = Json::array();
  std::string want;
  // 45 chunks go well past the page size of 20, and the only scripted poll already says succeeded,
  // so the client must keep reading pages after it has seen the final status. Building `want` in
  // the same loop makes a lost, repeated or reordered chunk show up.
  for (int i = 0; i < 45; ++i) {
    many.push_back({{"chunk", std::to_string(i) + "\n"}});
    want += std::to_string(i) + "\n";
  }
  Control("automation.behaviour", {{"next_run_polls", {{{"status", "succeeded"}, {"logs", many}}}}});
  RunResult paged = Auto({"run", "services/deploy", "--account", "acme", "-i", "env=prod", "-i", "region=eu", "--yes", "-f"});
  EXPECT_EQ(0, paged.exitCode) << paged.Describe();
  EXPECT_EQ(want, paged.out);

  // JSON: the queued run's record, no following.
  server().journal().Clear();
  RunResult j = Auto({"run", "services/deploy", "--account", "acme", "-i", "env=prod", "-i", "region=eu", "--yes", "-f", "--json"});
  ASSERT_EQ(0, j.exitCode) << j.Describe();
  EXPECT_EQ("queued", ParseOut(j.out)["status"]);
  EXPECT_EQ(0u, Calls("AutomationService/GetAutomationRun"));
}

TEST_F(RunE2E, RerunAndCancel) {
  // The runs are planted directly in the states needed, one finished and one not, without going
  // through the run command.
  std::string done = PutRun({{"status", "failed"}, {"inputs", {{"a", "1"}}}});
  std::string going = PutRun({{"status", "running"}});
  // The id is padded with blanks to show that the argument is trimmed.
  RunResult re = Auto({"rerun", " " + done + " "});
  ASSERT_EQ(0, re.exitCode) << re.Describe();
  // With a limit of 1 the list must return the newest run first, or this would pick up one of the
  // planted runs. The comparison with `done` confirms that a rerun creates a new record instead of
  // reviving the old one.
  std::string fresh = ParseOut(Auto({"runs", "--account", "acme", "--limit", "1", "--json"}).out)["runs"][0]["id"];
  EXPECT_NE(done, fresh);
  EXPECT_EQ("queued run " + fresh + " of deploy\n", re.out);
  RunResult c = Auto({"cancel", going});
  ASSERT_EQ(0, c.exitCode) << c.Describe();
  EXPECT_EQ("canceled run " + going + " of deploy\n", c.out);
  // Reading the run again shows that the cancel was stored with an end time, not merely printed.
  Json shown = ParseOut(Auto({"show", going, "--json"}).out);
  EXPECT_EQ("canceled", shown["status"]);
  EXPECT_FALSE(shown.value("finished_at", "").empty());
  // Only finished runs rerun, only unfinished ones cancel.
  EXPECT_EQ(1, Auto({"rerun", fresh}).exitCode);
  EXPECT_EQ(1, Auto({"cancel", done}).exitCode);
  EXPECT_EQ("canceled", ParseOut(Auto({"cancel", fresh, "--json"}).out)["status"]);
}

}  // namespace
}  // namespace tw::e2e
