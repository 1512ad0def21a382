#include "configvalidate/validate.h"

#include <gtest/gtest.h>

#include "configvalidate/validate_internal.h"
#include "proto/config/v1/validate.pb.h"

namespace tw::configvalidate {
namespace {

namespace cfg = tarnwick::config::v1;

// Leaves the kind unset, so the validator has to work it out from the path unless a test sets it
// afterwards.
std::vector<cfg::ConfigFileInput> inputs(std::vector<std::pair<std::string, std::string>> files) {
  std::vector<cfg::ConfigFileInput> out;
  for (auto& [path, content] : files) {
    cfg::ConfigFileInput in;
    in.set_path(path);
    in.set_content(content);
    out.push_back(in);
  }
  return out;
}

// The pointers refer to elements of v, so v must outlive them and must not grow afterwards: a
// push_back can move the elements.
std::vector<const cfg::ConfigFileInput*> ptrs(const std::vector<cfg::ConfigFileInput>& v) {
  std::vector<const cfg::ConfigFileInput*> out;
  for (const auto& in : v) out.push_back(&in);
  return out;
}

// The file must sit directly in .tarnwick and its name is case-sensitive, so "Checks.yaml" and
// "x/checks.yaml" are unknown. Backslashes, outer blanks and "./" parts are evened out first.
TEST(ValidateTest, KindFromPath) {
  struct Case {
    const char* path;
    int want;  // 0: unknown
  } cases[] = {
      {".tarnwick/automations.yaml", 1}, {"web/.tarnwick/checks.yaml", 2}, {"/a/.tarnwick/owners.yaml", 3},
      {"a\\.tarnwick\\merge.yaml", 4},   {" a/./.tarnwick/merge.yaml ", 4}, {"a/.tarnwick/Checks.yaml", 0},
      {"a/tarnwick/checks.yaml", 0},     {"checks.yaml", 0},                 {"a/.tarnwick/x/checks.yaml", 0},
      {"", 0},                           {"/", 0},                           {".", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto k = KindFromPath(c.path);
    EXPECT_EQ(k ? static_cast<int>(*k) : 0, c.want);
  }
}

// The result starts with a slash whether or not the input did. A trailing .tarnwick is dropped, so
// "web/.tarnwick/owners.yaml" gives "/web", while "tools/owners.yaml" keeps its own folder. A
// leading ".." is kept, not resolved.
TEST(ValidateTest, FolderFromConfigPath) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"web/.tarnwick/owners.yaml", "/web"}, {"/web/.tarnwick/owners.yaml", "/web"}, {".tarnwick/owners.yaml", "/"},
      {"tools/owners.yaml", "/tools"},       {"web\\.tarnwick\\merge.yaml", "/web"}, {"", "/"},
      {"owners.yaml", "/"},                  {"../x/.tarnwick/merge.yaml", "/../x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(folderFromConfigPath(c.path), c.want);
  }
}

TEST(ValidateTest, ClassifyAndLine) {
  struct Case {
    const char* message;
    const char* code;
    int line;
  } cases[] = {
      {"x: yaml: unmarshal errors:\n  line 3: field foo not found in type r", "unknown_field", 3},
      {"yaml: line 7: did not find expected key", "syntax_error", 7},
      {"parse: YAML: Line 2: bad", "syntax_error", 0},
      {"cannot unmarshal thing", "syntax_error", 0},
      {"yaml alias nesting exceeds 32 levels", "syntax_error", 0},
      {"yaml node count exceeds 10000", "syntax_error", 0},
      {"/a/.tarnwick/merge.yaml: EOF", "syntax_error", 0},
      {"  EOF \n", "syntax_error", 0},
      {"EOF!", "schema_error", 0},
      {"notyaml: x", "schema_error", 0},
      {"rule 1: paths is required", "schema_error", 0},
      {"at line 0: x", "schema_error", 0},
      {"outline 5: x", "schema_error", 0},
      {"line 99999999999: x", "schema_error", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(classifyErrorCode(c.message), c.code);
    EXPECT_EQ(extractLine(c.message), c.line);
  }
}

// With nothing to check the answer is valid, and the schema version is still filled in.
TEST(ValidateTest, EmptySet) {
  cfg::ValidateConfigResponse r = ValidateFiles({}, cfg::VALIDATION_SEVERITY_ERROR, true);
  EXPECT_TRUE(r.valid());
  EXPECT_EQ(r.schema_version(), "v1");
  EXPECT_EQ(r.files_size(), 0);
  EXPECT_EQ(r.issues_size(), 0);
  EXPECT_EQ(r.error_count(), 0);
  EXPECT_EQ(r.warning_count(), 0);
}

TEST(ValidateTest, OwnersMergeAndUnknownFiles) {
  auto in = inputs({
      {"z/.tarnwick/owners.yaml", "version: 1\nowners:\n  - paths: [a, b]\n    owners: [X]\n  - paths: [c]\n    owners: [y]\n"},
      {"m/.tarnwick/merge.yaml", "version: 1\nrules:\n  - paths: [a]\n    merge: theirs\n"},
      {"notes/owners.yaml", "whatever"},
      {"a\\.tarnwick\\merge.yaml", "version: 1\nbogus: 1\n"},
  });
  // This must come before ptrs(), since growing the vector could move the inputs and leave the
  // pointers dangling.
  in.push_back(cfg::ConfigFileInput());  // a nameless input of no kind
  auto p = ptrs(in);
  // A null input is skipped without a result: six pointers go in and five files come out.
  p.insert(p.begin(), nullptr);
  cfg::ValidateConfigResponse r = ValidateFiles(p, cfg::VALIDATION_SEVERITY_ERROR, true);
  ASSERT_EQ(r.files_size(), 5);
  std::vector<std::string> order;
  for (const auto& f : r.files()) order.push_back(f.path());
  EXPECT_EQ(order, (std::vector<std::string>{"", "a\\.tarnwick\\merge.yaml", "m/.tarnwick/merge.yaml",
                                             "notes/owners.yaml", "z/.tarnwick/owners.yaml"}));
  EXPECT_FALSE(r.valid());
  // One error each from the nameless input, the unknown key, the refused merge value and the file
  // outside .tarnwick; the owners file adds none.
  EXPECT_EQ(r.error_count(), 4);

  const auto& back = r.files(1);
  EXPECT_EQ(back.kind(), cfg::CONFIG_KIND_MERGE);
  ASSERT_EQ(back.issues_size(), 1);
  EXPECT_EQ(back.issues(0).code(), "unknown_field");
  EXPECT_EQ(back.issues(0).line(), 2);
  EXPECT_EQ(back.issues(0).message(),
            "/a/.tarnwick/merge.yaml: yaml: unmarshal errors:\n  line 2: field bogus not found in type mergerules.rawFile");

  // A merge rule problem is reported for the file as a whole, so its entry stays empty.
  const auto& theirs = r.files(2);
  EXPECT_FALSE(theirs.valid());
  EXPECT_EQ(theirs.issues(0).code(), "schema_error");
  EXPECT_EQ(theirs.issues(0).entry(), "");

  const auto& unknown = r.files(3);
  EXPECT_EQ(unknown.kind(), cfg::CONFIG_KIND_UNSPECIFIED);
  EXPECT_EQ(unknown.issues(0).code(), "unsupported_config");
  EXPECT_EQ(unknown.issues(0).message(),
            "unsupported config file \"notes/owners.yaml\" (supported under .tarnwick/: automations.yaml, checks.yaml, "
            "owners.yaml, merge.yaml)");

  // Each rule is one entry, named by its paths joined with a comma, so two rules give a count of 2
  // and the first is "a, b". The owner "X" comes back in lower case.
  const auto& owners = r.files(4);
  EXPECT_TRUE(owners.valid());
  EXPECT_EQ(owners.entry_count(), 2);
  EXPECT_EQ(owners.entries(0), "a, b");
  ASSERT_TRUE(owners.has_owners());
  EXPECT_EQ(owners.owners().dir(), "/z");
  EXPECT_EQ(owners.owners().owners(0).owners(0), "x");

  // The response lists every file's issues in file order.
  ASSERT_EQ(r.issues_size(), 4);
  // The nameless file sorts first because an empty path precedes any other; "notes/owners.yaml" is
  // the last file with an issue, as the owners file behind it has none.
  EXPECT_EQ(r.issues(0).path(), "");
  EXPECT_EQ(r.issues(3).path(), "notes/owners.yaml");

  // Without the switch no parsed form is attached.
  cfg::ValidateConfigResponse bare = ValidateFiles(ptrs(in), cfg::VALIDATION_SEVERITY_ERROR, false);
  EXPECT_FALSE(bare.files(4).has_owners());
}

// Warning mode changes the severity and the verdict, not the findings: broken YAML and an
// unsupported file keep their codes but count as two warnings, and both files stay valid.
TEST(ValidateTest, WarningMode) {
  auto in = inputs({{".tarnwick/merge.yaml", "rules: [\n"}, {"x.yaml", ""}});
  cfg::ValidateConfigResponse r = ValidateFiles(ptrs(in), cfg::VALIDATION_SEVERITY_WARNING, true);
  EXPECT_TRUE(r.valid());
  EXPECT_EQ(r.error_count(), 0);
  EXPECT_EQ(r.warning_count(), 2);
  EXPECT_TRUE(r.files(0).valid());
  EXPECT_EQ(r.files(0).issues(0).code(), "syntax_error");
  EXPECT_EQ(r.files(0).issues(0).severity(), cfg::VALIDATION_SEVERITY_WARNING);
  EXPECT_TRUE(r.files(1).valid());
}

// A kind set on the input beats the one its path suggests, in both directions.
TEST(ValidateTest, GivenKindWins) {
  auto in = inputs({{"tools/rules.yaml", "version: 1\n"}, {"y/.tarnwick/merge.yaml", "version: 1\n"}});
  // The path alone would be of no known kind; with the kind given, the file is parsed as merge
  // rules and takes its own folder, "/tools", as its scope.
  in[0].set_kind(cfg::CONFIG_KIND_MERGE);
  // The path says merge, yet the unknown number 9 is kept and reported as unsupported instead of
  // falling back to the path.
  in[1].set_kind(static_cast<cfg::ConfigKind>(9));
  cfg::ValidateConfigResponse r = ValidateFiles(ptrs(in), cfg::VALIDATION_SEVERITY_ERROR, true);
  EXPECT_TRUE(r.files(0).valid());
  EXPECT_EQ(r.files(0).merge().dir(), "/tools");
  EXPECT_EQ(r.files(1).kind(), 9);
  EXPECT_EQ(r.files(1).issues(0).code(), "unsupported_config");
}

TEST(ValidateTest, KindsWithoutAParserAreNeverValid) {
  // A build whose checks parser is missing reports the file, never as valid.
  KindParsers none;
  // Only this slot is filled. The automations slot stays an empty std::function, so the input
  // lists nothing but a checks file. The unsupported flag must decide the code, not the wording of
  // the error.
  none.checks = [](std::string_view) {
    ParsedChecks p;
    p.unsupported = true;
    p.err = MakeError("this version of tw cannot parse checks.yaml files yet");
    return p;
  };
  auto in = inputs({{"a/.tarnwick/checks.yaml", "version: 1\nchecks: {}\n"}});
  cfg::ValidateConfigResponse r = validateFilesWith(none, ptrs(in), cfg::VALIDATION_SEVERITY_ERROR, true);
  EXPECT_FALSE(r.valid());
  for (const auto& f : r.files()) {
    SCOPED_TRACE(f.path());
    EXPECT_FALSE(f.valid());
    ASSERT_EQ(f.issues_size(), 1);
    EXPECT_EQ(f.issues(0).code(), "unsupported_config");
  }
}

// One bad automation must not hide the others: the good entry is still counted and attached, and
// each bad one yields its own issue. The second and third files cover problems that belong to the
// whole file.
TEST(ValidateTest, AutomationFilesGoThroughTheirParser) {
  auto in = inputs({
      {"a/.tarnwick/automations.yaml",
       "version: 1\n"
       "automations:\n"
       "  deploy: {on: [manual], action: {check: [lint]}}\n"
       "  typo: {on: [push], action: {worker: a.js}, colour: red}\n"
       "  bomb: {on: [push], action: {worker: a.js}, refs: [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[x]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}\n"
       "  late: {on: [push]}\n"},
      {"b/.tarnwick/automations.yaml", "version: 1\n"},
      {"c/.tarnwick/automations.yaml", "version: 1\nautomations: {x: {}}\nextra: 1\n"},
  });
  cfg::ValidateConfigResponse r = ValidateFiles(ptrs(in), cfg::VALIDATION_SEVERITY_ERROR, true);
  ASSERT_EQ(r.files_size(), 3);
  const cfg::FileValidationResult& a = r.files(0);
  EXPECT_FALSE(a.valid());
  // Only "deploy" parses. It names a check "lint", but the set has no checks file for its folder,
  // so no missing reference is reported.
  EXPECT_EQ(a.entry_count(), 1);
  EXPECT_EQ(a.entries(0), "deploy");
  ASSERT_TRUE(a.has_automations());
  std::vector<std::string> got;
  for (const auto& is : a.issues()) got.push_back(fmt::format("{} {} {}", is.entry(), is.code(), is.line()));
  EXPECT_EQ(got, (std::vector<std::string>{"bomb syntax_error 0", "late schema_error 0", "typo unknown_field 4"}));
  EXPECT_EQ(r.files(1).issues(0).message(), "automations is required");
  EXPECT_EQ(r.files(1).issues(0).code(), "schema_error");
  EXPECT_EQ(r.files(1).issues(0).entry(), "");
  EXPECT_EQ(r.files(2).issues(0).code(), "unknown_field");
  EXPECT_EQ(r.files(2).issues(0).line(), 3);
}

// Parsers that hand back records built here, by file content.
KindParsers fakeParsers() {
  KindParsers p;
  p.checks = [](std::string_view bytes) {
    ParsedChecks out;
    if (bytes == "broken") {
      // An error with no file stands for a checks file that could not be read at all, unlike the
      // problems below, which come along with a usable file.
      out.err = MakeError("parse checks yaml: EOF");
      return out;
    }
    checks::File f;
    if (bytes.find("build") != std::string_view::npos) f.Checks["build"].Run = "make";
    // "vet" is reported as a problem but is not put in f.Checks. The automations below refer to
    // it, which tests whether a faulty check still counts as defined.
    out.problems.push_back({"vet", "check \"vet\" run is required"});
    out.file = f;
    out.problems.insert(out.problems.begin(), {"", "unnamed"});
    return out;
  };
  p.automations = [](std::string_view) {
    ParsedAutomations out;
    automationspec::File f;
    automationspec::Automation& a = f.Automations["ci"];
    a.Action.Kind = "steps";
    // The mix is deliberate: "lint" is a duplicate and is repeated in step one, "build" is
    // defined, "vet" is defined but faulty, and "test" appears in both steps.
    a.Action.Check = {"lint", "lint", "build", "vet"};
    automationspec::StepSpec s1;
    s1.ID = "one";
    s1.Action.Check = {"lint", "test"};
    automationspec::StepSpec s2;
    s2.ID = "two";
    s2.Action.Check = {"test", "e2e"};
    a.Action.Steps = {s1, s2};
    f.Automations["alpha"].Action.Check = {"docs"};
    out.problems.push_back({"zeta", "automation zeta: on is required"});
    out.file = f;
    return out;
  };
  return p;
}

// References are checked only against the checks file of the same folder. The sets cover a folder
// with no checks file, one with a good file whose path uses backslashes, and one with a broken
// file.
TEST(ValidateTest, CrossFileCheckReferences) {
  auto in = inputs({
      {"web/.tarnwick/automations.yaml", "a"},
      {"api/.tarnwick/checks.yaml", "build"},
      {"svc/.tarnwick/automations.yaml", "a"},
      {"svc\\.tarnwick\\checks.yaml", "build"},
      {"bad/.tarnwick/automations.yaml", "a"},
      {"bad/.tarnwick/checks.yaml", "broken"},
  });
  cfg::ValidateConfigResponse r = validateFilesWith(fakeParsers(), ptrs(in), cfg::VALIDATION_SEVERITY_ERROR, true);
  // The pointers point into r, so r must stay alive and unchanged while the map is used.
  std::map<std::string, const cfg::FileValidationResult*> byPath;
  for (const auto& f : r.files()) byPath[f.path()] = &f;

  // No checks file in /web's own folder: no references are checked there.
  const auto* web = byPath["web/.tarnwick/automations.yaml"];
  ASSERT_EQ(web->issues_size(), 1);
  EXPECT_EQ(web->issues(0).entry(), "zeta");
  EXPECT_EQ(web->issues(0).code(), "schema_error");
  // Only the parsed automations, alpha and ci, are counted; zeta exists just as a problem.
  EXPECT_EQ(web->entry_count(), 2);
  EXPECT_EQ(web->entries(0), "alpha");
  EXPECT_TRUE(web->has_automations());

  // A broken checks file switches the check off for its folder.
  EXPECT_EQ(byPath["bad/.tarnwick/automations.yaml"]->issues_size(), 1);

  const auto* svc = byPath["svc/.tarnwick/automations.yaml"];
  std::vector<std::string> got;
  // Filters by code because the list also holds the schema error for zeta.
  for (const auto& is : svc->issues()) {
    if (is.code() == "missing_check_ref") got.push_back(is.entry() + ": " + is.message());
  }
  // Each missing name is reported once per automation, at its first use. For ci, "lint" is found
  // on the action, so step one adds only "test" and step two only "e2e". "build" is defined and
  // "vet" counts as defined despite its problem. The messages quote the checks path as given.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "alpha: automation alpha references check \"docs\", which is not defined in svc\\.tarnwick\\checks.yaml",
                     "ci: automation ci references check \"lint\", which is not defined in svc\\.tarnwick\\checks.yaml",
                     "ci: automation ci step one references check \"test\", which is not defined in "
                     "svc\\.tarnwick\\checks.yaml",
                     "ci: automation ci step two references check \"e2e\", which is not defined in "
                     "svc\\.tarnwick\\checks.yaml",
                 }));
  EXPECT_FALSE(svc->valid());
  // The checks file carries its own problems, and the parsed checks.
  const auto* checksFile = byPath["svc\\.tarnwick\\checks.yaml"];
  // Missing references are charged to the automations file, so this one has only the two problems
  // from its own parser.
  EXPECT_EQ(checksFile->issues_size(), 2);
  EXPECT_EQ(checksFile->issues(1).entry(), "vet");
  EXPECT_EQ(checksFile->entries(0), "build");
  EXPECT_TRUE(checksFile->has_checks());
}

// "lint" is listed twice on the action and again in its step, yet gives one reference, and "unit"
// is defined. The empty stepID says the action itself named the check. "deep" is not reported:
// steps inside a step are not searched.
TEST(ValidateTest, MissingReferencesOfOneAction) {
  automationspec::Action a;
  a.Check = {"lint", "lint"};
  automationspec::StepSpec s;
  s.ID = "build";
  s.Action.Check = {"lint", "unit"};
  automationspec::StepSpec nested;
  nested.Action.Check = {"deep"};
  s.Action.Steps = {nested};
  a.Steps = {s};
  auto refs = collectMissingCheckRefs({"unit"}, a);
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].check, "lint");
  EXPECT_EQ(refs[0].stepID, "");
}

}  // namespace
}  // namespace tw::configvalidate
