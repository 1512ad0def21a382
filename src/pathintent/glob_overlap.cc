// Glob overlap: brace variants, segment lists compared with "**" as any
// number of segments, segments compared token by token with "*" as any run.
#include "pathintent/glob_overlap.h"

#include <algorithm>
#include <bitset>
#include <concepts>
#include <cstdint>
#include <map>
#include <unordered_set>

#include "base/repo_path.h"
#include "base/strings.h"
#include "base/text.h"
#include "pathintent/patterns.h"

namespace tw::intents {

namespace {

// Reachability of the end pair from (0, 0) in the grid of position pairs,
// which is what the memoised recursion over two sequences computes: a star
// at i (or j) may stay or move on, two other elements move on together when
// they can stand for the same text. Each pair is visited once; an explicit
// stack keeps long inputs off the call stack. `hasA(i)` says whether A has
// an element at i (so sequences can be produced as the search reaches
// them); `sizeA()` gives the whole length, asked only for a long search.
template <class Seq>
concept gridSeq = requires(Seq s, size_t i) {
  { s.has(i) } -> std::same_as<bool>;
  { s.star(i) } -> std::same_as<bool>;
  { s.size() } -> std::same_as<size_t>;
};

template <gridSeq A, gridSeq B, class Step>
bool gridReach(A& a, B& b, Step step) {
  // Visited pairs: a hash set while few, a bitmap once many (most searches
  // end after a handful of pairs, and zeroing a large bitmap would cost more
  // than they do).
  std::vector<bool> seenDense;
  size_t width = 0;
  std::unordered_set<uint64_t> seenSparse;
  bool sparseOnly = false;
  auto visit = [&](size_t i, size_t j) {
    if (!seenDense.empty()) {
      size_t k = i * width + j;
      if (seenDense[k]) return false;
      seenDense[k] = true;
      return true;
    }
    if (!seenSparse.insert((static_cast<uint64_t>(i) << 32) ^ j).second) return false;
    if (!sparseOnly && seenSparse.size() > 4096) {
      size_t n = a.size() + 1, m = b.size() + 1;
      if (n * m / m != n || n * m > (size_t{1} << 26)) {
        sparseOnly = true;
        return true;
      }
      width = m;
      seenDense.assign(n * m, false);
      for (uint64_t key : seenSparse) seenDense[(key >> 32) * width + (key & 0xffffffffu)] = true;
      seenSparse.clear();
    }
    return true;
  };
  std::vector<std::pair<size_t, size_t>> stack{{0, 0}};
  while (!stack.empty()) {
    auto [i, j] = stack.back();
    stack.pop_back();
    bool inA = a.has(i), inB = b.has(j);
    if (!inA && !inB) return true;
    if (!visit(i, j)) continue;
    if (inA && !inB) {
      if (a.star(i)) stack.emplace_back(i + 1, j);
      continue;
    }
    if (inB && !inA) {
      if (b.star(j)) stack.emplace_back(i, j + 1);
      continue;
    }
    if (a.star(i) || b.star(j)) {
      stack.emplace_back(i, j + 1);
      stack.emplace_back(i + 1, j);
    } else if (step(i, j)) {
      stack.emplace_back(i + 1, j + 1);
    }
  }
  return false;
}

struct segTok {
  char kind = 'c';  // '*', '?', '[' or 'c'
  uint32_t rawFrom = 0, rawLen = 0;  // the text within the segment: a class "[" to "]", or one character
};

// The tokens of one segment, made as far as a search reads them: runs of
// stars are one star token; "[" opens a class up to the next "]" (a "]"
// right after "[", "[!" or "[^" is a member), else it is a literal; every
// other character is a literal of its own, cut as the matcher decodes a
// path (a UTF-8 sequence, or one byte that starts none).
class segTokens {
 public:
  explicit segTokens(std::string_view s) : s_(s) {}
  bool has(size_t k) {
    while (toks_.size() <= k && pos_ < s_.size()) next();
    return k < toks_.size();
  }
  bool star(size_t k) const { return toks_[k].kind == '*'; }
  size_t size() {
    while (pos_ < s_.size()) next();
    return toks_.size();
  }
  const segTok& operator[](size_t k) const { return toks_[k]; }
  std::string_view raw(const segTok& t) const { return s_.substr(t.rawFrom, t.rawLen); }

