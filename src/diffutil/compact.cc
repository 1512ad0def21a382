// Context compaction of unified diff text.
#include "diffutil/compact.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"

namespace tw::diffutil {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The piece of `text` that starts at `pos`: up to and including the next
// newline, or the rest.
std::string_view pieceAt(std::string_view text, size_t pos) {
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
  const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{std::numeric_limits<int64_t>::max()};
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (limit - digit) / 10) return false;
    v = v * 10 + digit;
  }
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

std::vector<span> contextSpans(const std::vector<size_t>& changes, size_t lines, int contextLines) {
  const int64_t N = contextLines, total = static_cast<int64_t>(lines);
  std::vector<span> spans;
  for (size_t i : changes) {
    const int64_t at = static_cast<int64_t>(i);
    const size_t from = static_cast<size_t>(std::max<int64_t>(0, at - N));
    const size_t to = static_cast<size_t>(std::min(total, at + N + 1));
    if (!spans.empty() && spans.back().to >= from) {
      spans.back().to = std::max(spans.back().to, to);
    } else {
      spans.push_back({from, to});
    }
  }
  return spans;
}

void writeSpanHeader(std::string& out, int64_t oldBefore, int64_t oldCount, int64_t newBefore, int64_t newCount) {
  out += fmt::format("@@ -{},{} +{},{} @@\n", oldCount > 0 ? oldBefore + 1 : oldBefore, oldCount,
                     newCount > 0 ? newBefore + 1 : newBefore, newCount);
}

compactedHunk compactWholeFileHunk(std::string_view header, const std::vector<std::string_view>& body,
                                   int contextLines) {
  const hunkHeader h = parseHunkHeader(header);
  if (!h.ok || h.oldStart != 1 || h.newStart != 1) return {};
  size_t n = body.size();
  while (n > 0 && body[n - 1].empty()) --n;
  // The " ", "-" and "+" lines; a "\" line (no newline at the end of the
  // file) belongs to the line before it.
  std::vector<std::string_view> lines;
  std::vector<std::string_view> markers;  // per line: its marker, or empty
  int64_t oldLines = 0, newLines = 0, changes = 0;
  for (size_t i = 0; i < n; ++i) {
    if (body[i].empty()) return {};
    switch (body[i][0]) {
      case ' ': ++oldLines, ++newLines; break;
      case '-': ++oldLines, ++changes; break;
      case '+': ++newLines, ++changes; break;
      case '\\':
        if (lines.empty() || !markers.back().empty()) return {};
        markers.back() = body[i];
        continue;
      default: return {};
    }
    lines.push_back(body[i]);
    markers.emplace_back();
  }
  if (h.oldCount != oldLines || h.newCount != newLines || changes == 0) return {};

  std::vector<size_t> changeIndexes;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i][0] != ' ') changeIndexes.push_back(i);
  }
  const std::vector<span> spans = contextSpans(changeIndexes, lines.size(), contextLines);

  compactedHunk out;
  out.accepted = true;
  int64_t oldBefore = 0, newBefore = 0;
  size_t counted = 0;  // lines already in oldBefore/newBefore
  auto count = [&](size_t from, size_t to, int64_t& oldN, int64_t& newN) {
    for (size_t i = from; i < to; ++i) {
      if (lines[i][0] != '+') ++oldN;
      if (lines[i][0] != '-') ++newN;
    }
  };
  auto put = [&](std::string_view piece) {
    out.text += piece;
    if (piece.back() != '\n') out.text += '\n';
  };
  for (const span& sp : spans) {
    count(counted, sp.from, oldBefore, newBefore);
    int64_t oldCount = 0, newCount = 0;
    count(sp.from, sp.to, oldCount, newCount);
    writeSpanHeader(out.text, oldBefore, oldCount, newBefore, newCount);
    for (size_t i = sp.from; i < sp.to; ++i) {
      put(lines[i]);
      if (!markers[i].empty()) put(markers[i]);
    }
    oldBefore += oldCount;
    newBefore += newCount;
    counted = sp.to;
  }
  return out;
}

std::string compactUnifiedDiff(std::string_view diff, int contextLines) {
  if (contextLines < 0 || diff.empty()) return std::string(diff);
  std::string out;
  std::vector<std::string_view> body;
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
    body.clear();
    while (pos < diff.size()) {
      std::string_view line = pieceAt(diff, pos);
      if (startsWith(line, "diff --git ")) break;
      body.push_back(line);
      pos += line.size();
    }
    // The piece after a final newline is empty; it belongs to the body too.
    if (pos == diff.size() && diff.back() == '\n') body.push_back(std::string_view());
    compactedHunk c = compactWholeFileHunk(piece, body, contextLines);
    if (c.accepted) {
      out += c.text;
    } else {
      out += diff.substr(headerPos, pos - headerPos);
    }
  }
  return out;
}

}  // namespace tw::diffutil
