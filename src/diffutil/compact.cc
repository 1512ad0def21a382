// Context compaction of unified diff text.
#include "diffutil/compact.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"

namespace tw::diffutil {

namespace {

// substr shortens the count to what is there, so a text shorter than the prefix compares unequal
// instead of reading past its end.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The piece of `text` that starts at `pos`: up to and including the next
// newline, or the rest.
std::string_view pieceAt(std::string_view text, size_t pos) {
  // For "a\nb", position 0 gives "a\n" and position 2 gives "b". A position inside the text gives
  // at least one byte, which keeps the loops that advance by the piece's size moving.
  size_t nl = text.find('\n', pos);
  return text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl + 1 - pos);
}

// A decimal integer with an optional sign, as strconv.Atoi reads it.
bool parseDecimal(std::string_view s, int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  // The magnitude is collected unsigned, and a negative number may reach one further than a
  // positive one.
  const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{std::numeric_limits<int64_t>::max()};
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + digit against the limit without computing it. At the positive limit
    // 9223372036854775807, v = 922337203685477580 accepts the digit 7 and refuses 8.
    if (v > (limit - digit) / 10) return false;
    v = v * 10 + digit;
  }
  // Negating while still unsigned lets the magnitude 2^63 become the smallest int64_t without
  // signed overflow.
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace

Result<hunkRange> parseHunkRange(std::string_view text) {
  hunkRange r;
  size_t comma = text.find(',');
  std::string_view start = text.substr(0, comma);
  if (!parseDecimal(start, r.start)) return Errorf("invalid hunk range start {}", GoQuote(start));
  if (comma == std::string_view::npos) {
    r.count = 1;
    return r;
  }
  std::string_view count = text.substr(comma + 1);
  if (!parseDecimal(count, r.count)) return Errorf("invalid hunk range count {}", GoQuote(count));
  return r;
}

hunkHeader parseHunkHeader(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!startsWith(line, "@@ -")) return {};
  std::string_view rest = line.substr(4);
  // In "@@ -1,3 +1,4 @@ f()" the old range is "1,3" and the new one "1,4"; text after the closing
  // " @@" is ignored. The space before the plus is required.
  size_t plus = rest.find(" +");
  if (plus == std::string_view::npos) return {};
  std::string_view after = rest.substr(plus + 2);
  size_t end = after.find(" @@");
  if (end == std::string_view::npos) return {};
  Result<hunkRange> oldRange = parseHunkRange(rest.substr(0, plus));
  Result<hunkRange> newRange = parseHunkRange(after.substr(0, end));
  if (!oldRange.ok() || !newRange.ok()) return {};
  return {oldRange->start, oldRange->count, newRange->start, newRange->count, true};
}

// Signed arithmetic lets at - n_ drop below zero before it is clamped. Only the last span is
// looked at, so changes must arrive in ascending order. With 3 lines of context, changes 10 and 17
// give [7,14) and [14,21), which touch and become [7,21); changes 10 and 18 stay apart.
void contextSpanner::Add(size_t change) {
  const int64_t at = static_cast<int64_t>(change);
  const size_t from = static_cast<size_t>(std::max<int64_t>(0, at - n_));
  const size_t to = static_cast<size_t>(std::min(lines_, at + n_ + 1));
  if (!spans_.empty() && spans_.back().to >= from) {
    spans_.back().to = std::max(spans_.back().to, to);
  } else {
    spans_.push_back({from, to});
  }
}

std::vector<span> contextSpans(const std::vector<size_t>& changes, size_t lines, int contextLines) {
  contextSpanner spanner(lines, contextLines);
  for (size_t i : changes) spanner.Add(i);
  return spanner.Spans();
}

void writeSpanHeader(std::string& out, int64_t oldBefore, int64_t oldCount, int64_t newBefore, int64_t newCount) {
  // With 1 line before on both sides, 0 old and 1 new lines give "@@ -1,0 +2,1 @@".
  out += fmt::format("@@ -{},{} +{},{} @@\n", oldCount > 0 ? oldBefore + 1 : oldBefore, oldCount,
                     newCount > 0 ? newBefore + 1 : newBefore, newCount);
}

