// Tests of the user configuration file and the environment sign-in.
#include "cli/user_config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "cli/errors.h"
#include "cli/frame_testing.h"

namespace tw::cli {
namespace {

using testing::ReadTextFile;
using testing::RunnerWithHome;
using testing::ScopedEnv;
using testing::ScopedTempDir;
using testing::WriteTextFile;

// Exercises reading, checking and writing the sign-in against real files in a temporary home, with
// variables passed through the runner's map. A typical test saves a document or sets variables,
// calls a reader or writer, and compares the result. expectCode compares a coded error's code,
// message and hint exactly, so a change of wording in the code has to be made here too. The tests
// of which variables a runner sees also alter the process environment for their own scope. Written
// files are checked for their mode bits and, in places, their text.
void expectCode(const Err& err, const std::string& code, const std::string& message, const std::string& hint) {
  auto e = AsError(err);
  ASSERT_TRUE(e) << err.Text();
  EXPECT_EQ(code, e->Code);
  EXPECT_EQ(message, e->Message);
  EXPECT_EQ(hint, e->Hint);
}

int modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

class UserConfigTest : public ::testing::Test {
 protected:
  ScopedTempDir home_;
  // Built from home_, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string path_ = home_ / ".tarnwick/config.json";
  void save(const std::string& json) { WriteTextFile(path_, json); }
  Runner runner(std::map<std::string, std::string> env = {}) { return RunnerWithHome(home_.path(), std::move(env)); }
};

TEST_F(UserConfigTest, PathIsUnderTheRunnersHome) {
  auto p = userConfigPath(runner());
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(path_, *p);
}

TEST_F(UserConfigTest, FileSignIn) {
  save(R"({"server_addr":"s.example:443","token":"tok","subject_id":"user_1",
          "aliases":{"st2":"status --json"},"active_account":"acme"})");
  // Address overrides count only together with TW_TOKEN.
  auto cfg = readUserConfig(runner({{"TW_SERVER_ADDR", "other:1"}}));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ("s.example:443", cfg->ServerAddr);
  EXPECT_EQ("tok", cfg->Token);
  EXPECT_EQ("user_1", cfg->SubjectID);
  EXPECT_EQ("acme", cfg->ActiveAccount);
  EXPECT_EQ("status --json", cfg->Aliases.at("st2"));
}

TEST_F(UserConfigTest, MissingFileIsNotLoggedIn) {
  Err err = readUserConfig(runner()).error();
  expectCode(err, "not_logged_in", "not logged in", "Run tw auth login.");
  // Exit code 4 covers both no sign-in and an incomplete one; a malformed token or an unparsable
  // file exits with 1.
  EXPECT_EQ(4, ExitCodeForError(err));
  // The partial reader sees an empty configuration.
  auto partial = readPartialUserConfig(runner());
  ASSERT_TRUE(partial);
  EXPECT_TRUE(partial->Token.empty());
  // White space only counts as no token.
  expectCode(readUserConfig(runner({{"TW_TOKEN", " \t "}})).error(), "not_logged_in", "not logged in",
             "Run tw auth login.");
}

TEST_F(UserConfigTest, IncompleteFileIsInvalid) {
  // All four documents parse and decode; what fails is the emptiness test on address and token.
  // "null" is decoded as a document with no members.
  for (const char* doc : {R"({"server_addr":"","token":"tok"})", R"({"server_addr":"s:1"})", "{}", "null"}) {
    SCOPED_TRACE(doc);
    save(doc);
    Err err = readUserConfig(runner()).error();
    expectCode(err, "invalid_user_config", "invalid user config", "Run tw auth login again.");
    EXPECT_EQ(4, ExitCodeForError(err));
  }
  // Only emptiness is checked.
  save(R"({"server_addr":"s:1","token":"  "})");
  // A token of two spaces passes: it is not empty, and a space is within the bytes checkTokenText
  // allows. The saved token is not trimmed, unlike one from the environment.
  EXPECT_TRUE(readUserConfig(runner()));
}

TEST_F(UserConfigTest, BrokenFileFailsBothReaders) {
  save("{\"server_addr\": ");
  auto full = readUserConfig(runner());
  ASSERT_FALSE(full);
  // A parse failure is a plain error with no code, unlike the sign-in errors, hence exit code 1.
  EXPECT_FALSE(AsError(full.error()));
  EXPECT_EQ(1, ExitCodeForError(full.error()));
  EXPECT_FALSE(readPartialUserConfig(runner()));
  // With TW_TOKEN set the file is still read, and still fails.
  EXPECT_FALSE(readUserConfig(runner({{"TW_TOKEN", "tok"}})));
}

TEST_F(UserConfigTest, WrongTypedMemberKeepsTheOthers) {
  // server_addr is the first member decoded, so finding the later ones in `partial` proves that
  // decoding goes on past an error.
  save(R"({"server_addr":5,"token":"tok","subject_id":"u","aliases":{"st2":"status"},"active_account":"acme"})");
  UserConfig partial;
  auto cfg = readPartialUserConfig(runner(), &partial);
  ASSERT_FALSE(cfg);
  EXPECT_NE(std::string::npos, cfg.error().Text().find("server_addr")) << cfg.error().Text();
  EXPECT_EQ("", partial.ServerAddr);
  EXPECT_EQ("tok", partial.Token);
  EXPECT_EQ("u", partial.SubjectID);
  EXPECT_EQ("acme", partial.ActiveAccount);
  EXPECT_EQ("status", partial.Aliases.at("st2"));
}

TEST_F(UserConfigTest, EnvironmentSignIn) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* file;  // nullptr: no file
    std::string wantAddr;
  };
  const Case cases[] = {
      {"no file, built-in address", {{"TW_TOKEN", "env"}}, nullptr, "grpc.tarnwick.com:443"},
      {"TW_SERVER_ADDR first",
       {{"TW_TOKEN", "env"}, {"TW_SERVER_ADDR", " a:1 "}, {"TARNWICK_GRPC_ADDR", "b:1"}, {"TARNWICK_SERVER_ADDR", "c:1"}},
       nullptr,
       "a:1"},
      {"TARNWICK_GRPC_ADDR before TARNWICK_SERVER_ADDR",
       {{"TW_TOKEN", "env"}, {"TARNWICK_GRPC_ADDR", "b:1"}, {"TARNWICK_SERVER_ADDR", "c:1"}},
       nullptr,
       "b:1"},
      {"TARNWICK_SERVER_ADDR last", {{"TW_TOKEN", "env"}, {"TARNWICK_SERVER_ADDR", "c:1"}}, nullptr, "c:1"},
      {"the file's address next", {{"TW_TOKEN", "env"}}, R"({"server_addr":" f:1 ","token":"filetok"})", "f:1"},
      {"an override beats the file",
       {{"TW_TOKEN", "env"}, {"TW_SERVER_ADDR", "a:1"}},
       R"({"server_addr":"f:1","token":"filetok"})",
       "a:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one home, so a file left by an earlier case would supply its address to the
    // next one.
    std::filesystem::remove(path_);
    if (c.file) save(c.file);
    // Both readers are called: the first shows that the sign-in came from the environment, the
    // second that readUserConfig hands it on.
    auto env = readEnvUserConfig(runner(c.env));
    ASSERT_TRUE(env) << env.error().Text();
    EXPECT_TRUE(env->fromEnv);
    auto cfg = readUserConfig(runner(c.env));
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_EQ(c.wantAddr, cfg->ServerAddr);
    EXPECT_EQ("env", cfg->Token);
  }
}

