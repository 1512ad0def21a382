// Line interning and the table and Myers edit scripts.
#include "diffutil/line_script.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "base/random.h"

namespace tw::diffutil {

int64_t lcsCellBudget = 1000000;
int64_t diffWorkBudget = int64_t{1} << 24;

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

// Git's estimate of a square root: the least power of two at least about
// the root.
size_t roughRoot(size_t n) {
  size_t r = 1;
  for (; n > 0; n >>= 2) r <<= 1;
  return r;
}

// How a search trades the shortest script for time.
struct searchLimits {
  // tw's own: shortest while the work stays within `budget`, then each step
  // is cut short after its least number of rounds.
  int64_t budget = 0;
  // Git's diff instead (its merges decide by its scripts): a step that has
  // gone kGitMinCost rounds (or the rough root of the lengths) ends at the
  // point furthest along, and one past kGitMinCost rounds that met a run of
  // kGitSnake common lines may end at a point well along on such a run.
  bool likeGit = false;
};

// Myers' search from both ends over two lists of line ids, in memory linear
// in their lengths: each step finds the middle of an optimal path from
// (xoff, yoff) to (xlim, ylim) and works on both halves, marking the lines
// that are not on the path. Positions are 32-bit. Past its limits (above) a
// step that has not met ends at a point along the way: the script stays
// correct, no longer always shortest, and the time stays bounded. A half
// that follows a step ended so is searched without the limits, as Git does.
class linearMyers {
 public:
  linearMyers(const uint32_t* a, const uint32_t* b, size_t n, size_t m, searchLimits limits, char* changedA,
              char* changedB)
      : a_(a), b_(b), changedA_(changedA), changedB_(changedB), limits_(limits),
        minCost_(limits.likeGit
                     ? std::max<int64_t>(kGitMinCost, static_cast<int64_t>(roughRoot(n + m + 3)))
                     : std::max<int64_t>(kMinCost, static_cast<int64_t>(std::sqrt(static_cast<double>(n + m))))),
        diags_(2 * (n + m + 3)) {
    fd_ = diags_.data() + m + 1;
    bd_ = diags_.data() + (n + m + 3) + m + 1;
  }

  void compare(int32_t xoff, int32_t xlim, int32_t yoff, int32_t ylim, bool shortest = false) {
    // The smaller half is taken by recursion and the larger one by the loop,
    // so the depth stays logarithmic whatever the splits.
    for (;;) {
      // The common ends of a piece are on the path.
      while (xoff < xlim && yoff < ylim && a_[xoff] == b_[yoff]) ++xoff, ++yoff;
      while (xlim > xoff && ylim > yoff && a_[xlim - 1] == b_[ylim - 1]) --xlim, --ylim;
      if (xoff == xlim) {
        for (int32_t y = yoff; y < ylim; ++y) changedB_[y] = 1;
        return;
      }
      if (yoff == ylim) {
        for (int32_t x = xoff; x < xlim; ++x) changedA_[x] = 1;
        return;
      }
      midPoint mid = split(xoff, xlim, yoff, ylim, shortest);
      if ((mid.x == xoff && mid.y == yoff) || (mid.x == xlim && mid.y == ylim)) {
        // No progress (not expected): the piece as removed and added lines
        // is still a correct script.
        for (int32_t x = xoff; x < xlim; ++x) changedA_[x] = 1;
        for (int32_t y = yoff; y < ylim; ++y) changedB_[y] = 1;
        return;
      }
      if ((mid.x - xoff) + (mid.y - yoff) <= (xlim - mid.x) + (ylim - mid.y)) {
        compare(xoff, mid.x, yoff, mid.y, mid.shortestBefore);
        xoff = mid.x, yoff = mid.y, shortest = mid.shortestAfter;
      } else {
        compare(mid.x, xlim, mid.y, ylim, mid.shortestAfter);
        xlim = mid.x, ylim = mid.y, shortest = mid.shortestBefore;
      }
    }
  }

 private:
  // Rounds a step always gets before it may be cut short.
  static constexpr int64_t kMinCost = 256;
  static constexpr int64_t kGitMinCost = 256;
  // The run of common lines that makes a point worth ending a step at, and
  // how far along (against the rounds gone) it must be.
  static constexpr int32_t kGitSnake = 20;
  static constexpr int64_t kGitFarAlong = 4;

