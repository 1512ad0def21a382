// The YAML reader over libyaml's event parser: builds the node tree of the
// first document without recursion, so nesting and size stay bounded by the
// limits rather than by the stack.
#include "base/yaml.h"

#include <fmt/format.h>
#include <yaml.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "base/text.h"

namespace tw::yaml {
namespace {

// libyaml delivers tags with the handle expanded, so !!int arrives as this prefix followed by int.
constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

bool allDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = false;
    switch (base) {
      case 2: ok = c == '0' || c == '1'; break;
      case 8: ok = c >= '0' && c <= '7'; break;
      case 10: ok = c >= '0' && c <= '9'; break;
      case 16: ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); break;
    }
    if (!ok) return false;
  }
  return true;
}

std::string withoutUnderscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

// Decides on the form alone and computes no value, so a number too large for any integer type
// still counts. After 0x, 0o or 0b at least one digit must follow; other leading zeros are plain
// decimal, so 007 passes. Underscores are ignored wherever they stand.
bool looksInt(std::string_view s) {
  std::string t = withoutUnderscores(s);
  std::string_view v = t;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) v.remove_prefix(1);
  if (v.size() > 2 && v[0] == '0') {
    if (v[1] == 'x') return allDigits(v.substr(2), 16);
    if (v[1] == 'o') return allDigits(v.substr(2), 8);
    if (v[1] == 'b') return allDigits(v.substr(2), 2);
  }
  return allDigits(v, 10);
}

bool looksFloat(std::string_view s) {
  std::string t = withoutUnderscores(s);
  std::string_view v = t;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) v.remove_prefix(1);
  if (v == ".inf" || v == ".Inf" || v == ".INF") return true;
  // Tests t, which still has its sign, so +.nan is no float while -.inf above is one.
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return true;
  size_t i = 0;
  size_t intDigits = 0, fracDigits = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, ++intDigits;
  if (i < v.size() && v[i] == '.') {
    ++i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, ++fracDigits;
  }
  // Refuses a lone point; 1. and .5 pass, each having a digit on one side.
  if (intDigits + fracDigits == 0) return false;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '-' || v[i] == '+')) ++i;
    size_t expDigits = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  // A leftover character means no float: in 1.5.2 the scan stops at the second point.
  return i == v.size();
}

Tag resolvePlain(std::string_view v) {
  if (v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL") return Tag::Null;
  if (v == "true" || v == "True" || v == "TRUE" || v == "false" || v == "False" || v == "FALSE") return Tag::Bool;
  if (v == "<<") return Tag::Merge;
  char c = v[0];
  // Only these characters can begin a number. Int is asked first because 12 would also pass as a
  // float. A date such as 2024-01-02 fits neither and stays a string, as do yes and on, which the
  // lists above leave out.
  if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') {
    if (looksInt(v)) return Tag::Int;
    if (looksFloat(v)) return Tag::Float;
  }
  return Tag::Str;
}

// A lone ! gives the default type for the node's kind. Core tags are taken at their word: the text
// is not checked, so !!int abc resolves to Int. A tag outside the core prefix, or an unknown name
// under it, becomes Other.
Tag resolveExplicit(std::string_view tag, Kind kind) {
  if (tag == "!") return kind == Kind::Sequence ? Tag::Seq : kind == Kind::Mapping ? Tag::Map : Tag::Str;
  if (tag.substr(0, kCoreTagPrefix.size()) != kCoreTagPrefix) return Tag::Other;
  std::string_view name = tag.substr(kCoreTagPrefix.size());
  if (name == "null") return Tag::Null;
  if (name == "bool") return Tag::Bool;
  if (name == "int") return Tag::Int;
  if (name == "float") return Tag::Float;
  if (name == "str") return Tag::Str;
  if (name == "binary") return Tag::Binary;
  if (name == "timestamp") return Tag::Timestamp;
  if (name == "merge") return Tag::Merge;
  if (name == "seq") return Tag::Seq;
  if (name == "map") return Tag::Map;
  return Tag::Other;
}