TEST_F(UserConfigTest, TokenThatCannotBeSentNamesItsSource) {
  // From the environment, with a second line.
  expectCode(readUserConfig(runner({{"TW_TOKEN", "tok\nsecond"}})).error(), "malformed_token",
             "the token from TW_TOKEN holds a character a token cannot hold (byte 0x0A at position 4: a control "
             "character, DEL or a byte above 0x7E)",
             "Set TW_TOKEN to the token alone, on one line.");
  // Saved: the file is named and left as it is.
  std::string saved = R"({"server_addr":"s:1","token":"t\u007fok"})";
  save(saved);
  Err err = readUserConfig(runner()).error();
  expectCode(err, "malformed_token",
             "the token from the saved sign-in (" + path_ +
                 ") holds a character a token cannot hold (byte 0x7F at position 2: a control character, DEL or a "
                 "byte above 0x7E)",
             "Sign in again with tw auth login or tw auth use-key, which replaces it.");
  EXPECT_EQ(1, ExitCodeForError(err));
  EXPECT_EQ(saved, ReadTextFile(path_));
  // A byte above 0x7E (UTF-8 here) is refused too; printable ASCII passes.
  EXPECT_TRUE(checkTokenText("tok\xc3\xa9", "x", "h"));
  // Err is true when it holds an error, so EXPECT_FALSE means the token passed. The text includes
  // a space, the lowest byte tried, and '~', 0x7E, the highest allowed.
  EXPECT_FALSE(checkTokenText("twk_AZaz09-._~+/= !", "x", "h"));
}

