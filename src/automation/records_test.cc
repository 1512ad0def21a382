// Run records, the key-value line, run details, log chunk routing and the
// template text.
#include "automation/records.h"

#include <sstream>

#include <gtest/gtest.h>

#include "proto/core/v1/automation.pb.h"

namespace tw::automation {
namespace {

namespace api = tarnwick::core::v1;

// Checks run records, log chunk routing and template details against exact expected output, using
// a runner whose two outputs are string streams. The tests build messages or records by hand, and
// the text tests compare the captured output as a whole, so a changed label, order or separator
// fails them. The runner only points at the buffers, so a streams object has to outlive the
// runners made from it. String streams are not terminals, which is why log bytes arrive raw here.
struct streams {
  std::ostringstream out, err;
  cli::Runner runner() {
    cli::Runner r;
    r.Stdout = &out;
    r.Stderr = &err;
    return r;
  }
};

TEST(RunRecordTest, ChangesetHandleAndOmittedKeys) {
  struct Case {
    std::string changesetID, want;
  };
  // A cs_ prefix is dropped before the first ten characters are taken, so the first case yields
  // 0123456789; an id without the prefix is simply cut to ten.
  const Case cases[] = {
      {"cs_" + std::string("0123456789abcdefghijklmnop"), "0123456789"},
      {"abcdefghijklmno", "abcdefghij"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.changesetID);
    api::AutomationRun run;
    run.set_id("run_1");
    run.set_changeset_id(c.changesetID);
    Json j = automationRunToOutput(run).ToJSON();
    // An empty handle must remove the key, not leave an empty string behind.
    if (c.want.empty()) {
      EXPECT_FALSE(j.contains("changeset"));
    } else {
      EXPECT_EQ(c.want, j["changeset"]);
    }
  }
  // Always-present members stay, empty ones are left out.
  api::AutomationRun run;
  run.set_id("run_2");
  Json j = automationRunToOutput(run).ToJSON();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // attempt and max_attempts are expected although both are zero. Comparing vectors also fixes the
  // order of the keys.
  EXPECT_EQ((std::vector<std::string>{"id", "automation", "status", "event", "event_id", "action", "attempt",
                                      "max_attempts", "created_at"}),
            keys);
}

TEST(RunRecordTest, KeyValueLine) {
  EXPECT_EQ("", formatKVMap({}));
  EXPECT_EQ("a=1 b=2", formatKVMap({{"b", "2"}, {"a", "1"}}));
  // Capital B sorts before a because keys compare by byte, 0x42 before 0x61.
  EXPECT_EQ("B=x a=two words", formatKVMap({{"a", "two words"}, {"B", "x"}}));
}

// Outputs, FinishedAt and DetailsURL stay unset on the parent run, so the expected text also
// proves that their lines are left out.
TEST(RunRecordTest, DetailsWithStepRuns) {
  automationRunOutput run;
  run.ID = "run_1";
  run.Automation = "svc/deploy";
  run.Action = "steps";
  run.Status = "failed";
  run.Event = "manual";
  run.EventID = "evt_1";
  run.Attempt = 1;
  run.MaxAttempts = 3;
  run.CreatedAt = "2026-01-02T03:04:05Z";
  run.TemplateID = "acme/ci/ship";
  run.TemplateCommitID = "sha256:abc";
  run.ParentRunID = "run_0";
  // StepID stays empty, so the parent line ends in "(step #2)" with no name.
  run.StepIndex = 2;
  run.TriggeredBy = "alice";
  run.TriggeredByKind = "person";
  run.Inputs = {{"b", "2"}, {"a", "1"}};
  run.Changeset = "0123456789";
  // The raw escape byte must come out as visible \x1b even though the output is no terminal.
  run.Error = "boom\x1b[31m";
  automationRunOutput first, second, third;
  first.StepIndex = 1;
  first.StepID = "build";
  first.Status = "succeeded";
  first.Action = "bash";
  first.ID = "run_s1";
  first.Outputs = {{"k", "v"}};
  // This step and the next leave StepIndex and StepID unset, so their numbers 2 and 3 and the
  // labels step_2 and step_3 come from their positions.
  second.Status = "failed";
  second.Action = "worker";
  second.ID = "run_s2";
  second.Error = std::string(150, 'x') + "\n" + std::string(149, 'y');  // 300 bytes
  third.Status = "queued";
  third.Action = "http";
  third.ID = "run_s3";
  run.Steps = {first, second, third};
  streams s;
  printAutomationRunDetails(s.runner(), run);
  // The newline becomes a space, which keeps the text at 300 bytes. The summary holds the first
  // 197 (150 x, the space and 46 y) plus three dots, 200 in all.
  std::string flat = std::string(150, 'x') + " " + std::string(149, 'y');
  EXPECT_EQ("run: run_1\n"
            "automation: svc/deploy (steps)\n"
            "status: failed\n"
            "event: manual evt_1\n"
            "attempt: 1 of 3\n"
            "created: 2026-01-02T03:04:05Z\n"
            "template: acme/ci/ship @sha256:abc\n"
            "parent_run: run_0 (step #2)\n"
            "triggered_by: alice (person)\n"
            "inputs: a=1 b=2\n"
            "changeset: 0123456789\n"
            "error: boom\\x1b[31m\n"
            "steps:\n"
            "  1. build\tsucceeded\tbash\trun_s1\toutputs k=v\n"
            "  2. step_2\tfailed\tworker\trun_s2\t" +
                flat.substr(0, 197) +
                "...\n"
                "  3. step_3\tqueued\thttp\trun_s3\n",
            s.out.str());
}

TEST(RunRecordTest, LogChunksGoToTheirStreamUnchanged) {
  streams s;
  cli::Runner r = s.runner();
  // The empty and the unknown stream name both have to land on standard output, after "one".
  const std::pair<std::string, std::string> chunks[] = {
      {"stdout", "one\n"}, {"stderr", "two\x1b[2J"}, {"", "three"}, {"other", "\r\nfour"}};
  for (const auto& [stream, text] : chunks) {
    api::AutomationRunLog l;
    l.set_stream(stream);
    l.set_chunk(text);
    printRunLogChunk(r, l);
  }
  // Not a terminal: the bytes as stored, no newline added.
  EXPECT_EQ("one\nthree\r\nfour", s.out.str());
  EXPECT_EQ("two\x1b[2J", s.err.str());
}

TEST(RunRecordTest, PrintRunQuietAndJSON) {
  api::AutomationRun run;
  run.set_id("run_9");
  run.set_automation_id("deploy");
  streams s;
  cli::Options quiet;
  quiet.Quiet = true;
  // An Err is true when it holds an error, so EXPECT_FALSE means the call succeeded.
  EXPECT_FALSE(printAutomationRun(s.runner(), "queued", run, quiet));
  EXPECT_EQ("", s.out.str());
  // The buffer is reused: the quiet call wrote nothing, so it now holds just this call's line.
  EXPECT_FALSE(printAutomationRun(s.runner(), "canceled", run, cli::Options{}));
  EXPECT_EQ("canceled run run_9 of deploy\n", s.out.str());
  streams j;
  // Copied from quiet, so Quiet is still set and the record must be written regardless.
  cli::Options json = quiet;
  json.Format = "json";
  EXPECT_FALSE(printAutomationRun(j.runner(), "queued", run, json));
  EXPECT_NE(std::string::npos, j.out.str().find("\"id\": \"run_9\""));
}

TEST(RunRecordTest, TemplateText) {
  api::InspectAutomationTemplateResponse resp;
  resp.set_resolved_ref("refs/tags/v1");
  resp.set_commit_id("sha256:c1");
  resp.set_folder("/acme/ci");
  resp.add_available_tags("v1");
  resp.add_available_tags("v2");
  // The field is called template, a C++ keyword, so the generated accessor ends in an underscore.
  api::AutomationDefinition* d = resp.mutable_template_();
  d->set_id("ci/ship");
  d->set_action("bash");
  d->mutable_bash()->set_runtime("node");
  d->mutable_bash()->set_script("ship.sh");
  // Egress shows up twice: inside the action's parentheses, between runtime and script, and on its
  // own line.
  d->set_egress("http-gate");
  d->set_description("Ships it");
  d->add_secrets("NPM");
  d->add_secrets("GH");
  auto* in = d->add_inputs();
  // env has no default, options or description and so gives the shortest form; mode below uses all
  // three.
  in->set_name("env");
  in->set_type("string");
  in->set_required(true);
  in = d->add_inputs();
  in->set_name("mode");
  in->set_type("choice");
  in->set_default_value("fast");
  in->add_options("fast");
  in->add_options("slow");
  in->set_description("how");
  streams s;
  printAutomationTemplateInspect(s.runner(), resp, automationspec::automationDefToOutput(d));
  EXPECT_EQ("template: ci/ship\n"
            "resolved_ref: refs/tags/v1\n"
            "commit: sha256:c1\n"
            "folder: /acme/ci\n"
            "action: bash (node http-gate ship.sh)\n"
            "description: Ships it\n"
            "egress: http-gate\n"
            "secrets: NPM, GH\n"
            "inputs:\n"
            "  env (string, required)\n"
            "  mode (choice, optional, default=fast, options=fast|slow) \u2014 how\n"
            "tags: v1, v2\n",
            s.out.str());
}

}  // namespace
}  // namespace tw::automation
