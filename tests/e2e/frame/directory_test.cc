// -C/--directory through the real binary: where commands run, where the
// flag counts, and its failures.
#include "frame_e2e.h"

namespace tw::e2e {
namespace {

using V = std::vector<std::string>;

class DirectoryE2E : public FrameE2E {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home() / "sub/deeper");
    std::filesystem::create_directories(home() / "proj/x");
    other_ = MakeDir("other");
    std::filesystem::create_directories(other_ / "inner");
  }
  // The working directory tw resolved, as `context --json` reports it.
  std::string cwdOf(const V& args) {
    RunResult r = Tw(args);
    EXPECT_EQ(0, r.exitCode) << r.Describe();
    Json doc = ParseOut(r.out);
    return doc.is_object() && doc.contains("cwd") ? doc["cwd"].get<std::string>() : "<" + r.out + ">";
  }
  std::filesystem::path other_;
};

TEST_F(DirectoryE2E, WhereCommandsRun) {
  const std::string h = home().string();
  struct Case {
    V args;
    std::string want;
  };
  const Case cases[] = {
      {{"context", "--json"}, h},
      {{"-C", "sub", "-C", "deeper", "context", "--json"}, h + "/sub/deeper"},
      {{"-C", other_.string(), "-C", "inner", "context", "--json"}, other_.string() + "/inner"},
      {{"--directory", "sub", "context", "--json"}, h + "/sub"},
      {{"--directory=sub", "context", "--json"}, h + "/sub"},
      {{"-C=sub", "context", "--json"}, h + "/sub"},
      {{"-Csub", "context", "--json"}, h + "/sub"},
      {{"--json", "-Csub/deeper", "context"}, h + "/sub/deeper"},
      // After the command word the separate forms still count.
      {{"context", "-C", "sub", "--json"}, h + "/sub"},
      {{"context", "--json", "--directory=sub/deeper"}, h + "/sub/deeper"},
      // A value starting at the home directory.
      {{"-C", "~/proj", "context", "--json"}, h + "/proj"},
      {{"-C", "~/proj", "-C", "x", "context", "--json"}, h + "/proj/x"},
      {{"-C", "~", "context", "--json"}, h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(c.want, cwdOf(c.args));
  }
  // The process's own directory is the base.
  RunResult r = Tw({"-C", "deeper", "context", "--json"}, {.cwd = home() / "sub"});
  EXPECT_EQ(h + "/sub/deeper", ParseOut(r.out)["cwd"]) << r.Describe();
}

TEST_F(DirectoryE2E, AttachedFormAfterTheCommandWordIsTheCommandsOwn) {
  // A template that begins with -C stays the template.
  RunResult r = Tw({"version", "--template", "-Cleanup old files"});
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("-Cleanup old files", r.out);
  r = Tw({"--template", "-Cleanup", "version"});
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("-Cleanup", r.out);
  // The request of rpc call too: it reaches the request parser.
  auto& s = StartServer();
  r = Tw({"rpc", "call", "AuthService/GetAuthStatus", "--unauthenticated", "--server", s.address(), "--request",
          "-Cleanup old files"});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  EXPECT_EQ(0u, r.err.rfind("invalid RPC request JSON: ", 0)) << r.Describe();
}

TEST_F(DirectoryE2E, AttachedFormAfterTheCommandWordIsNotSilentlyDropped) {
  // Not a value of the command's flags: refused rather than run elsewhere.
  RunResult r = Tw({"context", "-Csub"});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  EXPECT_EQ("", r.out);
  Json e = ErrorDoc(Tw({"context", "-Csub", "--json"}));
  EXPECT_EQ("invalid_args", e["code"]);
  EXPECT_EQ("Use tw -C <dir> <command>.", e["hint"]);
}

TEST_F(DirectoryE2E, AfterDoubleDashItIsAnArgument) {
  RunResult r = Tw({"schema", "--", "-C", "sub"});
  ExpectTextError(r, 1, "no command matching -C sub", "Run tw schema to inspect all available commands.");
  r = Tw({"-C", "sub", "schema", "--", "--directory=x"});
  ExpectTextError(r, 1, "no command matching --directory=x", "Run tw schema to inspect all available commands.");
}

TEST_F(DirectoryE2E, Failures) {
  const std::string h = home().string();
  const std::string needs = "Use tw -C <dir> <command>.";
  const std::string existing = "Pass an existing directory.";
  struct Case {
    V args;
    std::string message, hint;
  };
  const Case cases[] = {
      {{"-C", "nope", "version"}, "-C " + h + "/nope: no such directory", existing},
      {{"-C", "sub", "-C", "nope", "version"}, "-C " + h + "/sub/nope: no such directory", existing},
      {{"-C", "/nonexistent/dir", "version"}, "-C /nonexistent/dir: no such directory", existing},
      {{"-C", "~/nope", "version"}, "-C " + h + "/nope: no such directory", existing},
      {{"-C", "~nope", "version"}, "-C " + h + "/~nope: no such directory", existing},
      {{"version", "-C"}, "-C needs a directory", needs},
      {{"version", "--directory"}, "--directory needs a directory", needs},
      {{"-C=", "version"}, "-C needs a directory", needs},
      {{"--directory=", "version"}, "-C needs a directory", needs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = Tw(c.args);
    ExpectTextError(r, 1, c.message, c.hint);
    EXPECT_EQ("", r.out);
  }
  // With --json among the raw arguments: the JSON document.
  RunResult r = Tw({"-C", "nope", "version", "--json"});
  EXPECT_EQ(1, r.exitCode);
  Json e = ErrorDoc(r);
  EXPECT_EQ("invalid_args", e["code"]);
  EXPECT_EQ("-C " + h + "/nope: no such directory", e["message"]);
  // A -C failure ends the run before aliases are read: a broken
  // configuration does not matter.
  WriteConfigText("{broken");
  r = Tw({"-C", "nope", "st2"});
  ExpectTextError(r, 1, "-C " + h + "/nope: no such directory", existing);
}

}  // namespace
}  // namespace tw::e2e
