// What a Tab does with the candidates, and the listing under the line; the
// editor itself runs under a terminal in the shell's end-to-end tests.
#include "base/line_editor.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(LineEditorPlan, OneSeveralNone) {
  struct Case {
    std::string before;
    std::vector<std::string> candidates;
    bool replace;
    std::string text;
    std::vector<std::string> list;
  };
  const Case cases[] = {
      {"ca", {}, false, "", {}},
      {"ca", {"cat "}, true, "cat ", {}},
      {"cat ", {"cat "}, false, "cat ", {}},
      {"m", {"mkdir ", "mv "}, false, "", {"mkdir", "mv"}},
      {"cat docs/r", {"cat docs/readme.md", "cat docs/reports/"}, true, "cat docs/re", {"readme.md", "reports/"}},
      {"cat d", {"cat d\xc3\xa9j\xc3\xa0", "cat d\xc3\xa9z"}, true, "cat d\xc3\xa9", {"d\xc3\xa9j\xc3\xa0", "d\xc3\xa9z"}},
      // A blank escaped or quoted into a name stays in the listed name.
      {"cat x", {"cat x\\ y1.txt", "cat x\\ y2/"}, true, "cat x\\ y", {"x y1.txt", "x y2/"}},
      {"cat d/'a", {"cat d/'a b.txt'", "cat d/'a c.txt'"}, true, "cat d/'a ", {"a b.txt", "a c.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    CompletionPlan p = PlanCompletion(c.before, c.candidates);
    EXPECT_EQ(c.replace, p.replace);
    if (c.replace) {
      EXPECT_EQ(c.text, p.text);
    }
    EXPECT_EQ(c.list, p.list);
  }
}

TEST(LineEditorPlan, CommonPrefixKeepsWholeCharacters) {
  // é (c3 a9) and è (c3 a8) share their first byte only.
  EXPECT_EQ("caf", CommonPrefix({"caf\xc3\xa9", "caf\xc3\xa8"}));
  EXPECT_EQ("caf\xc3\xa9", CommonPrefix({"caf\xc3\xa9s", "caf\xc3\xa9"}));
  EXPECT_EQ("", CommonPrefix({"a", "b"}));
  EXPECT_EQ("", CommonPrefix({}));
}

TEST(LineEditorPlan, ColumnsDownThenAcross) {
  EXPECT_EQ("a    ccc  e\nbb   d\n", ColumnList({"a", "bb", "ccc", "d", "e"}, 15));
  EXPECT_EQ("one\ntwo\n", ColumnList({"one", "two"}, 4));
  // Names from elsewhere are shown escaped.
  EXPECT_EQ("x\\x1b[2J\n", ColumnList({"x\x1b[2J"}, 80));
}

}  // namespace
}  // namespace tw
