// tw validate on checks.yaml files through the binary: set-aside checks as
// entries, rejected files with their check names, codes and lines, and the
// JSON report.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "harness/tw_fixture.h"

namespace tw::e2e {
namespace {

namespace fs = std::filesystem;

class ChecksValidateE2E : public TwTest {
 protected:
  // The first call creates the tree, so a test has to call this before Validate, which uses tree_
  // as its working folder without creating it.
  void Put(const std::string& rel, const std::string& text) {
    if (tree_.empty()) tree_ = MakeDir("tree");
    fs::path p = tree_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // Running inside the tree makes the reported paths relative to it, which lets the tests compare
  // whole lines without knowing the temporary folder.
  RunResult Validate(std::vector<std::string> args) {
    args.insert(args.begin(), "validate");
    RunOptions o;
    o.cwd = tree_;
    return Tw(args, o);
  }
  fs::path tree_;
};

constexpr const char* kGood = R"(version: 1
defaults:
  image: golang:1.22
  timeout: 10m
checks:
  lint: {run: golangci-lint run, cpus: 2}
  test:
    run: go test ./...
    paths: ["**/*.go"]
)";

// Only `lint` is acceptable. `unit.tests` has a dot in its name, `vet` has an unknown key and
// `wide` has a fractional memory limit, so the file yields one entry and three errors.
constexpr const char* kPartial = R"(version: 1
checks:
  lint: {run: make lint}
  unit.tests: {run: make test}
  vet:
    run: go vet
    colour: red
  wide: {run: x, memory: 1.5g}
)";

TEST_F(ChecksValidateE2E, TextReportsEntriesProblemsAndRejections) {
  Put("api/.tarnwick/checks.yaml", kGood);
  Put("svc/.tarnwick/checks.yaml", kPartial);
  // An unsupported version rejects the file as a whole: one error without a check name, whatever
  // checks it lists. The total below is therefore 0 + 3 + 1 = 4 errors.
  Put("web/.tarnwick/checks.yaml", "version: 2\nchecks:\n  b: {run: x}\n  a: {run: y}\n");
  RunResult r = Validate({"--offline"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(r.out,
            "ok\tapi/.tarnwick/checks.yaml\t(checks, 2 checks, local)\n"
            "fail\tsvc/.tarnwick/checks.yaml\t(checks, 3 error(s), local)\n"
            "fail\tweb/.tarnwick/checks.yaml\t(checks, 1 error(s), local)\n"
            "validated 3 file(s): 4 error(s), 0 warning(s)\n");
  EXPECT_EQ(r.err,
            "error: svc/.tarnwick/checks.yaml [schema_error] (unit.tests): check \"unit.tests\" has invalid local name\n"
            "error: svc/.tarnwick/checks.yaml:2 [unknown_field] (vet): check \"vet\": yaml: unmarshal errors:\n"
            "  line 2: field colour not found in type checks.rawCheck\n"
            "error: svc/.tarnwick/checks.yaml [schema_error] (wide): check \"wide\" memory: invalid memory limit \"1.5g\"\n"
            "error: web/.tarnwick/checks.yaml [schema_error]: unsupported version 2\n"
            "config validation failed\nhint: Fix the errors above before submitting.\n");
}

TEST_F(ChecksValidateE2E, JSONCarriesEntriesCodesAndLines) {
  Put(".tarnwick/checks.yaml", kGood);
  Put("bad/.tarnwick/checks.yaml", "version: 1\nchecks:\n  a: {run: x\n");
  RunResult r = Validate({"--offline", "--json"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  auto j = ParseJSON(r.out);
  ASSERT_TRUE(j.ok()) << r.Describe();
  const Json& files = (*j)["files"];
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]["path"], ".tarnwick/checks.yaml");
  EXPECT_EQ(files[0]["entries"], Json::array({"lint", "test"}));
  EXPECT_EQ(files[0]["entry_count"], 2);
  EXPECT_EQ(files[1]["valid"], false);
  const Json& is = (*j)["issues"][0];
  EXPECT_EQ(is["path"], "bad/.tarnwick/checks.yaml");
  EXPECT_EQ(is["code"], "syntax_error");
  EXPECT_EQ(is["line"], 4);
  // rfind with position 0 tests for a prefix, which leaves the parser's wording after the line
  // number open.
  EXPECT_EQ(is["message"].get<std::string>().rfind("parse checks yaml: yaml: line 4: ", 0), 0u) << is.dump();
}

TEST_F(ChecksValidateE2E, SetAsideChecksAreNoEntries) {
  Put("svc/.tarnwick/checks.yaml", kPartial);
  RunResult r = Validate({"--offline", "--json", "--kind=checks"});
  auto j = ParseJSON(r.out);
  ASSERT_TRUE(j.ok()) << r.Describe();
  // Four checks are defined, but the entries list just the one that can be used; the other three
  // appear in the error count.
  EXPECT_EQ((*j)["files"][0]["entries"], Json::array({"lint"}));
  EXPECT_EQ((*j)["error_count"], 3);
}

TEST_F(ChecksValidateE2E, AliasedAnchorsStayWithinTheFileBudget) {
  // A hostile file: many small checks, each aliasing a 5,000-node anchor.
  // The checks past the file's budget are set aside quickly.
  std::string text = "version: 1\ndefaults:\n  setup: &big [";
  // The anchored list has 5,000 items and 20,000 checks refer to it, which would expand to 100
  // million nodes. A budget of 250,000 nodes is used up after about 50 such checks.
  for (int i = 0; i < 5000; ++i) text += i ? ",a" : "a";
  text += "]\nchecks:\n";
  for (int i = 0; i < 20000; ++i) text += "  c" + std::to_string(i) + ": {run: x, setup: *big}\n";
  Put(".tarnwick/checks.yaml", text);
  auto start = std::chrono::steady_clock::now();
  RunResult r = Validate({"--offline", "--json", "--quiet"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  // The file can produce a great many issues, so a failure message shows no more than the first
  // 400 characters.
  EXPECT_EQ(r.exitCode, 1) << r.err.substr(0, 400);
  auto j = ParseJSON(r.out);
  ASSERT_TRUE(j.ok());
  const Json& issues = (*j)["issues"];
  ASSERT_FALSE(issues.empty());
  EXPECT_EQ(issues[0]["code"], "syntax_error");
  EXPECT_NE(issues[0]["message"].get<std::string>().find("yaml alias expansion exceeds the budget of 250000 nodes"), std::string::npos);
}

}  // namespace
}  // namespace tw::e2e
