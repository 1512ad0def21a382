// Line interning and the table and Myers edit scripts.
#include "diffutil/line_script.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/random.h"

namespace tw::diffutil {

int64_t lcsCellBudget = 1000000;

namespace {

// A per-process key, so that nobody can prepare file contents whose lines
// all land in one slot and make interning quadratic.
uint64_t hashSeed() {
  static const uint64_t seed = [] {
    uint64_t s = 0x9E3779B97F4A7C15ull;
    if (auto bytes = RandomBytes(8); bytes.ok()) std::memcpy(&s, bytes->data(), 8);
    return s | 1;
  }();
  return seed;
}

uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

uint64_t hashLine(std::string_view s, uint64_t seed) {
  constexpr uint64_t k = 0x9FB21C651E98DF25ull;
  uint64_t h = seed ^ (s.size() * k);
  const char* p = s.data();
  size_t n = s.size();
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ mix(w ^ seed)) * k;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ mix(w ^ seed)) * k;
  }
  return mix(h);
}

// Greatest r with r*r <= v, for v >= 0.
int64_t isqrt(int64_t v) {
  if (v <= 0) return 0;
  int64_t r = 0;
  for (int64_t bit = int64_t{1} << 31; bit > 0; bit >>= 1) {
    int64_t t = r + bit;
    if (t <= v / t) r = t;
  }
  return r;
}

// Myers' forward passes. With snapshots (for the walk back) each pass first
// records V's diagonals -d..d; the snapshot of pass d starts at d*d.
struct myersSearch {
  LineIDs a, b;
  int64_t d = -1;  // the pass that reached the end, or -1
  std::vector<int32_t> snapshots;

  bool run(int64_t maxEdits, bool keepSnapshots) {
    const int64_t n = static_cast<int64_t>(a.size()), m = static_cast<int64_t>(b.size());
    if (n == 0 && m == 0) {
      d = 0;
      return true;
    }
    if (maxEdits <= 0 || maxEdits < n - m || maxEdits < m - n) return false;
    // Positions are kept in 32 bits; texts beyond that are too large anyway.
    if (n >= std::numeric_limits<int32_t>::max() / 2 || m >= std::numeric_limits<int32_t>::max() / 2) return false;
    const int64_t D = std::min(n + m, maxEdits);
    if (D < n + m && n + m - 2 * sharedLineBound() > D) return false;
    std::vector<int32_t> V(static_cast<size_t>(2 * D + 1), 0);
    int32_t* v = V.data() + D;  // v[k] for k in -D..D
    // Room for every pass at once: pages are touched only as passes run, and
    // nothing is copied as the list grows.
    if (keepSnapshots) snapshots.reserve(static_cast<size_t>((D + 1) * (D + 1)));
    const uint32_t* pa = a.data();
    const uint32_t* pb = b.data();
    for (int64_t pass = 0; pass <= D; ++pass) {
      if (keepSnapshots) snapshots.insert(snapshots.end(), v - pass, v + pass + 1);
      for (int64_t k = -pass; k <= pass; k += 2) {
        int64_t x;
        if (k == -pass || (k != pass && v[k - 1] < v[k + 1])) {
          x = v[k + 1];
        } else {
          x = v[k - 1] + 1;
        }
        int64_t y = x - k;
        while (x < n && y < m && pa[x] == pb[y]) {
          ++x;
          ++y;
        }
        v[k] = static_cast<int32_t>(x);
        if (x >= n && y >= m) {
          d = pass;
          return true;
        }
      }
    }
    return false;
  }

  // How many lines the two lists can have in common at most: per distinct
  // line, the smaller of its two counts. Every other line is an edit, so when
  // that alone exceeds the bound the search would give up after all its
  // passes; unrelated texts are answered at once.
  int64_t sharedLineBound() const {
    uint32_t maxID = 0;
    for (uint32_t id : a) maxID = std::max(maxID, id);
    for (uint32_t id : b) maxID = std::max(maxID, id);
    std::vector<int32_t> inA(static_cast<size_t>(maxID) + 1, 0);
    for (uint32_t id : a) ++inA[id];
    int64_t shared = 0;
    for (uint32_t id : b) {
      if (inA[id] > 0) {
        --inA[id];
        ++shared;
      }
    }
    return shared;
  }

  // The script of the path found, walking back through the snapshots.
  EditScript walkBack() const {
    EditScript out;
    int64_t x = static_cast<int64_t>(a.size()), y = static_cast<int64_t>(b.size());
    out.reserve(static_cast<size_t>(x + y));
    for (int64_t pass = d; pass >= 1; --pass) {
      const int32_t* snap = snapshots.data() + pass * pass + pass;  // snap[k] for k in -pass..pass
      const int64_t k = x - y;
      int64_t prev;
      if (k == -pass) {
        prev = k + 1;
      } else if (k == pass) {
        prev = k - 1;
      } else {
        prev = snap[k - 1] < snap[k + 1] ? k + 1 : k - 1;
      }
      const int64_t px = snap[prev], py = px - prev;
      while (x > px && y > py) {
        out += ' ';
        --x;
        --y;
      }
      if (x == px) {
        out += '+';
        --y;
      } else {
        out += '-';
        --x;
      }
    }
    while (x > 0 && y > 0) {
      out += ' ';
      --x;
      --y;
    }
    std::reverse(out.begin(), out.end());
    return out;
  }
};

}  // namespace

std::vector<std::string_view> splitLines(std::string_view data) {
  std::vector<std::string_view> lines;
  lines.reserve(static_cast<size_t>(std::count(data.begin(), data.end(), '\n')) + 1);
  const char* p = data.data();
  const char* end = p + data.size();
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* next = nl ? nl + 1 : end;
    lines.emplace_back(p, static_cast<size_t>(next - p));
    p = next;
  }
  return lines;
}

