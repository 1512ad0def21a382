// Local runs: the lenient file reader, the search for the automation, the
// secret forms, the event and configuration the harness gets, and the
// embedded harness text.
#include "automation/local_run.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/process.h"
#include "base/test_tmpdir.h"

namespace tw::automation {
namespace {

namespace fs = std::filesystem;

// Encodes without indentation or a final newline, so the tests can compare whole JSON texts,
// member order included, with one string.
std::string compact(const Json& j) { return EncodeJSON(j, {.indent = -1, .trailingNewline = false}); }

// Returns the empty string when the error carries no code, which lets a test tell a plain system
// failure from a coded one.
std::string codeOf(const Err& err) {
  auto e = AsError(err);
  return e ? e->Code : "";
}

// Binary mode keeps bytes such as \r\n and \xff as given. The stream is a temporary, so the file
// is flushed and closed when the statement ends, before a test reads it.
void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The first part runs a table of good and refused texts; the second looks at the decoded values,
// where a missing list and an empty list must stay different.
TEST(LocalAutomationsFileTest, ReadsLenientlyAndRefusesOtherShapes) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // a part of the message, or "" for success
  };
  const Case cases[] = {
      {"unknown keys ignored",
       "version: 1\nautomations:\n  d:\n    description: x\n    inputs: {a: {type: string}}\n"
       "    secrets: [A]\n    action: {worker: d.js, extra: 1}\n",
       ""},
      {"empty file", "", ""},
      {"comment only", "# nothing\n", ""},
      {"secrets as a mapping", "automations:\n  d:\n    secrets: {TOKEN: DEPLOY_TOKEN}\n", "line 3: cannot unmarshal"},
      {"on as a single text", "automations:\n  d:\n    on: push\n", "line 3: cannot unmarshal !!str `push` into []string"},
      {"action as a text", "automations:\n  d:\n    action: d.js\n", "into automation.localAction"},
      {"network of mappings", "automations:\n  d:\n    network: [{host: a}]\n", "into string"},
      {"automations as a list", "automations: [d]\n", "cannot unmarshal"},
      {"syntax", "automations: [\n", "yaml: line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = decodeLocalAutomationsFile(c.text);
    // An empty expected message marks a case that must decode. The others match only a part of the
    // message, so the reader's wording around it may vary.
    if (*c.error == '\0') {
      EXPECT_TRUE(f.ok()) << f.error().Text();
    } else {
      ASSERT_FALSE(f.ok());
      EXPECT_NE(f.error().Text().find(c.error), std::string::npos) << f.error().Text();
    }
  }
  // Covers the states an optional list can have: filled, empty, null and missing.
  auto f = decodeLocalAutomationsFile(
      "automations:\n  a:\n    secrets: [X, Y]\n    reveal: []\n    action: {worker: ./a.js}\n  b:\n    network: ~\n");
  ASSERT_TRUE(f.ok()) << f.error().Text();
  const localAutomation& a = f->automations.at("a");
  // Comparing an optional with a vector is false when the optional is unset, so this also proves
  // that the key was read.
  EXPECT_EQ(a.secrets, (std::vector<std::string>{"X", "Y"}));
  ASSERT_TRUE(a.reveal.has_value());
  // An explicit [] stays a set but empty list; the configuration later writes it as [] and an
  // unset one as null.
  EXPECT_TRUE(a.reveal->empty());
  EXPECT_FALSE(a.network.has_value());
  EXPECT_EQ(a.action.worker, "./a.js");
  // A YAML null (~) counts as unset, the same as the missing network key of automation a.
  EXPECT_FALSE(f->automations.at("b").network.has_value());
  // Without an action the worker stays empty, which runLocalAutomation answers with not_a_worker.
  EXPECT_EQ(f->automations.at("b").action.worker, "");
}

// Builds a new workspace tree for each test, with automations files at several depths below the
// account's folder acme, so that a search can pass, reach or fail on them.
class FindLocalAutomationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The workspace sits one level below the temporary folder, so the root expected of a match is
    // ws itself, the parent of acme.
    root_ = fs::path(tmp_.path()) / "ws";
    writeFile(root_ / "acme/.tarnwick/automations.yaml", "automations:\n  top: {action: {worker: t.js}}\n");
    writeFile(root_ / "acme/tools/.tarnwick/automations.yaml",
              "automations:\n  deploy: {secrets: [A], action: {worker: d.js}}\n");
    // A nearer file that does not define deploy.
    writeFile(root_ / "acme/tools/sub/.tarnwick/automations.yaml", "automations:\n  other: {}\n");
    // This folder has no .tarnwick of its own, so a search started here has to climb.
    fs::create_directories(root_ / "acme/tools/sub/deeper");
    // Valid YAML, but secrets is a mapping where a list is needed, so decoding fails.
    writeFile(root_ / "acme/bad/.tarnwick/automations.yaml", "automations:\n  x: {secrets: {A: B}}\n");
    // A directory stands where the file should be: the path exists but cannot be read as a file,
    // which differs from a missing file.
    fs::create_directories(root_ / "acme/odd/.tarnwick/automations.yaml");
  }
  tw::testing::TempDir tmp_;
  fs::path root_;
};

