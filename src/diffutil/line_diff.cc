// The unified diff writer and the line counter.
#include "diffutil/line_diff.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"
#include "diffutil/compact.h"

namespace tw::diffutil {

namespace {

size_t countLines(std::string_view data) {
  if (data.empty()) return 0;
  return static_cast<size_t>(std::count(data.begin(), data.end(), '\n')) + (data.back() != '\n' ? 1 : 0);
}

// Calls f(line) for each line of the text, newline included.
template <class F>
void forEachLine(std::string_view text, F&& f) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* next = nl ? nl + 1 : end;
    f(std::string_view(p, static_cast<size_t>(next - p)));
    p = next;
  }
}

// Two texts with their common leading and trailing whole lines found on the
// bytes, before any line is split or hashed, and the lines between them
// interned. The same lines as trimming line by line: a common line is equal
// bytes that start at a line start and end with its newline, or at the end
// of both texts.
struct trimmedSides {
  std::string_view oldData, newData;
  size_t prefixBytes = 0, prefixLines = 0;
  size_t suffixBytes = 0, suffixLines = 0;
  std::vector<std::string_view> a, b;  // the middles
  std::vector<uint32_t> aIDs, bIDs;

  size_t oldLines() const { return prefixLines + a.size() + suffixLines; }
  size_t newLines() const { return prefixLines + b.size() + suffixLines; }
  std::string_view prefix() const { return oldData.substr(0, prefixBytes); }
  std::string_view suffix() const { return oldData.substr(oldData.size() - suffixBytes); }
};

trimmedSides trimSides(std::string_view oldData, std::string_view newData) {
  trimmedSides s;
  s.oldData = oldData;
  s.newData = newData;
  const size_t shorter = std::min(oldData.size(), newData.size());
  const size_t same =
      static_cast<size_t>(std::mismatch(oldData.begin(), oldData.begin() + static_cast<ptrdiff_t>(shorter),
                                        newData.begin())
                              .first -
                          oldData.begin());
  if (same == oldData.size() && same == newData.size()) {
    s.prefixBytes = same;
  } else if (same > 0) {
    const void* nl = memrchr(oldData.data(), '\n', same);
    s.prefixBytes = nl ? static_cast<size_t>(static_cast<const char*>(nl) - oldData.data()) + 1 : 0;
  }
  s.prefixLines = countLines(s.prefix());

  const size_t room = shorter - s.prefixBytes;
  size_t tail = 0;
  while (tail < room && oldData[oldData.size() - 1 - tail] == newData[newData.size() - 1 - tail]) ++tail;
  if (tail > 0) {
    const size_t oldStart = oldData.size() - tail, newStart = newData.size() - tail;
    auto lineStart = [&](std::string_view d, size_t pos) { return pos == s.prefixBytes || d[pos - 1] == '\n'; };
    if (lineStart(oldData, oldStart) && lineStart(newData, newStart)) {
      s.suffixBytes = tail;
    } else {
      const void* nl = std::memchr(oldData.data() + oldStart, '\n', tail);
      if (nl) s.suffixBytes = oldData.size() - (static_cast<size_t>(static_cast<const char*>(nl) - oldData.data()) + 1);
    }
  }
  s.suffixLines = countLines(s.suffix());

  s.a = splitLines(oldData.substr(s.prefixBytes, oldData.size() - s.prefixBytes - s.suffixBytes));
  s.b = splitLines(newData.substr(s.prefixBytes, newData.size() - s.prefixBytes - s.suffixBytes));
  LineInterner interner(s.a.size() + s.b.size());
  s.aIDs = interner.InternAll(s.a);
  s.bIDs = interner.InternAll(s.b);
  return s;
}

// The script of the middles: the table within the budget, else the bounded
// Myers search; nothing when it gives up.
std::optional<EditScript> middleScript(const trimmedSides& s) {
  const int64_t n = static_cast<int64_t>(s.a.size()), m = static_cast<int64_t>(s.b.size());
  if (n == 0 || lcsCellBudget / n >= m) return lcsDiff(s.aIDs, s.bIDs);
  return myersDiff(s.aIDs, s.bIDs, myersEditBound(lcsCellBudget));
}

