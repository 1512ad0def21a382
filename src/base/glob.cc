// The glob matcher: a parser to alternatives of segment lists, then a
// backtracking match by segments and, within a segment, by characters.
#include "base/glob.h"

#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace tw {

namespace {

// The cap covers the product of all groups in a pattern: ten "{a,b}" groups give 1024 lists and
// pass, an eleventh would give 2048 and is refused.
constexpr size_t kMaxAlternatives = 1024;
// Braces nest at most this deep: parsing and expansion recurse per level,
// and patterns can come from other people.
constexpr int kMaxBraceDepth = 200;

enum class Named { kAlnum, kAlpha, kBlank, kCntrl, kDigit, kGraph, kLower, kPrint, kPunct, kSpace, kUpper, kXdigit };

struct NamedClass {
  std::string_view name;
  Named kind;
};
constexpr NamedClass kNamedClasses[] = {
    {"alnum", Named::kAlnum}, {"alpha", Named::kAlpha}, {"blank", Named::kBlank}, {"cntrl", Named::kCntrl},
    {"digit", Named::kDigit}, {"graph", Named::kGraph}, {"lower", Named::kLower}, {"print", Named::kPrint},
    {"punct", Named::kPunct}, {"space", Named::kSpace}, {"upper", Named::kUpper}, {"xdigit", Named::kXdigit},
};

// Only ASCII characters can belong to a named class, so "[[:alpha:]]" rejects "é" while
// "[![:alpha:]]" accepts it.
bool namedMatches(Named n, char32_t r) {
  if (r >= 0x80) return false;
  bool lower = r >= 'a' && r <= 'z', upper = r >= 'A' && r <= 'Z', digit = r >= '0' && r <= '9';
  bool print = r >= 0x20 && r < 0x7f;
  switch (n) {
    case Named::kAlnum: return lower || upper || digit;
    case Named::kAlpha: return lower || upper;
    case Named::kBlank: return r == ' ' || r == '\t';
    case Named::kCntrl: return r < 0x20 || r == 0x7f;
    case Named::kDigit: return digit;
    case Named::kGraph: return print && r != ' ';
    case Named::kLower: return lower;
    case Named::kPrint: return print;
    case Named::kPunct: return print && r != ' ' && !lower && !upper && !digit;
    case Named::kSpace: return r == ' ' || (r >= '\t' && r <= '\r');
    case Named::kUpper: return upper;
    case Named::kXdigit: return digit || (r >= 'a' && r <= 'f') || (r >= 'A' && r <= 'F');
  }
  return false;
}

struct CharClass {
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
  std::vector<Named> named;

  bool Matches(char32_t r) const {
    bool in = false;
    for (const auto& [lo, hi] : ranges) in = in || (r >= lo && r <= hi);
    for (Named n : named) in = in || namedMatches(n, r);
    // Negation flips the combined result of ranges and names, so a negated class matches only what
    // none of them contains.
    return in != negated;
  }
};

enum class Kind { kLit, kAny, kStar, kClass, kSlash, kAlt };

// One element of a parsed pattern.
struct Node {
  explicit Node(Kind k) : kind(k) {}
  Kind kind;
  std::string lit;     // kLit: the bytes to match
  int stars = 0;       // kStar: asterisks in a row
  int cls = -1;        // kClass: index into the classes
  size_t offset = 0;   // kAlt: where the brace opened
  std::vector<std::vector<Node>> alts;  // kAlt
};

// The unit the matcher works on. Slashes and alternatives never get here: expand() resolves the
// groups and makeAlternative() cuts at the slashes.
struct Token {
  Kind kind;  // kLit, kAny, kStar or kClass
  std::string lit;
  int cls = -1;
  int stars = 0;
};

struct Segment {
  // Set only when the whole segment is one run of two or more asterisks. In "a**" the run acts
  // like a single "*" and stays within its segment.
  bool globstar = false;
  std::vector<Token> toks;
};

using Alternative = std::vector<Segment>;

// Keeps only a view of the pattern, so the pattern's bytes must outlive the parser. Classes are
// gathered on the side and nodes carry an index, which lets expand() copy nodes freely without
// copying classes.
class Parser {
 public:
  explicit Parser(std::string_view p) : p_(p) {}

