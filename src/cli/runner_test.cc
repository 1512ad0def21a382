// Tests of the runner's environment lookup, the -C extraction, the init
// directory and the small string helpers.
#include "cli/runner.h"

#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "cli/frame_testing.h"
#include "cli/output.h"

namespace tw::cli {
namespace {

using testing::ScopedEnv;
using testing::ScopedTempDir;
using testing::WriteTextFile;
using V = std::vector<std::string>;

// Both runners see the same host variables, so any difference between their answers comes from Env
// alone.
TEST(RunnerTest, GetenvWithAndWithoutOverrideMap) {
  ScopedEnv token("TW_TOKEN", "host-token");
  ScopedEnv db("DATABASE_URL", "postgres://secret");
  ScopedEnv plain("TW_FRAME_TEST_PLAIN", "host-value");

  // Without an Env map nothing is filtered: even the token is read straight from the process.
  Runner entry;
  EXPECT_EQ("host-token", entry.Getenv("TW_TOKEN"));
  EXPECT_EQ("host-value", entry.Getenv("TW_FRAME_TEST_PLAIN"));

  // The empty map value is deliberate. A lookup that took "empty" for "not in the map" would
  // return "host-value" here.
  Runner child;
  child.Env = std::map<std::string, std::string>{{"TW_FRAME_TEST_PLAIN", ""}, {"TW_SERVER_ADDR", "s:1"}};
  // A name in the map gives the map's value, also when empty.
  EXPECT_EQ("", child.Getenv("TW_FRAME_TEST_PLAIN"));
  EXPECT_EQ("s:1", child.Getenv("TW_SERVER_ADDR"));
  // Secret-bearing host variables the map lacks read as empty.
  EXPECT_EQ("", child.Getenv("TW_TOKEN"));
  EXPECT_EQ("", child.Getenv("DATABASE_URL"));
  // Any other name falls back to the process.
  ScopedEnv other("TW_FRAME_TEST_OTHER", "x");
  EXPECT_EQ("x", child.Getenv("TW_FRAME_TEST_OTHER"));

  // The name that read as empty above now yields the map's value, so the map has to be consulted
  // before the secret check. This is how a child gets a token of its own.
  child.Env->emplace("TW_TOKEN", "conversation-token");
  EXPECT_EQ("conversation-token", child.Getenv("TW_TOKEN"));
}

TEST(RunnerTest, SensitiveHostEnvKeys) {
  // The padded lower-case " tarnwick_api_token " and the plain "database_url" show that the key is
  // trimmed and compared without regard to case. The answer for these names must not depend on
  // allowToken.
  for (const char* k : {"TARNWICK_TOKEN", " tarnwick_api_token ", "TARNWICK_RUNNER_TOKEN", "TARNWICK_INTERNAL_TOKEN",
                        "TARNWICK_SECRETS_KEY", "TARNWICK_TRIGGER_SECRET", "TARNWICK_WEBHOOK_SECRET",
                        "TARNWICK_DOORBELL_SECRET", "TW_SERVICE_PRIVATE_KEY", "TW_SERVICE_PRIVATE_KEY_FILE",
                        "CLERK_SECRET_KEY", "database_url"}) {
    EXPECT_TRUE(IsSensitiveHostEnvKey(k, true)) << k;
    EXPECT_TRUE(IsSensitiveHostEnvKey(k, false)) << k;
  }
  // TW_TOKEN is the name whose answer follows the flag: sensitive with false, passed with true.
  EXPECT_TRUE(IsSensitiveHostEnvKey("tw_token", false));
  EXPECT_FALSE(IsSensitiveHostEnvKey("TW_TOKEN", true));
  // TW_SERVER_ADDR and TARNWICK_SERVER_ADDR share their prefixes with secret names, so a match by
  // prefix alone would fail here. An empty key counts as not sensitive.
  for (const char* k : {"HOME", "PATH", "TW_SERVER_ADDR", "TARNWICK_SERVER_ADDR", ""}) {
    EXPECT_FALSE(IsSensitiveHostEnvKey(k, false)) << k;
  }
}

// Runs extractDirectoryFlag against a fresh directory tree. The helpers pass the tree's path as
// the base, so results do not depend on where the test process was started.
class DirectoryFlagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "~proj" and "~/x" are created as literal folder names below the base. An unexpanded tilde
    // therefore resolves to an existing directory, and the tests can tell it from an expanded one.
    for (const char* d : {"sub/deeper", "other/x", "home/proj", "~proj", "~/x"}) {
      std::filesystem::create_directories(base_ / d);
    }
    WriteTextFile(base_ / "afile", "x");
  }
  // Must stay declared before home_, whose initializer reads it; members are initialized in
  // declaration order.
  ScopedTempDir base_;
  std::string home_ = base_ / "home";