std::string finish(std::string text) {
  if (!ValidUTF8(text)) text = ToValidUTF8(text);
  return text;
}

// What both writers share: the header lines, and the end of the text for
// equal, binary and too-large files. `done` when the text is complete.
struct diffStart {
  std::string text;
  bool done = false;
  trimmedSides sides;
  EditScript script;
};

diffStart startDiff(const File& oldFile, const File& newFile) {
  diffStart d;
  if (oldFile.Exists && newFile.Exists && oldFile.Data == newFile.Data) {
    d.done = true;
    return d;
  }
  std::string_view path = newFile.Path.empty() ? oldFile.Path : newFile.Path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string_view oldData = oldFile.Exists ? std::string_view(oldFile.Data) : std::string_view();
  const std::string_view newData = newFile.Exists ? std::string_view(newFile.Data) : std::string_view();

  d.text = fmt::format("diff --git a/{} b/{}\n", path, path);
  if (!oldFile.Exists && newFile.Exists) {
    d.text += "new file mode 100644\n";
  } else if (oldFile.Exists && !newFile.Exists) {
    d.text += "deleted file mode 100644\n";
  }
  if ((oldFile.Exists && isBinary(oldData)) || (newFile.Exists && isBinary(newData))) {
    d.text += fmt::format("Binary files {} and {} differ\n",
                          oldFile.Exists ? fmt::format("a/{}", path) : std::string("/dev/null"),
                          newFile.Exists ? fmt::format("b/{}", path) : std::string("/dev/null"));
    d.done = true;
    return d;
  }
  d.sides = trimSides(oldData, newData);
  std::optional<EditScript> script = middleScript(d.sides);
  if (!script) {
    d.text += fmt::format("Diff too large to render: a/{} and b/{} differ ({} -> {} lines)\n", path, path,
                          d.sides.oldLines(), d.sides.newLines());
    d.done = true;
    return d;
  }
  d.script = std::move(*script);
  d.text += oldFile.Exists ? fmt::format("--- a/{}\n", path) : std::string("--- /dev/null\n");
  d.text += newFile.Exists ? fmt::format("+++ b/{}\n", path) : std::string("+++ /dev/null\n");
  return d;
}

}  // namespace

bool isBinary(std::string_view data) {
  return std::memchr(data.data(), 0, std::min(data.size(), kBinaryProbeBytes)) != nullptr;
}

void writeDiffLine(std::string& out, char prefix, std::string_view line) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  out += prefix;
  out += line;
  out += '\n';
}

std::string UnifiedFileDiff(const File& oldFile, const File& newFile) {
  diffStart d = startDiff(oldFile, newFile);
  if (d.done) return finish(std::move(d.text));
  const trimmedSides& s = d.sides;
  std::string& out = d.text;
  out += fmt::format("@@ -1,{} +1,{} @@\n", s.oldLines(), s.newLines());
  size_t middleBytes = 0;
  for (std::string_view l : s.a) middleBytes += l.size();
  for (std::string_view l : s.b) middleBytes += l.size();
  out.reserve(out.size() + s.prefixBytes + s.suffixBytes + middleBytes + 2 * (s.oldLines() + s.b.size()));
  forEachLine(s.prefix(), [&](std::string_view l) { writeDiffLine(out, ' ', l); });
  size_t i = 0, j = 0;
  for (char op : d.script) {
    if (op == '+') {
      writeDiffLine(out, '+', s.b[j++]);
    } else {
      writeDiffLine(out, op, s.a[i++]);
      if (op == ' ') ++j;
    }
  }
  forEachLine(s.suffix(), [&](std::string_view l) { writeDiffLine(out, ' ', l); });
  return finish(std::move(out));
}