  Result<std::vector<Node>> Parse() {
    size_t i = 0;
    // At depth 0 a "," or "}" is an ordinary literal, so this call stops only at the end of the
    // pattern or on an error.
    auto seq = parseSeq(i, 0);
    if (!seq) return seq.error();
    return seq;
  }

  std::vector<CharClass> classes;

 private:
  Err fail(size_t at, std::string reason) const { return GlobSyntaxError(std::string(p_), at, std::move(reason)); }

  static void appendLit(std::vector<Node>& seq, std::string_view bytes) {
    if (seq.empty() || seq.back().kind != Kind::kLit) seq.push_back(Node(Kind::kLit));
    seq.back().lit.append(bytes);
  }

  // Never returns 0, so the parsing loop always moves forward even if the decoder reports no size.
  size_t runeLen(size_t i) const {
    size_t n = DecodeRune(p_.substr(i)).size;
    return n == 0 ? 1 : n;
  }

  // Parses from i up to the end or, inside a brace, up to the "," or "}" that ends the branch.
  // That delimiter is left unread for the caller to inspect.
  Result<std::vector<Node>> parseSeq(size_t& i, int depth) {
    std::vector<Node> seq;
    while (i < p_.size()) {
      char c = p_[i];
      if (depth > 0 && (c == ',' || c == '}')) break;
      switch (c) {
        case '\\': {
          if (i + 1 >= p_.size()) return fail(i, "trailing backslash");
          i++;
          // An escaped slash still separates segments: "a\/b" parses just like "a/b".
          if (p_[i] == '/') {
            seq.push_back(Node(Kind::kSlash));
            i++;
            break;
          }
          size_t n = runeLen(i);
          appendLit(seq, p_.substr(i, n));
          i += n;
          break;
        }
        case '*': {
          int n = 0;
          while (i < p_.size() && p_[i] == '*') n++, i++;
          Node star(Kind::kStar);
          star.stars = n;
          seq.push_back(std::move(star));
          break;
        }
        case '?':
          seq.push_back(Node(Kind::kAny));
          i++;
          break;
        case '/':
          seq.push_back(Node(Kind::kSlash));
          i++;
          break;
        case '[': {
          auto cls = parseClass(i);
          if (!cls) return cls.error();
          Node n(Kind::kClass);
          n.cls = *cls;
          seq.push_back(std::move(n));
          break;
        }
        case '{': {
          // The outermost brace sees depth 0, so 200 nested levels are accepted and the 201st
          // fails.
          if (depth >= kMaxBraceDepth) return fail(i, fmt::format("braces nested more than {} deep", kMaxBraceDepth));
          Node alt(Kind::kAlt);
          alt.offset = i;
          i++;
          // Each pass reads one branch, then its delimiter: "," goes round again, "}" ends the
          // group. Branches may be empty, so "{a,}" yields "a" and nothing, and "{}" yields one
          // empty branch.
          while (true) {
            auto branch = parseSeq(i, depth + 1);
            if (!branch) return branch.error();
            alt.alts.push_back(std::move(*branch));
            if (i >= p_.size()) return fail(alt.offset, "unclosed brace");
            if (p_[i++] == '}') break;
          }
          seq.push_back(std::move(alt));
          break;
        }
        default: {
          size_t n = runeLen(i);
          appendLit(seq, p_.substr(i, n));
          i += n;
        }
      }
    }
    return seq;
  }

