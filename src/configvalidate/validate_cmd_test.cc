/*
 * Exercises the flag parsers, the classifier for legacy error messages and the search for missing
 * scripts. The first two run from tables of input and expected result. The script test creates a
 * real folder tree, because the check looks on disk, and builds the validation result by hand.
 * That result is then copied and reset to try warning mode and a path outside a .tarnwick folder.
 */
#include "configvalidate/validate_cmd.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "base/test_tmpdir.h"
#include "configvalidate/server_validate.h"
#include "proto/config/v1/validate.pb.h"

namespace tw::configvalidate {
namespace {

namespace cfg = tarnwick::config::v1;

// Joins code and message so that one comparison covers both. An error without a code falls back to
// its plain text.
std::string codeOf(const Err& err) {
  auto e = AsError(err);
  return e ? e->Code + ": " + e->Message : err.Text();
}

// Each text goes through all three parsers. An empty expected severity or target means the parser
// must refuse the text, while kind 0 is a success meaning no filter. Empty text thus gives
// "error", "both" and 0, and "owner" is refused twice but accepted as kind 3.
TEST(ValidateCmdTest, FlagParsers) {
  struct Case {
    const char* text;
    std::string severity, target;
    int kind;  // -1: invalid
  } cases[] = {
      {"", "error", "both", 0},        {" WARNING ", "warn", "", -1},  {"warn", "warn", "", -1},
      {"Local", "", "local", -1},      {"server", "", "server", -1},   {"owner", "", "", 3},
      {"Automation", "", "", 1},       {"checks", "", "", 2},          {"merge", "", "", 4},
      {"rules", "", "", -1},
  };
  for (const auto& c : cases) {
    auto s = parseValidateSeverity(c.text);
    EXPECT_EQ(s.ok() ? s->name : "", c.severity) << c.text;
    auto t = parseValidateTarget(c.text);
    EXPECT_EQ(t.ok() ? *t : "", c.target) << c.text;
    auto k = parseValidateKind(c.text);
    EXPECT_EQ(k.ok() ? *k : -1, c.kind) << c.text;
  }
  // The error quotes the value as typed, so the capital in "Loud" must survive even though
  // matching ignores case.
  EXPECT_EQ(codeOf(parseValidateSeverity("Loud").error()), "invalid_argument: invalid --severity \"Loud\"");
  EXPECT_EQ(codeOf(parseValidateKind("rules").error()), "invalid_argument: invalid --kind \"rules\"");
}

TEST(ValidateCmdTest, LegacyMessages) {
  struct Case {
    const char* message;
    const char* code;
    int line;
  } cases[] = {
      {"YAML: line 7: mapping values are not allowed", "syntax_error", 7},
      {"yaml: unmarshal errors:\n  line 3: field wat not found in type automations.rawFile", "unknown_field", 3},
      {"automation deploy: on is required", "schema_error", 0},
      {"deadline: 0 retries", "schema_error", 0},
      {"pipeline: 4: bad", "schema_error", 0},
      {"yaml: line 0: odd", "syntax_error", 0},
      {"inline 5: x", "schema_error", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyLegacyErrorCode(c.message), c.code) << c.message;
    EXPECT_EQ(extractLegacyLine(c.message), c.line) << c.message;
  }
}

TEST(ValidateCmdTest, ScriptCheckLooksUnderTheTarnwickFolder) {
  tw::testing::TempDir tmp;
  std::filesystem::path dir = std::filesystem::path(tmp.path()) / "web" / ".tarnwick";
  std::filesystem::create_directories(dir / "scripts");
  std::ofstream(dir / "scripts" / "present.sh") << "#!/bin/sh\n";

  // The path set on the result is only a label here. The lookup works from the absolute path
  // handed to the check, so the two need not agree.
  cfg::FileValidationResult r;
  r.set_path("web/.tarnwick/automations.yaml");
  r.set_valid(true);
  // The names are added out of order because protobuf maps promise no iteration order; the
  // expected alpha, mid, zeta shows that the issues come out sorted.
  auto* autos = r.mutable_automations()->mutable_automations();
  (*autos)["zeta"].mutable_action()->set_worker("./scripts/missing.sh");
  (*autos)["alpha"].mutable_action()->mutable_bash()->set_script(" scripts/gone.sh ");
  // The worker of this automation exists and only its step fails, so its one issue must name the
  // step in the message yet keep "mid" as the entry.
  cfg::Action* a = (*autos)["mid"].mutable_action();
  a->set_worker("scripts/present.sh");
  cfg::Step* s = a->add_steps();
  s->set_id("build");
  s->mutable_action()->set_worker("scripts/step.sh");
  // Not checked: absolute, above the folder, empty, a step inside a step.
  (*autos)["skip"].mutable_action()->set_worker("/usr/bin/true");
  (*autos)["up"].mutable_action()->set_worker("../../etc/x.sh");
  (*autos)["blank"].mutable_action()->set_worker("  ");
  s->mutable_action()->add_steps()->mutable_action()->set_worker("scripts/deep.sh");

  checkLocalAutomationScripts((dir / "automations.yaml").string(), &r, cfg::VALIDATION_SEVERITY_ERROR);
  ASSERT_EQ(r.issues_size(), 3);
  // The blanks around the script name are gone from both the name and the path in the message.
  EXPECT_EQ(r.issues(0).message(),
            "automation alpha: script scripts/gone.sh not found at " + (dir / "scripts/gone.sh").string());
  EXPECT_EQ(r.issues(1).message(),
            "automation mid: step build: script scripts/step.sh not found at " + (dir / "scripts/step.sh").string());
  EXPECT_EQ(r.issues(1).entry(), "mid");
  // The name keeps its leading "./" as written, while the path looked up is cleaned.
  EXPECT_EQ(r.issues(2).message(),
            "automation zeta: script ./scripts/missing.sh not found at " + (dir / "scripts/missing.sh").string());
  EXPECT_EQ(r.issues(2).code(), "missing_script");
  EXPECT_FALSE(r.valid());

  // In warn mode the file stays valid; outside a .tarnwick folder nothing is
  // checked.
  cfg::FileValidationResult w = r;
  // The copy still holds three issues and valid = false from the first run; without both resets
  // the checks below would prove nothing.
  w.clear_issues();
  w.set_valid(true);
  checkLocalAutomationScripts((dir / "automations.yaml").string(), &w, cfg::VALIDATION_SEVERITY_WARNING);
  EXPECT_EQ(w.issues_size(), 3);
  EXPECT_EQ(w.issues(0).severity(), cfg::VALIDATION_SEVERITY_WARNING);
  EXPECT_TRUE(w.valid());
  w.clear_issues();
  // Error severity is used again, so the empty result comes from the folder and not from warning
  // mode.
  checkLocalAutomationScripts((std::filesystem::path(tmp.path()) / "automations.yaml").string(), &w, cfg::VALIDATION_SEVERITY_ERROR);
  EXPECT_EQ(w.issues_size(), 0);
}

}  // namespace
}  // namespace tw::configvalidate