// Aliases are the one part of the file that survives here; subject and active account belong to
// the saved token and must not be mixed with another one.
TEST_F(UserConfigTest, EnvironmentTokenReplacesTheWholeSignIn) {
  save(R"({"server_addr":"f:1","token":"filetok","subject_id":"u","aliases":{"st2":"status --json"},
          "active_account":"acme"})");
  auto cfg = readUserConfig(runner({{"TW_TOKEN", "  env  "}}));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ("env", cfg->Token);
  EXPECT_EQ("", cfg->SubjectID);
  EXPECT_EQ("", cfg->ActiveAccount);
  EXPECT_EQ("status --json", cfg->Aliases.at("st2"));
  // Without TW_TOKEN the environment gives nothing.
  auto none = readEnvUserConfig(runner());
  // No token is a success with fromEnv false, not an error; readUserConfig goes on to the file in
  // that case.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->fromEnv);
}

// TW_TOKEN_FILE: a 0600 file of this user's holding the token signs in
// like TW_TOKEN (which comes first); anything another user or process
// could have put there, or read, is refused with the reason.
TEST_F(UserConfigTest, TokenFileSignsInOnlyFromAPrivateFileOfOurs) {
  const std::string good = home_ / "key", open = home_ / "open", empty = home_ / "empty", link = home_ / "link",
                    twoLines = home_ / "two";
  // Padded with a space and a newline to show that the file's text is trimmed, as "twk_file" below
  // confirms.
  WriteTextFile(good, " twk_file \n");
  ASSERT_EQ(::chmod(good.c_str(), 0600), 0);
  WriteTextFile(open, "twk_open\n");
  ASSERT_EQ(::chmod(open.c_str(), 0644), 0);
  WriteTextFile(empty, " \n");
  ASSERT_EQ(::chmod(empty.c_str(), 0600), 0);
  WriteTextFile(twoLines, "twk_a\nsecond\n");
  ASSERT_EQ(::chmod(twoLines.c_str(), 0600), 0);
  // The link points at the acceptable file, so its refusal is due to the link alone.
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);

  auto cfg = readUserConfig(runner({{"TW_TOKEN_FILE", good}, {"TW_SERVER_ADDR", "a:1"}}));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ("twk_file", cfg->Token);
  EXPECT_EQ("a:1", cfg->ServerAddr);
  // `open` would be refused for its mode, so success here proves that the file is not looked at
  // once TW_TOKEN is set.
  auto both = readUserConfig(runner({{"TW_TOKEN", "env"}, {"TW_TOKEN_FILE", open}}));
  ASSERT_TRUE(both) << both.error().Text();
  EXPECT_EQ("env", both->Token);

  const std::string hint =
      "Point TW_TOKEN_FILE at a file of yours (mode 0600) that holds the token alone, or unset it.";
  // "key" is relative and fails before anything is opened. In the two-line file the trimmed text
  // is "twk_a\nsecond", with the newline at index 5, so position 6; that case alone gets
  // malformed_token, since the file itself is acceptable and its content is not.
  const struct {
    std::string file, message;
    const char* code;
  } refused[] = {
      {"key", "the token file key (TW_TOKEN_FILE) is not an absolute path", "token_file_invalid"},
      {open, "the token file " + open + " (TW_TOKEN_FILE) is open to others (mode 0644)", "token_file_invalid"},
      {empty, "the token file " + empty + " (TW_TOKEN_FILE) is empty", "token_file_invalid"},
      {link, "the token file " + link + " (TW_TOKEN_FILE) cannot be opened: Too many levels of symbolic links",
       "token_file_invalid"},
      {home_ / "missing",
       "the token file " + home_ / "missing" + " (TW_TOKEN_FILE) cannot be opened: No such file or directory",
       "token_file_invalid"},
      {home_.path(), "the token file " + home_.path() + " (TW_TOKEN_FILE) is not a regular file", "token_file_invalid"},
      {twoLines,
       "the token from the token file " + twoLines +
           " holds a character a token cannot hold (byte 0x0A at position 6: a control character, DEL or a byte "
           "above 0x7E)",
       "malformed_token"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.file);
    auto r = readUserConfig(runner({{"TW_TOKEN_FILE", c.file}}));
    ASSERT_FALSE(r);
    expectCode(r.error(), c.code, c.message, hint);
  }
}