  // Where a step splits its piece, and whether each half must be searched
  // for a shortest script (Git: the half on the search's own side of a cut).
  struct midPoint {
    int32_t x = 0, y = 0;
    bool shortestBefore = true, shortestAfter = true;
  };

  // A point of an optimal path, where the search from the top-left corner
  // meets the one from the bottom-right corner. Diagonal k holds the points
  // with x - y = k; fd_[k] is the furthest x the forward search reached on
  // it, bd_[k] the least x the backward one reached.
  midPoint split(int32_t xoff, int32_t xlim, int32_t yoff, int32_t ylim, bool shortest) {
    const int32_t dmin = xoff - ylim, dmax = xlim - yoff;
    const int32_t fmid = xoff - yoff, bmid = xlim - ylim;
    int32_t fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
    const bool odd = ((fmid - bmid) & 1) != 0;
    int32_t* const fd = fd_;
    int32_t* const bd = bd_;
    fd[fmid] = xoff;
    bd[bmid] = xlim;
    for (int64_t cost = 1;; ++cost) {
      int64_t steps = 0;
      bool snake = false;
      if (fmin > dmin) fd[--fmin - 1] = -1;
      else ++fmin;
      if (fmax < dmax) fd[++fmax + 1] = -1;
      else --fmax;
      for (int32_t d = fmax; d >= fmin; d -= 2) {
        const int32_t lo = fd[d - 1], hi = fd[d + 1];
        const int32_t x0 = lo < hi ? hi : lo + 1;
        int32_t x = x0, y = x0 - d;
        while (x < xlim && y < ylim && a_[x] == b_[y]) ++x, ++y;
        steps += 1 + (x - x0);
        snake = snake || x - x0 > kGitSnake;
        fd[d] = x;
        if (odd && bmin <= d && d <= bmax && bd[d] <= x) {
          work_ += steps;
          return {x, y};
        }
      }
      if (bmin > dmin) bd[--bmin - 1] = std::numeric_limits<int32_t>::max();
      else ++bmin;
      if (bmax < dmax) bd[++bmax + 1] = std::numeric_limits<int32_t>::max();
      else --bmax;
      for (int32_t d = bmax; d >= bmin; d -= 2) {
        const int32_t lo = bd[d - 1], hi = bd[d + 1];
        const int32_t x0 = lo < hi ? lo : hi - 1;
        int32_t x = x0, y = x0 - d;
        while (x > xoff && y > yoff && a_[x - 1] == b_[y - 1]) --x, --y;
        steps += 1 + (x0 - x);
        snake = snake || x0 - x > kGitSnake;
        bd[d] = x;
        if (!odd && fmin <= d && d <= fmax && x <= fd[d]) {
          work_ += steps;
          return {x, y};
        }
      }
      work_ += steps;
      if (limits_.likeGit) {
        if (shortest) continue;
        if (snake && cost > kGitMinCost) {
          if (auto m = alongSnake(xoff, xlim, yoff, ylim, fmin, fmax, bmin, bmax, cost)) return *m;
        }
        if (cost >= minCost_) return furthest(xoff, xlim, yoff, ylim, fmin, fmax, bmin, bmax);
      } else if (work_ > limits_.budget && cost >= minCost_) {
        return furthest(xoff, xlim, yoff, ylim, fmin, fmax, bmin, bmax);
      }
    }
  }

