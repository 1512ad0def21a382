// The YAML reader: the first document of a text as a tree of nodes, read with
// libyaml, with bounds on size, node count and nesting. Decoding into records
// (unknown keys refused) is in base/yaml_decode.h.
//
// Messages keep fixed forms that callers classify by their wording: a syntax
// error begins with "yaml: " and names the line ("yaml: line 3: mapping values
// are not allowed in this context"); an input without a document reads "EOF";
// the limits speak of the "yaml node count" and of "yaml alias" expansion.
#ifndef TW_BASE_YAML_H_
#define TW_BASE_YAML_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw::yaml {

enum class Kind : uint8_t { Scalar, Sequence, Mapping, Alias };

enum class Style : uint8_t {
  Plain,         // unquoted scalar
  SingleQuoted,  // 'text'
  DoubleQuoted,  // "text"
  Literal,       // |
  Folded,        // >
  Block,         // block sequence or mapping
  Flow,          // [a, b] or {a: b}
};

// The resolved tag of a node: the explicit tag when one is written, else the
// tag its kind and (for plain scalars) its text imply under the core schema.
enum class Tag : uint8_t { Null, Bool, Int, Float, Str, Binary, Timestamp, Merge, Seq, Map, Other };

// One node of a document. Nodes belong to their Document and stay valid
// while it lives.
class Node {
 public:
  Kind kind() const { return kind_; }
  Style style() const { return style_; }
  // The explicit tag as written, expanded ("tag:yaml.org,2002:str"), or "".
  std::string_view explicitTag() const { return tag_; }
  // The resolved tag and its short text ("!!str", "!!int", "!!map", ...; an
  // unknown explicit tag as written).
  Tag tag() const { return resolved_; }
  std::string ShortTag() const;
  // A scalar's text; an alias's anchor name.
  std::string_view value() const { return value_; }
  std::string_view anchor() const { return anchor_; }
  // The node an alias refers to (nullptr for other kinds).
  const Node* alias() const { return alias_; }
  // 1-based position of the node's first character.
  int line() const { return line_; }
  int column() const { return column_; }
  // A sequence's items; a mapping's keys and values, alternating.
  const std::vector<const Node*>& content() const { return content_; }

  // A scalar whose resolved tag is null ("", "~", "null"; also a missing
  // value such as "key:").
  bool IsNull() const { return kind_ == Kind::Scalar && tag() == Tag::Null; }
  // For a mapping: the value of the first key whose text equals `key`
  // (aliases of keys and values are not followed), or nullptr.
  const Node* Get(std::string_view key) const;

 private:
  friend class Document;
  friend struct DocumentBuilder;
  friend struct ExpandCopier;
  Kind kind_ = Kind::Scalar;
  Style style_ = Style::Plain;
  Tag resolved_ = Tag::Null;
  int line_ = 0;
  int column_ = 0;
  std::string_view value_;
  std::string_view tag_;
  std::string_view anchor_;
  const Node* alias_ = nullptr;
  std::vector<const Node*> content_;
};

// An alias node resolved to what it refers to (through chains of aliases);
// any other node as it is.
const Node* Resolve(const Node* n);

struct Limits {
  // Input larger than this is refused before parsing.
  size_t maxBytes = 32u << 20;
  // Nodes in the document, aliases counted once each.
  size_t maxNodes = 4u << 20;
  // Nested collections.
  int maxDepth = 256;
};

// "yaml: input of N bytes exceeds the limit of M bytes": what Parse says of
// an input over maxBytes, for a caller that refuses a file by its size
// before reading it.
std::string InputTooLargeText(uint64_t size, size_t maxBytes);

// A parsed document: its nodes, text and the input's size.
class Document {
 public:
  Document();
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

  // The document's root, or nullptr when the text held no document (only
  // comments or blank lines). Decoding such a text fails with "EOF".
  const Node* Root() const;
  // Nodes in the document (aliases count once).
  size_t NodeCount() const;
  size_t InputBytes() const;

 private:
  friend struct DocumentBuilder;
  friend struct ExpandCopier;
  friend Result<Document> Parse(std::string_view text, const Limits& limits);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};


// Parses the first document of `text`; what follows it is not read. A syntax
// error fails with "yaml: line N: <problem>"; an alias to an anchor not
// defined before it with "yaml: line N: unknown anchor \"a\" referenced".
Result<Document> Parse(std::string_view text, const Limits& limits = {});

// Bounds of one alias-expanding copy (ExpandAliases).
struct ExpandLimits {
  // The copied node is at depth 0, each child one deeper, an alias's target
  // one deeper than the alias.
  int maxDepth = 32;
  // Nodes visited, alias nodes counted before their target.
  size_t maxNodes = 10000;
};
// What several copies of one input may spend on nodes and scalar text
// reached through aliases, so that many small subtrees each aliasing one
// big anchor cannot multiply the work. Each copy adds what it spent.
struct ExpandBudget {
  size_t maxAliasNodes = SIZE_MAX;
  size_t maxAliasBytes = SIZE_MAX;
  size_t usedNodes = 0;
  size_t usedBytes = 0;
};

// The subtree at `n` with every alias replaced by a copy of the node it
// refers to: kinds, styles, tags, values, lines and columns kept, anchors
// dropped. A subtree without aliases is not copied: the result's root is
// `n` itself. Either way the result refers to texts (and maybe nodes) of
// n's document, which must outlive it. Fails with "yaml alias nesting
// exceeds 32 levels", "yaml node count exceeds 10000", "unresolved yaml
// alias \"a\"" or, when the budget is spent, "yaml alias expansion exceeds
// the budget of N nodes" (or "N bytes of text") "for this input".
Result<Document> ExpandAliases(const Node& n, const ExpandLimits& limits = {}, ExpandBudget* budget = nullptr);

// The subtree at `n` as YAML text, a document of its own (an ExpandAliases
// copy, say): scalars keep their style and explicit tag, nested collections
// their flow or block style, and the top collection is a block, so the first
// key of a mapping is on line 1. Anchors and comments are not written; an
// alias fails with "yaml: emit: alias \"a\" is not expanded".
Result<std::string> Emit(const Node& n);

}  // namespace tw::yaml

#endif  // TW_BASE_YAML_H_
