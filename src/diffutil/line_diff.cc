// The unified diff writer and the line counter.
#include "diffutil/line_diff.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/text.h"
#include "diffutil/compact.h"
#include "diffutil/diff_path.h"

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
// split. The same lines as trimming line by line: a common line is equal
// bytes that start at a line start and end with its newline, or at the end
// of both texts.
struct trimmedSides {
  std::string_view oldData, newData;
  size_t prefixBytes = 0, prefixLines = 0;
  size_t suffixBytes = 0, suffixLines = 0;
  LineList a, b;                      // the middles
  std::vector<uint32_t> aIDs, bIDs;    // filled by intern()

  void intern() {
    LineInterner interner(a.size() + b.size());
    aIDs = interner.InternAll(a);
    bIDs = interner.InternAll(b);
  }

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

  s.a = LineList(oldData, s.prefixBytes, oldData.size() - s.suffixBytes);
  s.b = LineList(newData, s.prefixBytes, newData.size() - s.suffixBytes);
  return s;
}

// Texts that differ in a few places are compared line by line as they
// stand; more edits than this take the interned search. The search's budget
// bounds this one too, as the square of its edits.
constexpr int64_t kFewEdits = 64;

int64_t fewEdits() {
  int64_t e = 0;
  while (e < kFewEdits && (e + 1) * (e + 1) <= diffWorkBudget) ++e;
  return e;
}

bool withinTable(const trimmedSides& s) {
  const int64_t n = static_cast<int64_t>(s.a.size()), m = static_cast<int64_t>(s.b.size());
  return n == 0 || lcsCellBudget / n >= m;
}

// The first line of the common suffix moved into both middles; false when
// the suffix is empty.
bool takeSuffixLine(trimmedSides& s) {
  if (s.suffixBytes == 0) return false;
  const std::string_view rest = s.suffix();
  const size_t nl = rest.find('\n');
  const size_t len = nl == std::string_view::npos ? rest.size() : nl + 1;
  // Both middles run on into the suffix, so the line follows each.
  s.a.Extend(len);
  s.b.Extend(len);
  s.suffixBytes -= len;
  s.suffixLines -= 1;
  return true;
}

// The script of the middles: the table within its budget, else a search;
// for display (`place`) its changes slid where Git's diff puts them, as over
// the whole files. A run at the end of the middles may slide into the
// common suffix, whose lines the middles then take in one by one. The
// common prefix needs no such care: a run ends up as far down as it slides
// or beside a change of the other side, and the prefix holds no change.
EditScript sidesScript(trimmedSides& s, bool place = true) {
  EditScript script;
  std::optional<EditScript> few;
  if (!withinTable(s)) few = fewEditsScript(s.a, s.b, fewEdits());
  if (few) {
    script = std::move(*few);
  } else {
    s.intern();
    script = middleScript(s.aIDs, s.bIDs);
  }
  if (!place) return script;
  return slideChanges(script, s.a, s.b, [&] { return takeSuffixLine(s); });
}

constexpr uint32_t kRegularMode = 0100644;

bool isLink(uint32_t mode) { return (mode & 0170000) == 0120000; }

// Hexadecimal digits of the blob ids on an index line, as Git abbreviates
// them in a small repository.
constexpr size_t kAbbrevLength = 7;

