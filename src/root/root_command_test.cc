// Tests of the root command: global flags, help groups and the pre-run hook
// (output options, the insecure mark, the progress sink).
#include "root/root_command.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <new>
#include <sstream>
#include <stdexcept>

#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "base/json.h"
#include "cli/progress.h"
#include "root/main.h"
#include "rpc/conn.h"

namespace tw::root {
namespace {

using V = std::vector<std::string>;

// What the probe command saw when it ran.
struct Seen {
  bool ran = false;
  bool insecure = false;
  bool progress = false;
  V args;
};

class RootCommandTest : public ::testing::Test {
 protected:
  // Runs the root with a probe command `probe [args...]` added.
  Err run(const V& args, const cli::Runner& r = {}) {
    opts_ = cli::Options{};
    seen_ = Seen{};
    auto root = rootCommand(r, &opts_);
    auto probe = std::make_unique<cli::Command>("probe [args...]", "probe");
    probe->Run = [this](const Context& ctx, cli::Command&, const V& a) -> Err {
      seen_.ran = true;
      seen_.insecure = ctx.Insecure();
      seen_.progress = cli::ProgressFromContext(ctx) != nullptr;
      seen_.args = a;
      return {};
    };
    root->AddCommand(std::move(probe));
    root->SetOut(&out_);
    root->SetErr(&err_);
    return root->Execute(Context::Background(), args);
  }
  cli::Options opts_;
  Seen seen_;
  std::ostringstream out_, err_;
};

TEST_F(RootCommandTest, GlobalFlagsAndGroups) {
  cli::Options opts;
  auto root = rootCommand({}, &opts);
  V names;
  for (cli::Flag* f : root->PersistentFlags().Sorted()) names.push_back(f->Name);
  EXPECT_EQ((V{"debug", "directory", "format", "insecure", "jq", "json", "no-color", "non-interactive", "quiet",
               "template", "trace", "verbose"}),
            names);
  EXPECT_EQ("C", root->PersistentFlags().Lookup("directory")->Shorthand);
  EXPECT_EQ("*", root->PersistentFlags().Lookup("json")->NoOptDefVal);
  EXPECT_EQ("text", root->PersistentFlags().Lookup("format")->DefValue);
  V groups;
  for (const auto& g : root->Groups()) groups.push_back(g.ID + "=" + g.Title);
  EXPECT_EQ((V{"quick-fs=Quick File Ops (Home Slice):", "workspace=Workspaces & History:",
               "changesets=Changesets & Stacking:", "admin=Accounts, Slices & Automations:",
               "utility=Configuration & Diagnostics:"}),
            groups);
  EXPECT_EQ("tw", root->Name());
  EXPECT_EQ("Tarnwick native CLI", root->Short);
}

TEST_F(RootCommandTest, JSONFlagForms) {
  ASSERT_FALSE(run({"probe", "--json"}));
  EXPECT_EQ("json", opts_.Format);
  EXPECT_TRUE(opts_.JSONFields.empty());
  ASSERT_FALSE(run({"probe", "--json=a, b"}));
  EXPECT_EQ((V{"a", "b"}), opts_.JSONFields);
  // A separate word after a bare --json is an argument.
  ASSERT_FALSE(run({"probe", "--json", "word"}));
  EXPECT_EQ("json", opts_.Format);
  EXPECT_TRUE(opts_.JSONFields.empty());
  EXPECT_EQ((V{"word"}), seen_.args);
}

TEST_F(RootCommandTest, ProgressSinkOnlyForPlainText) {
  struct Case {
    V args;
    bool progress;
  };
  const Case cases[] = {
      {{"probe"}, true},
      {{"probe", "--format", "medium"}, true},
      {{"probe", "--format", "json"}, false},
      {{"probe", "--json"}, false},
      {{"probe", "--jq", ".x"}, false},
      {{"probe", "--template", "x"}, false},
      {{"probe", "--quiet"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Err err = run(c.args);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(seen_.ran);
    EXPECT_EQ(c.progress, seen_.progress);
  }
}

TEST_F(RootCommandTest, InsecureMarksTheContext) {
  ASSERT_FALSE(run({"probe"}));
  EXPECT_FALSE(seen_.insecure);
  ASSERT_FALSE(run({"probe", "--insecure"}));
  EXPECT_TRUE(seen_.insecure);
  cli::Runner insecure;
  insecure.Insecure = true;
  ASSERT_FALSE(run({"probe"}, insecure));
  EXPECT_TRUE(seen_.insecure);
}

TEST_F(RootCommandTest, HookFailures) {
  struct Case {
    V args;
    std::string code, message;
  };
  const Case cases[] = {
      {{"probe", "--format", "yaml"}, "invalid_format", "invalid output format yaml"},
      {{"probe", "--format", ""}, "invalid_format", "invalid output format "},
      {{"probe", "--jq", ".a", "--template", "b"}, "invalid_format", "cannot use --jq and --template together"},
      {{"probe", "--json=a.b"}, "invalid_json_fields", "invalid JSON field selector a.b"},
      // Attached to -C after the command word: refused, not dropped.
      {{"probe", "-Cdir"}, "invalid_args", "-Cdir: a folder attached to -C counts only before the command word"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Err err = run(c.args);
    auto e = AsError(err);
    ASSERT_TRUE(e) << err.Text();
    EXPECT_EQ(c.code, e->Code);
    EXPECT_EQ(c.message, e->Message);
    EXPECT_FALSE(seen_.ran);
  }
}

// The top-level words of a tree: names and aliases of its commands.
V topWords(const cli::Command& root) {
  V words;
  for (const auto& c : root.CommandsInOrder()) {
    words.push_back(c->Name());
    words.insert(words.end(), c->Aliases.begin(), c->Aliases.end());
  }
  std::ranges::sort(words);
  return words;
}

// A run builds only the family of its command word, so each family must
// declare exactly the words it builds: an undeclared word would build the
// whole tree, a word declared by the wrong family would not be found.
TEST(FamilyWordsTest, DeclaredWordsAreWhatTheFamiliesBuild) {
  cli::Options opts;
  V declared = declaredCommandWords();
  for (const char* w : {"help", "completion", "__complete", "__completeNoDesc"}) declared.push_back(w);
  std::ranges::sort(declared);
  EXPECT_EQ(topWords(*rootCommand({}, &opts)), declared);
  for (const std::string& w : declaredCommandWords()) {
    SCOPED_TRACE(w);
    cli::Options o;
    auto root = rootCommand({}, &o, w);
    V words = topWords(*root);
    EXPECT_TRUE(std::ranges::binary_search(words, w));
    EXPECT_LT(words.size(), declared.size());
  }
}

TEST(FamilyWordsTest, CommandWord) {
  struct Case {
    V args;
    std::string word;
  };
  const Case cases[] = {
      {{"status"}, "status"},
      {{"--json", "status", "x"}, "status"},
      {{"--quiet", "--format", "json", "--jq", ".a", "--template", "t", "cs", "list"}, "cs"},
      {{"--json=a,b", "--format=json", "log"}, "log"},
      {{}, ""},
      {{"--help"}, ""},
      {{"-h", "status"}, ""},
      {{"--", "status"}, ""},
      {{"--unknown", "status"}, ""},
      {{"--format"}, ""},
      {{"--jsonx", "status"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(c.word, commandWord(c.args));
  }
}

// Help, completion and unknown words see the whole tree.
TEST(FamilyWordsTest, WholeTreeWhenTheWordIsNoCommand) {
  std::ostringstream out, err;
  EXPECT_EQ(1, Main({"stauts"}, out, err));
  EXPECT_NE(std::string::npos, err.str().find("status")) << err.str();
  out.str("");
  err.str("");
  EXPECT_EQ(0, Main({"--help"}, out, err));
  EXPECT_NE(std::string::npos, out.str().find("  version ")) << out.str();
  EXPECT_NE(std::string::npos, out.str().find("  status ")) << out.str();
}

TEST(MainTest, ReportsAndExitCodes) {
  std::ostringstream out, err;
  EXPECT_EQ(0, Main({"version", "--quiet"}, out, err));
  EXPECT_EQ("", err.str());

  out.str("");
  err.str("");
  EXPECT_EQ(1, Main({"version", "x"}, out, err));
  EXPECT_EQ("unexpected arguments: x\nhint: Usage: tw version [--format text|json] [--json]\n", err.str());

  err.str("");
  EXPECT_EQ(1, Main({"version", "x", "--jq", ".a"}, out, err));
  EXPECT_EQ(0u, err.str().rfind("{\n  \"error\": {\n    \"code\": \"unexpected_args\",", 0)) << err.str();
}

// A stream buffer whose every write throws, as a failed allocation or a
// library deep in a command would.
struct throwingBuf : std::streambuf {
  std::function<void()> raise;
  int overflow(int) override { raise(); return 0; }
  std::streamsize xsputn(const char*, std::streamsize) override { raise(); return 0; }
};

TEST(MainTest, AnEscapingExceptionIsACodedInternalError) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string what;
  };
  const Case kCases[] = {
      {"allocation", [] { throw std::bad_alloc(); }, "out of memory"},
      {"library", [] { throw std::runtime_error("parse failed at 3"); }, "parse failed at 3"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    throwingBuf buf;
    buf.raise = c.raise;
    std::ostream out(&buf), jsonOut(&buf);
    out.exceptions(std::ios::badbit);  // the buffer's exception reaches the command
    jsonOut.exceptions(std::ios::badbit);
    std::ostringstream err;
    EXPECT_EQ(1, Main({"version"}, out, err));
    EXPECT_EQ("tw stopped on an internal error: " + c.what +
                  "\nhint: If it happens again, tell us with tw feedback \"what you ran and what happened\".\n",
              err.str());

    err.str("");
    EXPECT_EQ(1, Main({"version", "--json"}, jsonOut, err));
    auto doc = ParseJSON(err.str());
    ASSERT_TRUE(doc.ok()) << err.str();
    EXPECT_EQ("internal", (*doc)["error"]["code"]);
    EXPECT_EQ("tw stopped on an internal error: " + c.what, (*doc)["error"]["message"]);
  }
}

// gRPC writes "assertion failed" to its log and aborts; with its log kept
// off the terminal that was a silent SIGABRT. It is the coded internal
// error instead, with the assertion in its message.
TEST(MainDeathTest, ALibraryAssertionIsACodedInternalError) {
  if (std::getenv("GRPC_VERBOSITY") != nullptr || std::getenv("GRPC_TRACE") != nullptr) {
    GTEST_SKIP() << "gRPC's log is on";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto assertion = [] {
    std::ostringstream out, err;
    Main({"version", "--quiet"}, out, err);  // installs the last-resort report
    rpc::StartGRPC();
    grpc_init();  // gRPC logs nothing before it is initialised
    gpr_log(__FILE__, __LINE__, GPR_LOG_SEVERITY_ERROR, "assertion failed: %s", "call != nullptr");
  };
  EXPECT_EXIT(assertion(), ::testing::ExitedWithCode(1),
      "tw stopped on an internal error: the gRPC library stopped: assertion failed: call != nullptr");
}

}  // namespace
}  // namespace tw::root