  // Compares the remaining arguments in order as well as the directory. The trace adds the input
  // to a failure message, since many calls share these lines.
  void expectDir(const V& args, const V& wantArgs, const std::string& wantDir, const std::string& home) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto got = extractDirectoryFlag(args, base_.path(), home);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(wantArgs, got->args);
    EXPECT_EQ(wantDir, got->dir);
  }
  void expectDir(const V& args, const V& wantArgs, const std::string& wantDir) {
    expectDir(args, wantArgs, wantDir, home_);
  }
  // The assertions stop this helper before an absent error is read. Code, message and hint are
  // compared in full, so a change of wording has to be made here too.
  void expectFail(const V& args, const std::string& message, const std::string& hint, const std::string& home) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto got = extractDirectoryFlag(args, base_.path(), home);
    ASSERT_FALSE(got);
    auto e = AsError(got.error());
    ASSERT_TRUE(e) << got.error().Text();
    EXPECT_EQ("invalid_args", e->Code);
    EXPECT_EQ(message, e->Message);
    EXPECT_EQ(hint, e->Hint);
  }
  void expectFail(const V& args, const std::string& message, const std::string& hint) {
    expectFail(args, message, hint, home_);
  }
};

TEST_F(DirectoryFlagTest, Forms) {
  const std::string b = base_.path();
  expectDir({"status"}, {"status"}, "");
  // Each value starts from the one before: "sub" gives b/sub, then "deeper" gives b/sub/deeper.
  expectDir({"-C", "sub", "-C", "deeper", "status"}, {"status"}, b + "/sub/deeper");
  // An absolute value replaces what was chosen so far, and the following "x" is relative to it.
  expectDir({"-C", b + "/other", "-C", "x", "status"}, {"status"}, b + "/other/x");
  expectDir({"--directory", "sub", "status", "--json"}, {"status", "--json"}, b + "/sub");
  expectDir({"--directory=sub", "status"}, {"status"}, b + "/sub");
  expectDir({"-C=sub", "status"}, {"status"}, b + "/sub");
  expectDir({"-Csub", "status"}, {"status"}, b + "/sub");
  expectDir({"-C", "sub", "-Cdeeper", "status"}, {"status"}, b + "/sub/deeper");
  // The result is cleaned: the "..", the "." and the trailing slash are gone.
  expectDir({"-C", "sub/../sub/./", "status"}, {"status"}, b + "/sub");
  // "." selects the base itself, so dir is set; without the flag, as in the first case, it stays
  // empty.
  expectDir({"-C", ".", "status"}, {"status"}, b);
  // Flags before the command word keep their values.
  expectDir({"--format", "json", "-Csub", "status"}, {"--format", "json", "status"}, b + "/sub");
  expectDir({"--quiet", "-C", "sub", "status"}, {"--quiet", "status"}, b + "/sub");
}