std::string hexDigest(const unsigned char* md, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// Git's id of the side's content: SHA-1 of "blob <size>\0" and the data,
// or the id its reader recorded when it kept only the first bytes.
std::string fullBlobID(const File& f) {
  if (!f.BlobID.empty()) return f.BlobID;
  gitBlobHasher h(f.Bytes().size());
  h.Add(f.Bytes());
  return h.ID();
}

// The same abbreviated as on an index line.
std::string gitBlobID(const File& f) { return fullBlobID(f).substr(0, kAbbrevLength); }

// Whether both sides hold the same bytes; a side kept in part is compared
// by its id.
bool sameData(const File& a, const File& b) {
  if (a.BlobID.empty() && b.BlobID.empty()) return a.Bytes() == b.Bytes();
  return fullBlobID(a) == fullBlobID(b);
}

// A side's mode as written: unknown (0) is a regular file.
uint32_t shownMode(const File& f) { return f.Mode != 0 ? f.Mode : kRegularMode; }

// Both sides exist but one is a symbolic link and the other not: shown as
// the removal of one and the creation of the other, as Git shows it.
bool typeChanged(const File& oldFile, const File& newFile) {
  return oldFile.Exists && newFile.Exists && isLink(shownMode(oldFile)) != isLink(shownMode(newFile));
}

// "--- a/name" or "+++ b/name"; a name with a space gets a TAB after it, so
// that patch takes the whole name.
std::string fileLine(std::string_view marker, std::string_view side, std::string_view path) {
  return fmt::format("{} {}{}\n", marker, diffHeaderPath(side, path),
                     path.find(' ') != std::string_view::npos ? "\t" : "");
}

// What both writers share: the header lines, and the end of the text for
// equal and binary files. `done` when the text is complete.
struct diffStart {
  std::string text;
  bool done = false;
  trimmedSides sides;
  EditScript script;
};

diffStart startDiff(const File& oldFile, const File& newFile) {
  diffStart d;
  if (!oldFile.Exists && !newFile.Exists) {
    d.done = true;
    return d;
  }
  bool modeChanged = oldFile.Exists && newFile.Exists && oldFile.Mode != 0 && newFile.Mode != 0 &&
                     oldFile.Mode != newFile.Mode;
  if (oldFile.Exists && newFile.Exists && sameData(oldFile, newFile) && !modeChanged) {
    d.done = true;
    return d;
  }
  std::string_view path = newFile.Path.empty() ? oldFile.Path : newFile.Path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string_view oldData = oldFile.Exists ? oldFile.Bytes() : std::string_view();
  const std::string_view newData = newFile.Exists ? newFile.Bytes() : std::string_view();

  d.text = fmt::format("diff --git {} {}\n", diffHeaderPath("a/", path), diffHeaderPath("b/", path));
  if (!oldFile.Exists && newFile.Exists) {
    d.text += fmt::format("new file mode {:o}\n", shownMode(newFile));
  } else if (oldFile.Exists && !newFile.Exists) {
    d.text += fmt::format("deleted file mode {:o}\n", shownMode(oldFile));
  } else if (modeChanged) {
    d.text += fmt::format("old mode {:o}\nnew mode {:o}\n", oldFile.Mode, newFile.Mode);
    if (sameData(oldFile, newFile)) {
      d.done = true;
      return d;
    }
  }
  // Git's index line, where GNU patch needs it: the deletion of an empty
  // file (without it, patch keeps the file and reports success) and a
  // change of a link's target (without it, patch refuses the link); and
  // before a binary file's line, where git apply needs it (without it, it
  // takes the next file's header for this one's and refuses the whole
  // patch, even with the binary file excluded). Other diffs leave it out.
  const bool binary = (oldFile.Exists && isBinary(oldData)) || (newFile.Exists && isBinary(newData));
  const std::string absent(kAbbrevLength, '0');
  if (oldFile.Exists && !newFile.Exists && oldData.empty()) {
    d.text += fmt::format("index {}..{}\n", gitBlobID(oldFile), absent);
  } else if (oldFile.Exists && newFile.Exists && !modeChanged && isLink(shownMode(oldFile)) &&
             isLink(shownMode(newFile))) {
    d.text += fmt::format("index {}..{} {:o}\n", gitBlobID(oldFile), gitBlobID(newFile), shownMode(newFile));
  } else if (binary) {
    // The mode only where no mode line names it, as Git writes it.
    std::string ids = fmt::format("index {}..{}", oldFile.Exists ? gitBlobID(oldFile) : absent,
                                  newFile.Exists ? gitBlobID(newFile) : absent);
    if (oldFile.Exists && newFile.Exists && !modeChanged) ids += fmt::format(" {:o}", shownMode(newFile));
    d.text += ids + "\n";
  }
  if (binary) {
    d.text += fmt::format("Binary files {} and {} differ\n",
                          oldFile.Exists ? diffHeaderPath("a/", path) : std::string("/dev/null"),
                          newFile.Exists ? diffHeaderPath("b/", path) : std::string("/dev/null"));
    d.done = true;
    return d;
  }
  // An empty file made or removed has no line for a hunk: the header and
  // its mode line are the whole diff, as Git writes it (a hunk of no lines
  // is refused by git apply and patch).
  if (oldData.empty() && newData.empty()) {
    d.done = true;
    return d;
  }
  d.sides = trimSides(oldData, newData);
  d.script = sidesScript(d.sides);
  d.text += oldFile.Exists ? fileLine("---", "a/", path) : std::string("--- /dev/null\n");
  d.text += newFile.Exists ? fileLine("+++", "b/", path) : std::string("+++ /dev/null\n");
  return d;
}

}  // namespace

