/*
 * Checks the description and title helpers by calling them directly, with an in-memory stream, a
 * temporary file and parsed command lines, so no server is needed. Failures are flattened to
 * "code: message" text, which lets one string comparison cover the error code and its wording. The
 * title cases run from a table, each with a command of its own, so flags marked as given in one
 * case do not reach the next.
 */
#include "changesets/flags.h"

#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "base/files.h"
#include "cli/command.h"

namespace tw::changesets {
namespace {

std::string code(const Err& e) {
  auto c = AsError(e);
  return c ? c->Code + ": " + c->Message : "uncoded";
}

TEST(FlagsTest, Description) {
  std::istringstream in("from stdin\n");
  EXPECT_EQ("text", *changesetDescriptionFlag(&in, "text", ""));
  EXPECT_EQ("", *changesetDescriptionFlag(&in, "", ""));
  EXPECT_EQ("from stdin\n", *changesetDescriptionFlag(&in, "", "-"));

  // The "-" call above has drained the stream, which does not matter here: the two flags are
  // refused before any reading.
  auto both = changesetDescriptionFlag(&in, "x", "-");
  EXPECT_EQ("invalid_args: pass --description or --description-file, not both", code(both.error()));
  auto noStdin = changesetDescriptionFlag(nullptr, "", "-");
  EXPECT_EQ("invalid_args: --description-file - needs standard input", code(noStdin.error()));

  std::string dir = testing::TempDir();
  // The process id keeps test runs that share the temporary directory apart.
  std::string path = dir + "/desc-" + std::to_string(::getpid()) + ".md";
  ASSERT_FALSE(WriteAtomicFile(path, "  # Title\n\nbody\n", 0644));
  EXPECT_EQ("  # Title\n\nbody\n", *changesetDescriptionFlag(nullptr, "", path));
  auto missing = changesetDescriptionFlag(nullptr, "", path + ".missing");
  ASSERT_FALSE(missing.ok());
  // A result of 0 from rfind at position 0 means the text starts with this; the rest is the read
  // error's own wording.
  EXPECT_EQ(0u, code(missing.error()).rfind("description_unreadable: cannot read the description: ", 0));
}

TEST(FlagsTest, ReconcileTitleAndMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // or the error code
  } cases[] = {
      {{}, ""},
      {{"-m", "a"}, "a"},
      {{"--title", "t"}, "t"},
      {{"--title", "CLI changeset"}, "CLI changeset"},
      {{"-m", "same", "--title", "same"}, "same"},
      {{"-m", "a", "--title", "b"}, "invalid_args: pass --message or --title, not both with different values"},
      {{"-m", "", "--title", "b"}, "invalid_args: pass --message or --title, not both with different values"},
  };
  for (const auto& c : cases) {
    cli::Command cmd("create", "");
    std::string message, title;
    cmd.Flags().String("message", "m", "", "", &message);
    // The default is not empty so that the case without flags, which wants "", shows that it is
    // not returned.
    cmd.Flags().String("title", "", "CLI changeset", "", &title);
    ASSERT_FALSE(cmd.ParseFlags(c.args));
    auto got = reconcileTitleMessageFlags(cmd, "message", message, "title", title);
    EXPECT_EQ(c.want, got.ok() ? *got : code(got.error())) << testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace tw::changesets