  // One character of a class, "\" escaping; i moves past it.
  Result<char32_t> classChar(size_t& i, size_t start) {
    if (p_[i] == '\\') {
      i++;
      if (i >= p_.size()) return fail(start, "unclosed character class");
    }
    DecodedRune d = DecodeRune(p_.substr(i));
    i += d.size == 0 ? 1 : d.size;
    return d.rune;
  }

  // Reads from "[" past the closing "]" and returns the new class's index. A "/" in here is a
  // plain member, not a separator; since paths are split at slashes before matching, it never
  // meets one.
  Result<int> parseClass(size_t& i) {
    size_t start = i++;
    CharClass cls;
    if (i < p_.size() && (p_[i] == '!' || p_[i] == '^')) {
      cls.negated = true;
      i++;
    }
    bool first = true;
    while (true) {
      if (i >= p_.size()) return fail(start, "unclosed character class");
      // A "]" in first place, also after "!" or "^", is a member: "[]a]" matches "]" or "a", and
      // "[]" alone is unclosed.
      if (p_[i] == ']' && !first) {
        i++;
        break;
      }
      first = false;
      if (p_[i] == '[' && i + 1 < p_.size() && p_[i + 1] == ':') {
        size_t end = p_.find(":]", i + 2);
        // Without a later ":]" the "[" is an ordinary member, so "[[:]" matches "[" or ":".
        if (end != std::string_view::npos) {
          std::string_view name = p_.substr(i + 2, end - i - 2);
          bool known = false;
          for (const auto& nc : kNamedClasses) {
            if (nc.name == name) {
              cls.named.push_back(nc.kind);
              known = true;
            }
          }
          if (!known) return fail(i, fmt::format("unknown character class [:{}:]", name));
          i = end + 2;
          continue;
        }
      }
      size_t at = i;
      auto lo = classChar(i, start);
      if (!lo) return lo.error();
      char32_t hi = *lo;
      // A "-" right before "]" is not a range: "[a-]" matches "a" or "-". A single character is
      // stored as a range whose two ends are equal.
      if (i + 1 < p_.size() && p_[i] == '-' && p_[i + 1] != ']') {
        i++;
        auto h = classChar(i, start);
        if (!h) return h.error();
        hi = *h;
        if (hi < *lo) return fail(at, fmt::format("reversed range {} in character class", p_.substr(at, i - at)));
      }
      cls.ranges.emplace_back(*lo, hi);
    }
    classes.push_back(std::move(cls));
    return static_cast<int>(classes.size() - 1);
  }

