// Bad input and failing output through the real binary: filters and
// templates that used to kill the process, write failures on standard
// output, the completion command's arguments, and where the jq library is
// loaded.
#include "frame_e2e.h"

namespace tw::e2e {
namespace {

using V = std::vector<std::string>;

class BadInputE2E : public FrameE2E {
 protected:
  // Runs tw with standard output on /dev/full, where every write fails.
  RunResult TwIntoFullDevice(const V& args) {
    Command cmd = TwCommand(args);
    cmd.args.insert(cmd.args.begin(), {"-c", "exec \"$0\" \"$@\" >/dev/full", cmd.program.string()});
    cmd.program = "/bin/sh";
    auto r = RunCommand(cmd);
    if (!r) {
      ADD_FAILURE() << r.error().Text();
      return RunResult{};
    }
    return *r;
  }
};

TEST_F(BadInputE2E, FiltersEndInCodedErrors) {
  struct Case {
    std::string jq;
    int exitCode;
    std::string out;
    std::string code;  // of the JSON error document; empty: success
  };
  const Case cases[] = {
      {"input", 1, "", "jq_failed"},
      {"inputs", 0, "", ""},
      {"first(inputs)", 0, "", ""},
      {"input?", 0, "", ""},
      {"[.version | debug | length > 0]", 0, "[true]\n", ""},
      {"import \"x\" as x; .", 1, "", "invalid_jq"},
      {"include \"x\"; .", 1, "", "invalid_jq"},
      {"error(null)", 1, "", "jq_failed"},
      {"4000000 / 2", 0, "2000000\n", ""},
      // Bounded in memory and depth: a coded error, no abort.
      {"def f: 1 + f; f", 1, "", "jq_failed"},
      {"reduce range(20000) as $i (null; [.])", 1, "", "jq_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jq);
    RunResult r = Tw({"version", "--jq", c.jq});
    EXPECT_EQ(0, r.signal) << r.Describe();
    EXPECT_EQ(c.exitCode, r.exitCode) << r.Describe();
    EXPECT_EQ(c.out, r.out);
    if (!c.code.empty()) {
      EXPECT_EQ(c.code, ErrorDoc(r)["code"]);
    }
  }
  // debug writes its line on standard error.
  RunResult r = Tw({"version", "--jq", ".dirty | debug | not | not"});
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ(r.out.substr(0, r.out.size() - 1), ParseOut(r.err)[1].dump()) << r.Describe();
}

TEST_F(BadInputE2E, TemplatesEndInCodedErrors) {
  for (std::string text : {std::string("{{1e400}}"), std::string("{{-1e400}}"),
                           "{{" + std::string(20000, '(') + "1" + std::string(20000, ')') + "}}"}) {
    SCOPED_TRACE(text.substr(0, 20));
    RunResult r = Tw({"version", "--template", text});
    EXPECT_EQ(0, r.signal) << r.Describe();
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    EXPECT_EQ("invalid_template", ErrorDoc(r)["code"]);
  }
}

// Filters and templates that loop without end share one time limit (cut to
// 300 ms for the test), ending in their coded errors.
TEST_F(BadInputE2E, LoopsWithoutEndStopAtTheTimeLimit) {
  struct Case {
    V flags;
    std::string code, message;
  };
  const std::string tooLong = " ran longer than the 0.3 s it may take (a loop without end?)";
  const Case cases[] = {
      {{"--template", "{{range 9223372036854775807}}{{end}}"}, "template_failed",
       "template execution failed: template: the template" + tooLong},
      {{"--template", "{{range 9223372036854775807}}body{{end}}"}, "template_failed",
       "template execution failed: template: the template" + tooLong},
      {{"--jq", "last(repeat(1))"}, "jq_failed", "jq execution failed: the filter" + tooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags[1]);
    V args{"version"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = Tw(args, {.env = {{"TW_TEST_USER_CODE_LIMIT", "300ms"}}});
    EXPECT_EQ(0, r.signal) << r.Describe();
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    Json doc = ErrorDoc(r);
    EXPECT_EQ(c.code, doc["code"]) << r.Describe();
    EXPECT_EQ(c.message, doc["message"]) << r.Describe();
  }
}

TEST_F(BadInputE2E, FailedWritesOnStandardOutputFailTheCommand) {
  const V cases[] = {
      {"version"}, {"rpc", "list"}, {"alias", "list"}, {"context"}, {"alias", "set", "vv", "version"},
      {"alias", "delete", "vv"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
    RunResult r = TwIntoFullDevice(args);
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    EXPECT_EQ("writing standard output: no space left on device\n", r.err) << r.Describe();
  }
  // The machine-output forms failed already, and still do.
  RunResult r = TwIntoFullDevice({"version", "--json"});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
}

TEST_F(BadInputE2E, CompletionNeedsAKnownShell) {
  const std::string hint = "Usage: tw completion <shell>, with the shell bash, zsh, fish or powershell.";
  ExpectTextError(Tw({"completion"}), 1, "missing shell", hint);
  ExpectTextError(Tw({"completion", "tcsh"}), 1, "unknown shell \"tcsh\"", hint);
  EXPECT_EQ("invalid_args", ErrorDoc(Tw({"completion", "--json"}))["code"]);
  RunResult r = Tw({"completion", "bash"});
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_NE(std::string::npos, r.out.find("bash completion")) << r.out.substr(0, 200);
  r = Tw({"completion", "--help"});
  EXPECT_EQ(0, r.exitCode) << r.Describe();
}

TEST_F(BadInputE2E, TheJQLibraryLoadsOnlyForAFilter) {
  // The dynamic loader reports every library it opens.
  RunOptions opts;
  opts.env = {{"LD_DEBUG", "files"}};
  RunResult plain = Tw({"version"}, opts);
  EXPECT_EQ(0, plain.exitCode) << plain.Describe();
  EXPECT_EQ(std::string::npos, plain.err.find("libjq")) << plain.err;
  RunResult filtered = Tw({"version", "--jq", ".dirty"}, opts);
  EXPECT_EQ(0, filtered.exitCode) << filtered.Describe();
  EXPECT_NE(std::string::npos, filtered.err.find("libjq")) << filtered.err;
}

// What a command sends to the server as text is checked as UTF-8 before any
// call: a coded error naming the flag or argument, no library log line, and
// nothing sent.
TEST_F(BadInputE2E, TextThatIsNotUTF8IsRefusedBeforeAnyCall) {
  StartServer();
  Seed(R"({"users": [{"username": "alice", "token": "tok-alice"}],
           "accounts": [{"name": "acme", "kind": "organization", "members": [{"username": "alice", "role": "admin"}]}],
           "slices": [{"account": "acme", "name": "app", "included_paths": ["/acme"]}]})");
  SetEnv("TW_TOKEN", "tok-alice");
  const std::string bad = "x\xff\xfey";
  struct Case {
    V args;
    std::string in;
    std::string message;
  };
  const Case cases[] = {
      {{"automation", "show", bad}, "", "<run-id> is not valid UTF-8"},
      {{"automation", "logs", bad}, "", "<run-id> is not valid UTF-8"},
      {{"automation", "cancel", bad}, "", "<run-id> is not valid UTF-8"},
      {{"automation", "runs", "--automation", bad}, "", "--automation is not valid UTF-8"},
      {{"automation", "ls", bad}, "", "<folder> is not valid UTF-8"},
      {{"automation", "run", bad, "--account", "acme"}, "", "<automation-id> is not valid UTF-8"},
      {{"agent", "rename", "d1", bad}, "", "<new-name> is not valid UTF-8"},
      {{"cs", "list", "--slice", bad}, "", "--slice is not valid UTF-8"},
      {{"cs", "show", bad}, "", "<changeset> is not valid UTF-8"},
      {{"slice", "info", "acme:" + bad}, "", "<slice|account:slice> is not valid UTF-8"},
      {{"tag", "create", "v1", "--slice", "acme/app", "-m", bad}, "", "--message is not valid UTF-8"},
      {{"feedback", "--stdin"}, bad, "the feedback from stdin is not valid UTF-8"},
      {{"secret", "create", "TOKEN", "--account", "acme", "--path", "/acme"}, bad, "the value of TOKEN is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    server().journal().Clear();
    V args = c.args;
    args.push_back("--json");
    RunResult r = Tw(args, {.stdinData = c.in});
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    Json e = ErrorDoc(r);  // standard error holds the document alone
    EXPECT_EQ("invalid_argument", e["code"]);
    EXPECT_EQ(c.message, e["message"]);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(0u, server().journal().Entries().size()) << "nothing reaches the server";
  }
  // The text form: the same message, the hint, nothing from the library.
  RunResult r = Tw({"automation", "logs", bad});
  ExpectTextError(r, 1, "<run-id> is not valid UTF-8", "tw sends it to the server as text, which must be UTF-8.");
}

}  // namespace
}  // namespace tw::e2e
