// Changed-path lists for people: plain and coloured path lists, the
// changed-path count, and per-file statistics parsed from unified diff text
// for --stat output.
#ifndef TW_CLI_CHANGE_LIST_H_
#define TW_CLI_CHANGE_LIST_H_

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tw::cli {

// One changed path with its line statistics; also the JSON record of a
// changed path.
struct pathChange {
  std::string Path;  // always begins with "/"
  std::string Kind;  // modified, added, deleted (other producers: renamed)
  std::string OldPath;
  int64_t Added = 0;
  int64_t Removed = 0;
  bool Counted = false;  // the line counts are meaningful
  bool Binary = false;

  // path, kind, old_path (omitted when empty), lines_added and lines_removed
  // (omitted when zero), lines_counted, binary (omitted when false).
  Json ToJSON() const;
  bool operator==(const pathChange&) const = default;
};

// One line per path: the prefix and the path; "<prefix>none" for no paths.
void printIndentedPaths(std::ostream& w, const std::vector<std::string>& paths, std::string_view prefix);
// The same with each path (not the prefix) in blue when enabled; the "none"
// line is never coloured.
void printIndentedPathsColor(std::ostream& w, const std::vector<std::string>& paths, std::string_view prefix,
                             bool enabled);
// One line per path, in blue when enabled; nothing for no paths.
void printPathListColor(std::ostream& w, const std::vector<std::string>& paths, bool enabled);
// "%d changed path(s)", then the paths indented by two blanks.
void printPathStatColor(std::ostream& w, const std::vector<std::string>& paths, bool enabled);
// The --stat form of a diff: the change headline and the aligned change
// summary of the parsed statistics, or the plain path count when there are
// none.
void printUnifiedDiffStatColor(std::ostream& w, const std::vector<std::string>& paths, std::string_view diff,
                               bool enabled);

// Statistics per file from the caller's paths and the diff text, sorted by
// path.
std::vector<pathChange> parseUnifiedDiffStats(const std::vector<std::string>& paths, std::string_view diff);

// "%d changed path(s)", then ", +%d -%d" with the added and removed totals of
// the counted records when they are not both zero.
std::string changeHeadline(const std::vector<pathChange>& changes);

// One aligned line per record: the indent, the kind padded to the longest
// kind, two blanks, the path ("old -> new" for a rename; blue when enabled)
// and, for counted records, padding to the longest path, two blanks and
// "+added -removed".
void printChangeSummary(std::ostream& w, const std::vector<pathChange>& changes, std::string_view indent,
                        bool enabled);

}  // namespace tw::cli

#endif  // TW_CLI_CHANGE_LIST_H_
