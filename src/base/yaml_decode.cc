// Strict decoding of YAML nodes: scalars, records, merge keys and the alias
// budget.
#include "base/yaml_decode.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>

#include "base/strings.h"
#include "base/text.h"

namespace tw::yaml {
namespace {

// Turns parsed YAML nodes into C++ values, gathering ordinary faults in a list so that one call
// can report many. A value passes through enter, which resolves aliases and charges the shared
// budget, then a DecodeYAML overload or record, then leave. record takes its pairs from Pairs,
// with merges applied, and hands each value to the matching field, which may recurse into the
// Decoder. A spent budget, excess depth or an abort makes Stopped true, which the loops check
// before going on. The number parsers at the top drop underscores first, so 1_000 reads as 1000.
std::string withoutUnderscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

// 99 is above every base used here, so the caller's single test against the base rejects both
// foreign characters and digits too large for it.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// An integer in decimal or with 0x, 0o or 0b; nullopt when the text is no
// integer or does not fit in 64 signed bits.
std::optional<int64_t> parseInt(std::string_view text) {
  std::string t = withoutUnderscores(text);
  std::string_view v = t;
  bool neg = false;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  // At least one character must follow the prefix. A bare "0x" stays decimal and fails at the x; a
  // leading zero alone changes nothing, so "010" is ten.
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'o' || v[1] == 'b')) {
    base = v[1] == 'x' ? 16 : v[1] == 'o' ? 8 : 2;
    v.remove_prefix(2);
  }
  if (v.empty()) return std::nullopt;
  // A negative number may have a magnitude one larger, 2^63, because the signed range is not
  // symmetric.
  uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t acc = 0;
  for (char c : v) {
    int d = digitValue(c);
    if (d >= base) return std::nullopt;
    // Tests before multiplying, so acc never wraps. With limit 9223372036854775807 and acc
    // 922337203685477580, a final 7 gives a quotient equal to acc and passes; a final 8 gives one
    // less and is refused.
    if (acc > (limit - uint64_t(d)) / uint64_t(base)) return std::nullopt;
    acc = acc * uint64_t(base) + uint64_t(d);
  }
  // Magnitude 2^63 has no positive int64_t to negate, so the minimum is returned directly.
  if (neg) return acc == uint64_t(std::numeric_limits<int64_t>::max()) + 1 ? std::numeric_limits<int64_t>::min()
                                                                         : -int64_t(acc);
  return int64_t(acc);
}

std::optional<double> parseFloat(std::string_view text) {
  std::string t = withoutUnderscores(text);
  std::string_view v = t;
  double sign = 1;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    sign = v[0] == '-' ? -1 : 1;
    v.remove_prefix(1);
  }
  if (v == ".inf" || v == ".Inf" || v == ".INF") return sign * std::numeric_limits<double>::infinity();
  if (v == ".nan" || v == ".NaN" || v == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  std::string s(v);
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // The whole text must be consumed: "1.5x" leaves end at the x. Empty text needs its own test,
  // since end then equals both the start and the finish.
  if (s.empty() || end != s.c_str() + s.size()) return std::nullopt;
  return sign * d;
}

// A scalar's text for a message, cut short.
std::string shortValue(std::string_view v) {
  constexpr size_t kMax = 40;
  if (v.size() <= kMax) return std::string(v);
  // 37 bytes plus three dots make 40. v[cut] is the first byte dropped; if it continues a UTF-8
  // character, the cut moves back to that character's start.
  size_t cut = kMax - 3;
  // Cut at a character boundary.
  while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
  return std::string(v.substr(0, cut)) + "...";
}

}  // namespace

Decoder::Decoder(const Document& doc, DecodeOptions opts) : doc_(doc), opts_(opts) {
  // Zero means derive from the document: 500 nodes give the floor of 10000 visits, 5000 nodes give
  // 50000.
  if (opts_.maxVisits == 0) opts_.maxVisits = std::max<size_t>(10 * doc.NodeCount(), 10000);
  if (opts_.maxScalarBytes == 0) opts_.maxScalarBytes = std::max<size_t>(10 * doc.InputBytes(), 1u << 20);
}