gitBlobHasher::gitBlobHasher(uint64_t size) : ctx_(EVP_MD_CTX_new()) {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  const std::string head = fmt::format("blob {}", size);
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  EVP_DigestUpdate(ctx, head.data(), head.size() + 1);  // with its zero byte
}

gitBlobHasher::~gitBlobHasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void gitBlobHasher::Add(std::string_view piece) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), piece.data(), piece.size());
}

std::string gitBlobHasher::ID() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  return hexDigest(md, len);
}

bool isBinary(std::string_view data) {
  return std::memchr(data.data(), 0, std::min(data.size(), kBinaryProbeBytes)) != nullptr;
}

void writeDiffLine(std::string& out, char prefix, std::string_view line) {
  out += prefix;
  out += line;
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

std::string UnifiedFileDiff(const File& oldFile, const File& newFile) {
  if (typeChanged(oldFile, newFile)) {
    return UnifiedFileDiff(oldFile, File{newFile.Path, false, {}}) + UnifiedFileDiff(File{oldFile.Path, false, {}}, newFile);
  }
  diffStart d = startDiff(oldFile, newFile);
  if (d.done) return std::move(d.text);
  const trimmedSides& s = d.sides;
  std::string& out = d.text;
  out += fmt::format("@@ -1,{} +1,{} @@\n", s.oldLines(), s.newLines());
  const size_t middleBytes = s.a.bytes() + s.b.bytes();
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
  return std::move(out);
}

std::string CompactFileDiff(const File& oldFile, const File& newFile, int contextLines) {
  if (contextLines < 0) return UnifiedFileDiff(oldFile, newFile);
  if (typeChanged(oldFile, newFile)) {
    return CompactFileDiff(oldFile, File{newFile.Path, false, {}}, contextLines) +
           CompactFileDiff(File{oldFile.Path, false, {}}, newFile, contextLines);
  }
  diffStart d = startDiff(oldFile, newFile);
  if (d.done) return std::move(d.text);
  const trimmedSides& s = d.sides;
  const size_t P = s.prefixLines, M = d.script.size();
  contextSpanner spanner(P + M + s.suffixLines, contextLines);
  for (size_t k = 0; k < M; ++k) {
    if (d.script[k] != ' ') spanner.Add(P + k);
  }
  // Not reached: two texts that differ have a change.
  if (spanner.Spans().empty()) return UnifiedFileDiff(oldFile, newFile);

  // The lines a span can reach: the last N of the prefix, the middle, and the
  // first N of the suffix.
  const size_t N = static_cast<size_t>(contextLines);
  std::vector<std::string_view> prefixTail, suffixHead;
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
  // A cursor over the script, moved forward only: the line and the counts
  // of each side at script position k.
  struct cursor {
    size_t k = 0, i = 0, j = 0;
  } cur;
  auto seek = [&](size_t k) {
    for (; cur.k < k; ++cur.k) {
      if (d.script[cur.k] != '+') ++cur.i;
      if (d.script[cur.k] != '-') ++cur.j;
    }
  };
  auto opAt = [&](size_t x) { return x >= P && x < P + M ? d.script[x - P] : ' '; };
  auto lineAt = [&](size_t x) {
    if (x < P) return prefixTail[x - (P - prefixTail.size())];
    if (x < P + M) {
      seek(x - P);
      return d.script[x - P] == '+' ? s.b[cur.j] : s.a[cur.i];
    }
    return suffixHead[x - P - M];
  };
  // The lines of each side before position x.
  auto sidesBefore = [&](size_t x, int64_t& oldN, int64_t& newN) {
    if (x <= P) {
      oldN = newN = static_cast<int64_t>(x);
      return;
    }
    seek(std::min(x, P + M) - P);
    const int64_t after = static_cast<int64_t>(x > P + M ? x - P - M : 0);
    oldN = static_cast<int64_t>(P + cur.i) + after;
    newN = static_cast<int64_t>(P + cur.j) + after;
  };

  std::string& out = d.text;
  for (const span& sp : spanner.Spans()) {
    int64_t oldBefore = 0, newBefore = 0, oldEnd = 0, newEnd = 0;
    sidesBefore(sp.from, oldBefore, newBefore);
    const cursor at = cur;
    sidesBefore(sp.to, oldEnd, newEnd);
    cur = at;
    writeSpanHeader(out, oldBefore, oldEnd - oldBefore, newBefore, newEnd - newBefore);
    for (size_t x = sp.from; x < sp.to; ++x) writeDiffLine(out, opAt(x), lineAt(x));
  }
  return std::move(out);
}

LineCounts LineStats(std::string_view oldData, std::string_view newData) {
  if (isBinary(oldData) || isBinary(newData)) return {0, 0, true};
  return LineStatsOfText(oldData, newData);
}

LineCounts LineStatsOfIDs(LineIDs a, LineIDs b) {
  const CommonEnds e = commonEnds(a, b);
  a = a.subspan(e.prefix, a.size() - e.prefix - e.suffix);
  b = b.subspan(e.prefix, b.size() - e.prefix - e.suffix);
  const int64_t n = static_cast<int64_t>(a.size()), m = static_cast<int64_t>(b.size());
  if (n == 0 || m == 0) return {m, n, false};
  if (lcsCellBudget / n >= m) {
    const int64_t c = commonLineCount(a, b);
    return {m - c, n - c, false};
  }
  LineCounts out;
  for (char op : middleScript(a, b)) {
    if (op == '+') ++out.added;
    else if (op == '-') ++out.removed;
  }
  return out;
}

LineCounts LineStatsOfText(std::string_view oldData, std::string_view newData) {
  trimmedSides s = trimSides(oldData, newData);
  const int64_t n = static_cast<int64_t>(s.a.size()), m = static_cast<int64_t>(s.b.size());
  if (n == 0 || m == 0) return {m, n, false};
  if (withinTable(s)) {
    s.intern();
    const int64_t c = commonLineCount(s.aIDs, s.bIDs);
    return {m - c, n - c, false};
  }
  LineCounts out;
  for (char op : sidesScript(s, false)) {
    if (op == '+') ++out.added;
    else if (op == '-') ++out.removed;
  }
  return out;
}

void addedLineCounter::Add(std::string_view piece) {
  if (piece.empty() || binary_) return;
  if (seen_ < kBinaryProbeBytes &&
      std::memchr(piece.data(), 0, std::min(piece.size(), kBinaryProbeBytes - seen_)) != nullptr) {
    binary_ = true;
    return;
  }
  newlines_ += std::count(piece.begin(), piece.end(), '\n');
  seen_ += piece.size();
  last_ = piece.back();
}

LineCounts addedLineCounter::Counts() const {
  if (binary_) return {0, 0, true};
  return {newlines_ + (seen_ > 0 && last_ != '\n' ? 1 : 0), 0, false};
}

}  // namespace tw::diffutil
