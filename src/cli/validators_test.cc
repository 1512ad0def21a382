// Tests of the argument checks and shared parsers.
#include "cli/validators.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/coded_error.h"

namespace tw::cli {
namespace {

using V = std::vector<std::string>;

// These tests pin the user-facing result of the argument checks and shared parsers: code, message
// and hint are compared as whole strings, so any rewording shows up here. Failures pass through
// expectCoded, which finds the coded error with AsError and returns early when there is none,
// because the comparisons after it dereference that error. Table cases run under SCOPED_TRACE, so
// a failure names its input. The folder test builds real directories, since its results depend on
// where the working directory lies.
void expectCoded(const Err& err, const std::string& code, const std::string& message, const std::string& hint) {
  auto e = AsError(err);
  ASSERT_TRUE(e) << err.Text();
  EXPECT_EQ(code, e->Code);
  EXPECT_EQ(message, e->Message);
  EXPECT_EQ(hint, e->Hint);
}

TEST(ValidatorsTest, ArgumentCounts) {
  Command cmd("version", "");
  struct Case {
    Command::ArgsFunc check;
    V args;
    std::string code, message;  // empty code: accepted
  };
  // Both bounds are inclusive: RangeArgs(1, 2) accepts two arguments and refuses three, while
  // MaxArgs(1) also accepts none. NoArgs has a code of its own and lists the extras joined by a
  // space, so {"a", "b"} is reported as "a b".
  const Case cases[] = {
      {NoArgs("tw version"), {}, "", ""},
      {NoArgs("tw version"), {"extra"}, "unexpected_args", "unexpected arguments: extra"},
      {NoArgs("tw version"), {"a", "b"}, "unexpected_args", "unexpected arguments: a b"},
      {ExactArgs(1, "tw version"), {"a"}, "", ""},
      {ExactArgs(1, "tw version"), {}, "invalid_args", "expected 1 argument(s), got 0"},
      {MaxArgs(1, "tw version"), {"a", "b"}, "invalid_args", "expected at most 1 argument(s), got 2"},
      {MaxArgs(1, "tw version"), {}, "", ""},
      {MinArgs(2, "tw version"), {"a"}, "invalid_args", "expected at least 2 argument(s), got 1"},
      {RangeArgs(1, 2, "tw version"), {"a", "b", "c"}, "invalid_args", "expected 1 to 2 argument(s), got 3"},
      {RangeArgs(1, 2, "tw version"), {"a", "b"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Err err = c.check(cmd, c.args);
    // Accepted cases have an empty message as well, so their trace line is blank.
    if (c.code.empty()) {
      EXPECT_FALSE(err);
    } else {
      expectCoded(err, c.code, c.message, "Usage: tw version");
    }
  }
}

TEST(ValidatorsTest, RequireSubcommandPrintsHelpFirst) {
  Command root("tw", "");
  std::ostringstream out;
  // The stream is set on the root alone; the help of the rpc child still has to arrive in it.
  root.SetOut(&out);
  Command* rpc = root.AddCommand(std::make_unique<Command>("rpc", "Call the server"));
  rpc->Run = RequireSubcommand("rpc");
  // Only "rpc" is executed below, so this run function is not reached; the child is there to make
  // rpc a group.
  rpc->AddCommand(std::make_unique<Command>("list", "List methods"))->Run = [](auto&, auto&, auto&) { return Err(); };
  Err err = root.Execute(Context::Background(), {"rpc"});
  expectCoded(err, "missing_subcommand", "missing rpc subcommand", "Run tw rpc --help to list available subcommands.");
  // Position 0 means the help must begin with this text; whatever follows it is left open.
  EXPECT_EQ(0u, out.str().find("Call the server\n\nUsage:\n  tw rpc [flags]\n  tw rpc [command]\n"));
}

TEST(ValidatorsTest, PositiveDuration) {
  EXPECT_EQ(std::chrono::seconds(90), *ParsePositiveDurationFlag("watch-timeout", "  90s "));
  // "10" fails for want of a unit and "-5s" for its sign. The message repeats the value as given,
  // so the empty string leaves a message ending in a space.
  for (const char* bad : {"0s", "-5s", "10", "", "0"}) {
    SCOPED_TRACE(bad);
    expectCoded(ParsePositiveDurationFlag("watch-timeout", bad).error(), "invalid_duration",
                std::string("invalid --watch-timeout duration ") + bad,
                "Use a positive duration such as 10s, 2m, or 500ms.");
  }
}

TEST(ValidatorsTest, PositiveInt) {
  EXPECT_EQ(3, *ParsePositiveIntArg("steps", " 3 "));
  EXPECT_EQ(7, *ParsePositiveIntArg("steps", "+7"));
  // The last value exceeds the int64_t maximum of 9223372036854775807 and must be refused, not
  // wrapped or clamped.
  for (const char* bad : {"0", "-1", "x", "", "1.5", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    expectCoded(ParsePositiveIntArg("steps", bad).error(), "invalid_args", std::string("invalid steps ") + bad,
                "Use a positive integer.");
  }
}

TEST(ValidatorsTest, NormalizeSlug) {
  EXPECT_EQ("my-team", *NormalizeSlug("  My_Team ", "account"));
  const char* chars = "Use lower-case letters, numbers, '-' or '_'.";
  struct Case {
    std::string in, message, hint;
  };
  // "_team" gets the message about '-' because underscores are converted before the ends are
  // checked. The accented letter is two bytes outside a-z and is refused, not transliterated.
  const Case cases[] = {
      {"", "account is required", chars},
      {"-team", "account must not start or end with '-'", chars},
      {"team-", "account must not start or end with '-'", chars},
      {"_team", "account must not start or end with '-'", chars},
      {std::string(64, 'a'), "account must be 63 characters or fewer", "Use a shorter account."},
      {"a.b", "account may contain only letters, numbers, '-' or '_'", chars},
      {"caf\xC3\xA9", "account may contain only letters, numbers, '-' or '_'", chars},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    expectCoded(NormalizeSlug(c.in, "account").error(), "invalid_slug", c.message, c.hint);
  }
  // 63 is the longest accepted length; the table above refuses 64.
  EXPECT_TRUE(NormalizeSlug(std::string(63, 'a'), "account"));
}

TEST(ValidatorsTest, ParseSliceRef) {
  // Both separators give the same parts, and each part is lower-cased as a slug.
  for (const char* in : {"acme:payment", "acme/payment", " Acme:Payment "}) {
    auto r = ParseSliceRef(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ("acme", r->account);
    EXPECT_EQ("payment", r->slice);
  }
  expectCoded(ParseSliceRef("acme").error(), "invalid_slice_ref", "slice must be account:slice",
              "Pass a slice reference such as acme:payment.");
  expectCoded(ParseSliceRef("acme:").error(), "invalid_slice_ref", "slice must be account:slice",
              "Pass a slice reference such as acme:payment.");
  // The split is at the first colon, which leaves "pay:ments" as the slice. Splitting at the last
  // one would blame the account "acme:pay" instead.
  expectCoded(ParseSliceRef("acme:pay:ments").error(), "invalid_slug",
              "slice may contain only letters, numbers, '-' or '_'", "Use lower-case letters, numbers, '-' or '_'.");
}

TEST(ValidatorsTest, WorkspaceFolder) {
  namespace fs = std::filesystem;
  // The process id keeps test runs going on at the same time apart; leftovers under the same name
  // are removed before the tree is built.
  fs::path base = fs::temp_directory_path() / ("tw-wsfolder-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "ws" / ".tw");
  fs::create_directories(base / "ws" / "acme" / "services");
  fs::create_directories(base / "outside");
  // An empty object is enough for ws to count as a workspace root in these cases.
  std::ofstream(base / "ws" / ".tw" / "slice.json") << "{}";
  std::string ws = (base / "ws").string();
  const char* hint = "Pass a canonical folder, such as /acme/services.";

  // A relative argument is resolved against the working directory and then expressed from the
  // workspace root: "services" in ws/acme becomes /acme/services.
  EXPECT_EQ("/acme/services", *WorkspaceFolder((base / "ws" / "acme").string(), "services"));
  EXPECT_EQ("/acme/services", *WorkspaceFolder((base / "ws" / "acme" / "services").string(), ""));
  EXPECT_EQ("/acme", *WorkspaceFolder(ws, "acme/services/.."));
  // An absolute argument needs no workspace, so it works from the outside folder too.
  EXPECT_EQ("/acme/x", *WorkspaceFolder((base / "outside").string(), " /acme//x/ "));
  // The workspace root itself names no account, so it gets its own message; climbing above it with
  // ".." is reported like having no workspace.
  expectCoded(WorkspaceFolder(ws, "").error(), "path_required", "cannot tell which folder that is", hint);
  expectCoded(WorkspaceFolder(ws, "..").error(), "path_required", "not in a tarnwick workspace", hint);
  expectCoded(WorkspaceFolder((base / "outside").string(), "sub").error(), "path_required",
              "not in a tarnwick workspace", hint);
  // Absolute arguments fail with the path error's own text under invalid_argument, and without a
  // hint.
  expectCoded(WorkspaceFolder(ws, "/").error(), "invalid_argument",
              "path must include at least an account segment: \"/\"", "");
  expectCoded(WorkspaceFolder(ws, "/../x").error(), "invalid_argument", "path escapes root: \"/../x\"", "");
  fs::remove_all(base);
}

}  // namespace
}  // namespace tw::cli