// The line (1-based) of a byte offset, for reader errors, which carry an
// offset rather than a position.
int lineOfOffset(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(offset), '\n'));
}

// live turns true only after a successful parse call has filled ev, so the destructor does not
// delete an event that was never set.
struct EventGuard {
  yaml_event_t ev;
  bool live = false;
  ~EventGuard() {
    if (live) yaml_event_delete(&ev);
  }
};

struct ParserGuard {
  yaml_parser_t p;
  ParserGuard() { yaml_parser_initialize(&p); }
  ~ParserGuard() { yaml_parser_delete(&p); }
};

}  // namespace

struct Document::Impl {
  // A deque, because appending leaves existing nodes in place; content_, alias_ and root are plain
  // pointers to them.
  std::deque<Node> nodes;
  // Node texts live in blocks that never move, so string_views stay valid.
  std::vector<std::unique_ptr<char[]>> blocks;  // small texts; the last one fills up
  std::vector<std::unique_ptr<char[]>> large;   // one text each
  size_t blockUsed = 0;
  size_t blockSize = 0;
  const Node* root = nullptr;
  size_t inputBytes = 0;
  // A copy that borrowed its subtree (ExpandAliases without aliases): the
  // nodes it counts, which live in the source document.
  size_t borrowedNodes = 0;

  // Copies n bytes into storage the document owns. Texts over 4096 bytes go to large, so the block
  // being filled stays the last in blocks. A smaller one is sure to fit in a fresh 65536-byte
  // block: with 536 bytes left and 1000 wanted, a new block starts and the remainder goes unused.
  // Empty text takes no space.
  std::string_view Intern(const char* s, size_t n) {
    if (n == 0) return {};
    if (n > 4096) {
      large.push_back(std::make_unique_for_overwrite<char[]>(n));
      std::memcpy(large.back().get(), s, n);
      return {large.back().get(), n};
    }
    if (blockSize - blockUsed < n) {
      blockSize = 64 * 1024;
      blockUsed = 0;
      blocks.push_back(std::make_unique_for_overwrite<char[]>(blockSize));
    }
    char* dst = blocks.back().get() + blockUsed;
    std::memcpy(dst, s, n);
    blockUsed += n;
    return {dst, n};
  }
};

Document::Document() : impl_(std::make_unique<Impl>()) {}
Document::~Document() = default;
// Moving hands over impl_ and leaves the nodes where they are, so Node pointers stay valid. The
// moved-from document has no impl_, so its accessors must not be called.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
const Node* Document::Root() const { return impl_->root; }
// A borrowed tree has no nodes of its own, so its count comes from the walk that checked it.
size_t Document::NodeCount() const { return impl_->nodes.empty() ? impl_->borrowedNodes : impl_->nodes.size(); }
size_t Document::InputBytes() const { return impl_->inputBytes; }

std::string Node::ShortTag() const {
  switch (resolved_) {
    case Tag::Null: return "!!null";
    case Tag::Bool: return "!!bool";
    case Tag::Int: return "!!int";
    case Tag::Float: return "!!float";
    case Tag::Str: return "!!str";
    case Tag::Binary: return "!!binary";
    case Tag::Timestamp: return "!!timestamp";
    case Tag::Merge: return "!!merge";
    case Tag::Seq: return "!!seq";
    case Tag::Map: return "!!map";
    case Tag::Other: break;
  }
  return std::string(tag_);
}

// content_ holds keys and values in turn. The first match wins if a key is repeated. Keys compare
// by text, quoted or not, and an alias used as a key does not match. The returned value may itself
// be an alias node, which Resolve follows to its target.
const Node* Node::Get(std::string_view key) const {
  if (kind_ != Kind::Mapping) return nullptr;
  for (size_t i = 0; i + 1 < content_.size(); i += 2) {
    const Node* k = content_[i];
    if (k->kind() == Kind::Scalar && k->value() == key) return content_[i + 1];
  }
  return nullptr;
}

