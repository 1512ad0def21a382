// tw validate through the binary: discovery, flag errors, the text and JSON
// reports, and the server forms against the test server's /config/validate
// and /automation-validate.
#include <sys/stat.h>

#include <algorithm>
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

// One rule with the single pattern "**", which is why reports on this file say "1 rule" and list
// "**" as its entry.
constexpr const char* kGoodOwners = "version: 1\nowners:\n  - paths: [\"**\"]\n    owners: [alice, bob]\n";
// The leading slash makes the pattern invalid, since merge rules take relative globs. That is the
// file's one fault, so it adds exactly one error or warning to a report.
constexpr const char* kBadMerge = "version: 1\nrules:\n  - paths: [\"/go.sum\"]\n    merge: union\n";
// The whole line as standard error prints it, shared by the offline test and the one where the
// server reports the same fault.
constexpr const char* kBadMergeIssue =
    "error: api/.tarnwick/merge.yaml [schema_error]: rule 1: invalid pattern \"/go.sum\" (relative globs such as "
    "**/go.sum)\n";

class ValidateE2E : public TwTest {
 protected:
  void SetUp() override { SetEnv("TW_TEST_WAIT_SCALE", "0"); }

  // Creates the folder on first use, so a test may call Put or Run first, and both work in the
  // same tree.
  fs::path Tree() {
    if (tree_.empty()) tree_ = MakeDir("tree");
    return tree_;
  }
  void Put(const std::string& rel, const std::string& text) {
    fs::path p = Tree() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // Without a folder the command runs in the tree, which keeps the reported paths relative to it.
  // Passing another folder is how the workspace test starts from a subfolder.
  RunResult Run(std::vector<std::string> args, fs::path cwd = {}) {
    args.insert(args.begin(), "validate");
    RunOptions o;
    o.cwd = cwd.empty() ? Tree() : cwd;
    return Tw(args, o);
  }
  // Sets how the test server answers the validation endpoints, so the server must be up first; the
  // tests call SignedIn before it. A failed ASSERT here ends this helper, not the test that called
  // it.
  void Script(const Json& args) {
    auto r = server().Control("config.http", args);
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }

  fs::path tree_;
};

TEST_F(ValidateE2E, OfflineWalkReportsEachFileAndSkipsVendorFolders) {
  Put("web/.tarnwick/owners.yaml", kGoodOwners);
  Put("api/.tarnwick/merge.yaml", kBadMerge);
  // If the walk entered one of these folders, its merge file would add a line to the report and
  // raise the count of 2 files expected below.
  for (const char* skipped : {"node_modules/x", ".git", ".tmp/y", ".tw"}) {
    Put(std::string(skipped) + "/.tarnwick/merge.yaml", "version: 2\n");
  }
  // Lying in .tarnwick/ is not enough: a file name that is no known kind of configuration is
  // passed over without a warning.
  Put("docs/.tarnwick/notes.yaml", "not a config file\n");

  RunResult r = Run({"--offline"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  // The api file comes first although web was written first, because the report goes by path and
  // not by the order of creation.
  EXPECT_EQ(r.out,
            "fail\tapi/.tarnwick/merge.yaml\t(merge, 1 error(s), local)\n"
            "ok\tweb/.tarnwick/owners.yaml\t(owners, 1 rule, local)\n"
            "validated 2 file(s): 1 error(s), 0 warning(s)\n");
  EXPECT_EQ(r.err, std::string(kBadMergeIssue) + "config validation failed\nhint: Fix the errors above before submitting.\n");

  // --quiet keeps only the issue lines; warn mode succeeds.
  r = Run({"--offline", "--quiet"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind(kBadMergeIssue, 0), 0u) << r.err;
  // --local does the same as --offline, and the severity is accepted in capitals. The finding
  // stays the same but counts as a warning, so the command exits 0 and the file shows 0 rules
  // instead of being marked failed.
  r = Run({"--local", "--severity=WARNING"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out,
            "warn\tapi/.tarnwick/merge.yaml\t(merge, 0 rules, 1 warning(s), local)\n"
            "ok\tweb/.tarnwick/owners.yaml\t(owners, 1 rule, local)\n"
            "validated 2 file(s): 0 error(s), 1 warning(s)\n");
  EXPECT_EQ(r.err, "warning: api/.tarnwick/merge.yaml [schema_error]: rule 1: invalid pattern \"/go.sum\" (relative "
                   "globs such as **/go.sum)\n");
}

TEST_F(ValidateE2E, JSONReportKeepsMemberOrderAndFailsAfterPrinting) {
  Put("web/.tarnwick/owners.yaml", kGoodOwners);
  Put("api/.tarnwick/merge.yaml", "version: 1\nrules:\n  - paths: [x]\n    merge: union\n    extra: 1\n");
  RunResult r = Run({"--target=local", "--json"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  // The report must be complete on standard output even though the run fails; the failure itself
  // is told on standard error afterwards.
  Json j = ParseOut(r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Compared as an ordered list, so a member that changes place fails the test too.
  EXPECT_EQ(keys, (std::vector<std::string>{"valid", "schema_version", "target", "severity", "local_validated",
                                            "server_validated", "error_count", "warning_count", "files", "issues"}));
  EXPECT_EQ(j["valid"], false);
  EXPECT_EQ(j["schema_version"], "v1");
  EXPECT_EQ(j["target"], "local");
  ASSERT_EQ(j["files"].size(), 2u);
  // Owner rules have no names, so their path patterns serve as the entries.
  EXPECT_EQ(j["files"][1]["entries"], Json::array({"**"}));
  EXPECT_FALSE(j["files"][1].contains("issues"));
  const Json& is = j["issues"][0];
  EXPECT_EQ(is["code"], "unknown_field");
  EXPECT_EQ(is["line"], 5);
  EXPECT_EQ(is["source"], "local");
  EXPECT_EQ(is["kind"], "merge");
  EXPECT_NE(r.err.find("one or more config files failed validation"), std::string::npos) << r.err;
}

TEST_F(ValidateE2E, ArgumentAndDiscoveryErrors) {
  // The one file in the tree is valid, so each failure below comes from the arguments. It is also
  // an owners file, which is why --kind=merge finds nothing.
  Put("web/.tarnwick/owners.yaml", kGoodOwners);
  // Created next to the tree rather than in it, and reached below through the tree's parent
  // folder. It stays outside the walk of the other cases.
  MakeDir("empty");
  struct Case {
    std::vector<std::string> args;
    std::string code, text;
  };
  const std::vector<Case> cases = {
      {{"--offline", "--target=server"}, "invalid_argument", "cannot combine --offline/--local with --target=server"},
      {{"--local", "--target=both"}, "invalid_argument", "cannot combine --offline/--local with --target=both"},
      {{"--severity=loud", "--offline"}, "invalid_argument", "invalid --severity \"loud\""},
      {{"--target=cloud"}, "invalid_argument", "invalid --target \"cloud\""},
      {{"--kind=rules", "--offline"}, "invalid_argument", "invalid --kind \"rules\""},
      {{"--offline", "missing.yaml"}, "file_not_found", "cannot read missing.yaml: stat "},
      {{"--offline", "--kind=merge"}, "no_config_files", "no .tarnwick/merge.yaml files found"},
      {{"--offline", (Tree().parent_path() / "empty").string()}, "no_config_files",
       "no .tarnwick/ configuration files found"},
  };
  // Each case runs twice, once for the text message and once with --json for the error code,
  // because the text form does not show the code.
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_EQ(r.out, "") << r.Describe();
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.Describe();
    RunResult j = Run([&] {
      auto a = c.args;
      a.push_back("--json");
      return a;
    }());
    // The document may come on either stream: standard output is used when it holds something,
    // standard error otherwise.
    auto doc = ParseJSON(j.out.empty() ? j.err : j.out);
    ASSERT_TRUE(doc.ok()) << j.Describe();
    // The code is searched together with its quotes anywhere in the document, so a longer code
    // that merely contains it does not match.
    EXPECT_EQ(doc->dump().find("\"" + c.code + "\"") != std::string::npos, true) << j.Describe();
  }
  // --offline and --target=local together are fine; "lint" is the alias.
  RunResult r = Run({"--offline", "--target= Local "});
  // The target " Local " is trimmed and lowercased before it is compared, so it agrees with
  // --offline instead of being refused as unknown.
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  RunOptions o;
  o.cwd = Tree();
  r = Tw({"lint", "--offline"}, o);
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
}

TEST_F(ValidateE2E, ExplicitPathsDuplicatesAndKinds) {
  Put("web/.tarnwick/owners.yaml", kGoodOwners);
  Put("node_modules/.tarnwick/owners.yaml", kGoodOwners);
  Put("loose.yaml", "version: 1\n");

  // Given twice and through its folder: once. A folder argument that is
  // itself skipped yields nothing.
  RunResult r = Run({"--offline", "web/.tarnwick/owners.yaml", "web", "./web/.tarnwick/owners.yaml"});
  // The three arguments reach the file by its path, through its folder and with a leading "./".
  // They count as one file, reported under the plain relative path.
  EXPECT_EQ(r.out, "ok\tweb/.tarnwick/owners.yaml\t(owners, 1 rule, local)\nvalidated 1 file(s): 0 error(s), 0 warning(s)\n")
      << r.Describe();
  r = Run({"--offline", "node_modules"});
  EXPECT_NE(r.err.find("no .tarnwick/ configuration files found"), std::string::npos) << r.Describe();
  // Naming the file itself overrides the rule that skips node_modules; naming the folder, as just
  // before, does not.
  r = Run({"--offline", "node_modules/.tarnwick/owners.yaml"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();

  // A file outside .tarnwick/: unknown, unless a kind is named.
  r = Run({"--offline", "--json", "loose.yaml"});
  Json j = ParseOut(r);
  EXPECT_EQ(j["files"][0]["kind"], "unknown");
  EXPECT_EQ(j["issues"][0]["code"], "unsupported_config");
  // The kind is accepted in the singular and reported as "owners". It also tells the command how
  // to read loose.yaml, whose folder gives no hint, and a file with a version and no rules is
  // valid.
  r = Run({"--offline", "--json", "--kind=owner", "loose.yaml", "web"});
  j = ParseOut(r);
  ASSERT_EQ(j["files"].size(), 2u) << r.Describe();
  EXPECT_EQ(j["files"][0]["path"], "loose.yaml");
  EXPECT_EQ(j["files"][0]["kind"], "owners");
  EXPECT_EQ(j["files"][0]["valid"], true);
}

TEST_F(ValidateE2E, WorkspaceRootWhenTheWorkingFolderHasNone) {
  // slice.json marks the tree as a workspace root. The command starts in `sub`, which holds no
  // configuration, so the search has to fall back to that root; the readme is there just to create
  // the folder.
  Put(".tw/slice.json", R"({"account":"acme","slice":"main"})");
  Put(".tarnwick/owners.yaml", kGoodOwners);
  Put("sub/inner/readme.txt", "x");
  RunResult r = Run({"--offline"}, Tree() / "sub");
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  // The file lies outside the working folder, so it is reported by its full path. weakly_canonical
  // resolves links in the temporary path, to match what the command prints.
  std::string full = fs::weakly_canonical(Tree()).string() + "/.tarnwick/owners.yaml";
  EXPECT_EQ(r.out, "ok\t" + full + "\t(owners, 1 rule, local)\nvalidated 1 file(s): 0 error(s), 0 warning(s)\n");
}

// Only regular files are read: a config file that links to a device that
// never ends, or a named pipe nobody writes, is refused at once instead of
// filling memory or waiting for ever; the files beside it are untouched.
TEST_F(ValidateE2E, OnlyRegularFilesAreRead) {
  Put("web/.tarnwick/owners.yaml", kGoodOwners);
  fs::create_directories(Tree() / "zero/.tarnwick");
  fs::create_symlink("/dev/zero", Tree() / "zero/.tarnwick/merge.yaml");
  fs::create_directories(Tree() / "fifo/.tarnwick");
  ASSERT_EQ(::mkfifo((Tree() / "fifo/.tarnwick/owners.yaml").c_str(), 0644), 0);
  const fs::path abs = fs::weakly_canonical(Tree());
  // The expected errors give the path as the user would see it and then the absolute one. The link
  // is refused for being a link, while the device named directly is refused for not being a
  // regular file.
  struct Case {
    std::string name, arg, err;
  } cases[] = {
      {"link to a device", "zero", "cannot read zero/.tarnwick/merge.yaml: " + (abs / "zero/.tarnwick/merge.yaml").string() +
                                       " is a symbolic link, and only regular files are read\n"},
      {"named pipe", "fifo", "cannot read fifo/.tarnwick/owners.yaml: " + (abs / "fifo/.tarnwick/owners.yaml").string() +
                                 " is not a regular file\n"},
      {"a device named", "/dev/zero", "cannot read /dev/zero: /dev/zero is not a regular file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    RunResult r = Run({"--offline", c.arg});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    RunResult j = Run({"--offline", "--json", c.arg});
    auto doc = ParseJSON(j.err);
    ASSERT_TRUE(doc.ok()) << j.Describe();
    // The path does exist, but the code is the same as for a missing file: scripts can tell the
    // two apart by the message alone.
    EXPECT_EQ((*doc)["error"]["code"], "file_not_found");
  }
  // The way out: a regular file in its place.
  fs::remove(Tree() / "zero/.tarnwick/merge.yaml");
  // The link has to be removed first. Put opens the path for writing and would otherwise follow
  // the link and write to /dev/zero, leaving the link in place.
  Put("zero/.tarnwick/merge.yaml", "version: 1\n");
  // The folders are named one by one because the pipe is still in the tree: a walk of the whole
  // tree would fail on it again.
  RunResult r = Run({"--offline", "zero", "web"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
}

TEST_F(ValidateE2E, AliasBombIsRefusedQuicklyAsSyntaxError) {
  // A thousand patterns in a rule that is aliased two thousand times: a few
  // kilobytes that would decode into two million strings.
  std::string bomb = "version: 1\nowners:\n  - &r {owners: [a], paths: [";
  // The anchored rule counts as well, so full expansion would give 2,001 rules of 1,000 patterns
  // each. The code syntax_error below shows that the file is refused while the YAML is read, not
  // by the owners rules.
  for (int i = 0; i < 1000; ++i) bomb += i ? ", x" : "x";
  bomb += "]}\n";
  for (int i = 0; i < 2000; ++i) bomb += "  - *r\n";
  Put(".tarnwick/owners.yaml", bomb);
  auto start = std::chrono::steady_clock::now();
  RunResult r = Run({"--offline", "--json"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  Json j = ParseOut(r);
  EXPECT_EQ(j["issues"][0]["code"], "syntax_error") << r.out;
}

TEST_F(ValidateE2E, NotSignedIn) {
  Put("web/.tarnwick/owners.yaml", kGoodOwners);
  // The default target wants both checks but can do without the server: the local result stands, a
  // warning is printed and the exit code is 0. --strict-server turns that same warning into a
  // failure.
  RunResult r = Run({});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.err, "warning: not logged in; skipped server schema validation\n");
  r = Run({"--strict-server"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("not logged in; skipped server schema validation\nhint: Run tw auth login or drop "
                       "--strict-server."),
            std::string::npos)
      << r.Describe();
  fs::create_directories(home() / ".tarnwick");
  // A token of one space counts as no token. The run ends with not_logged_in instead of a
  // connection error, although an address is configured.
  std::ofstream(home() / ".tarnwick" / "config.json") << R"({"server_addr": "127.0.0.1:1", "token": " "})";
  r = Run({"--target=server", "--json"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("\"not_logged_in\""), std::string::npos) << r.Describe();
}

TEST_F(ValidateE2E, BothTargetsMergeFindings) {
  SignedIn();
  Put("web/.tarnwick/owners.yaml", kGoodOwners);
  Put("api/.tarnwick/merge.yaml", kBadMerge);
  // The server adds this finding to a file that passes the local check. web therefore fails
  // through the server alone, and the total is 1 + 1 = 2 errors.
  Script({{"validate", {{"extra_issue",
                         {{"path", "web/.tarnwick/owners.yaml"}, {"code", "owner_unknown"}, {"entry", "**"},
                          {"message", "bob is not a member"}, {"line", 4}}}}}});

  RunResult r = Run({});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(r.out,
            "fail\tapi/.tarnwick/merge.yaml\t(merge, 1 error(s), local + server)\n"
            "fail\tweb/.tarnwick/owners.yaml\t(owners, 1 error(s), local + server)\n"
            "validated 2 file(s): 2 error(s), 0 warning(s)\n");
  // The finding both made is reported once and untagged; the server's own
  // carries its entry and the server tag.
  EXPECT_EQ(r.err, std::string(kBadMergeIssue) +
                       "error: web/.tarnwick/owners.yaml:4 [owner_unknown] (**, server): bob is not a member\n"
                       "config validation failed\nhint: Fix the errors above before submitting.\n");

  auto calls = server().journal().Entries("/config/validate");
  // Both files travel in one request, not one request each.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Authorization(), "Bearer tok-alice");
  auto sent = ParseJSON(calls[0].requests.at(0));
  ASSERT_TRUE(sent.ok());
  // On the wire the severity and the kind go as the long names of the server's enums, not as the
  // short words used by the flags and the report.
  EXPECT_EQ((*sent)["severity"], "VALIDATION_SEVERITY_ERROR");
  EXPECT_EQ((*sent)["files"][0]["path"], "api/.tarnwick/merge.yaml");
  EXPECT_EQ((*sent)["files"][0]["kind"], "CONFIG_KIND_MERGE");

  // The same two findings again, now both lowered to warnings, so the exit code is 0. JSON marks
  // each one's origin in `source`: the merge fault was found by both sides, the owner one by the
  // server.
  r = Run({"--json", "--severity=warn"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  Json j = ParseOut(r);
  EXPECT_EQ(j["server_validated"], true);
  EXPECT_EQ(j["warning_count"], 2);
  EXPECT_EQ(j["issues"][0]["source"], "local+server");
  EXPECT_EQ(j["issues"][1]["source"], "server");
  EXPECT_EQ(j["issues"][1]["severity"], "warning");
}

TEST_F(ValidateE2E, ServerAnswersOtherNamingsAndUnknownMembers) {
  SignedIn();
  Put("web/.tarnwick/owners.yaml", kGoodOwners);
  for (const char* variant : {"camel_case", "unknown_members"}) {
    // The same report is expected whichever way the server spells its members and whatever it
    // adds. With the server as the one target, the entry count of 1 has to come from its answer.
    Script({{"validate", {{variant, true}}}});
    RunResult r = Run({"--target=server", "--json"});
    EXPECT_EQ(r.exitCode, 0) << variant << r.Describe();
    Json j = ParseOut(r);
    EXPECT_EQ(j["files"][0]["server_validated"], true) << variant;
    EXPECT_EQ(j["files"][0]["local_validated"], false) << variant;
    EXPECT_EQ(j["files"][0]["entry_count"], 1) << variant;
  }
}

TEST_F(ValidateE2E, ServerFailures) {
  SignedIn();
  Put("web/.tarnwick/owners.yaml", kGoodOwners);
  // The spaces and the newline around "boom" are trimmed before the text goes into the message.
  // For the default target the failure stays a warning, repeated at the top and on the file.
  Script({{"validate", {{"status", 500}, {"body", "  boom\n"}}}});
  RunResult r = Run({"--json"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  Json j = ParseOut(r);
  EXPECT_EQ(j["server_warning"], "server schema check HTTP 500: boom");
  EXPECT_EQ(j["files"][0]["server_warning"], "server schema check HTTP 500: boom");
  EXPECT_EQ(j["server_validated"], false);

  // Asking for the server's verdict makes the same HTTP 500 fatal. The hint follows the flag that
  // asked for it: here another target, with --strict-server dropping that flag.
  r = Run({"--target=server"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("server schema check HTTP 500: boom\nhint: Check server connectivity or use --target=local."),
            std::string::npos)
      << r.Describe();
  r = Run({"--strict-server"});
  EXPECT_NE(r.err.find("hint: Check server connectivity or drop --strict-server."), std::string::npos) << r.Describe();

  // An oversized reply is treated like one that cannot be decoded: the report is still printed and
  // carries the reason as a warning.
  Script({{"validate", {{"oversize", true}}}});
  r = Run({"--json"});
  j = ParseOut(r);
  EXPECT_EQ(j["server_warning"].get<std::string>().rfind("decode server validation response: ", 0), 0u) << r.out;

  // A reply that is no JSON: one line of warning, not the parser's dump of
  // the reply.
  Script({{"validate", {{"not_json", true}}}});
  r = Run({});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(0u, r.err.rfind("warning: decode server validation response: ", 0)) << r.err;
  // One newline means one line, so nothing of the server's reply can run on into the user's
  // terminal.
  EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("not json")) << r.err;

  // An answer that leaves the file out, without saying why: fine for the
  // default target, not when the server's verdict is required.
  Script({{"validate", {{"omit_paths", {"web/.tarnwick/owners.yaml"}}}}});
  r = Run({});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  // The file is marked "local" rather than "local + server", which is how the text form shows that
  // the server gave no verdict on it.
  EXPECT_EQ(r.out, "ok\tweb/.tarnwick/owners.yaml\t(owners, 1 rule, local)\nvalidated 1 file(s): 0 error(s), 0 warning(s)\n");
  r = Run({"--target=server"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("did not validate web/.tarnwick/owners.yaml"), std::string::npos) << r.Describe();

  // An unreachable server is a warning for the default target.
  std::ofstream(home() / ".tarnwick" / "config.json") << R"({"server_addr": "127.0.0.1:1", "token": "tok-alice"})";
  // The file just written replaces the sign-in made at the start but keeps a token, so the run
  // gets past the login check to the connection itself. Later runs would no longer find the test
  // server, so this comes last.
  r = Run({"--json"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  j = ParseOut(r);
  EXPECT_EQ(j["server_warning"].get<std::string>().rfind("could not reach http://127.0.0.1:1 for server schema check (", 0),
            0u)
      << r.out;
}

TEST_F(ValidateE2E, LegacyFallbackValidatesAutomationsOnly) {
  SignedIn();
  // Both automations are empty, which the local check objects to with two issues. The runs that
  // include the local check therefore need --severity=warn or do not look at the exit code.
  Put("web/.tarnwick/automations.yaml", "version: 1\nautomations:\n  deploy: {}\n  build: {}\n");
  Put("web/.tarnwick/owners.yaml", kGoodOwners);
  // A 404 is read as a server that lacks /config/validate, and it starts the fallback. The 500 in
  // the failure test above does not.
  Script({{"validate", {{"status", 404}}}});

  RunResult r = Run({"--json", "--severity=warn"});
  Json j = ParseOut(r);
  ASSERT_EQ(j["files"].size(), 2u) << r.Describe();
  EXPECT_EQ(j["files"][0]["server_validated"], true);
  EXPECT_EQ(j["files"][1]["server_validated"], false);
  std::string want = "connected server (http://" + server().address() +
                     ") only supports /automation-validate (not /config/validate); non-automation configs were not "
                     "server-validated";
  // The message appears at the top and on the owners file, which got no verdict, but not on the
  // automations file, which did.
  EXPECT_EQ(j["server_warning"], want);
  EXPECT_EQ(j["files"][1]["server_warning"], want);
  EXPECT_FALSE(j["files"][0].contains("server_warning"));

  auto posted = server().journal().Entries("/automation-validate");
  ASSERT_EQ(posted.size(), 1u);
  // The older endpoint takes the YAML text itself, one file to a request, instead of a JSON list
  // of files.
  EXPECT_EQ(posted[0].Metadata("content-type"), "application/x-yaml");

  // The owners file can get no verdict from the older endpoint, so a run that requires one has to
  // fail.
  r = Run({"--target=server", "--json"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("server_validation_unavailable"), std::string::npos) << r.Describe();
  // With only the automations file the server's names become its entries.
  r = Run({"--target=server", "--json", "web/.tarnwick/automations.yaml"});
  // Now each file has a verdict, so the fallback is enough for success. The local check does not
  // run for this target, so its two objections do not appear, and the names come sorted although
  // `deploy` is written first.
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  j = ParseOut(r);
  EXPECT_EQ(j["files"][0]["entries"], Json::array({"build", "deploy"}));
  EXPECT_EQ(j["server_warning"], "connected server (http://" + server().address() +
                                     ") only supports /automation-validate (not /config/validate); fell back to "
                                     "/automation-validate");

  // A rejection becomes a classified issue; 404 on both endpoints leaves the
  // file unvalidated with the predates warning.
  Script({{"validate", {{"status", 404}}},
          {"automation_validate",
           {{"rules", {{{"contains", "deploy"}, {"valid", false}, {"error", "YAML: line 7: did not find key"}}}}}}});
  // The code and the line are taken from the server's message. The file itself has just four
  // lines, so 7 cannot come from anywhere else.
  r = Run({"--target=server", "--json", "web/.tarnwick/automations.yaml"});
  j = ParseOut(r);
  EXPECT_EQ(j["issues"][0]["code"], "syntax_error") << r.out;
  EXPECT_EQ(j["issues"][0]["line"], 7);
  EXPECT_EQ(j["issues"][0]["source"], "server");
  // An answer that is not JSON leaves the file unvalidated, without a message
  // of its own.
  Script({{"validate", {{"status", 404}}},
          {"automation_validate", {{"rules", {{{"contains", "deploy"}, {"not_json", true}}}}}}});
  r = Run({"--json", "web/.tarnwick/automations.yaml"});
  j = ParseOut(r);
  EXPECT_EQ(j["files"][0]["server_validated"], false) << r.out;
  EXPECT_EQ(j["server_warning"], "connected server (http://" + server().address() +
                                     ") only supports /automation-validate (not /config/validate); fell back to "
                                     "/automation-validate");
  EXPECT_EQ(j["files"][0]["issues"].size(), 2u) << r.out;  // the local ones only
  Script({{"validate", {{"status", 404}}}, {"automation_validate", {{"status", 404}}}});
  r = Run({"--json", "web/.tarnwick/automations.yaml"});
  // With 404 from both endpoints the warning no longer speaks of a fallback but tells the user to
  // update the server.
  j = ParseOut(r);
  EXPECT_EQ(j["server_warning"], "connected server (http://" + server().address() +
                                     ") predates /config/validate and /automation-validate; deploy updated server "
                                     "before landing new config fields");
}

TEST_F(ValidateE2E, TokenNeverGoesInClearToARemoteHost) {
  Put("web/.tarnwick/owners.yaml", kGoodOwners);
  fs::create_directories(home() / ".tarnwick");
  std::ofstream(home() / ".tarnwick" / "config.json")
      << R"({"server_addr": "http://config.example.invalid:8080", "token": "tok-alice"})";
  // The host name cannot resolve, so getting the refusal rather than "could not reach" shows that
  // the address is checked before any connection is tried. Like other server trouble it is a
  // warning here, and the local result stands.
  RunResult r = Run({"--json"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  Json j = ParseOut(r);
  EXPECT_EQ(j["server_warning"].get<std::string>().rfind(
                "refusing to send the sign-in token to http://config.example.invalid:8080 without TLS", 0),
            0u)
      << r.out;
}

// A file the local reader refuses for its size is neither read whole nor
// sent: the server gets only what passed, and says so for the rest.
TEST_F(ValidateE2E, OnlyWhatPassedTheSizeLimitIsSent) {
  SignedIn();
  Put("web/.tarnwick/owners.yaml", kGoodOwners);
  // The limit is 32 MiB, 33,554,432 bytes, and the file is 100 bytes larger. The text around the
  // padding takes 13 bytes: 11 for the version line, one for the "#" and one for the last newline.
  const size_t big = (32u << 20) + 100;
  fs::create_directories(Tree() / "api/.tarnwick");
  {
    // The inner block closes the stream, so the file is flushed to its full size before the
    // command runs. The padding is a YAML comment, which leaves the size as the reason for
    // refusal.
    std::ofstream f(Tree() / "api/.tarnwick/checks.yaml", std::ios::binary);
    f << "version: 1\n#" << std::string(big - 13, 'x') << "\n";
  }
  RunResult r = Run({"--json"});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  Json j = ParseOut(r);
  Json api = j["files"][0];
  EXPECT_EQ("api/.tarnwick/checks.yaml", api["path"]);
  EXPECT_EQ(false, api["server_validated"]);
  EXPECT_EQ("not sent to the server: larger than 33554432 bytes", api["server_warning"]);
  EXPECT_EQ("syntax_error", api["issues"][0]["code"]);
  EXPECT_EQ("yaml: input of " + std::to_string(big) + " bytes exceeds the limit of 33554432 bytes",
            api["issues"][0]["message"]);
  EXPECT_EQ(true, j["files"][1]["server_validated"]);
  // The server call itself succeeded for the other file, so the warning stays on the refused file
  // and does not appear at the top.
  EXPECT_FALSE(j.contains("server_warning")) << j.dump();
  auto sent = server().journal().Entries("/config/validate");
  ASSERT_EQ(1u, sent.size());
  // The small size shows that the content was not sent under another name either; the next check
  // covers the path.
  EXPECT_LT(sent[0].requests.at(0).size(), 4096u);
  EXPECT_EQ(std::string::npos, sent[0].requests.at(0).find("api/.tarnwick/checks.yaml"));

  // The server-only target cannot validate it either: the local refusal
  // stands and nothing more is sent.
  server().journal().Clear();
  // The journal was cleared so that an empty list speaks for this run alone. The folder `api`
  // holds just the refused file, so nothing is left to send.
  RunResult s = Run({"--target=server", "api"});
  EXPECT_EQ(1, s.exitCode) << s.Describe();
  EXPECT_NE(std::string::npos, s.err.find("exceeds the limit of 33554432 bytes")) << s.err;
  EXPECT_TRUE(server().journal().Entries("/config/validate").empty());
}

// A server that refuses the upload for its size says so; the report carries
// its refusal, not "could not reach".
TEST_F(ValidateE2E, ARefusedUploadIsReportedAsRefused) {
  // The server is started by hand, before SignedIn, to give it a limit of 64 KiB, or 65,536 bytes.
  StartServer({.maxMessageBytes = 64 << 10});
  SignedIn();
  // About 8 MiB lies between the two limits: far above what this server takes, but below the local
  // 32 MiB. The file therefore passes the local check, is sent, and is refused by the server.
  Put("web/.tarnwick/owners.yaml", std::string(kGoodOwners) + "#" + std::string(8 << 20, 'x') + "\n");
  RunResult r = Run({"--json"});
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  Json j = ParseOut(r);
  EXPECT_EQ("server schema check HTTP 413: body too large", j["server_warning"]) << j.dump();
  EXPECT_EQ(false, j["server_validated"]);
}

}  // namespace
}  // namespace tw::e2e
