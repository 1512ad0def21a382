/*
 * Parses several spellings of the flag into a bound variable and checks the line count that
 * results, including separate, attached and negative values.
 */
#include "cli/diff_context.h"

#include <gtest/gtest.h>

#include "cli/command.h"

namespace tw::cli {
namespace {

TEST(DiffContextTest, LinesFollowTheFlag) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int want;
  } cases[] = {
      {"not given", {}, 3},
      {"zero", {"-U", "0"}, 0},
      {"whole file", {"--unified=-1"}, -1},
      {"attached", {"-U7"}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Command cmd("diff", "");
    int value = 99;  // whatever the bound variable holds, Lines is 3 unless given
    AddDiffContextFlag(&cmd, &value);
    ASSERT_FALSE(cmd.ParseFlags(c.args));
    EXPECT_EQ(c.want, DiffContextFromFlag(&cmd, value).Lines());
  }
  // Without a command there is no flag to ask, so the 5 is ignored.
  EXPECT_EQ(3, DiffContextFromFlag(nullptr, 5).Lines());
}

}  // namespace
}  // namespace tw::cli
