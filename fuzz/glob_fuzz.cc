// Glob patterns and intent patterns (brace expansion, normalising, overlap).
// The input is a pattern, a line feed, then a path. Must hold: a compiled
// glob matches a path exactly when the one-step match does; brace expansion
// keeps its limit; a normalised pattern normalises to itself; overlap is
// symmetric, and a pattern that matches the path overlaps the path (where
// overlap reads the pattern as the matcher does).
#include <string>

#include "base/glob.h"
#include "fuzz_check.h"
#include "pathintent/glob_overlap.h"
#include "pathintent/patterns.h"

using tw::fuzz::Check;

namespace {

// Overlap reads a pattern from its text alone: it keeps the first brace
// variants only (kBraceVariantLimit), cuts segments at every "/" and takes
// braces and commas as groups wherever they stand, where the matcher reads
// a class whole. Only for a pattern without those differences does a match
// prove an overlap.
bool overlapReadsAsMatcher(std::string_view pattern) {
  const size_t limit = tw::intents::kBraceVariantLimit;
  if (tw::intents::expandBraces(pattern, limit + 1).size() > limit) return false;
  for (size_t i = 0; i < pattern.size(); i++) {
    if (pattern[i] != '[') continue;
    // A class as overlap cuts it: "[", "!" or "^", a "]" in first place, up
    // to the next "]".
    size_t k = i + 1;
    if (k < pattern.size() && (pattern[k] == '!' || pattern[k] == '^')) k++;
    if (k < pattern.size() && pattern[k] == ']') k++;
    size_t e = pattern.find(']', k);
    if (e == std::string_view::npos) continue;
    if (pattern.substr(i, e - i + 1).find_first_of("/{},") != std::string_view::npos) return false;
    i = e;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  const std::string_view text = tw::fuzz::Text(data, size);
  const size_t nl = text.find('\n');
  const std::string_view pattern = text.substr(0, nl);
  const std::string_view path = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

  auto g = tw::Glob::Compile(pattern);
  Check(g.ok() == tw::ValidateGlob(pattern).ok(), "compile and validate disagree", text);
  if (g) {
    auto once = tw::GlobMatch(pattern, path);
    Check(once.ok() && *once == g->Match(path), "match differs from one-step match", text);
  }

  for (size_t limit : {size_t{1}, size_t{7}, size_t{64}}) {
    auto variants = tw::intents::expandBraces(pattern, limit);
    Check(variants.size() <= limit, "brace expansion over its limit", text);
  }

  auto norm = tw::intents::NormalizePattern(pattern);
  if (norm) {
    auto again = tw::intents::NormalizePattern(*norm);
    Check(again.ok() && *again == *norm, "normalising is not idempotent", text);
    (void)tw::intents::StaticPrefix(*norm);
    (void)tw::intents::ValidateSlicePattern(*norm, {"/acme", "/acme/web"});
  }
  const bool ab = tw::intents::PatternsOverlap(pattern, path);
  Check(ab == tw::intents::PatternsOverlap(path, pattern), "overlap is not symmetric", text);
  if (tw::intents::MatchesPath(pattern, path) && tw::intents::IsPlainPattern(path) && overlapReadsAsMatcher(pattern)) {
    Check(ab, "a pattern that matches a path does not overlap it", text);
  }
  (void)tw::intents::ParseDuration(path.substr(0, 64));
  return 0;
}
