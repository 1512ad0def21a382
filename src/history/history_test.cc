// Pure pieces of the history commands: the classifiers and the --lines
// window.
#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "history/commands.h"
#include "history/history.h"

namespace tw::history {
namespace {

// Pins the changeset and commit classifiers and the --lines parser on literal inputs, with no
// session or server. The commitNotFound cases matter most to runShow, which goes on to try a
// changeset only when that function says true.
TEST(ClassifiersTest, ChangesetLookAndCommitNotFound) {
  EXPECT_TRUE(looksLikeChangesetID("  cs_abc"));
  EXPECT_TRUE(looksLikeChangesetID("https://web.test/cs/abc"));
  EXPECT_FALSE(looksLikeChangesetID("abc123"));
  EXPECT_FALSE(looksLikeChangesetID("xcs_"));

  EXPECT_FALSE(commitNotFound(Err()));
  EXPECT_TRUE(commitNotFound(Err(Error("invalid_commit_id", "bad"))));
  EXPECT_TRUE(commitNotFound(Err(Error("not_found", "gone"))));
  EXPECT_FALSE(commitNotFound(Err(Error("ambiguous_commit", "two"))));
  EXPECT_TRUE(commitNotFound(Err(StatusError(StatusCode::NotFound, "no"))));
  EXPECT_FALSE(commitNotFound(Err(StatusError(StatusCode::PermissionDenied, "no"))));
  // The outer code matches neither code that commitNotFound knows, so the true result has to come
  // from the NotFound status held in Cause.
  Error withCause("other", "wrapped");
  withCause.Cause = Err(StatusError(StatusCode::NotFound, "no"));
  EXPECT_TRUE(commitNotFound(Err(withCause)));
}

TEST(BlameLinesTest, Table) {
  struct Case {
    std::string in;
    bool ok;
    int64_t start, end;
  };
  // Blank input is accepted and reads as 0,0, while a typed 0 is refused, so 0,0 can only mean
  // that no window was asked for. A single number gives a window that starts and ends on it.
  std::vector<Case> cases = {
      {"", true, 0, 0},     {"  ", true, 0, 0},   {"15", true, 15, 15}, {" 10 , 20 ", true, 10, 20},
      {"3,3", true, 3, 3},  {"0", false, 0, 0},   {"0,4", false, 0, 0}, {"5,4", false, 0, 0},
      {"5,", false, 0, 0},  {"a,b", false, 0, 0}, {",5", false, 0, 0},  {"1.5", false, 0, 0},
      {"-2,4", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto w = parseBlameLines(c.in);
    EXPECT_EQ(bool(w), c.ok) << c.in;
    if (w) {
      EXPECT_EQ(w->start, c.start) << c.in;
      EXPECT_EQ(w->end, c.end) << c.in;
    } else {
      EXPECT_EQ(AsError(w.error())->Message, "--lines takes start,end such as 10,20");
    }
  }
}

}  // namespace
}  // namespace tw::history