  std::string_view p_;
};

// Every brace choice made: flat node lists without alternatives.
Result<std::vector<std::vector<Node>>> expand(const std::vector<Node>& seq, const std::string& pattern) {
  // Starting from one empty list, not from none, makes an empty pattern or branch expand to one
  // empty choice. With no lists there would be nothing to append to.
  std::vector<std::vector<Node>> out(1);
  for (const Node& n : seq) {
    if (n.kind != Kind::kAlt) {
      for (auto& o : out) o.push_back(n);
      continue;
    }
    std::vector<std::vector<Node>> choices;
    for (const auto& branch : n.alts) {
      // Nested groups flatten into the outer one: "{a,{b,c}}" gives the three choices a, b and c.
      auto e = expand(branch, pattern);
      if (!e) return e.error();
      for (auto& x : *e) choices.push_back(std::move(x));
    }
    // A group with one alternative extends every list in place: copying
    // each list per group made a pattern of many such groups quadratic.
    if (choices.size() == 1) {
      for (auto& o : out) o.insert(o.end(), choices[0].begin(), choices[0].end());
      continue;
    }
    // Tested before the product is built, and before the shortcut below, so the first group is
    // held to the limit too.
    if (out.size() * choices.size() > kMaxAlternatives) {
      return Err(GlobSyntaxError(pattern, n.offset, fmt::format("more than {} brace alternatives", kMaxAlternatives)));
    }
    // Nothing before the group: its choices are the lists (nested groups
    // would otherwise rebuild every alternative at every level).
    if (out.size() == 1 && out[0].empty()) {
      out = std::move(choices);
      continue;
    }
    std::vector<std::vector<Node>> next;
    next.reserve(out.size() * choices.size());
    // Earlier groups vary slowest: "{a,b}{c,d}" becomes ac, ad, bc, bd.
    for (const auto& o : out) {
      for (const auto& c : choices) {
        auto joined = o;
        joined.insert(joined.end(), c.begin(), c.end());
        next.push_back(std::move(joined));
      }
    }
    out = std::move(next);
  }
  return out;
}

// Builds a segment from nodes[from, to). Expansion can leave literals or stars side by side, so
// they are merged here: "a{b,c}" yields the single literal "ab", and "*{*,x}" yields a run of two
// stars in its first choice, which makes it a globstar. An empty range gives a segment without
// tokens, matching only an empty path segment.
Segment makeSegment(const std::vector<Node>& nodes, size_t from, size_t to) {
  Segment s;
  for (size_t i = from; i < to; i++) {
    const Node& n = nodes[i];
    if (n.kind == Kind::kLit && !s.toks.empty() && s.toks.back().kind == Kind::kLit) {
      s.toks.back().lit += n.lit;
    } else if (n.kind == Kind::kStar && !s.toks.empty() && s.toks.back().kind == Kind::kStar) {
      s.toks.back().stars += n.stars;
    } else {
      s.toks.push_back(Token{n.kind, n.lit, n.cls, n.stars});
    }
  }
  s.globstar = s.toks.size() == 1 && s.toks[0].kind == Kind::kStar && s.toks[0].stars >= 2;
  return s;
}

Alternative makeAlternative(const std::vector<Node>& nodes) {
  Alternative alt;
  size_t from = 0;
  // Runs one step past the last node so that the final segment is closed as well. A leading slash
  // produces an empty first segment, just as it does when Match() splits a path.
  for (size_t i = 0; i <= nodes.size(); i++) {
    if (i < nodes.size() && nodes[i].kind != Kind::kSlash) continue;
    Segment s = makeSegment(nodes, from, i);
    if (!(s.globstar && !alt.empty() && alt.back().globstar)) alt.push_back(std::move(s));
    from = i + 1;
  }
  // A final "**" below something matches what lies below it, not the thing
  // itself: one segment, then any number.
  if (alt.size() > 1 && alt.back().globstar) {
    Segment one;
    one.toks.push_back(Token{Kind::kStar, "", -1, 1});
    alt.insert(alt.end() - 1, std::move(one));
  }
  return alt;
}

size_t runeSize(std::string_view s, size_t at) {
  size_t n = DecodeRune(s.substr(at)).size;
  return n == 0 ? 1 : n;
}

// One token at s[x]: the bytes it takes, or 0 when it does not match.
size_t matchToken(const Token& t, const std::vector<CharClass>& classes, std::string_view s, size_t x) {
  switch (t.kind) {
    case Kind::kLit:
      // substr() stops at the end of s, so a literal longer than what remains compares unequal.
      return s.substr(x, t.lit.size()) == t.lit ? t.lit.size() : 0;
    case Kind::kAny:
      return runeSize(s, x);
    case Kind::kClass: {
      DecodedRune d = DecodeRune(s.substr(x));
      return classes[static_cast<size_t>(t.cls)].Matches(d.rune) ? d.size : 0;
    }
    default:
      return 0;
  }
}

// Within one segment. Every token but "*" takes a fixed run from where it
// starts, so retrying from the last "*" alone finds any match.
bool matchSegment(const Segment& seg, const std::vector<CharClass>& classes, std::string_view s) {
  const auto& toks = seg.toks;
  size_t t = 0, x = 0;
  // SIZE_MAX means that no star has been passed yet, so a mismatch is final.
  size_t starT = SIZE_MAX, starX = 0;
  while (x < s.size()) {
    if (t < toks.size() && toks[t].kind == Kind::kStar) {
      starT = t++;
      starX = x;
      continue;
    }
    if (t < toks.size()) {
      if (size_t n = matchToken(toks[t], classes, s, x); n > 0) {
        x += n;
        t++;
        continue;
      }
    }
    if (starT == SIZE_MAX) return false;
    t = starT + 1;
    // The star grows by a whole character, so a retry does not begin in the middle of a multi-byte
    // one.
    starX += runeSize(s, starX);
    x = starX;
  }
  while (t < toks.size() && toks[t].kind == Kind::kStar) t++;
  // Remaining stars may match nothing, but any other leftover token fails: "ab?" does not match
  // "ab".
  return t == toks.size();
}

// Across segments, "**" standing for any number of them.
bool matchAlternative(const Alternative& alt, const std::vector<CharClass>& classes,
                      const std::vector<std::string_view>& segs) {
  size_t p = 0, s = 0;
  size_t starP = SIZE_MAX, starS = 0;
  while (s < segs.size()) {
    if (p < alt.size() && alt[p].globstar) {
      starP = p++;
      starS = s;
      continue;
    }
    if (p < alt.size() && matchSegment(alt[p], classes, segs[s])) {
      p++;
      s++;
      continue;
    }
    if (starP == SIZE_MAX) return false;
    p = starP + 1;
    s = ++starS;
  }
  while (p < alt.size() && alt[p].globstar) p++;
  return p == alt.size();
}

}  // namespace

