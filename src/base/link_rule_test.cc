// The link rule shared by full and lazy workspaces.
#include "base/link_rule.h"

#include <string>

#include <gtest/gtest.h>

namespace tw {
namespace {

// The link rule every workspace view shares: only what holds whatever the
// tree's other links are.
TEST(LinkStaysInsideTest, RefusesEveryTargetThatCouldLeave) {
  // The link and target are std::string rather than C strings because the NUL row needs a byte
  // after its zero, so it passes the length 3 explicitly.
  struct Case {
    const char* name;
    std::string link;
    std::string target;
    bool inside;
  };
  // Worked rows: for "a/l" the walk starts in [a]. "../b/c" pops to the root, then adds b and c,
  // so it passes; the second ".." of "../../x" finds nothing left to pop. "dl/../d/t" would land
  // on a/d/t, yet fails because ".." follows a name. The two length rows sit on either side of the
  // limit, 4095 and 4096 bytes.
  const Case cases[] = {
      {"sibling", "a/l", "t", true},
      {"up one then down", "a/l", "../b/c", true},
      {"leading slash on the link path", "/a/b/l", "../../c", true},
      {"own folder", "a/l", ".", true},
      {"up to a folder", "a/b/l", "..", true},
      {"dotted and doubled slashes", "a/l", "./x//y/", true},
      {"backslash is a name character", "a/l", "..\\..\\x", true},
      {"top-level climb", "l", "../x", false},
      {"climbs above the root", "a/l", "../../x", false},
      {"the root itself", "a/b/l", "../..", false},
      {"own folder at the top is the root", "l", ".", false},
      {"climb after a name that may be a link", "ab", "up/../../secret", false},
      {"climb after a name even when it comes back", "a/l", "dl/../d/t", false},
      {"into .tw", "a/l", "../.tw/state.json", false},
      {".tw anywhere", "a/l", "x/.tw", false},
      {"absolute", "a/l", "/etc/passwd", false},
      {"empty", "a/l", "", false},
      {"NUL", "a/l", std::string("x\0y", 3), false},
      {"longest a file system holds", "a/l", std::string(kMaxLinkTarget, 'x'), true},
      {"longer than a file system holds", "a/l", std::string(kMaxLinkTarget + 1, 'x'), false},
      {"link path climbs", "../l", "x", false},
      {"link path in .tw", ".tw/l", "x", false},
      {"no link path", "", "x", false},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the row's name has to be attached to each
    // failure.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.inside, LinkStaysInside(c.link, c.target));
  }
}


}  // namespace
}  // namespace tw