  // Git's early end of a costly step: among the points the forward search
  // reached (then the backward one), the one furthest along (counting x + y
  // less its distance from the step's middle diagonal), when that is more
  // than kGitFarAlong times the rounds gone and the point ends (or starts)
  // a run of kGitSnake common lines.
  std::optional<midPoint> alongSnake(int32_t xoff, int32_t xlim, int32_t yoff, int32_t ylim, int32_t fmin,
                                     int32_t fmax, int32_t bmin, int32_t bmax, int64_t cost) const {
    const int32_t fmid = xoff - yoff, bmid = xlim - ylim;
    int64_t best = 0;
    midPoint m;
    for (int32_t d = fmax; d >= fmin; d -= 2) {
      const int64_t dd = d > fmid ? d - fmid : fmid - d;
      const int32_t x = fd_[d], y = x - d;
      const int64_t v = int64_t{x - xoff} + (y - yoff) - dd;
      if (v > kGitFarAlong * cost && v > best && xoff + kGitSnake <= x && x < xlim && yoff + kGitSnake <= y &&
          y < ylim && runBefore(x, y)) {
        best = v;
        m = {x, y, true, false};
      }
    }
    if (best > 0) return m;
    for (int32_t d = bmax; d >= bmin; d -= 2) {
      const int64_t dd = d > bmid ? d - bmid : bmid - d;
      const int32_t x = bd_[d], y = x - d;
      const int64_t v = int64_t{xlim - x} + (ylim - y) - dd;
      if (v > kGitFarAlong * cost && v > best && xoff < x && x <= xlim - kGitSnake && yoff < y &&
          y <= ylim - kGitSnake && runAfter(x, y)) {
        best = v;
        m = {x, y, false, true};
      }
    }
    if (best > 0) return m;
    return std::nullopt;
  }

  // kGitSnake common lines end at (x, y), or start there.
  bool runBefore(int32_t x, int32_t y) const {
    for (int32_t k = 1; k <= kGitSnake; ++k) {
      if (a_[x - k] != b_[y - k]) return false;
    }
    return true;
  }
  bool runAfter(int32_t x, int32_t y) const {
    for (int32_t k = 0; k < kGitSnake; ++k) {
      if (a_[x + k] != b_[y + k]) return false;
    }
    return true;
  }

  // The point, among those the two searches reached, that is furthest from
  // where its search started (counting x + y), clipped to the piece.
  midPoint furthest(int32_t xoff, int32_t xlim, int32_t yoff, int32_t ylim, int32_t fmin, int32_t fmax, int32_t bmin,
                    int32_t bmax) const {
    int64_t fbest = -1, bbest = std::numeric_limits<int64_t>::max();
    int32_t fx = xoff, bx = xlim;
    for (int32_t d = fmax; d >= fmin; d -= 2) {
      int32_t x = std::min(fd_[d], xlim), y = x - d;
      if (y > ylim) x = ylim + d, y = ylim;
      if (fbest < int64_t{x} + y) fbest = int64_t{x} + y, fx = x;
    }
    for (int32_t d = bmax; d >= bmin; d -= 2) {
      int32_t x = std::max(xoff, bd_[d]), y = x - d;
      if (y < yoff) x = yoff + d, y = yoff;
      if (int64_t{x} + y < bbest) bbest = int64_t{x} + y, bx = x;
    }
    if (int64_t{xlim} + ylim - bbest < fbest - (int64_t{xoff} + yoff)) {
      return {fx, static_cast<int32_t>(fbest - fx), true, false};
    }
    return {bx, static_cast<int32_t>(bbest - bx), false, true};
  }

  const uint32_t* a_;
  const uint32_t* b_;
  char* changedA_;
  char* changedB_;
  searchLimits limits_;
  int64_t minCost_;
  int64_t work_ = 0;
  std::vector<int32_t> diags_;
  int32_t* fd_;
  int32_t* bd_;
};

// Within each run of removals and additions, the removals first.
void removalsFirst(EditScript& s) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    size_t end = i, minus = 0;
    while (end < s.size() && s[end] != ' ') minus += s[end++] == '-';
    std::fill(s.begin() + static_cast<ptrdiff_t>(i), s.begin() + static_cast<ptrdiff_t>(i + minus), '-');
    std::fill(s.begin() + static_cast<ptrdiff_t>(i + minus), s.begin() + static_cast<ptrdiff_t>(end), '+');
    i = end;
  }
}

// The script of two lists from the lines each side changes: within a
// replaced block the removals first.
EditScript scriptFromChanges(const std::vector<char>& changedA, const std::vector<char>& changedB) {
  const size_t n = changedA.size(), m = changedB.size();
  EditScript out;
  out.reserve(n + m);
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && changedA[i]) {
      out += '-';
      ++i;
    } else if (j < m && changedB[j]) {
      out += '+';
      ++j;
    } else {
      out += ' ';
      ++i;
      ++j;
    }
  }
  return out;
}

// A run of changed lines of one side, [start, end); equal ends are the
// empty run between two unchanged lines.
struct changeRun {
  size_t start = 0, end = 0;
};