const Node* Resolve(const Node* n) {
  // Aliases point at nodes completed before them, so a chain ends.
  while (n != nullptr && n->kind() == Kind::Alias) n = n->alias();
  return n;
}

// Builds the tree from the parser's events.
struct DocumentBuilder {
  Document::Impl& doc;
  const Limits& limits;
  std::string_view text;
  std::vector<Node*> open;  // collections not yet ended, innermost last
  // The keys are interned anchor names, not the parser's own text, which is freed with each event.
  // A repeated name replaces the earlier node for the aliases that follow.
  std::unordered_map<std::string_view, const Node*> anchors;

  Err fail(int line, std::string msg) { return Errorf("yaml: line {}: {}", line, msg); }

  Result<Node*> add(Kind kind, const yaml_mark_t& mark, const yaml_char_t* anchor) {
    int line = static_cast<int>(mark.line) + 1;
    // Checked before the node is made, so exactly maxNodes nodes are allowed.
    if (doc.nodes.size() >= limits.maxNodes) return fail(line, fmt::format("yaml node count exceeds {}", limits.maxNodes));
    Node& n = doc.nodes.emplace_back();
    n.kind_ = kind;
    n.line_ = line;
    n.column_ = static_cast<int>(mark.column) + 1;
    if (anchor != nullptr) {
      n.anchor_ = doc.Intern(reinterpret_cast<const char*>(anchor), std::strlen(reinterpret_cast<const char*>(anchor)));
    }
    if (open.empty()) {
      doc.root = &n;
    } else {
      // Children arrive in text order, so a mapping's content_ becomes key, value, key, value.
      open.back()->content_.push_back(&n);
    }
    return &n;
  }

  std::string_view tagOf(const yaml_char_t* tag) {
    if (tag == nullptr) return {};
    return doc.Intern(reinterpret_cast<const char*>(tag), std::strlen(reinterpret_cast<const char*>(tag)));
  }

  Err onScalar(const yaml_event_t& ev) {
    auto r = add(Kind::Scalar, ev.start_mark, ev.data.scalar.anchor);
    if (!r) return r.error();
    Node& n = **r;
    const auto& s = ev.data.scalar;
    // Copied with the given length, as the text may contain zero bytes and is freed with the
    // event.
    n.value_ = doc.Intern(reinterpret_cast<const char*>(s.value), s.length);
    n.tag_ = tagOf(s.tag);
    switch (s.style) {
      case YAML_SINGLE_QUOTED_SCALAR_STYLE: n.style_ = Style::SingleQuoted; break;
      case YAML_DOUBLE_QUOTED_SCALAR_STYLE: n.style_ = Style::DoubleQuoted; break;
      case YAML_LITERAL_SCALAR_STYLE: n.style_ = Style::Literal; break;
      case YAML_FOLDED_SCALAR_STYLE: n.style_ = Style::Folded; break;
      default: n.style_ = Style::Plain; break;
    }
    // An explicit tag wins, then the style decides: plain 1 is an Int, quoted "1" a Str.
    if (!n.tag_.empty()) {
      n.resolved_ = resolveExplicit(n.tag_, Kind::Scalar);
    } else if (n.style_ == Style::Plain) {
      n.resolved_ = resolvePlain(n.value_);
    } else {
      n.resolved_ = Tag::Str;
    }
    if (!n.anchor_.empty()) anchors[n.anchor_] = &n;
    return {};
  }

  Err onStart(const yaml_event_t& ev, Kind kind) {
    int line = static_cast<int>(ev.start_mark.line) + 1;
    // open holds the collections around this one, so maxDepth = 2 allows two levels and refuses
    // the third.
    if (static_cast<int>(open.size()) >= limits.maxDepth) {
      return fail(line, fmt::format("nesting exceeds {} levels", limits.maxDepth));
    }
    bool seq = kind == Kind::Sequence;
    auto r = add(kind, ev.start_mark, seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor);
    if (!r) return r.error();
    Node& n = **r;
    n.tag_ = tagOf(seq ? ev.data.sequence_start.tag : ev.data.mapping_start.tag);
    bool flow = seq ? ev.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                    : ev.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
    n.style_ = flow ? Style::Flow : Style::Block;
    n.resolved_ = n.tag_.empty() ? (seq ? Tag::Seq : Tag::Map) : resolveExplicit(n.tag_, kind);
    // Pushed only after add, which would otherwise attach the collection to itself.
    open.push_back(&n);
    return {};
  }

