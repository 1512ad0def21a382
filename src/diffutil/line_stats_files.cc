// LineStats of two open files too large to hold whole: their common leading
// and trailing lines are found by reading both in blocks, and only the lines
// between them are kept: whole when small, else as one integer id per line.
#include <errno.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "base/err.h"
#include "diffutil/line_diff.h"
#include "diffutil/line_script.h"

namespace tw::diffutil {

namespace {

constexpr size_t kBlock = size_t{1} << 20;

struct side {
  int fd = -1;
  std::string_view data;
  int64_t size = 0;
};

// Exactly n bytes at off, or an error (a file cut short while read too).
Err readAt(const side& s, int64_t off, char* buf, size_t n) {
  if (s.fd < 0) {
    if (off < 0 || static_cast<size_t>(off) + n > s.data.size()) return MakeError("read past the end of a text");
    std::memcpy(buf, s.data.data() + off, n);
    return {};
  }
  const int fd = s.fd;
  while (n > 0) {
    ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(off));
    if (got < 0) {
      if (errno == EINTR) continue;
      return SysError("read", "file being diffed");
    }
    if (got == 0) return MakeError("a file being diffed was cut short while it was read");
    buf += got;
    off += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

// One id per line of [from, to) of the file, equal ids for byte-equal
// lines (told apart by two independent 64-bit hashes of each line).
class lineIDs {
 public:
  Err Add(const side& s, int64_t from, int64_t to, std::vector<uint32_t>& out) {
    std::string buf(kBlock, '\0');
    std::string carry;  // a line that runs over the end of a block
    for (int64_t at = from; at < to;) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(to - at, static_cast<int64_t>(kBlock)));
      if (Err e = readAt(s, at, buf.data(), n)) return e;
      at += static_cast<int64_t>(n);
      std::string_view rest(buf.data(), n);
      while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        if (nl == std::string_view::npos) {
          carry.append(rest);
          break;
        }
        if (carry.empty()) {
          out.push_back(id(rest.substr(0, nl + 1)));
        } else {
          carry.append(rest.substr(0, nl + 1));
          out.push_back(id(carry));
          carry.clear();
        }
        rest.remove_prefix(nl + 1);
      }
    }
    if (!carry.empty()) out.push_back(id(carry));
    return {};
  }

 private:
  struct key {
    uint64_t a, b;
    bool operator==(const key&) const = default;
  };
  struct keyHash {
    size_t operator()(const key& k) const { return static_cast<size_t>(k.a); }
  };
  uint32_t id(std::string_view line) {
    uint64_t fnv = 1469598103934665603ull;
    for (unsigned char c : line) fnv = (fnv ^ c) * 1099511628211ull;
    key k{std::hash<std::string_view>{}(line), fnv ^ line.size()};
    auto [it, added] = ids_.emplace(k, static_cast<uint32_t>(ids_.size()));
    return it->second;
  }
  std::unordered_map<key, uint32_t, keyHash> ids_;
};

}  // namespace