// One side's changed-line marks, walked run by run as Git's diff walks
// them when it compacts a script (xdiff's groups). `grow`, when set, adds
// one more unchanged line to both sides' marks (false when there is none):
// a run may slide past the lines the marks cover so far.
class changeSide {
 public:
  changeSide(std::vector<char>& changed, const std::function<bool()>& grow) : c_(changed), grow_(grow) {}

  changeRun first() const {
    changeRun r;
    while (r.end < c_.size() && c_[r.end]) ++r.end;
    return r;
  }
  // The next run after the unchanged line that ends r; false at the end.
  bool next(changeRun& r) const {
    if (r.end == c_.size()) return false;
    r.start = r.end + 1;
    r.end = r.start;
    while (r.end < c_.size() && c_[r.end]) ++r.end;
    return true;
  }
  bool previous(changeRun& r) const {
    if (r.start == 0) return false;
    r.end = r.start - 1;
    r.start = r.end;
    while (r.start > 0 && c_[r.start - 1]) --r.start;
    return true;
  }
  // Moves the run one line down when the line after it equals its first
  // line, taking in a run it then meets.
  template <class Eq>
  bool slideDown(changeRun& r, const Eq& eq) {
    if (r.end == c_.size() && !(grow_ && grow_())) return false;
    if (!eq(r.start, r.end)) return false;
    c_[r.start++] = 0;
    c_[r.end++] = 1;
    while (r.end < c_.size() && c_[r.end]) ++r.end;
    return true;
  }
  template <class Eq>
  bool slideUp(changeRun& r, const Eq& eq) {
    if (r.start == 0 || !eq(r.start - 1, r.end - 1)) return false;
    c_[--r.start] = 1;
    c_[--r.end] = 0;
    while (r.start > 0 && c_[r.start - 1]) --r.start;
    return true;
  }

 private:
  std::vector<char>& c_;
  const std::function<bool()>& grow_;
};

// Git's change compaction (xdl_change_compact without the indent
// heuristic) of one side against the other: each run of changed lines goes
// as far down as its lines let it slide, then back up to the lowest place
// where it lines up with a run of the other side's changes, if it passed
// one. Runs stay the same number of unchanged lines apart on both sides, so
// the other side's run is followed step by step.
template <class Eq>
void compactSide(std::vector<char>& changed, std::vector<char>& otherChanged, const Eq& eq,
                 const std::function<bool()>& grow) {
  changeSide side(changed, grow), other(otherChanged, grow);
  changeRun g = side.first(), go = other.first();
  for (;;) {
    if (g.end != g.start) {
      size_t size = 0, earliestEnd = 0;
      bool meetsOther = false;
      do {
        size = g.end - g.start;
        meetsOther = false;
        while (side.slideUp(g, eq)) other.previous(go);
        earliestEnd = g.end;
        if (go.end > go.start) meetsOther = true;
        while (side.slideDown(g, eq)) {
          other.next(go);
          if (go.end > go.start) meetsOther = true;
        }
      } while (size != g.end - g.start);
      if (g.end != earliestEnd && meetsOther) {
        while (go.end == go.start && side.slideUp(g, eq)) other.previous(go);
      }
    }
    if (!side.next(g) || !other.next(go)) break;
  }
}

// The changed-line marks of both sides of a script.
void changesOfScript(const EditScript& script, std::vector<char>& changedA, std::vector<char>& changedB) {
  size_t i = 0, j = 0;
  for (char op : script) {
    if (op == '-') changedA[i++] = 1;
    else if (op == '+') changedB[j++] = 1;
    else ++i, ++j;
  }
}

template <class Lines>
EditScript slideScript(const EditScript& script, const Lines& a, const Lines& b, const std::function<bool()>& more) {
  std::vector<char> changedA(a.size(), 0), changedB(b.size(), 0);
  changesOfScript(script, changedA, changedB);
  std::function<bool()> grow;
  if (more) {
    grow = [&] {
      if (!more()) return false;
      changedA.push_back(0);
      changedB.push_back(0);
      return true;
    };
  }
  compactSide(changedA, changedB, [&](size_t x, size_t y) { return a[x] == a[y]; }, grow);
  compactSide(changedB, changedA, [&](size_t x, size_t y) { return b[x] == b[y]; }, grow);
  return scriptFromChanges(changedA, changedB);
}

}  // namespace