TEST_F(DirectoryFlagTest, AfterTheCommandWord) {
  const std::string b = base_.path();
  // The separate and "=" forms count anywhere before "--".
  expectDir({"status", "-C", "sub"}, {"status"}, b + "/sub");
  expectDir({"cs", "show", "--directory", "sub", "x"}, {"cs", "show", "x"}, b + "/sub");
  expectDir({"status", "--directory=sub"}, {"status"}, b + "/sub");
  expectDir({"status", "-C=sub"}, {"status"}, b + "/sub");
  // The attached form does not: it is a command's own value.
  expectDir({"create", "--message", "-Cleanup old files"}, {"create", "--message", "-Cleanup old files"}, "");
  expectDir({"create", "-Csub"}, {"create", "-Csub"}, "");
  // After "--" nothing is a flag.
  expectDir({"--", "-C", "sub"}, {"--", "-C", "sub"}, "");
  expectDir({"run", "--", "-C", "sub", "--directory=x"}, {"run", "--", "-C", "sub", "--directory=x"}, "");
  // The pair before "--" is taken out and the one after it is passed on, so dir ends at b/sub and
  // not at b/sub/deeper.
  expectDir({"-C", "sub", "run", "--", "-C", "deeper"}, {"run", "--", "-C", "deeper"}, b + "/sub");
}

TEST_F(DirectoryFlagTest, HomeDirectory) {
  const std::string b = base_.path();
  // "~" is replaced by the home argument, not joined to the base.
  expectDir({"-C", "~/proj", "status"}, {"status"}, home_ + "/proj");
  expectDir({"-C", "~", "status"}, {"status"}, home_);
  expectDir({"--directory=~/proj"}, {}, home_ + "/proj");
  // "~" followed by anything but "/" is an ordinary relative path.
  expectDir({"-C", "~proj"}, {}, b + "/~proj");
  // Without a home directory the value stays as written.
  expectDir({"-C", "~/x"}, {}, b + "/~/x", "");
}

TEST_F(DirectoryFlagTest, Failures) {
  const std::string b = base_.path();
  const std::string needs = "Use tw -C <dir> <command>.";
  // A flag that ends the list is reported under the spelling used. The cases with an empty value
  // below report "-C" for either spelling.
  expectFail({"status", "-C"}, "-C needs a directory", needs);
  expectFail({"status", "--directory"}, "--directory needs a directory", needs);
  expectFail({"-C="}, "-C needs a directory", needs);
  expectFail({"--directory=", "status"}, "-C needs a directory", needs);
  expectFail({"-C", "", "status"}, "-C needs a directory", needs);
  expectFail({"--directory", ""}, "-C needs a directory", needs);
  const std::string existing = "Pass an existing directory.";
  expectFail({"-C", "missing", "status"}, "-C " + b + "/missing: no such directory", existing);
  // The message carries the resolved path, here "nope" below the already chosen "sub", rather than
  // the text as typed.
  expectFail({"-C", "sub", "-C", "nope"}, "-C " + b + "/sub/nope: no such directory", existing);
  expectFail({"-C", "/nonexistent/abs/dir"}, "-C /nonexistent/abs/dir: no such directory", existing);
  // A regular file fails in the same way as a missing path.
  expectFail({"-C", "afile"}, "-C " + b + "/afile: no such directory", existing);
  expectFail({"-C", "~/nope"}, "-C " + home_ + "/nope: no such directory", existing);
}

// Returns the permission, setuid, setgid and sticky bits without the file type, or -1 when stat
// fails, which equals no real mode.
int modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