// The id tools/deploy splits into the folder tools and the name deploy, so the match must end with
// /acme/tools. From deeper the search climbs past sub and stops at tools; the id top names no
// folder, so it goes on up to acme.
TEST_F(FindLocalAutomationTest, ClimbsToTheFolderThatDefinesTheName) {
  struct Case {
    const char* name;
    std::string start, account, id;
    std::string folder, automation;
  };
  const std::string ws = root_.string();
  const Case cases[] = {
      {"from the folder", ws + "/acme/tools", "acme", "tools/deploy", ws + "/acme/tools", "deploy"},
      {"from a subfolder past a file without the name", ws + "/acme/tools/sub/deeper", "acme", "tools/deploy",
       ws + "/acme/tools", "deploy"},
      {"slashes and spaces around the id", ws + "/acme/tools/sub", "acme", "  /tools/deploy/ ", ws + "/acme/tools",
       "deploy"},
      {"an id without folder is the account's", ws + "/acme/tools/sub/deeper", "acme", "top", ws + "/acme", "top"},
      {"an unclean start", ws + "/acme/tools/sub/../sub/deeper/", "acme", "tools/deploy", ws + "/acme/tools",
       "deploy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = findLocalAutomation(c.start, c.account, c.id);
    ASSERT_TRUE(m.ok()) << m.error().Text();
    EXPECT_EQ(m->folder, c.folder);
    // The root is the same however deep the match lies, since it is the parent of the account's
    // folder and not of the automation's.
    EXPECT_EQ(m->root, ws);
    EXPECT_EQ(m->name, c.automation);
  }
}

TEST_F(FindLocalAutomationTest, Failures) {
  const std::string ws = root_.string();
  struct Case {
    const char* name;
    std::string start, account, id;
    std::string code, message;
  };
  // The first case starts in the folder that does define deploy, yet fails: an id without a folder
  // looks only in /acme, whose file defines just top. The second shows that the message repeats
  // the start as given, with its trailing slash.
  const Case cases[] = {
      {"the folder is compared as text", ws + "/acme/tools", "acme", "deploy", "automation_not_found",
       "no .tarnwick/automations.yaml defining deploy at /acme/ in or above " + ws + "/acme/tools"},
      {"another account", ws + "/acme/tools/", "other", "tools/deploy", "automation_not_found",
       "no .tarnwick/automations.yaml defining deploy at /other/tools in or above " + ws + "/acme/tools/"},
      {"a file of another shape", ws + "/acme/bad", "acme", "bad/x", "invalid_automations",
       ws + "/acme/bad/.tarnwick/automations.yaml: yaml: unmarshal errors:\n  line 2: cannot unmarshal !!map into "
            "[]string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = findLocalAutomation(c.start, c.account, c.id);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(codeOf(m.error()), c.code);
    // The message is compared whole, so any change of wording must be made here too.
    EXPECT_EQ(AsError(m.error())->Message, c.message);
  }
  // The search only climbs, so starting above the account's folder finds nothing, even though acme
  // lies directly below.
  auto notFound = findLocalAutomation(ws, "acme", "x");
  ASSERT_FALSE(notFound.ok());
  EXPECT_EQ(AsError(notFound.error())->Hint,
            "Run tw automation run --local from inside the workspace that has the automation's folder.");
  // A read failure other than a missing file is returned as it is.
  auto unreadable = findLocalAutomation(ws + "/acme/odd", "acme", "odd/x");
  ASSERT_FALSE(unreadable.ok());
  // No code and a preserved errno show that the error was passed on without being turned into
  // automation_not_found or invalid_automations.
  EXPECT_EQ(codeOf(unreadable.error()), "");
  EXPECT_EQ(FileErrno(unreadable.error()), EISDIR) << unreadable.error().Text();
}

// Checks the three ways to give a secret, their order of precedence and the start of each refusal
// message.
TEST(LocalSecretsTest, Forms) {
  tw::testing::TempDir tmp;
  writeFile(fs::path(tmp.path()) / "token", "from-file\r\n");
  writeFile(fs::path(tmp.path()) / "two-lines", "a\nb\n\n");
  writeFile(fs::path(tmp.path()) / "binary", "\xff\xfe");
  cli::Runner r;
  // Variables come from this map and not from the test's own environment, so NOPE is unset on any
  // machine.
  r.Env = std::map<std::string, std::string>{{"API", "from-env"}, {"OTHER_VAR", "other"}};
  struct Case {
    const char* name;
    localRunRequest req;
    std::map<std::string, std::string> want;
    std::string error;
  };
  const std::string dir = tmp.path();
  // In the first case the name " A " is trimmed to A, so A=z replaces it instead of adding a
  // second entry, and B= is a valid empty value. In the second, API=flag loses to the environment
  // form, which is applied later. In the third, only one line end is cut: from-file\r\n loses both
  // characters, while a\nb\n\n keeps its first final newline.
  const Case cases[] = {
      {"values as given, names trimmed, later wins",
       {.secrets = {" A =x=y ", "B=", "A=z"}},
       {{"A", "z"}, {"B", ""}},
       ""},
      {"environment, named or by another variable",
       {.secrets = {"API=flag"}, .secretEnv = {"API", "O=OTHER_VAR"}},
       {{"API", "from-env"}, {"O", "other"}},
       ""},
      {"files less one line end",
       {.secretFiles = {"T=" + dir + "/token", "M=" + dir + "/two-lines"}},
       {{"M", "a\nb\n"}, {"T", "from-file"}},
       ""},
      {"no equals sign", {.secrets = {"A"}}, {}, "--secret takes NAME=value"},
      {"blank name", {.secrets = {" =v"}}, {}, "--secret takes NAME=value"},
      {"value not UTF-8", {.secrets = {"A=\xff"}}, {}, "--secret A: the value is not valid UTF-8"},
      {"unset variable", {.secretEnv = {"NOPE"}}, {}, "--secret-env NOPE: the environment variable NOPE is not set"},
      {"blank variable", {.secretEnv = {"A= "}}, {}, "--secret-env takes NAME or NAME=VARIABLE"},
      {"file without name", {.secretFiles = {dir + "/token"}}, {}, "--secret-file takes NAME=path"},
      {"missing file", {.secretFiles = {"T=" + dir + "/none"}}, {}, "--secret-file T: open " + dir + "/none"},
      {"file not UTF-8", {.secretFiles = {"T=" + dir + "/binary"}}, {}, "--secret-file T: the value is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseLocalSecrets(c.req, r);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(codeOf(got.error()), "invalid_argument");
      // rfind with position 0 tests for a prefix, so the missing file case need not spell out the
      // system's reason after the path.
      EXPECT_EQ(AsError(got.error())->Message.rfind(c.error, 0), 0u) << AsError(got.error())->Message;
    }
  }
}

// Checks the event first, then the configuration twice: once with nothing set and once with lists,
// a secret and callbacks.
TEST(LocalHarnessInputTest, EventAndConfiguration) {
  SysTime now = std::chrono::time_point_cast<SysTime::duration>(std::chrono::system_clock::from_time_t(1700000000));
  // The spaces and outer slashes of the id are dropped, giving tools/ci/deploy, and the account is
  // put in front of its folder to give /acme/tools/ci.
  Json event = localAutomationEvent(" /tools/ci/deploy/ ", "deploy", "acme", {{"b", "2"}, {"a", "x=y"}}, now);
  std::string createdAt = event["created_at"].get<std::string>();
  // The time is written with the local offset, so its text depends on the machine's time zone. It
  // is taken out before the exact comparison and parsed back below.
  event.erase("created_at");
  EXPECT_EQ(compact(event),
            R"({"automation":{"folder":"/acme/tools/ci","id":"tools/ci/deploy","name":"deploy"},)"
            R"("definition_commit":"local","event":"manual","id":"evt_local","inputs":{"a":"x=y","b":"2"},)"
            R"("sender":{"kind":"human","username":"local"},)"
            R"("trigger":{"folder":"/acme/tools/ci","id":"tools/ci/deploy","name":"deploy"}})");
  int offset = 0;
  auto parsed = ParseRFC3339(createdAt, &offset);
  ASSERT_TRUE(parsed.ok()) << createdAt;
  EXPECT_EQ(*parsed, now);
  // The instant alone would also match a time written in UTC; the offset check requires local
  // time.
  EXPECT_EQ(offset, LocalOffset(now));

  Json bare = localAutomationEvent("deploy", "deploy", "acme", {}, now);
  // With no inputs the member is left out altogether, not written as an empty object.
  EXPECT_FALSE(bare.contains("inputs"));
  EXPECT_EQ(bare["automation"]["folder"], "/acme");

  // The configuration input holds only a pointer to the automation, so this object must live as
  // long as the input uses it.
  localAutomation none;
  localHarnessInput in{.script = "/w/acme/.tarnwick/d.js", .root = "/w", .folderDir = "/w/acme", .event = bare,
                       .automation = &none};
  Json cfg = localAutomationConfig(in);
  std::vector<std::string> keys;
  for (auto& [k, v] : cfg.items()) keys.push_back(k);
  // The order is part of the check: members must come out in the sequence the harness reads them.
  EXPECT_EQ(keys, (std::vector<std::string>{"script", "root", "folderDir", "event", "secrets", "reveal", "network",
                                            "secretValues", "callbacks", "wholeUrlMessage"}));
  EXPECT_TRUE(cfg["secrets"].is_null());
  EXPECT_TRUE(cfg["reveal"].is_null());
  EXPECT_TRUE(cfg["network"].is_null());
  // An empty callback list becomes null, like an unset optional list, while empty secret values
  // become {}.
  EXPECT_TRUE(cfg["callbacks"].is_null());
  EXPECT_EQ(compact(cfg["secretValues"]), "{}");
  EXPECT_EQ(cfg["wholeUrlMessage"],
            "a secret cannot be the whole URL of a fetch: the gate opens secrets only where they cannot change the "
            "request's origin. Write the scheme and host in the script and put the secret in the path, query or a "
            "header, such as fetch(`https://hooks.example.com/hook?${tw.secret(\"HOOK_QUERY\")}`).");

  localAutomation some;
  some.secrets = std::vector<std::string>{"A"};
  // A set but empty network list must reach the harness as [], distinct from the null of an unset
  // one.
  some.network = std::vector<std::string>{};
  in.automation = &some;
  in.secretValues = {{"A", "v"}};
  // An empty callback text is still a callback and keeps its place in the list.
  in.callbacks = {"{}", ""};
  cfg = localAutomationConfig(in);
  EXPECT_EQ(compact(cfg["secrets"]), R"(["A"])");
  EXPECT_EQ(compact(cfg["network"]), "[]");
  EXPECT_EQ(compact(cfg["secretValues"]), R"({"A":"v"})");
  EXPECT_EQ(compact(cfg["callbacks"]), R"(["{}",""])");
}

// In process, with the runner's streams as string streams (pumped from
// pipes): the module's output reaches them, and the context's end stops a
// module that never returns and removes the temporary folder.
TEST(LocalRunTest, StreamsPassThroughAndTheContextStopsNode) {
  if (!LookPath("node").ok()) GTEST_SKIP() << "node is not installed (scripts/install-deps installs it)";
  tw::testing::TempDir tmp;
  fs::path tarnwick = fs::path(tmp.path()) / "ws/acme/.tarnwick";
  writeFile(tarnwick / "automations.yaml",
            "automations:\n  hello: {action: {worker: hello.mjs}}\n  hang: {action: {worker: hang.mjs}}\n");
  writeFile(tarnwick / "hello.mjs",
            "export default { onEvent(e) { console.log('out', e.automation.id); console.error('err line'); } };\n");
  writeFile(tarnwick / "hang.mjs",
            "import { writeFileSync } from 'node:fs';\n"
            "export function onEvent() {\n"
            "  console.log('started');\n"
            "  writeFileSync(process.env.TW_TEST_STARTED, '');\n"
            "  return new Promise(() => setInterval(() => {}, 1000));\n"
            "}\n");
  // Pointing TMPDIR at a folder of its own lets the last check see whether a run left anything
  // behind.
  fs::path temps = fs::path(tmp.path()) / "temps";
  fs::create_directories(temps);
  const char* oldTmp = std::getenv("TMPDIR");
  // The value is copied because a later setenv may invalidate the pointer that getenv returned.
  std::string saved = oldTmp != nullptr ? oldTmp : "";
  ::setenv("TMPDIR", temps.c_str(), 1);

  std::ostringstream out, err;
  cli::Runner r;
  // Any stream other than std::cout or std::cerr makes runNode use pipes and pump threads instead
  // of letting node inherit the descriptors.
  r.Stdout = &out;
  r.Stderr = &err;
  r.Dir = (fs::path(tmp.path()) / "ws/acme").string();
  cli::Options opts;
  EXPECT_FALSE(runLocalAutomation(Context::Background(), {.account = "acme", .automation = "hello"}, r, opts));
  // Standard output must hold the module's text alone; the runner's own notes go to the error
  // stream.
  EXPECT_EQ(out.str(), "out hello\n");
  EXPECT_NE(err.str().find("running hello locally ("), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("err line\n"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("[tw] run succeeded\n"), std::string::npos) << err.str();

  // The hanging module marks that it started; then the context is cancelled.
  out.str("");
  // The marker lies outside temps, so it cannot upset the check that temps is empty.
  fs::path marker = fs::path(tmp.path()) / "started";
  ::setenv("TW_TEST_STARTED", marker.c_str(), 1);
  auto [ctx, cancel] = Context::Background().WithCancel();
  // The named copy of cancel is needed because a structured binding cannot be captured by
  // reference before C++20.
  std::thread canceller([&, cancel = cancel] {
    // Waits up to 6000 × 10 ms, about a minute, for the module to start. It cancels even if the
    // marker never appears, so the run ends and the marker check fails instead of the test
    // hanging.
    for (int i = 0; i < 6000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
  });
  Err e = runLocalAutomation(ctx, {.account = "acme", .automation = "hang"}, r, opts);
  canceller.join();
  ::unsetenv("TW_TEST_STARTED");
  EXPECT_TRUE(fs::exists(marker));
  // The caller's own context ended, so the error comes from waiting for node, not from the branch
  // that reports an interrupt signal.
  EXPECT_TRUE(e.Is(Canceled())) << (e ? e.Text() : "no error");
  // The pumps read to the end of the pipes and are joined before the run returns, so output
  // written before the kill is kept.
  EXPECT_EQ(out.str(), "started\n");
  // Covers both runs: neither the normal end nor the cancelled one may leave its temporary folder.
  EXPECT_TRUE(fs::is_empty(temps));
  // Puts TMPDIR back, telling an unset variable from an empty one, so that later tests in this
  // process are not affected.
  if (oldTmp != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// Compares the embedded text with the source file byte for byte, so a stale or altered embedding
// fails here.
TEST(LocalHarnessTextTest, IsTheModuleInTheSourceTree) {
  auto source = ReadFile(TW_AUTOMATION_HARNESS_SOURCE);
  ASSERT_TRUE(source.ok()) << source.error().Text();
  EXPECT_EQ(localHarnessText(), *source);
}

}  // namespace
}  // namespace tw::automation