std::string CompactFileDiff(const File& oldFile, const File& newFile, int contextLines) {
  if (contextLines < 0) return UnifiedFileDiff(oldFile, newFile);
  diffStart d = startDiff(oldFile, newFile);
  if (d.done) return finish(std::move(d.text));
  const trimmedSides& s = d.sides;
  const size_t P = s.prefixLines, M = d.script.size();
  std::vector<size_t> changes;
  for (size_t k = 0; k < M; ++k) {
    if (d.script[k] != ' ') changes.push_back(P + k);
  }
  // Without a change both sides have no lines; compaction leaves that hunk.
  if (changes.empty()) return UnifiedFileDiff(oldFile, newFile);

  // The lines a span can reach: the last N of the prefix, the middle, and the
  // first N of the suffix.
  const size_t N = static_cast<size_t>(contextLines);
  std::vector<std::string_view> prefixTail, suffixHead, middle;
  for (size_t end = s.prefixBytes; prefixTail.size() < std::min(N, P);) {
    const void* nl = memrchr(s.oldData.data(), '\n', end - 1);
    const size_t start = nl ? static_cast<size_t>(static_cast<const char*>(nl) - s.oldData.data()) + 1 : 0;
    prefixTail.push_back(s.oldData.substr(start, end - start));
    end = start;
  }
  std::reverse(prefixTail.begin(), prefixTail.end());
  for (std::string_view rest = s.suffix(); !rest.empty() && suffixHead.size() < N;) {
    const size_t nl = rest.find('\n');
    const size_t len = nl == std::string_view::npos ? rest.size() : nl + 1;
    suffixHead.push_back(rest.substr(0, len));
    rest.remove_prefix(len);
  }
  middle.reserve(M);
  for (size_t k = 0, i = 0, j = 0; k < M; ++k) {
    if (d.script[k] == '+') {
      middle.push_back(s.b[j++]);
    } else {
      middle.push_back(s.a[i++]);
      if (d.script[k] == ' ') ++j;
    }
  }
  auto opAt = [&](size_t x) { return x >= P && x < P + M ? d.script[x - P] : ' '; };
  auto lineAt = [&](size_t x) {
    if (x < P) return prefixTail[x - (P - prefixTail.size())];
    if (x < P + M) return middle[x - P];
    return suffixHead[x - P - M];
  };

  std::string& out = d.text;
  int64_t oldBefore = 0, newBefore = 0;
  size_t counted = 0;
  auto count = [&](size_t from, size_t to, int64_t& oldN, int64_t& newN) {
    // Prefix and suffix lines are on both sides; only the middle needs a look.
    const size_t lo = std::clamp(from, P, P + M), hi = std::clamp(to, P, P + M);
    const int64_t shared = static_cast<int64_t>((to - from) - (hi > lo ? hi - lo : 0));
    oldN += shared;
    newN += shared;
    for (size_t x = lo; x < hi; ++x) {
      if (d.script[x - P] != '+') ++oldN;
      if (d.script[x - P] != '-') ++newN;
    }
  };
  for (const span& sp : contextSpans(changes, P + M + s.suffixLines, contextLines)) {
    count(counted, sp.from, oldBefore, newBefore);
    int64_t oldCount = 0, newCount = 0;
    count(sp.from, sp.to, oldCount, newCount);
    writeSpanHeader(out, oldBefore, oldCount, newBefore, newCount);
    for (size_t x = sp.from; x < sp.to; ++x) writeDiffLine(out, opAt(x), lineAt(x));
    oldBefore += oldCount;
    newBefore += newCount;
    counted = sp.to;
  }
  return finish(std::move(out));
}

LineCounts LineStats(std::string_view oldData, std::string_view newData) {
  if (isBinary(oldData) || isBinary(newData)) return {0, 0, true};
  trimmedSides s = trimSides(oldData, newData);
  const int64_t n = static_cast<int64_t>(s.a.size()), m = static_cast<int64_t>(s.b.size());
  if (n == 0 || m == 0) return {m, n, false};
  if (m * n <= lcsCellBudget) {
    const int64_t c = commonLineCount(s.aIDs, s.bIDs);
    return {m - c, n - c, false};
  }
  if (auto d = myersEditDistance(s.aIDs, s.bIDs, myersEditBound(lcsCellBudget))) {
    return {(*d + m - n) / 2, (*d + n - m) / 2, false};
  }
  return {m, n, false};
}

}  // namespace tw::diffutil