// Tokens in alts index into classes, so the two must stay together and classes must keep its
// order.
struct Glob::Compiled {
  std::string pattern;
  std::vector<CharClass> classes;
  std::vector<Alternative> alts;
};

std::string GlobSyntaxError::Text() const {
  return fmt::format("malformed glob {}: {} at byte {}", GoQuote(pattern_), reason_, offset_);
}

Result<Glob> Glob::Compile(std::string_view pattern) {
  Parser parser(pattern);
  auto seq = parser.Parse();
  if (!seq) return seq.error();
  auto c = std::make_shared<Compiled>();
  c->pattern = std::string(pattern);
  // Expansion needs only the class indexes held in the nodes, so the classes can be moved out of
  // the parser afterwards.
  auto flat = expand(*seq, c->pattern);
  if (!flat) return flat.error();
  c->classes = std::move(parser.classes);
  for (const auto& nodes : *flat) c->alts.push_back(makeAlternative(nodes));
  return Glob(std::move(c));
}

bool Glob::Match(std::string_view path) const {
  // One buffer per thread: a status matches many patterns against many
  // paths, and a fresh vector per call was most of a call's cost.
  thread_local std::vector<std::string_view> segs;
  // Drops the views left by the previous call, whose path may be gone, while keeping the buffer's
  // capacity.
  segs.clear();
  size_t from = 0;
  while (true) {
    // Empty pieces are kept: "a//b" gives "a", "", "b", and an empty path gives one empty segment.
    size_t slash = path.find('/', from);
    if (slash == std::string_view::npos) {
      segs.push_back(path.substr(from));
      break;
    }
    segs.push_back(path.substr(from, slash - from));
    from = slash + 1;
  }
  for (const auto& alt : c_->alts) {
    if (matchAlternative(alt, c_->classes, segs)) return true;
  }
  return false;
}

const std::string& Glob::Pattern() const { return c_->pattern; }

Err ValidateGlob(std::string_view pattern) {
  auto g = Glob::Compile(pattern);
  if (!g) return g.error();
  return {};
}

// Compiles the pattern on every call; to test many paths against one pattern, keep a compiled Glob
// instead.
Result<bool> GlobMatch(std::string_view pattern, std::string_view path) {
  auto g = Glob::Compile(pattern);
  if (!g) return g.error();
  return g->Match(path);
}

}  // namespace tw
