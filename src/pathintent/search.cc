// The overlap search and the warning lines.
#include "pathintent/search.h"

#include <algorithm>
#include <unordered_set>

#include "base/strings.h"
#include "base/text.h"
#include "pathintent/glob_overlap.h"
#include "pathintent/patterns.h"

namespace tw::intents {

namespace {

// An empty id is never taken for own work, so an intent tied to no changeset stays in the search
// whatever ExcludedIDs holds.
bool excluded(const OwnWork& own, const std::string& changesetID) {
  if (changesetID.empty()) return false;
  if (!own.ChangesetID.empty() && changesetID == own.ChangesetID) return true;
  return std::find(own.ExcludedIDs.begin(), own.ExcludedIDs.end(), changesetID) != own.ExcludedIDs.end();
}

bool skipIntent(const ActiveIntent& in, const OwnWork& own, std::optional<SysTime> now) {
  // An intent that expires exactly now is already out. Without a current time, or without an
  // expiry, this test is passed over.
  if (now && in.ExpiresAt && *in.ExpiresAt <= *now) return true;
  // Without the test for an empty subject, a caller with no subject would skip every intent whose
  // creator is empty too.
  if (!own.SubjectID.empty() && own.SubjectID == in.CreatorSubjectID) return true;
  return excluded(own, in.ChangesetID);
}

// A name of blanks alone counts as missing and gives way to the subject id.
std::string intentOwner(const ActiveIntent& in) {
  return TrimSpace(in.CreatorName).empty() ? in.CreatorSubjectID : in.CreatorName;
}

// A long pattern cut to its ends, at character boundaries, with its size.
std::string patternForLine(const std::string& p) {
  // Cutting starts only past 160 bytes, so the result is shorter than the text: 161 bytes become
  // 100 + 3 + 40 and a 12 byte size note, 155 in all.
  constexpr size_t kHead = 100, kTail = 40;
  if (p.size() <= kHead + kTail + 20) return p;
  // Both cuts may fall inside a UTF-8 sequence. The head then moves back and the tail forward,
  // past continuation bytes, so a split character is left out instead of shown in part.
  size_t head = kHead, tail = p.size() - kTail;
  while (head > 0 && (static_cast<unsigned char>(p[head]) & 0xC0) == 0x80) head--;
  while (tail < p.size() && (static_cast<unsigned char>(p[tail]) & 0xC0) == 0x80) tail++;
  return p.substr(0, head) + "..." + p.substr(tail) + " (" + std::to_string(p.size()) + " bytes)";
}

// Fills what comes from the intent itself. The callers add the matched paths, the conflicting
// pattern or the reason it cannot be matched.
OverlapWarning intentWarning(const ActiveIntent& in) {
  OverlapWarning w;
  w.Kind = "intent";
  w.ID = in.ID;
  w.Owner = intentOwner(in);
  w.Pattern = in.Pattern;
  w.Message = in.Message;
  w.ExpiresAt = in.ExpiresAt;
  return w;
}

OverlapWarning changesetWarning(const OpenChangeset& cs) {
  OverlapWarning w;
  w.Kind = "changeset";
  w.ID = cs.ID;
  w.Owner = cs.Author;
  w.Message = cs.Title;
  return w;
}

}  // namespace

// Gives at most one warning per intent and per changeset, intents first, each group in the order
// received. Intents are matched as patterns, changesets by equal paths only.
std::vector<OverlapWarning> FindPathOverlaps(const std::vector<std::string>& paths,
                                             const std::vector<ActiveIntent>& intents,
                                             const std::vector<OpenChangeset>& changesets, const OwnWork& own,
                                             std::optional<SysTime> now) {
  std::vector<OverlapWarning> out;
  if (paths.empty()) return out;
  // MatchSorted needs its input sorted and distinct; sorting once here serves every intent.
  std::vector<std::string> sorted = dedupSorted(paths);
  for (const auto& in : intents) {
    if (skipIntent(in, own, now)) continue;
    PathMatcher matcher(in.Pattern);
    if (!matcher.Problem().empty()) {
      // Declared elsewhere than through tw, which refuses such patterns: it
      // may cover these paths, and nothing can tell.
      OverlapWarning w = intentWarning(in);
      w.Unmatchable = matcher.Problem();
      out.push_back(std::move(w));
      continue;
    }
    auto matched = matcher.MatchSorted(sorted);
    if (matched.empty()) continue;
    OverlapWarning w = intentWarning(in);
    w.MatchedPaths = std::move(matched);
    out.push_back(std::move(w));
  }
  // The views point into the strings of sorted, which therefore must not change while this set is
  // in use.
  std::unordered_set<std::string_view> given(sorted.begin(), sorted.end());
  for (const auto& cs : changesets) {
    if (excluded(own, cs.ID)) continue;
    std::vector<std::string> matched;
    for (const auto& p : cs.AffectedPaths) {
      if (given.count(p) != 0) matched.push_back(p);
    }
    // A changeset may list a path twice, and the warning line prints the number of matched paths.
    matched = dedupSorted(std::move(matched));
    if (matched.empty()) continue;
    OverlapWarning w = changesetWarning(cs);
    w.MatchedPaths = std::move(matched);
    out.push_back(std::move(w));
  }
  return out;
}

Result<std::vector<OverlapWarning>> FindPatternOverlaps(std::string_view pattern,
                                                        const std::vector<ActiveIntent>& intents,
                                                        const std::vector<OpenChangeset>& changesets,
                                                        const OwnWork& own, std::optional<SysTime> now) {
  auto canon = NormalizePattern(pattern);
  if (!canon) return canon.error();
  std::vector<OverlapWarning> out;
  for (const auto& in : intents) {
    if (skipIntent(in, own, now)) continue;
    if (!PatternsOverlap(*canon, in.Pattern)) continue;
    OverlapWarning w = intentWarning(in);
    // Two patterns overlap without naming a path, so MatchedPaths stays empty and the warning line
    // shows this pattern instead.
    w.ConflictPattern = *canon;
    out.push_back(std::move(w));
  }
  for (const auto& cs : changesets) {
    if (excluded(own, cs.ID)) continue;
    // The result is already sorted and distinct, so it needs no dedupSorted as in
    // FindPathOverlaps.
    auto matched = OverlappingPaths(*canon, cs.AffectedPaths);
    if (matched.empty()) continue;
    OverlapWarning w = changesetWarning(cs);
    w.MatchedPaths = std::move(matched);
    w.ConflictPattern = *canon;
    out.push_back(std::move(w));
  }
  return out;
}

// Five paths give the first two and "+3 more".
std::string summarizePaths(const std::vector<std::string>& paths) {
  if (paths.size() <= 2) return Join(paths, ", ");
  return paths[0] + ", " + paths[1] + ", +" + std::to_string(paths.size() - 2) + " more";
}

std::string FormatWarningLine(std::optional<SysTime> now, const OverlapWarning& w) {
  std::string what;
  // Matched paths go first because a changeset warning from FindPatternOverlaps carries both them
  // and the pattern.
  if (!w.MatchedPaths.empty()) {
    what = std::to_string(w.MatchedPaths.size()) + (w.MatchedPaths.size() == 1 ? " path (" : " paths (") +
           summarizePaths(w.MatchedPaths) + ")";
  } else if (!w.ConflictPattern.empty()) {
    what = "pattern " + w.ConflictPattern;
  } else {
    what = "paths";
  }
  std::string owner = TrimSpace(w.Owner);
  if (owner.empty()) owner = "unknown";
  bool hasMessage = !TrimSpace(w.Message).empty();
  // Changeset lines end here, so the time left and the pattern appear only for intents.
  if (w.Kind == "changeset") {
    std::string line = "warning: " + what + " overlap open changeset " + w.ID + " by " + owner;
    if (hasMessage) line += ": " + GoQuote(w.Message);
    return line;
  }
  std::vector<std::string> details;
  if (w.ExpiresAt && now) details.push_back(FormatRemaining(*w.ExpiresAt - *now) + " left");
  if (!w.Pattern.empty()) details.push_back(patternForLine(w.Pattern));
  // Has to come before the general line, which would state an overlap that nobody could establish.
  if (!w.Unmatchable.empty()) {
    std::string line = "warning: active intent " + w.ID + " by " + owner;
    if (!details.empty()) line += " (" + Join(details, ", ") + ")";
    line += " cannot be matched (" + w.Unmatchable + "), so whether your paths overlap it is unknown";
    if (hasMessage) line += ": " + GoQuote(w.Message);
    return line;
  }
  std::string line = "warning: " + what + " overlap active intent " + w.ID + " by " + owner;
  if (!details.empty()) line += " (" + Join(details, ", ") + ")";
  if (hasMessage) line += ": " + GoQuote(w.Message);
  return line;
}

}  // namespace tw::intents