bool compactWholeFileHunk(std::string_view header, std::string_view body, int contextLines, std::string& out) {
  const hunkHeader h = parseHunkHeader(header);
  if (!h.ok || h.oldStart != 1 || h.newStart != 1) return false;
  // The body is walked, never split into a list: first to check it and
  // find the spans, then to write them. Its " ", "-" and "+" lines are
  // counted; a "\" line (no newline at the end of the file) belongs to the
  // line before it.
  size_t lines = 0;
  for (std::string_view rest = body; !rest.empty();) {
    const std::string_view line = pieceAt(rest, 0);
    // Adds 1 for each line that is not a marker. The total must be known before the second walk,
    // because the spanner clamps its spans to it.
    lines += line[0] != '\\';
    rest.remove_prefix(line.size());
  }
  contextSpanner spanner(lines, contextLines);
  int64_t oldLines = 0, newLines = 0;
  size_t counted = 0;
  bool afterMarker = false;
  for (std::string_view rest = body; !rest.empty();) {
    const std::string_view line = pieceAt(rest, 0);
    rest.remove_prefix(line.size());
    switch (line[0]) {
      case ' ': ++oldLines, ++newLines; break;
      case '-': ++oldLines, spanner.Add(counted); break;
      case '+': ++newLines, spanner.Add(counted); break;
      case '\\':
        // A marker needs a counted line directly before it. This also lets the cursor below take
        // at most one marker per line.
        if (counted == 0 || afterMarker) return false;
        afterMarker = true;
        continue;
      // A second "@@" header in the body ends up here, so a file with several hunks is declined,
      // including one compacted earlier.
      default: return false;
    }
    afterMarker = false;
    ++counted;
  }
  // The last check comes before the first write, which is how a declined hunk leaves `out`
  // untouched.
  if (h.oldCount != oldLines || h.newCount != newLines || spanner.Spans().empty()) return false;

  // A cursor over the body: the next counted line, with its marker.
  struct cursor {
    std::string_view rest;
    size_t index = 0;
    int64_t oldBefore = 0, newBefore = 0;
  };
  auto next = [](cursor& c, std::string_view& line, std::string_view& marker) {
    line = pieceAt(c.rest, 0);
    c.rest.remove_prefix(line.size());
    marker = {};
    if (!c.rest.empty() && c.rest[0] == '\\') {
      marker = pieceAt(c.rest, 0);
      c.rest.remove_prefix(marker.size());
    }
    // A "-" line counts as old, a "+" line as new and a context line as both; the first walk has
    // already ruled out other lines.
    if (line[0] != '+') ++c.oldBefore;
    if (line[0] != '-') ++c.newBefore;
    ++c.index;
  };
  auto put = [&](std::string_view piece) {
    out += piece;
    if (piece.back() != '\n') out += '\n';
  };
  cursor cur{body};
  std::string_view line, marker;
  for (const span& sp : spanner.Spans()) {
    while (cur.index < sp.from) next(cur, line, marker);
    // The header precedes its lines but needs their counts, so a copy of the cursor runs ahead to
    // the span's end. For a span [6,14) with one line replaced, the old and new counts go from 6
    // to 13, giving "@@ -7,7 +7,7 @@".
    cursor ahead = cur;
    while (ahead.index < sp.to) next(ahead, line, marker);
    writeSpanHeader(out, cur.oldBefore, ahead.oldBefore - cur.oldBefore, cur.newBefore,
                    ahead.newBefore - cur.newBefore);
    while (cur.index < sp.to) {
      next(cur, line, marker);
      put(line);
      if (!marker.empty()) put(marker);
    }
  }
  return true;
}

std::string compactUnifiedDiff(std::string_view diff, int contextLines) {
  if (contextLines < 0 || diff.empty()) return std::string(diff);
  std::string out;
  size_t pos = 0;
  while (pos < diff.size()) {
    std::string_view piece = pieceAt(diff, pos);
    if (!startsWith(piece, "@@ -")) {
      out += piece;
      pos += piece.size();
      continue;
    }
    const size_t headerPos = pos;
    pos += piece.size();
    const size_t bodyPos = pos;
    while (pos < diff.size()) {
      std::string_view line = pieceAt(diff, pos);
      // Body lines carry a leading sign or space, so file content that reads "diff --git " does
      // not end the body. Further "@@" lines of the same file stay in it.
      if (startsWith(line, "diff --git ")) break;
      pos += line.size();
    }
    if (!compactWholeFileHunk(piece, diff.substr(bodyPos, pos - bodyPos), contextLines, out)) {
      out += diff.substr(headerPos, pos - headerPos);
    }
  }
  return out;
}

}  // namespace tw::diffutil