// Each successful call must be matched by one leave(). On nullptr the depth was not raised, so the
// caller must return without leaving. Every hop is charged: an alias to a scalar costs two visits,
// plus the scalar's bytes each time it is reached.
const Node* Decoder::enter(const Node& n) {
  if (Stopped()) return nullptr;
  const Node* t = &n;
  for (;;) {
    if (++visits_ > opts_.maxVisits) {
      budgetErr_ = Errorf("yaml: line {}: yaml alias expansion exceeds {} nodes", blameLine(n), opts_.maxVisits);
      return nullptr;
    }
    if (t->kind() != Kind::Alias) break;
    t = t->alias();
  }
  if (t->kind() == Kind::Scalar) {
    scalarBytes_ += t->value().size();
    if (scalarBytes_ > opts_.maxScalarBytes) {
      budgetErr_ = Errorf("yaml: line {}: yaml alias expansion exceeds {} bytes of text", blameLine(n),
                          opts_.maxScalarBytes);
      return nullptr;
    }
  }
  if (depth_ + 1 > opts_.maxDepth) {
    depthErr_ = Errorf("yaml: line {}: yaml alias nesting exceeds {} levels", n.line(), opts_.maxDepth);
    return nullptr;
  }
  ++depth_;
  // The depth is stored with the line so that leave() drops the entry only when this very level
  // closes. The front entry is the outermost alias, which blameLine reports.
  if (t != &n) aliasLines_.emplace_back(depth_, n.line());
  return t;
}

// The errors that stop decoding come first and replace the collected findings. Decode does not
// clear budgetErr_, so it comes back on later calls too.
Err Decoder::takeErrors() {
  if (abortErr_) return abortErr_;
  if (budgetErr_) return budgetErr_;
  if (depthErr_) return depthErr_;
  if (errors_.empty()) return {};
  return MakeError("yaml: unmarshal errors:\n  " + Join(errors_, "\n  "));
}

// Only records the finding; decoding goes on.
void Decoder::Fail(const Node& n, std::string message) {
  errors_.push_back(fmt::format("line {}: {}", n.line(), message));
}

void Decoder::TypeError(const Node& n, std::string_view typeName) {
  std::string value;
  if (n.kind() == Kind::Scalar) value = " `" + shortValue(n.value()) + "`";
  Fail(n, fmt::format("cannot unmarshal {}{} into {}", n.ShortTag(), value, typeName));
}

std::vector<Decoder::Pair> Decoder::Pairs(const Node& mapping) {
  std::vector<Pair> out;
  collectPairs(mapping, out, 0);
  return out;
}

void Decoder::collectPairs(const Node& m, std::vector<Pair>& out, int level) {
  if (level > opts_.maxDepth) {
    depthErr_ = Errorf("yaml: line {}: yaml alias nesting exceeds {} levels", m.line(), opts_.maxDepth);
    return;
  }
  std::vector<const Node*> merges;
  // Keys written in this mapping, then those merged in: the first one wins.
  std::unordered_map<std::string_view, const Node*> seen;
  const auto& c = m.content();
  seen.reserve(c.size() / 2);
  for (size_t i = 0; i + 1 < c.size(); i += 2) {
    const Node* key = Resolve(c[i]);
    if (key->kind() == Kind::Scalar && key->tag() == Tag::Merge) {
      // Merges wait until the mapping's own keys are all in seen, so a merge key written first
      // still yields to keys after it.
      merges.push_back(c[i + 1]);
      continue;
    }
    if (key->kind() == Kind::Scalar) {
      auto [it, fresh] = seen.emplace(key->value(), key);
      if (!fresh && opts_.uniqueKeys) {
        Fail(*c[i], fmt::format("mapping key {} already defined at line {}", GoQuote(key->value()), it->second->line()));
      }
    }
    // A repeated key is passed on as well, so both values are decoded into the same target, in
    // order.
    out.push_back({c[i], c[i + 1]});
  }
  if (merges.empty()) return;

  auto mergeOne = [&](const Node& src) {
    const Node* t = enter(src);
    if (t == nullptr) return;
    if (t->kind() != Kind::Mapping) {
      Fail(src, "map merge requires map or sequence of maps as the value");
    } else {
      std::vector<Pair> merged;
      collectPairs(*t, merged, level + 1);
      for (const Pair& p : merged) {
        const Node* k = Resolve(p.key);
        // With own key x, merging [{x: 2, y: 3}, {y: 4, z: 5}] skips x, adds y: 3, skips the
        // second y and adds z: 5. Earlier sources win.
        if (k->kind() == Kind::Scalar && !seen.emplace(k->value(), k).second) continue;
        out.push_back(p);
      }
    }
    leave();
  };
  for (const Node* v : merges) {
    if (Stopped()) return;
    // Resolve only peeks at the kind; the charge is made by enter in either branch.
    const Node* t = Resolve(v);
    if (t->kind() == Kind::Sequence) {
      if (enter(*v) == nullptr) return;
      for (const Node* item : t->content()) {
        // Breaks rather than returns, so that the leave() matching the sequence's enter still
        // runs.
        if (Stopped()) break;
        mergeOne(*item);
      }
      leave();
    } else {
      mergeOne(*v);
    }
  }
}

