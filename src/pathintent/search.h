// The overlap search: which active intents and open draft changesets of a
// slice overlap the work at hand (changed paths, or a pattern about to be
// declared), and the warning line of each. Pure.
#ifndef TW_PATHINTENT_SEARCH_H_
#define TW_PATHINTENT_SEARCH_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time_format.h"

namespace tw::intents {

struct ActiveIntent {
  std::string ID{};
  std::string SliceID{};
  std::string Pattern{};
  std::string Message{};
  std::string CreatorSubjectID{};
  std::string CreatorName{};
  std::string ChangesetID{};
  std::optional<SysTime> ExpiresAt{};  // none: never expires
};

struct OpenChangeset {
  std::string ID{};
  std::string Title{};
  std::string Author{};
  std::vector<std::string> AffectedPaths{};
};

struct OverlapWarning {
  std::string Kind{};  // "intent" or "changeset"
  std::string ID{};
  std::string Owner{};
  std::string Pattern{};
  std::string Message{};
  std::optional<SysTime> ExpiresAt{};
  std::vector<std::string> MatchedPaths{};
  std::string ConflictPattern{};
  // The intent's pattern can match nothing (why), so overlaps with it
  // cannot be told.
  std::string Unmatchable{};
};

// What the caller's own work is: its subject, its changeset and the
// changesets to leave out.
struct OwnWork {
  std::string SubjectID{};
  std::string ChangesetID{};
  std::vector<std::string> ExcludedIDs{};
};

// Intents whose pattern matches some path, then changesets that touch one
// of the paths exactly; expired, own and own-work entries left out. An
// intent whose pattern cannot be matched at all is reported as such.
std::vector<OverlapWarning> FindPathOverlaps(const std::vector<std::string>& paths,
                                             const std::vector<ActiveIntent>& intents,
                                             const std::vector<OpenChangeset>& changesets, const OwnWork& own,
                                             std::optional<SysTime> now);

// Intents whose pattern overlaps the pattern, then changesets with affected
// paths it matches; an invalid pattern is NormalizePattern's error.
Result<std::vector<OverlapWarning>> FindPatternOverlaps(std::string_view pattern,
                                                        const std::vector<ActiveIntent>& intents,
                                                        const std::vector<OpenChangeset>& changesets,
                                                        const OwnWork& own, std::optional<SysTime> now);

// "warning: 3 paths (a, b, +1 more) overlap active intent int_7 by user-a
// (1h30m left, /acme/pay/**): \"note\"".
std::string FormatWarningLine(std::optional<SysTime> now, const OverlapWarning& w);

// Up to two paths joined with ", "; more: "a, b, +N more".
std::string summarizePaths(const std::vector<std::string>& paths);

}  // namespace tw::intents

#endif  // TW_PATHINTENT_SEARCH_H_