  void onEnd() {
    Node* n = open.back();
    open.pop_back();
    // An anchor counts once its node is complete, so no node can hold an
    // alias of itself and every alias chain ends.
    if (!n->anchor_.empty()) anchors[n->anchor_] = n;
  }

  Err onAlias(const yaml_event_t& ev) {
    auto name = std::string_view(reinterpret_cast<const char*>(ev.data.alias.anchor));
    int line = static_cast<int>(ev.start_mark.line) + 1;
    auto it = anchors.find(name);
    // A collection still open is not in anchors yet, so &a [*a] ends up here, and the scan of open
    // tells it from an unknown name. If an earlier, finished node had the same name, the alias
    // refers to that one instead.
    if (it == anchors.end()) {
      for (const Node* o : open) {
        if (o->anchor_ == name) return fail(line, fmt::format("anchor {} value contains itself", GoQuote(name)));
      }
      return fail(line, fmt::format("unknown anchor {} referenced", GoQuote(name)));
    }
    auto r = add(Kind::Alias, ev.start_mark, nullptr);
    if (!r) return r.error();
    Node& n = **r;
    // Takes the target's interned name, since the event's copy is freed after this round.
    n.value_ = it->second->anchor_;
    n.alias_ = it->second;
    n.resolved_ = it->second->resolved_;
    return {};
  }

  Err parserError(const yaml_parser_t& p) {
    int line;
    if (p.error == YAML_READER_ERROR) {
      line = lineOfOffset(text, p.problem_offset);
    } else {
      line = static_cast<int>(p.problem_mark.line) + 1;
    }
    std::string problem = p.problem != nullptr ? p.problem : "unknown problem parsing YAML content";
    if (p.error == YAML_MEMORY_ERROR) problem = "out of memory";
    return fail(line, problem);
  }
};

std::string InputTooLargeText(uint64_t size, size_t maxBytes) {
  return fmt::format("yaml: input of {} bytes exceeds the limit of {} bytes", size, maxBytes);
}