// Slots are kept at most 70% full; a slot is 8 bytes.
LineInterner::LineInterner(size_t expectedLines) {
  size_t cap = 64;
  while (cap * 7 < expectedLines * 10) cap <<= 1;
  slots_.resize(cap);
  lines_.reserve(expectedLines);
}

void LineInterner::grow() {
  slots_.assign(slots_.size() * 2, Slot{});
  const size_t mask = slots_.size() - 1;
  for (uint32_t id = 0; id < lines_.size(); ++id) {
    const uint64_t h = hashLine(lines_[id], hashSeed());
    size_t i = static_cast<uint32_t>(h) & mask;
    while (slots_[i].idPlusOne != 0) i = (i + 1) & mask;
    slots_[i].tag = static_cast<uint32_t>(h >> 32);
    slots_[i].idPlusOne = id + 1;
  }
}

uint32_t LineInterner::Intern(std::string_view line) {
  if ((lines_.size() + 1) * 10 > slots_.size() * 7) grow();
  const uint64_t h = hashLine(line, hashSeed());
  const uint32_t tag = static_cast<uint32_t>(h >> 32);
  const size_t mask = slots_.size() - 1;
  size_t i = static_cast<uint32_t>(h) & mask;
  while (true) {
    Slot& s = slots_[i];
    if (s.idPlusOne == 0) {
      uint32_t id = static_cast<uint32_t>(lines_.size());
      s.tag = tag;
      s.idPlusOne = id + 1;
      lines_.push_back(line);
      return id;
    }
    if (s.tag == tag && lines_[s.idPlusOne - 1] == line) return s.idPlusOne - 1;
    i = (i + 1) & mask;
  }
}

std::vector<uint32_t> LineInterner::InternAll(const std::vector<std::string_view>& lines) {
  std::vector<uint32_t> ids;
  ids.reserve(lines.size());
  for (std::string_view l : lines) ids.push_back(Intern(l));
  return ids;
}

int64_t myersEditBound(int64_t budget) { return isqrt(budget); }

EditScript lcsDiff(LineIDs a, LineIDs b) {
  const size_t n = a.size(), m = b.size();
  const size_t cols = m + 1;
  // L[i][j]: the longest common subsequence of a[i:] and b[j:].
  std::vector<uint32_t> L((n + 1) * cols, 0);
  for (size_t i = n; i-- > 0;) {
    uint32_t* row = L.data() + i * cols;
    const uint32_t* below = row + cols;
    for (size_t j = m; j-- > 0;) {
      row[j] = a[i] == b[j] ? below[j + 1] + 1 : std::max(below[j], row[j + 1]);
    }
  }
  EditScript out;
  out.reserve(n + m);
  size_t i = 0, j = 0;
  while (i < n && j < m) {
    if (a[i] == b[j]) {
      out += ' ';
      ++i;
      ++j;
    } else if (L[(i + 1) * cols + j] < L[i * cols + j + 1]) {
      out += '+';
      ++j;
    } else {
      out += '-';
      ++i;
    }
  }
  out.append(n - i, '-');
  out.append(m - j, '+');
  return out;
}

std::optional<EditScript> myersDiff(LineIDs a, LineIDs b, int64_t maxEdits) {
  myersSearch s;
  s.a = a;
  s.b = b;
  if (!s.run(maxEdits, true)) return std::nullopt;
  return s.walkBack();
}

std::optional<int64_t> myersEditDistance(LineIDs a, LineIDs b, int64_t maxEdits) {
  myersSearch s;
  s.a = a;
  s.b = b;
  if (!s.run(maxEdits, false)) return std::nullopt;
  return s.d;
}

int64_t commonLineCount(LineIDs a, LineIDs b) {
  const size_t m = b.size();
  std::vector<uint32_t> next(m + 1, 0), cur(m + 1, 0);
  for (size_t i = a.size(); i-- > 0;) {
    cur[m] = 0;
    for (size_t j = m; j-- > 0;) {
      cur[j] = a[i] == b[j] ? next[j + 1] + 1 : std::max(next[j], cur[j + 1]);
    }
    std::swap(cur, next);
  }
  return next[0];
}

CommonEnds commonEnds(LineIDs a, LineIDs b) {
  CommonEnds e;
  const size_t limit = std::min(a.size(), b.size());
  while (e.prefix < limit && a[e.prefix] == b[e.prefix]) ++e.prefix;
  while (e.prefix + e.suffix < limit && a[a.size() - 1 - e.suffix] == b[b.size() - 1 - e.suffix]) ++e.suffix;
  return e;
}

std::optional<EditScript> boundedLineScript(LineIDs a, LineIDs b, int64_t budget) {
  const CommonEnds e = commonEnds(a, b);
  LineIDs am = a.subspan(e.prefix, a.size() - e.prefix - e.suffix);
  LineIDs bm = b.subspan(e.prefix, b.size() - e.prefix - e.suffix);
  const int64_t n = static_cast<int64_t>(am.size()), m = static_cast<int64_t>(bm.size());
  EditScript middle;
  if (n == 0 || budget / n >= m) {
    middle = lcsDiff(am, bm);
  } else {
    auto s = myersDiff(am, bm, myersEditBound(budget));
    if (!s) return std::nullopt;
    middle = std::move(*s);
  }
  EditScript out;
  out.reserve(e.prefix + middle.size() + e.suffix);
  out.append(e.prefix, ' ');
  out += middle;
  out.append(e.suffix, ' ');
  return out;
}

}  // namespace tw::diffutil