 private:
  void next() {
    size_t i = pos_;
    char c = s_[i];
    if (c == '*') {
      while (pos_ < s_.size() && s_[pos_] == '*') pos_++;
      toks_.push_back({'*', 0, 0});
      return;
    }
    pos_ = i + 1;
    if (c == '?') {
      toks_.push_back({'?', 0, 0});
      return;
    }
    if (c == '[') {
      size_t k = i + 1;
      if (k < s_.size() && (s_[k] == '!' || s_[k] == '^')) k = i + 2;
      if (k < s_.size() && s_[k] == ']') k++;
      size_t e = s_.find(']', k);
      if (e != std::string_view::npos) {
        toks_.push_back({'[', static_cast<uint32_t>(i), static_cast<uint32_t>(e - i + 1)});
        pos_ = e + 1;
        return;
      }
    }
    size_t n = std::max<size_t>(DecodeRune(s_.substr(i)).size, 1);
    toks_.push_back({'c', static_cast<uint32_t>(i), static_cast<uint32_t>(n)});
    pos_ = i + n;
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::vector<segTok> toks_;
};

// Character classes compiled once per comparison. What a class matches is
// asked of the compiled class itself, on a character's text as a path holds
// it, so the search and the matcher cannot disagree about a class.
class classCache {
 public:
  // Whether the class matches the one character `ch` (its bytes in a path).
  bool MatchChar(std::string_view raw, std::string_view ch) {
    entry& e = get(raw);
    return e.glob && e.glob->Match(ch);
  }
  // Whether some character is in both classes. A class is a union of ranges
  // (negated or not) and ASCII names, so where two classes share a
  // character they share one at a range start, just past a range end, or in
  // ASCII: the candidates are ASCII and each character written in either
  // class with its neighbours.
  bool Common(std::string_view a, std::string_view b) {
    entry& x = get(a);
    entry& y = get(b);
    if (!x.glob || !y.glob) return false;
    if ((asciiBits(x) & asciiBits(y)).any()) return true;
    std::string ch;
    for (std::string_view text : {a, b}) {
      for (size_t i = 0; i < text.size();) {
        DecodedRune d = DecodeRune(text.substr(i));
        i += std::max<size_t>(d.size, 1);
        for (char32_t r : {char32_t(d.rune - 1), d.rune, char32_t(d.rune + 1)}) {
          if (r < 0x80 || r > kMaxRune) continue;
          ch.clear();
          AppendRune(ch, r);
          if (x.glob->Match(ch) && y.glob->Match(ch)) return true;
        }
      }
    }
    return false;
  }

 private:
  struct entry {
    std::optional<Glob> glob;
    bool haveBits = false;
    std::bitset<128> bits;
  };
  entry& get(std::string_view raw) {
    auto it = cache_.find(raw);
    if (it != cache_.end()) return it->second;
    entry e;
    if (auto g = Glob::Compile(raw)) e.glob = std::move(*g);
    return cache_.emplace(std::string(raw), std::move(e)).first->second;
  }
  // The ASCII characters the class matches ("/" never is one).
  const std::bitset<128>& asciiBits(entry& e) {
    if (!e.haveBits) {
      for (int c = 0; c < 0x80; c++) {
        char ch = static_cast<char>(c);
        if (e.glob->Match(std::string_view(&ch, 1))) e.bits.set(static_cast<size_t>(c));
      }
      e.haveBits = true;
    }
    return e.bits;
  }
  std::map<std::string, entry, std::less<>> cache_;
};

bool tokensOverlap(const segTokens& ta, const segTok& a, const segTokens& tb, const segTok& b, classCache& classes) {
  if (a.kind == '?' || b.kind == '?') return true;
  if (a.kind == 'c' && b.kind == 'c') return ta.raw(a) == tb.raw(b);
  if (a.kind == 'c' && b.kind == '[') return classes.MatchChar(tb.raw(b), ta.raw(a));
  if (a.kind == '[' && b.kind == 'c') return classes.MatchChar(ta.raw(a), tb.raw(b));
  if (a.kind == '[' && b.kind == '[') return classes.Common(ta.raw(a), tb.raw(b));
  return false;
}

// One brace variant cut into segments, each tokenized as far as compared.
struct segList {
  std::vector<std::string> segs;
  std::vector<std::optional<segTokens>> toks;