Result<Document> Parse(std::string_view text, const Limits& limits) {
  if (text.size() > limits.maxBytes) return MakeError(InputTooLargeText(text.size(), limits.maxBytes));
  Document doc;
  doc.impl_->inputBytes = text.size();
  DocumentBuilder b{*doc.impl_, limits, text, {}, {}};
  // Declared outside the loop, so each event is deleted before the parser is.
  ParserGuard pg;
  yaml_parser_set_input_string(&pg.p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  for (;;) {
    EventGuard eg;
    if (!yaml_parser_parse(&pg.p, &eg.ev)) return b.parserError(pg.p);
    eg.live = true;
    Err err;
    switch (eg.ev.type) {
      // Comes without a document end when the text holds no document; Root is then null.
      case YAML_STREAM_END_EVENT:
        return doc;
      case YAML_DOCUMENT_END_EVENT:
        // Only the first document counts; the rest of the text is not read.
        return doc;
      case YAML_SCALAR_EVENT:
        err = b.onScalar(eg.ev);
        break;
      case YAML_SEQUENCE_START_EVENT:
        err = b.onStart(eg.ev, Kind::Sequence);
        break;
      case YAML_MAPPING_START_EVENT:
        err = b.onStart(eg.ev, Kind::Mapping);
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        b.onEnd();
        break;
      case YAML_ALIAS_EVENT:
        err = b.onAlias(eg.ev);
        break;
      default:
        break;
    }
    if (err) return err;
  }
}

// The two walks of ExpandAliases: the first checks the limits and the
// budget (nothing is built for a subtree that fails), the second copies.
struct ExpandCopier {
  const ExpandLimits& limits;
  ExpandBudget* budget;
  size_t count = 0;
  size_t viaNodes = 0, viaBytes = 0;  // reached through an alias
  bool sawAlias = false;
  Document::Impl* out = nullptr;

  // Walks n as if aliases were already replaced, so a target used twice counts twice. Five levels
  // of ten aliases each would reach 100000 nodes from a few lines; the walk stops at the first
  // limit passed. An alias costs a node and a level on top of its target, so count can exceed the
  // nodes copy makes. The depth limit also bounds the recursion, here and in copy.
  Err check(const Node& n, int depth, bool viaAlias) {
    if (depth > limits.maxDepth) return Errorf("yaml alias nesting exceeds {} levels", limits.maxDepth);
    if (++count > limits.maxNodes) return Errorf("yaml node count exceeds {}", limits.maxNodes);
    if (viaAlias && budget != nullptr) {
      // viaNodes is this call's share on top of what earlier calls spent from the same budget.
      // With maxAliasNodes = 100 and 90 used, the eleventh node fails.
      if (budget->usedNodes + ++viaNodes > budget->maxAliasNodes) {
        return Errorf("yaml alias expansion exceeds the budget of {} nodes for this input", budget->maxAliasNodes);
      }
      if (n.kind() == Kind::Scalar) {
        viaBytes += n.value().size();
        if (budget->usedBytes + viaBytes > budget->maxAliasBytes) {
          return Errorf("yaml alias expansion exceeds the budget of {} bytes of text for this input",
                        budget->maxAliasBytes);
        }
      }
    }
    if (n.kind() == Kind::Alias) {
      sawAlias = true;
      if (n.alias() == nullptr) return Errorf("unresolved yaml alias {}", GoQuote(n.value()));
      return check(*n.alias(), depth + 1, true);
    }
    for (const Node* c : n.content()) {
      if (Err err = check(*c, depth + 1, viaAlias)) return err;
    }
    return {};
  }

  const Node* copy(const Node& src) {
    // An alias is replaced by a copy of its target, so the result has no alias nodes.
    const Node& n = src.kind() == Kind::Alias ? *Resolve(&src) : src;
    Node& c = out->nodes.emplace_back();
    c.kind_ = n.kind_;
    c.style_ = n.style_;
    c.resolved_ = n.resolved_;
    c.line_ = n.line_;
    c.column_ = n.column_;
    // Both views still point into the source document's text, so the source must outlive the copy.
    c.value_ = n.value_;
    c.tag_ = n.tag_;
    c.content_.reserve(n.content_.size());
    // c stays valid while the recursion appends nodes, since the deque does not move them.
    for (const Node* child : n.content_) c.content_.push_back(copy(*child));
    return &c;
  }
  static Result<Document> Run(const Node& n, const ExpandLimits& limits, ExpandBudget* budget) {
    ExpandCopier w{limits, budget};
    // Runs before any copying, so copy can recurse and allocate without checks of its own.
    Err err = w.check(n, 0, false);
    // What a failed copy spent counts too: the work was done.
    if (budget != nullptr) {
      budget->usedNodes += w.viaNodes;
      budget->usedBytes += w.viaBytes;
    }
    if (err) return err;
    Document doc;
    // With no alias found, the result merely points at n and no node is copied, so the source must
    // stay alive here too.
    if (!w.sawAlias) {
      doc.impl_->root = &n;
      doc.impl_->borrowedNodes = w.count;
      return doc;
    }
    w.out = doc.impl_.get();
    doc.impl_->root = w.copy(n);
    return doc;
  }
};

Result<Document> ExpandAliases(const Node& n, const ExpandLimits& limits, ExpandBudget* budget) {
  return ExpandCopier::Run(n, limits, budget);
}

}  // namespace tw::yaml