// Expects a node with aliases already resolved, as Into supplies; an alias node would be a type
// error. Fields whose key is absent are left untouched.
void Decoder::record(const Node& n, std::string_view typeName, std::initializer_list<Field> fields) {
  if (n.kind() != Kind::Mapping) {
    TypeError(n, typeName);
    return;
  }
  for (const Pair& p : Pairs(n)) {
    if (Stopped()) return;
    const Node* key = Resolve(p.key);
    if (key->kind() != Kind::Scalar) {
      TypeError(*key, "string");
      continue;
    }
    const Field* field = nullptr;
    for (const Field& f : fields) {
      if (f.name == key->value()) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) {
      // Blames the key as written, so an aliased key is reported at the alias's line.
      if (opts_.knownFields) Fail(*p.key, fmt::format("field {} not found in type {}", key->value(), typeName));
      continue;
    }
    field->decode(*this, *p.value);
  }
}

// Takes the text whatever the tag, so 1.10 stays "1.10".
void DecodeYAML(Decoder& d, const Node& n, std::string& out) {
  if (n.kind() != Kind::Scalar) return d.TypeError(n, "string");
  out = std::string(n.value());
}

void DecodeYAML(Decoder& d, const Node& n, bool& out) {
  if (n.kind() == Kind::Scalar) {
    std::string v = ToLowerASCII(n.value());
    if (n.tag() == Tag::Bool) {
      if (v == "true" || v == "false") {
        out = v == "true";
        return;
      }
    }
    // The YAML 1.1 words, when the target is a flag.
    if ((n.tag() == Tag::Str && n.style() == Style::Plain) || n.tag() == Tag::Bool) {
      // Plain Yes is lowered and accepted; quoted "yes" fails the style test and ends in the type
      // error.
      if (v == "y" || v == "yes" || v == "on") {
        out = true;
        return;
      }
      if (v == "n" || v == "no" || v == "off") {
        out = false;
        return;
      }
    }
  }
  d.TypeError(n, "bool");
}

std::optional<double> ScalarFloat(const Node& n) {
  if (n.kind() != Kind::Scalar) return std::nullopt;
  if (n.tag() == Tag::Int) {
    // An integer too large for 64 bits falls through to parseFloat and comes back rounded.
    if (auto v = parseInt(n.value())) return static_cast<double>(*v);
  }
  if (n.tag() == Tag::Int || n.tag() == Tag::Float) return parseFloat(n.value());
  return std::nullopt;
}

namespace {
std::optional<int64_t> scalarInt(const Node& n) {
  if (n.kind() != Kind::Scalar) return std::nullopt;
  if (n.tag() == Tag::Int) return parseInt(n.value());
  // Integral floats count as integers: 1e3 gives 1000, while 2.5 gives nullopt.
  if (n.tag() == Tag::Float) {
    auto f = parseFloat(n.value());
    // 2^63 itself is out of range; every double below it converts exactly.
    if (f && std::isfinite(*f) && std::trunc(*f) == *f && *f >= -9223372036854775808.0 && *f < 9223372036854775808.0) {
      return static_cast<int64_t>(*f);
    }
  }
  return std::nullopt;
}
}  // namespace

std::optional<int64_t> ScalarInt(const Node& n) { return scalarInt(n); }

void DecodeYAML(Decoder& d, const Node& n, int64_t& out) {
  auto v = scalarInt(n);
  if (!v) return d.TypeError(n, "int64");
  out = *v;
}

void DecodeYAML(Decoder& d, const Node& n, int32_t& out) {
  auto v = scalarInt(n);
  // The range is checked at 64 bits before narrowing, so 3000000000 is a type error and out keeps
  // its value.
  if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
    return d.TypeError(n, "int32");
  }
  out = static_cast<int32_t>(*v);
}

void DecodeYAML(Decoder& d, const Node& n, double& out) {
  if (n.kind() == Kind::Scalar && n.tag() == Tag::Int) {
    // Integers go through parseInt because strtod does not read the 0o form.
    if (auto v = parseInt(n.value())) {
      out = static_cast<double>(*v);
      return;
    }
  }
  if (n.kind() == Kind::Scalar && n.tag() == Tag::Float) {
    if (auto v = parseFloat(n.value())) {
      out = *v;
      return;
    }
  }
  d.TypeError(n, "float64");
}

}  // namespace tw::yaml