// The steps build on each other: the folder made first is reused while empty, then filled, and its
// file finally serves as an impossible parent. Their order matters.
TEST(PrepareInitDirTest, CreatesAnEmptyDirectory) {
  ScopedTempDir cwd;
  Runner r;
  // Relative names are joined to Dir, which keeps the new folders inside the temporary directory.
  r.Dir = cwd.path();
  std::vector<std::string> made;
  auto got = r.prepareInitDir("new/./ws/", &made);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(cwd / "new/ws", *got);
  EXPECT_EQ(0755, modeOf(*got));
  EXPECT_EQ(made, (std::vector<std::string>{cwd / "new", cwd / "new/ws"}));
  // An existing empty folder, named absolutely: nothing made.
  made.clear();
  // Without the clear, the two paths of the first call would still be in the list, since new ones
  // are added to what it holds.
  got = r.prepareInitDir(cwd / "new/ws", &made);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(made.empty());

  // One file is enough to make the folder unusable. The call also leaves out the second argument,
  // which is optional.
  WriteTextFile(cwd / "new/ws/file", "x");
  auto full = r.prepareInitDir("new/ws");
  ASSERT_FALSE(full);
  auto e = AsError(full.error());
  ASSERT_TRUE(e);
  EXPECT_EQ("invalid_args", e->Code);
  EXPECT_EQ(cwd / "new/ws is not empty", e->Message);
  EXPECT_EQ("tw init checks a slice out into an empty directory.", e->Hint);

  auto under = r.prepareInitDir("new/ws/file/child");
  ASSERT_FALSE(under);
  e = AsError(under.error());
  ASSERT_TRUE(e);
  EXPECT_EQ("invalid_args", e->Code);
  // rfind with position 0 yields 0 just when the message begins with this text. What follows the
  // colon is left unchecked.
  EXPECT_EQ(0u, e->Message.rfind("cannot create " + cwd / "new/ws/file/child: ", 0)) << e->Message;
  EXPECT_EQ("", e->Hint);
}

TEST(RunnerTest, NoColourIntoAWriterThatIsNoConsole) {
  // NO_COLOR has no value and TERM names a colour terminal, so neither of them explains the false
  // answers; the string stream as Stdout is the case under test.
  ScopedEnv noColor("NO_COLOR", std::nullopt);
  ScopedEnv term("TERM", "xterm-256color");
  std::ostringstream out;
  Runner r;
  r.Stdout = &out;
  Options opts;
  EXPECT_FALSE(r.colorEnabled(opts));
  EXPECT_FALSE(r.stickyShellHeaderEnabled(opts));
  EXPECT_FALSE(r.shellLineEditorEnabled(opts));
}

TEST(RunnerHelpersTest, ContainsFold) {
  V list = {"Acme", "beta", "Ärger"};
  EXPECT_TRUE(containsFold(list, "acme"));
  EXPECT_TRUE(containsFold(list, "  BETA\t"));
  // Folding has to cover letters outside ASCII as well.
  EXPECT_TRUE(containsFold(list, "ärger"));
  // Entries are compared whole, so a leading part of "Acme" is no match.
  EXPECT_FALSE(containsFold(list, "acm"));
  EXPECT_FALSE(containsFold(list, ""));
  EXPECT_FALSE(containsFold(list, "   "));
  // A value that is blank after trimming matches nothing, even when the list holds blank entries.
  EXPECT_FALSE(containsFold({"", " "}, " "));
}

TEST(RunnerHelpersTest, WorkspaceFilesLocationAndFirstNonEmpty) {
  // Slashes at both ends are dropped and inner ones kept.
  EXPECT_EQ("./acme/services", workspaceFilesLocation({"/acme/services/"}));
  EXPECT_EQ("./x", workspaceFilesLocation({"x"}));
  // Nothing remains once the slashes are gone, so the result is "" and not "./".
  EXPECT_EQ("", workspaceFilesLocation({"///"}));
  EXPECT_EQ("", workspaceFilesLocation({}));
  EXPECT_EQ("", workspaceFilesLocation({"/a", "/b"}));
  EXPECT_EQ("b", firstNonEmpty({"", "b", "c"}));
  EXPECT_EQ("", firstNonEmpty({"", ""}));
  // A single space counts as non-empty: values are not trimmed here, unlike in containsFold.
  EXPECT_EQ(" ", firstNonEmpty({" ", "b"}));
}

}  // namespace
}  // namespace tw::cli
