// Glob overlap: whether a pattern matches a path, and whether two patterns
// can match one and the same path, decided from the pattern texts alone.
// Pure; nothing is kept between calls.
#ifndef TW_PATHINTENT_GLOB_OVERLAP_H_
#define TW_PATHINTENT_GLOB_OVERLAP_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/glob.h"

namespace tw::intents {

// Brace variants per pattern: more are dropped.
inline constexpr size_t kBraceVariantLimit = 32;

// Whether some path can be matched by both patterns. "**" stands for any
// number of segments (none included); a plain pattern also stands for
// everything below it.
bool PatternsOverlap(std::string_view a, std::string_view b);

// Whether the pattern matches the path: a plain pattern the path itself and
// everything below it, a glob the whole path.
bool MatchesPath(std::string_view pattern, std::string_view path);

// The distinct paths the pattern matches, sorted.
std::vector<std::string> OverlappingPaths(std::string_view pattern, const std::vector<std::string>& paths);

// One pattern compiled for many paths.
class PathMatcher {
 public:
  explicit PathMatcher(std::string_view pattern);
  bool Match(std::string_view path) const;
  // Why the pattern can match nothing (the glob cannot be compiled: more
  // than 1024 brace alternatives, braces nested too deep, bad syntax), or
  // "" when it can be matched.
  const std::string& Problem() const { return problem_; }
  // The members of sorted, distinct paths that match, in order. Only the
  // range that begins with the pattern's literal lead is looked at.
  std::vector<std::string> MatchSorted(const std::vector<std::string>& sorted) const;

 private:
  std::string pattern_;
  bool plain_ = false;
  std::optional<Glob> glob_;
  std::string lead_;  // every matching path begins with it
  std::string tail_;  // and ends with this
  std::string problem_;
};

// The distinct members, sorted by bytes.
std::vector<std::string> dedupSorted(std::vector<std::string> v);

// The pattern's brace alternatives, innermost group first, as repeated
// passes would give them; at most `limit`, the rest dropped (a text cut off
// by the limit keeps its unexpanded groups). Linear in the pattern's length
// per variant, however many groups it holds.
std::vector<std::string> expandBraces(std::string_view p, size_t limit);

}  // namespace tw::intents

#endif  // TW_PATHINTENT_GLOB_OVERLAP_H_