LineList::LineList(std::string_view text, size_t from, size_t to) : base_(text.data() + from) {
  wide_ = text.size() - from > std::numeric_limits<uint32_t>::max();
  const char* p = base_;
  const char* end = text.data() + to;
  // Counted first, so the offsets are allocated once at their size.
  const size_t lines = static_cast<size_t>(std::count(p, end, '\n')) + (p < end && end[-1] != '\n' ? 1 : 0);
  if (wide_) {
    starts_.clear();
    wideStarts_.reserve(lines + 1);
    wideStarts_.push_back(0);
  } else {
    starts_.reserve(lines + 1);
  }
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    p = nl ? nl + 1 : end;
    const size_t at = static_cast<size_t>(p - base_);
    if (wide_) {
      wideStarts_.push_back(at);
    } else {
      starts_.push_back(static_cast<uint32_t>(at));
    }
  }
}

void LineList::Extend(size_t len) {
  const size_t at = bytes() + len;
  if (wide_) {
    wideStarts_.push_back(at);
  } else {
    starts_.push_back(static_cast<uint32_t>(at));
  }
}

std::vector<std::string_view> splitLines(std::string_view data) {
  std::vector<std::string_view> lines;
  // Room for lines of 16 bytes on average: the pages beyond what is used are
  // never touched, and a second pass to count the lines would cost as much
  // as the split.
  lines.reserve(data.size() / 16 + 1);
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

std::vector<uint32_t> LineInterner::InternAll(const LineList& lines) {
  std::vector<uint32_t> ids;
  ids.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) ids.push_back(Intern(lines[i]));
  return ids;
}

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

namespace {

template <class Lines>
std::optional<EditScript> fewEdits(const Lines& a, const Lines& b, int64_t maxEdits) {
  const int64_t n = static_cast<int64_t>(a.size()), m = static_cast<int64_t>(b.size());
  if (n == 0 && m == 0) return EditScript();
  if (maxEdits <= 0 || n - m > maxEdits || m - n > maxEdits) return std::nullopt;
  const int64_t D = std::min(n + m, maxEdits);
  // v[k]: the furthest x on diagonal k; pass d's values for -d..d are kept,
  // from d*d on, for the walk back.
  std::vector<int64_t> V(static_cast<size_t>(2 * D + 1), 0), kept;
  int64_t* v = V.data() + D;
  kept.reserve(static_cast<size_t>((D + 1) * (D + 1)));
  int64_t last = -1;
  for (int64_t pass = 0; pass <= D && last < 0; ++pass) {
    kept.insert(kept.end(), v - pass, v + pass + 1);
    for (int64_t k = -pass; k <= pass; k += 2) {
      int64_t x = (k == -pass || (k != pass && v[k - 1] < v[k + 1])) ? v[k + 1] : v[k - 1] + 1;
      int64_t y = x - k;
      while (x < n && y < m && a[static_cast<size_t>(x)] == b[static_cast<size_t>(y)]) ++x, ++y;
      v[k] = x;
      if (x >= n && y >= m) {
        last = pass;
        break;
      }
    }
  }
  if (last < 0) return std::nullopt;
  EditScript out;
  int64_t x = n, y = m;
  out.reserve(static_cast<size_t>(n + m));
  for (int64_t pass = last; pass >= 1; --pass) {
    const int64_t* snap = kept.data() + pass * pass + pass;  // snap[k] for k in -pass..pass
    const int64_t k = x - y;
    const int64_t prev = k == -pass ? k + 1 : k == pass ? k - 1 : (snap[k - 1] < snap[k + 1] ? k + 1 : k - 1);
    const int64_t px = snap[prev], py = px - prev;
    for (; x > px && y > py; --x, --y) out += ' ';
    if (x == px) {
      out += '+';
      --y;
    } else {
      out += '-';
      --x;
    }
  }
  for (; x > 0 && y > 0; --x, --y) out += ' ';
  std::reverse(out.begin(), out.end());
  removalsFirst(out);
  return out;
}

}  // namespace

