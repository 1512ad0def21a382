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

#include "diffutil/change_summary.h"

namespace tw::cli {

// One changed path with its line statistics; also the JSON record of a
// changed path.
using diffutil::pathChange;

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
// The same from statistics already parsed (sorted by path), for a diff
// counted piece by piece instead of held whole.
void printDiffStatsColor(std::ostream& w, const std::vector<std::string>& paths,
                         const std::vector<pathChange>& stats, bool enabled);

// Statistics per file from the caller's paths and the diff text, sorted by
// path.
std::vector<pathChange> parseUnifiedDiffStats(const std::vector<std::string>& paths, std::string_view diff);

// "%d changed path(s)", then ", +%d -%d" with the added and removed totals of
// the counted records when either is above zero.
std::string changeHeadline(const std::vector<pathChange>& changes);

// The count column of one summary line: "binary" for a binary record;
// "+added" and "-removed" (each only when non-zero, joined by one blank;
// green and red when enabled) for a counted record; else empty.
std::string changeCounts(const pathChange& change, bool enabled);

// One aligned line per record, in the order given: the indent, the kind padded
// to the longest kind, two blanks, the path ("old -> new" for a rename; blue
// when enabled) and, when the count column is not empty, padding to the
// longest path, two blanks and the count column. Widths count characters;
// paths are shown terminal-safe.
void printChangeSummary(std::ostream& w, const std::vector<pathChange>& changes, std::string_view indent,
                        bool enabled);

}  // namespace tw::cli

#endif  // TW_CLI_CHANGE_LIST_H_
