/*
 * Pins the path rules and error wording of the workspace with tables of inputs and exact expected
 * strings. The pure path functions are checked first through the plain text of their errors, then
 * the command-layer mappings are checked on top of them, with binding() supplying the included
 * paths. describe() flattens a coded error into one line, so a table can hold a path or a failure
 * in the same column. The tests create no files and share no state, so they may run in any order.
 */
#include "workspace/paths.h"

#include <gtest/gtest.h>

#include "base/coded_error.h"

namespace tw::workspace {
namespace {

// Order in the list matters to the callers: the command-layer cases resolve a relative name
// against the first entry. The other fields of the Config keep their defaults.
Config binding(std::vector<std::string> included) {
  Config c;
  c.IncludedPaths = std::move(included);
  return c;
}

// The coded error's code, or the plain text when the error is not coded.
std::string describe(const Err& e) {
  // All three parts go into the string, so a change to the code, the message or the hint fails the
  // row that expects it.
  if (auto c = AsError(e)) return c->Code + ": " + c->Message + " | " + c->Hint;
  return e.Text();
}

// Two segments are the least a canonical path may have, and ".." at the root has nothing to
// remove: in "/acct/../../x/y" the first ".." takes away acct, the second does nothing, and "/x/y"
// remains. Blanks inside a segment are part of its name. Errors quote the path with its
// backslashes escaped, which is why one backslash in the input shows as two in the message.
TEST(PathsTest, Canonical) {
  struct Case {
    const char* in;
    const char* want;  // a path, or the error text
  } cases[] = {
      // A backslash is a name character, never a separator.
      {"acct/proj\\x", "/acct/proj\\x"},
      {"/acct/../../x/y", "/x/y"},
      {"a\\b", "path must include account and slice segments: \"a\\\\b\""},
      {"/a/b/", "/a/b"},
      {"a/./b", "/a/b"},
      {"/a/x/../b", "/a/b"},
      {"../../a/b", "/a/b"},
      {"/a/ b ", "/a/ b "},
      {"acct", "path must include account and slice segments: \"acct\""},
      {"", "path is empty"},
      {"/", "path must include at least an account segment: \"/\""},
      {".", "path must include at least an account segment: \"/.\""},
      {"a/..", "path must include at least an account segment: \"/a/..\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = Canonical(c.in);
    // The right side is a std::string, so contents are compared and not pointers. A row that
    // expected a path but failed prints the error text in the mismatch.
    EXPECT_EQ(c.want, got ? *got : got.error().Text());
  }
}

TEST(PathsTest, ContainsAndFromWorkspacePath) {
  // As text "/a/bc" starts with "/a/b", but it is a sibling: a match has to end at a segment
  // border.
  EXPECT_FALSE(Contains("/a/b", "/a/bc"));
  EXPECT_TRUE(Contains("/a/b/", "/a/b/c"));
  EXPECT_TRUE(Contains("/a/b", "/a/b"));
  // Both "/" and the empty string stand for the root, which contains whatever lies below it.
  EXPECT_TRUE(Contains("/", "/x/y"));
  EXPECT_TRUE(Contains("", "/x"));
  EXPECT_FALSE(Contains("/A/b", "/a/b/c"));

  // A path whose first segment is the base's account is read from the root, so "acct/other/x"
  // leaves /acct/proj and is still a success here. Keeping such a path inside the slice is a
  // separate check, seen in the "relative account elsewhere" row of the command-layer test.
  struct Case {
    const char* p;
    const char* want;
  } cases[] = {
      {"src/a.c", "/acct/proj/src/a.c"},
      {"acct/other/x", "/acct/other/x"},
      {"./src", "/acct/proj/src"},
      {"", "/acct/proj"},
      {"src\\b.c", "/acct/proj/src\\b.c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p);
    auto got = FromWorkspacePath("/acct/proj", c.p);
    // An assertion and not an expectation, because the next line dereferences the result; the
    // first failing row therefore ends the whole test.
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(c.want, *got);
  }
  // Three steps up from a base of two segments stop at the root and leave "/x", which has an
  // account but no slice. The error quotes the joined path before it is cleaned, so the user's own
  // steps stay visible.
  auto climbed = FromWorkspacePath("/acct/proj", "../../../x");
  ASSERT_FALSE(climbed.ok());
  EXPECT_EQ("path must include account and slice segments: \"/acct/proj/../../../x\"", climbed.error().Text());
}

TEST(PathsTest, CleanGlobalPathAndReservedSegment) {
  // Unlike Canonical, which reports an empty path as an error, cleaning turns an empty or blank
  // path into the root.
  EXPECT_EQ("/", CleanGlobalPath(""));
  EXPECT_EQ("/", CleanGlobalPath(" \t "));
  // Blanks before the leading slash are no name; every other blank is.
  EXPECT_EQ("/c", CleanGlobalPath("  \\a\\b/../c"));
  EXPECT_EQ("/a/c \n", CleanGlobalPath(" /a/b/../c \n"));
  // With no slash after it, the leading blank belongs to the first name and survives.
  EXPECT_EQ("/ a/c", CleanGlobalPath(" a/b/../c"));
  EXPECT_EQ("/x", CleanGlobalPath("/../x"));

  // The match is on a whole segment and minds case and blanks, so "a/.tw.bak" and " .tw " are
  // ordinary names. A backslash does end a segment here, though it is a name character for
  // Canonical: ".tw\x" counts as reserved.
  struct Case {
    const char* p;
    bool want;
  } cases[] = {
      {"a/.tw", true}, {".tw\\x", true}, {" /.tw", true}, {"/acct/.tw/x", true}, {" .tw ", false},
      {"a/.TW", false}, {"a/.tw.bak", false}, {"a/x.tw", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p);
    EXPECT_EQ(c.want, HasReservedTwSegment(c.p));
  }
}

TEST(PathsTest, RelPathReportsTypedKinds) {
  Config ws = binding({"/acct/proj"});
  // The result is the global path without its leading slash, not the part below the included path:
  // "acct/proj/x" and not "x".
  auto rel = RelPath(ws, "/acct/proj/x");
  ASSERT_TRUE(rel.ok());
  EXPECT_EQ("acct/proj/x", *rel);

  // Lying inside the included path does not help: the reserved name is reported first, with the
  // offending path kept in the typed error.
  auto reserved = RelPath(ws, "/acct/proj/.tw/x");
  ASSERT_FALSE(reserved.ok());
  ASSERT_NE(nullptr, reserved.error().As<ReservedPathError>());
  EXPECT_EQ("/acct/proj/.tw/x", reserved.error().As<ReservedPathError>()->Path);
  // The same error answers to the general kind as well, so a caller can test for it without
  // knowing the type.
  EXPECT_TRUE(reserved.error().Is(ErrReservedPath()));

  auto outside = RelPath(ws, "/other/x/");
  ASSERT_FALSE(outside.ok());
  // The message repeats the path as it was given, trailing slash included.
  EXPECT_EQ("path is outside the workspace slice: /other/x/", outside.error().Text());
  EXPECT_TRUE(outside.error().Is(ErrOutsideSlice()));

  // The root itself maps to nothing, even under an included "/".
  EXPECT_FALSE(RelPath(binding({"/"}), "/").ok());
  EXPECT_EQ("a/b", *RelPath(binding({"/"}), "a/b"));
}

// Two rows wrap their error first, so the kind has to be found through the wrapping; the added
// context ("writing", "finding root") does not appear in the coded message. An error of no known
// kind passes through uncoded, and describe() then gives its plain text.
TEST(PathsTest, TranslateWorkspaceError) {
  struct Case {
    const char* name;
    Err in;
    std::string want;
  } cases[] = {
      {"reserved", Wrap(ReservedPathError("/a/.tw"), "writing"),
       "reserved_path: path refers to reserved .tw metadata: /a/.tw | Choose a path outside .tw."},
      {"damaged", DamagedError("/w/.tw"),
       "workspace_damaged: found /w/.tw without slice.json, so this workspace has lost its slice binding | Restore "
       ".tw/slice.json, or move the files you want to keep out and run tw init <slice|account:slice> in a new empty "
       "directory."},
      {"not in workspace", Wrap(ErrNotInWorkspace(), "finding root"),
       "not_in_workspace: not in a tarnwick workspace | Run tw init <slice|account:slice>."},
      {"outside", OutsideSliceError("/o"),
       "outside_slice: path is outside the workspace slice: /o | Use a path under the workspace's bound slice."},
      {"other", MakeError("disk full"), "disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Err got = translateWorkspaceError(c.in);
    EXPECT_EQ(c.want, describe(got));
  }
  // No error stays no error, so a caller may translate a result without testing it first.
  EXPECT_FALSE(translateWorkspaceError(Err()));
  // The typed kind stays reachable through the coded error.
  EXPECT_TRUE(translateWorkspaceError(ReservedPathError("x")).Is(ErrReservedPath()));
}

// Relative names go below the first included path, so "src" becomes "/acct/proj/src", while
// "acct/lib/x" starts with the account and is read from the root. "../../../etc/passwd" stops at
// the root, becomes "/etc/passwd" and is refused as outside. Backslashes do not separate, so
// "acct\lib\y " is a single name and lands below the first path.
TEST(PathsTest, CommandLayerMappings) {
  // The second entry ends in a slash and must still contain "/acct/lib/x".
  Config ws = binding({"/acct/proj", "/acct/lib/"});
  struct Case {
    const char* name;
    // Lets functions with different names and configurations share one table. The lambdas hold ws
    // by reference, so it has to be declared before the table and outlive it.
    std::function<Result<std::string>()> call;
    std::string want;
  } cases[] = {
      {"input dot", [&] { return workspaceInputToGlobalPath(ws, "."); }, "/acct/proj"},
      {"input blanks", [&] { return workspaceInputToGlobalPath(ws, " \t"); }, "/acct/proj"},
      {"input name ending in a blank", [&] { return workspaceInputToGlobalPath(ws, "src "); }, "/acct/proj/src "},
      {"input empty", [&] { return workspaceInputToGlobalPath(ws, ""); }, "/acct/proj"},
      {"input relative to first included", [&] { return workspaceInputToGlobalPath(ws, "src"); }, "/acct/proj/src"},
      {"input workspace-relative", [&] { return workspaceInputToGlobalPath(ws, "acct/proj/src"); }, "/acct/proj/src"},
      {"input second included", [&] { return workspaceInputToGlobalPath(ws, "acct/lib/x"); }, "/acct/lib/x"},
      {"input global", [&] { return workspaceInputToGlobalPath(ws, "/acct/lib/a/../b"); }, "/acct/lib/b"},
      {"input outside", [&] { return workspaceInputToGlobalPath(ws, "/other"); },
       "outside_slice: path is outside the workspace slice: /other | Use a path under the workspace's bound slice."},
      {"input reserved", [&] { return workspaceInputToGlobalPath(ws, "src/.tw/x"); },
       "reserved_path: path refers to reserved .tw metadata: src/.tw/x | Choose a path outside .tw."},
      {"input climbing out", [&] { return workspaceInputToGlobalPath(ws, "../../../etc/passwd"); },
       "outside_slice: path is outside the workspace slice: /etc/passwd | Use a path under the workspace's bound "
       "slice."},
      {"relative backslashes", [&] { return workspaceRelativePathToGlobalPath(ws, "acct\\lib\\y "); },
       "/acct/proj/acct\\lib\\y "},
      {"relative account elsewhere", [&] { return workspaceRelativePathToGlobalPath(ws, "acct/other/x"); },
       "outside_slice: path is outside the workspace slice: /acct/other/x | Use a path under the workspace's bound "
       "slice."},
      {"rel path", [&] { return workspaceRelPath(ws, "/acct/lib/z"); }, "acct/lib/z"},
      {"rel path outside", [&] { return workspaceRelPath(ws, "/x/y"); },
       "outside_slice: path is outside the workspace slice: /x/y | Use a path under the workspace's bound slice."},
      {"rel path reserved", [&] { return workspaceRelPath(ws, "/acct/proj/.tw"); },
       "reserved_path: path refers to reserved .tw metadata: /acct/proj/.tw | Choose a path outside .tw."},
      {"rel path of the root", [&] { return workspaceRelPath(binding({"/"}), " /"); },
       "outside_slice: path is outside the workspace slice:  / | Use a file path under the workspace's bound "
       "slice."},
      {"no included paths", [&] { return workspaceInputToGlobalPath(Config{}, "x"); },
       "workspace has no included paths"},
      {"included root", [&] { return workspaceInputToGlobalPath(binding({"/"}), "."); },
       "workspace included path must not be repository root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.call();
    // The last two rows expect errors without a code, which describe() returns as plain text.
    EXPECT_EQ(c.want, got ? *got : describe(got.error()));
  }
}

}  // namespace
}  // namespace tw::workspace