std::optional<EditScript> fewEditsScript(const std::vector<std::string_view>& a,
                                         const std::vector<std::string_view>& b, int64_t maxEdits) {
  return fewEdits(a, b, maxEdits);
}

std::optional<EditScript> fewEditsScript(const LineList& a, const LineList& b, int64_t maxEdits) {
  return fewEdits(a, b, maxEdits);
}

EditScript myersDiff(LineIDs a, LineIDs b, int64_t workBudget) {
  const size_t n = a.size(), m = b.size();
  // Positions are 32-bit: sides this long (far beyond memory for their
  // texts) are compared as all removed and all added.
  if (n + m >= static_cast<size_t>(std::numeric_limits<int32_t>::max() / 2)) {
    return EditScript(n, '-') + EditScript(m, '+');
  }
  // A line the other side lacks is an edit in every script: the search runs
  // on the rest, which keeps a longest common subsequence the same and
  // answers unrelated texts at once.
  uint32_t maxID = 0;
  for (uint32_t id : a) maxID = std::max(maxID, id);
  for (uint32_t id : b) maxID = std::max(maxID, id);
  std::vector<uint8_t> sides(static_cast<size_t>(maxID) + 1, 0);
  for (uint32_t id : a) sides[id] |= 1;
  for (uint32_t id : b) sides[id] |= 2;
  std::vector<char> changedA(n, 1), changedB(m, 1);
  std::vector<uint32_t> ka, kb;  // the kept lines
  std::vector<uint32_t> atA, atB;  // where each kept line stands
  for (size_t i = 0; i < n; ++i) {
    if (sides[a[i]] == 3) {
      ka.push_back(a[i]);
      atA.push_back(static_cast<uint32_t>(i));
    }
  }
  for (size_t j = 0; j < m; ++j) {
    if (sides[b[j]] == 3) {
      kb.push_back(b[j]);
      atB.push_back(static_cast<uint32_t>(j));
    }
  }
  sides = {};
  std::vector<char> keptA(ka.size(), 0), keptB(kb.size(), 0);
  linearMyers search(ka.data(), kb.data(), ka.size(), kb.size(), searchLimits{workBudget, false}, keptA.data(),
                     keptB.data());
  search.compare(0, static_cast<int32_t>(ka.size()), 0, static_cast<int32_t>(kb.size()));
  for (size_t k = 0; k < ka.size(); ++k) changedA[atA[k]] = keptA[k];
  for (size_t k = 0; k < kb.size(); ++k) changedB[atB[k]] = keptB[k];
  return scriptFromChanges(changedA, changedB);
}

namespace {

// What Git's diff makes of a line of the middle before its search: 0 when
// the other file lacks it, 2 when the other file has it `limit` times or
// more, else 1.
constexpr char kNoMatch = 0, kOneMatch = 1, kManyMatches = 2;

// Whether a line the other file holds many times sits inside a run of lines
// the other file lacks or holds many times, with lines it lacks on both
// sides and mostly such: Git's diff then leaves it out of its search too.
bool amongUnmatched(const std::vector<char>& kind, size_t i) {
  constexpr size_t kWindow = 100;
  const size_t lo = i > kWindow ? i - kWindow : 0, hi = std::min(kind.size() - 1, i + kWindow);
  size_t noneBefore = 0, manyBefore = 1, noneAfter = 0, manyAfter = 1;
  for (size_t r = 1; i >= lo + r; ++r) {
    if (kind[i - r] == kNoMatch) ++noneBefore;
    else if (kind[i - r] == kManyMatches) ++manyBefore;
    else break;
  }
  if (noneBefore == 0) return false;
  for (size_t r = 1; i + r <= hi; ++r) {
    if (kind[i + r] == kNoMatch) ++noneAfter;
    else if (kind[i + r] == kManyMatches) ++manyAfter;
    else break;
  }
  if (noneAfter == 0) return false;
  const size_t none = noneBefore + noneAfter, many = manyBefore + manyAfter;
  return many * 4 < many + none;
}

// The lines of one side's middle [from, to) that Git's diff searches: those
// the other side holds, less those it holds many times amid lines it lacks.
std::vector<char> searchedLines(LineIDs side, size_t from, size_t to, const std::vector<uint32_t>& otherCount) {
  const size_t limit = std::min<size_t>(roughRoot(side.size()), 1024);
  std::vector<char> kind(to - from);
  for (size_t i = from; i < to; ++i) {
    const uint32_t n = otherCount[side[i]];
    kind[i - from] = n == 0 ? kNoMatch : n >= limit ? kManyMatches : kOneMatch;
  }
  std::vector<char> searched(kind.size(), 0);
  for (size_t i = 0; i < kind.size(); ++i) {
    searched[i] = kind[i] == kOneMatch || (kind[i] == kManyMatches && !amongUnmatched(kind, i));
  }
  return searched;
}

}  // namespace