Result<LineCounts> LineStatsOfSides(const StatsSide& oldSide, const StatsSide& newSide) {
  side o{oldSide.fd, oldSide.data}, n{newSide.fd, newSide.data};
  for (side* s : {&o, &n}) {
    if (s->fd < 0) {
      s->size = static_cast<int64_t>(s->data.size());
      continue;
    }
    struct stat st;
    if (::fstat(s->fd, &st) != 0) return SysError("stat", "file being diffed");
    s->size = st.st_size;
  }
  // Binary from the first bytes of either side.
  std::string a(kBlock, '\0'), b(kBlock, '\0');
  for (const side* s : {&o, &n}) {
    const size_t probe = static_cast<size_t>(std::min<int64_t>(s->size, kBinaryProbeBytes));
    if (Err e = readAt(*s, 0, a.data(), probe)) return e;
    if (std::memchr(a.data(), 0, probe) != nullptr) return LineCounts{0, 0, true};
  }

  // The common prefix: equal bytes from the start, cut back to the last
  // newline in them (all of them when both sides are equal).
  const int64_t shorter = std::min(o.size, n.size);
  int64_t same = 0, lastNewline = -1;
  while (same < shorter) {
    const size_t len = static_cast<size_t>(std::min<int64_t>(shorter - same, static_cast<int64_t>(kBlock)));
    if (Err e = readAt(o, same, a.data(), len)) return e;
    if (Err e = readAt(n, same, b.data(), len)) return e;
    const size_t eq = static_cast<size_t>(std::mismatch(a.data(), a.data() + len, b.data()).first - a.data());
    if (const void* nl = memrchr(a.data(), '\n', eq)) lastNewline = same + (static_cast<const char*>(nl) - a.data());
    same += static_cast<int64_t>(eq);
    if (eq < len) break;
  }
  if (same == o.size && same == n.size) return LineCounts{0, 0, false};
  const int64_t prefix = lastNewline + 1;

  // The common suffix of what follows the prefix, cut forward to a line
  // start on both sides.
  const int64_t room = shorter - prefix;
  int64_t tail = 0, firstNewline = -1;  // firstNewline: from the end of the old side
  while (tail < room) {
    const size_t len = static_cast<size_t>(std::min<int64_t>(room - tail, static_cast<int64_t>(kBlock)));
    if (Err e = readAt(o, o.size - tail - static_cast<int64_t>(len), a.data(), len)) return e;
    if (Err e = readAt(n, n.size - tail - static_cast<int64_t>(len), b.data(), len)) return e;
    size_t eq = 0;
    while (eq < len && a[len - 1 - eq] == b[len - 1 - eq]) ++eq;
    if (const void* nl = std::memchr(a.data() + (len - eq), '\n', eq)) {
      firstNewline = tail + static_cast<int64_t>(len) - (static_cast<const char*>(nl) - a.data()) - 1;
    }
    tail += static_cast<int64_t>(eq);
    if (eq < len) break;
  }
  int64_t suffix = 0;
  if (tail > 0) {
    auto lineStart = [&](const side& s, int64_t pos) -> Result<bool> {
      if (pos == prefix) return true;
      char c = 0;
      if (Err e = readAt(s, pos - 1, &c, 1)) return e;
      return c == '\n';
    };
    auto oldStart = lineStart(o, o.size - tail);
    if (!oldStart) return oldStart.error();
    auto newStart = lineStart(n, n.size - tail);
    if (!newStart) return newStart.error();
    if (*oldStart && *newStart) {
      suffix = tail;
    } else if (firstNewline >= 0) {
      // Bytes after the first newline of the equal tail.
      suffix = firstNewline;
    }
  }

  const int64_t oldMid = o.size - prefix - suffix, newMid = n.size - prefix - suffix;
  if (oldMid == 0 || newMid == 0) {
    // Only one side has lines between the common ends: all of them count.
    const side& s = oldMid == 0 ? n : o;
    const int64_t end = s.size - suffix;
    int64_t lines = 0;
    char last = '\n';
    for (int64_t at = prefix; at < end;) {
      const size_t len = static_cast<size_t>(std::min<int64_t>(end - at, static_cast<int64_t>(kBlock)));
      if (Err e = readAt(s, at, a.data(), len)) return e;
      lines += std::count(a.data(), a.data() + len, '\n');
      last = a[len - 1];
      at += static_cast<int64_t>(len);
    }
    if (last != '\n') ++lines;
    return oldMid == 0 ? LineCounts{lines, 0, false} : LineCounts{0, lines, false};
  }
  if (oldMid <= static_cast<int64_t>(kHeldMiddleBytes) && newMid <= static_cast<int64_t>(kHeldMiddleBytes)) {
    std::string x(static_cast<size_t>(oldMid), '\0'), y(static_cast<size_t>(newMid), '\0');
    if (Err e = readAt(o, prefix, x.data(), x.size())) return e;
    if (Err e = readAt(n, prefix, y.data(), y.size())) return e;
    return LineStatsOfText(x, y);
  }
  lineIDs ids;
  std::vector<uint32_t> xs, ys;
  if (Err e = ids.Add(o, prefix, o.size - suffix, xs)) return e;
  if (Err e = ids.Add(n, prefix, n.size - suffix, ys)) return e;
  return LineStatsOfIDs(xs, ys);
}

}  // namespace tw::diffutil