  explicit segList(std::vector<std::string> s) : segs(std::move(s)) {}
  bool has(size_t i) const { return i < segs.size(); }
  // A segment of two or more stars alone crosses segments, as in the glob
  // matcher ("***" as well as "**").
  bool star(size_t i) const { return segs[i].size() >= 2 && segs[i].find_first_not_of('*') == std::string::npos; }
  size_t size() const { return segs.size(); }
  segTokens& tokens(size_t i) {
    if (toks.empty()) toks.resize(segs.size());
    if (!toks[i]) toks[i].emplace(segs[i]);
    return *toks[i];
  }
};

bool singleSegOverlap(segList& a, size_t i, segList& b, size_t j, classCache& classes) {
  if (a.segs[i] == b.segs[j]) return true;
  segTokens& ta = a.tokens(i);
  segTokens& tb = b.tokens(j);
  return gridReach(ta, tb, [&](size_t x, size_t y) { return tokensOverlap(ta, ta[x], tb, tb[y], classes); });
}

std::vector<std::string> splitSegs(std::string_view t) {
  if (!t.empty() && t[0] == '/') t.remove_prefix(1);
  if (t.empty()) return {};
  return Split(t, "/");
}

std::vector<segList> patternVariants(std::string_view p) {
  std::vector<segList> out;
  for (const auto& v : expandBraces(p, kBraceVariantLimit)) {
    std::vector<std::string> segs = splitSegs(v);
    out.emplace_back(segs);
    if (IsPlainPattern(v)) {
      segs.push_back("**");
      out.emplace_back(std::move(segs));
    }
  }
  return out;
}

bool segListsOverlap(segList& a, segList& b, classCache& classes) {
  return gridReach(a, b, [&](size_t i, size_t j) { return singleSegOverlap(a, i, b, j, classes); });
}

std::string trimTrailingSlashes(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

}  // namespace

std::vector<std::string> expandBraces(std::string_view p, size_t limit) {
  // Each pass expands the group closed by the first "}" that follows some
  // "{", paired with the latest "{" before it, and every text of a pass has
  // the same braces. So the groups go in the order a stack scan closes
  // them, the variants are the choices in that order (the first group
  // varying slowest), and commas belong to the innermost open group.
  struct group {
    size_t open = 0, close = 0;
    std::vector<size_t> commas;
  };
  std::vector<group> groups;
  std::vector<size_t> groupAt(p.size(), SIZE_MAX);
  std::vector<group> open;
  for (size_t i = 0; i < p.size(); i++) {
    char c = p[i];
    if (c == '{') {
      open.push_back(group{i, 0, {}});
    } else if (c == ',' && !open.empty()) {
      open.back().commas.push_back(i);
    } else if (c == '}' && !open.empty()) {
      group g = std::move(open.back());
      open.pop_back();
      g.close = i;
      groupAt[g.open] = groups.size();
      groups.push_back(std::move(g));
    }
  }
  if (groups.empty() || limit == 0) return {std::string(p)};

  // How many groups the passes expand before the list reaches the limit.
  size_t expanded = 0, total = 1;
  while (expanded < groups.size()) {
    size_t n = groups[expanded].commas.size() + 1;
    expanded++;
    total = total >= (limit + n - 1) / n ? limit : std::min(limit, total * n);
    if (total >= limit) break;
  }
  size_t count = std::min(total, limit);

  // The next "{" of an expanded group at or after each position: text up to
  // it is copied in one piece.
  std::vector<size_t> nextOpen(p.size() + 1, p.size());
  for (size_t i = p.size(); i-- > 0;) nextOpen[i] = groupAt[i] < expanded ? i : nextOpen[i + 1];

  std::vector<std::string> out;
  out.reserve(count);
  std::vector<size_t> choice(expanded);
  std::vector<std::pair<size_t, size_t>> inside;  // (group, end of the chosen piece)
  for (size_t v = 0; v < count; v++) {
    size_t rest = v;
    for (size_t g = expanded; g-- > 0;) {
      size_t n = groups[g].commas.size() + 1;
      choice[g] = rest % n;
      rest /= n;
    }
    std::string text;
    text.reserve(p.size());
    inside.clear();
    size_t i = 0;
    while (i < p.size()) {
      if (!inside.empty() && i == inside.back().second) {
        i = groups[inside.back().first].close + 1;
        inside.pop_back();
        continue;
      }
      size_t g = groupAt[i];
      if (g < expanded) {
        const group& gr = groups[g];
        size_t c = choice[g];
        size_t start = c == 0 ? gr.open + 1 : gr.commas[c - 1] + 1;
        size_t end = c == gr.commas.size() ? gr.close : gr.commas[c];
        inside.emplace_back(g, end);
        i = start;
        continue;
      }
      size_t stop = nextOpen[i];
      if (!inside.empty()) stop = std::min(stop, inside.back().second);
      text.append(p.substr(i, stop - i));
      i = stop;
    }
    out.push_back(std::move(text));
  }
  return out;
}

bool PatternsOverlap(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  if (IsPlainPattern(a) && IsPlainPattern(b)) return Contains(a, b) || Contains(b, a);
  std::string pa = StaticPrefix(a), pb = StaticPrefix(b);
  if (!pa.empty() && !pb.empty() && !Contains(pa, pb) && !Contains(pb, pa)) return false;
  auto va = patternVariants(a), vb = patternVariants(b);
  classCache classes;
  for (auto& x : va) {
    for (auto& y : vb) {
      if (segListsOverlap(x, y, classes)) return true;
    }
  }
  return false;
}

PathMatcher::PathMatcher(std::string_view pattern) : pattern_(pattern), plain_(IsPlainPattern(pattern)) {
  if (pattern_.empty()) return;
  if (plain_) {
    lead_ = trimTrailingSlashes(pattern_);
    return;
  }
  if (auto g = Glob::Compile(pattern_)) {
    glob_ = std::move(*g);
  } else if (auto* syntax = g.error().As<GlobSyntaxError>()) {
    problem_ = syntax->reason();
  } else {
    problem_ = g.error().Text();
  }
  size_t special = pattern_.find_first_of("*?[{\\");
  size_t slash = pattern_.rfind('/', special);
  lead_ = slash == std::string::npos ? "" : pattern_.substr(0, slash + 1);
  // The literal text after the last glob syntax ends every match.
  if (pattern_.find('\\') == std::string::npos) {
    size_t last = pattern_.find_last_of("*?[]{},");
    tail_ = last == std::string::npos ? "" : pattern_.substr(last + 1);
  }
}

bool PathMatcher::Match(std::string_view path) const {
  if (pattern_.empty() || path.empty()) return false;
  if (plain_) return Contains(pattern_, path);
  return glob_ && HasSuffix(path, tail_) && glob_->Match(path);
}

std::vector<std::string> PathMatcher::MatchSorted(const std::vector<std::string>& sorted) const {
  std::vector<std::string> out;
  if (pattern_.empty() || (!plain_ && !glob_)) return out;
  for (auto it = std::lower_bound(sorted.begin(), sorted.end(), lead_);
       it != sorted.end() && HasPrefix(*it, lead_); ++it) {
    if (Match(*it)) out.push_back(*it);
  }
  return out;
}

bool MatchesPath(std::string_view pattern, std::string_view path) { return PathMatcher(pattern).Match(path); }

std::vector<std::string> dedupSorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

std::vector<std::string> OverlappingPaths(std::string_view pattern, const std::vector<std::string>& paths) {
  if (pattern.empty() || paths.empty()) return {};
  return PathMatcher(pattern).MatchSorted(dedupSorted(paths));
}

}  // namespace tw::intents
