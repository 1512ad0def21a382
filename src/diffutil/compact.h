// Cutting whole-file hunks of unified diff text down to a number of context
// lines, the way diffs are shown to people.
#ifndef TW_DIFFUTIL_COMPACT_H_
#define TW_DIFFUTIL_COMPACT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw::diffutil {

// Every whole-file hunk (both starts 1, a body of " ", "-" and "+" lines that
// matches its header's counts, at least one change; a "\" line after one of
// them goes with it) becomes hunks with N
// lines of context; everything else is copied unchanged. A negative N, or
// empty text, returns the text as it is. Compacting twice with the same N
// gives the same text.
std::string compactUnifiedDiff(std::string_view diff, int contextLines);

// One output hunk: body line indexes [from, to).
struct span {
  size_t from = 0;
  size_t to = 0;
};

// The spans of a body of `lines` lines whose changed lines are given one by
// one in ascending order: each change with N lines around it, spans that
// touch or overlap joined. Holds the spans only, not the changes.
class contextSpanner {
 public:
  contextSpanner(size_t lines, int contextLines) : lines_(static_cast<int64_t>(lines)), n_(contextLines) {}
  void Add(size_t change);
  const std::vector<span>& Spans() const { return spans_; }

 private:
  int64_t lines_;
  int64_t n_;
  std::vector<span> spans_;
};
std::vector<span> contextSpans(const std::vector<size_t>& changes, size_t lines, int contextLines);
// "@@ -%d,%d +%d,%d @@\n" for a span with the given line counts before and
// within it; an empty range names the line before it.
void writeSpanHeader(std::string& out, int64_t oldBefore, int64_t oldCount, int64_t newBefore, int64_t newCount);

// Appends the compacted text of one hunk to `out` and answers true, or
// declines (false, `out` as it was): then the caller copies header and body
// unchanged. The body is the text of its lines, each with its newline (the
// last may lack it).
bool compactWholeFileHunk(std::string_view header, std::string_view body, int contextLines, std::string& out);

struct hunkHeader {
  int64_t oldStart = 0, oldCount = 0, newStart = 0, newCount = 0;
  bool ok = false;
};
// "@@ -old +new @@…"; all zero and not ok when the line is no hunk header.
hunkHeader parseHunkHeader(std::string_view line);

struct hunkRange {
  int64_t start = 0;
  int64_t count = 0;
};
// "start,count" or "start" (count 1); decimal integers, an optional sign.
Result<hunkRange> parseHunkRange(std::string_view text);

}  // namespace tw::diffutil

#endif  // TW_DIFFUTIL_COMPACT_H_