TEST_F(UserConfigTest, ChildRunnerDoesNotSeeTheProcessToken) {
  ScopedEnv token("TW_TOKEN", "process-token");
  Runner child;
  child.Home = home_.path();
  // A runner with a map answers from it alone, so the TW_TOKEN set in the process stays hidden.
  child.Env = std::map<std::string, std::string>{{"HOME", home_.path()}};
  expectCode(readUserConfig(child).error(), "not_logged_in", "not logged in", "Run tw auth login.");
  // The entry's runner (no map) does.
  Runner entry;
  entry.Home = home_.path();
  auto cfg = readUserConfig(entry);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ("process-token", cfg->Token);
}

TEST_F(UserConfigTest, WriteKeepsModesAndLeavesOutEmptyMembers) {
  // A folder that exists with looser bits is tightened.
  std::filesystem::create_directories(home_ / ".tarnwick");
  ::chmod((home_ / ".tarnwick").c_str(), 0755);
  UserConfig cfg;
  ASSERT_FALSE(writeUserConfig(runner(), cfg));
  EXPECT_EQ(0700, modeOf(home_ / ".tarnwick"));
  EXPECT_EQ(0600, modeOf(path_));
  // server_addr, token and subject_id are written even when empty, while aliases and
  // active_account are left out. The two-space indent and the final newline are part of the
  // expectation.
  EXPECT_EQ("{\n  \"server_addr\": \"\",\n  \"token\": \"\",\n  \"subject_id\": \"\"\n}\n", ReadTextFile(path_));

  cfg.ServerAddr = "s:1";
  cfg.Token = "tok";
  cfg.SubjectID = "u";
  cfg.Aliases = {{"st2", "status --json"}};
  cfg.ActiveAccount = "acme";
  // The second write goes over an existing file, and the mode has to come out as 0600 again.
  ASSERT_FALSE(writeUserConfig(runner(), cfg));
  EXPECT_EQ(0600, modeOf(path_));
  auto back = readUserConfig(runner());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ("s:1", back->ServerAddr);
  EXPECT_EQ("acme", back->ActiveAccount);
  EXPECT_EQ("status --json", back->Aliases.at("st2"));
}

TEST_F(UserConfigTest, WriteCreatesTheFolder) {
  ScopedTempDir other;
  Runner r = RunnerWithHome(other / "new/home");
  // The fields are given in declaration order: ServerAddr, Token, SubjectID, Aliases,
  // ActiveAccount. A new member placed between them would shift these values.
  ASSERT_FALSE(writeUserConfig(r, UserConfig{"s:1", "t", "u", {}, ""}));
  EXPECT_EQ(0700, modeOf(other / "new/home/.tarnwick"));
  EXPECT_EQ(0600, modeOf(other / "new/home/.tarnwick/config.json"));
}

TEST_F(UserConfigTest, NoHomeDirectory) {
  // Both the process's HOME and the runner's map are left without a home, so no fallback can
  // supply one.
  ScopedEnv home("HOME", std::nullopt);
  ScopedTempDir cwd;
  Runner r;
  r.Dir = cwd.path();
  r.Env = std::map<std::string, std::string>{};
  Err pathErr = userConfigPath(r).error();
  ASSERT_TRUE(AsError(pathErr)) << pathErr.Text();
  EXPECT_EQ("no_home_directory", AsError(pathErr)->Code);
  // Reading treats the file as missing.
  auto partial = readPartialUserConfig(r);
  ASSERT_TRUE(partial) << partial.error().Text();
  EXPECT_TRUE(partial->ServerAddr.empty());
  // Reading hides no_home_directory behind not_logged_in, whereas writing reports it as it is.
  expectCode(readUserConfig(r).error(), "not_logged_in", "not logged in", "Run tw auth login.");
  // Writing refuses, and nothing lands in the working directory.
  Err w = writeUserConfig(r, UserConfig{"s:1", "secret", "u", {}, ""});
  ASSERT_TRUE(AsError(w));
  EXPECT_EQ("no_home_directory", AsError(w)->Code);
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

}  // namespace
}  // namespace tw::cli