EditScript mergeScript(LineIDs a, LineIDs b) {
  const size_t n = a.size(), m = b.size();
  const CommonEnds e = commonEnds(a, b);
  std::vector<char> changedA(n, 0), changedB(m, 0);
  const size_t aEnd = n - e.suffix, bEnd = m - e.suffix;
  if (e.prefix < aEnd || e.prefix < bEnd) {
    uint32_t maxID = 0;
    for (uint32_t id : a) maxID = std::max(maxID, id);
    for (uint32_t id : b) maxID = std::max(maxID, id);
    std::vector<uint32_t> inA(static_cast<size_t>(maxID) + 1, 0), inB(static_cast<size_t>(maxID) + 1, 0);
    for (uint32_t id : a) ++inA[id];
    for (uint32_t id : b) ++inB[id];
    const std::vector<char> searchedA = searchedLines(a, e.prefix, aEnd, inB);
    const std::vector<char> searchedB = searchedLines(b, e.prefix, bEnd, inA);
    std::vector<uint32_t> ka, kb, atA, atB;
    for (size_t i = e.prefix; i < aEnd; ++i) {
      if (searchedA[i - e.prefix]) ka.push_back(a[i]), atA.push_back(static_cast<uint32_t>(i));
      else changedA[i] = 1;
    }
    for (size_t j = e.prefix; j < bEnd; ++j) {
      if (searchedB[j - e.prefix]) kb.push_back(b[j]), atB.push_back(static_cast<uint32_t>(j));
      else changedB[j] = 1;
    }
    std::vector<char> keptA(ka.size(), 0), keptB(kb.size(), 0);
    if (!ka.empty() || !kb.empty()) {
      linearMyers search(ka.data(), kb.data(), ka.size(), kb.size(), searchLimits{0, true}, keptA.data(),
                         keptB.data());
      search.compare(0, static_cast<int32_t>(ka.size()), 0, static_cast<int32_t>(kb.size()));
    }
    for (size_t k = 0; k < ka.size(); ++k) changedA[atA[k]] = keptA[k];
    for (size_t k = 0; k < kb.size(); ++k) changedB[atB[k]] = keptB[k];
  }
  return slideChanges(scriptFromChanges(changedA, changedB), a, b);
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

EditScript middleScript(LineIDs a, LineIDs b) {
  const int64_t n = static_cast<int64_t>(a.size()), m = static_cast<int64_t>(b.size());
  if (n == 0 || lcsCellBudget / n >= m) return lcsDiff(a, b);
  return myersDiff(a, b, diffWorkBudget);
}

EditScript lineScript(LineIDs a, LineIDs b) {
  const CommonEnds e = commonEnds(a, b);
  const EditScript middle = middleScript(a.subspan(e.prefix, a.size() - e.prefix - e.suffix),
                                         b.subspan(e.prefix, b.size() - e.prefix - e.suffix));
  EditScript out;
  out.reserve(e.prefix + middle.size() + e.suffix);
  out.append(e.prefix, ' ');
  out += middle;
  out.append(e.suffix, ' ');
  return slideChanges(out, a, b);
}

EditScript slideChanges(const EditScript& script, LineIDs a, LineIDs b) { return slideScript(script, a, b, {}); }

EditScript slideChanges(const EditScript& script, const std::vector<std::string_view>& a,
                        const std::vector<std::string_view>& b, const std::function<bool()>& more) {
  return slideScript(script, a, b, more);
}

EditScript slideChanges(const EditScript& script, const LineList& a, const LineList& b,
                        const std::function<bool()>& more) {
  return slideScript(script, a, b, more);
}

}  // namespace tw::diffutil
