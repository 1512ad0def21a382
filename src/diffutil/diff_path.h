// Paths on the header lines of a unified diff ("diff --git", "---", "+++",
// "Binary files"), written and read as Git writes and reads them.
#ifndef TW_DIFFUTIL_DIFF_PATH_H_
#define TW_DIFFUTIL_DIFF_PATH_H_

#include <optional>
#include <string>
#include <string_view>

namespace tw::diffutil {

// The prefix ("a/", "b/") and the path as a header line names them: as they
// are, or, when the path holds a control character, a double quote or a
// backslash, in double quotes with C escapes (\t, \n, \", \\, three octal
// digits for the other control characters), as Git writes it with
// core.quotePath off; other bytes stay as they are. Without the quotes a
// TAB or newline would end the name for git apply and patch.
std::string diffHeaderPath(std::string_view prefix, std::string_view path);

// The text in double quotes at the start of `text`, its escapes undone, and
// how many bytes the quoted text took; nothing when `text` holds none.
std::optional<std::pair<std::string, size_t>> unquoteDiffPath(std::string_view text);

// The new side's path of a "diff --git" line, without its first component
// (the "b/"): either name may be quoted; two plain names are told apart as
// Git tells them, by the place where the line splits into two equal paths
// (a name may hold " b/"), else at the last " b/". Nothing when the line
// names none.
std::optional<std::string> diffGitLinePath(std::string_view line);

}  // namespace tw::diffutil

#endif  // TW_DIFFUTIL_DIFF_PATH_H_
