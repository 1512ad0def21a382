// Strict decoding of YAML nodes (base/yaml.h) into records and values.
//
//   struct rawRule {
//     static constexpr const char* kYAMLName = "mergerules.rawRule";
//     std::vector<std::string> paths;
//     std::string merge;
//   };
//   void DecodeYAML(yaml::Decoder& d, const yaml::Node& n, rawRule& r) {
//     d.Record<rawRule>(n, {yaml::Bind("paths", r.paths), yaml::Bind("merge", r.merge)});
//   }
//   rawRule r;
//   Err err = yaml::Unmarshal(text, r);
//
// Values: std::string (any scalar as its text), bool, int32_t, int64_t,
// double, std::optional<T> (absent and null stay empty, so an absent key is
// told from a zero), std::vector<T>, std::map<std::string, T>, records, and
// `const yaml::Node*` to keep a subtree undecoded (the node as written, alias
// or not). Null leaves scalars and records as they are and empties lists,
// maps and optionals. Merge keys (`<<`) apply in records and maps; keys
// written in the mapping win over merged ones.
//
// Messages, collected over one Decode call:
//   yaml: unmarshal errors:
//     line 3: field foo not found in type mergerules.rawRule
//     line 5: cannot unmarshal !!str `abc` into int64
//     line 7: mapping key "paths" already defined at line 4
// An input without a document gives "EOF". Expanding aliases is bounded per
// Decoder ("yaml: line N: yaml alias expansion exceeds ..."), so a small
// text cannot make decoding visit billions of nodes.
#ifndef TW_BASE_YAML_DECODE_H_
#define TW_BASE_YAML_DECODE_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/err.h"
#include "base/yaml.h"

namespace tw::yaml {

struct DecodeOptions {
  // A key that the record does not define is an error (off: ignored).
  bool knownFields = true;
  // A key written twice in one mapping is an error.
  bool uniqueKeys = true;
  // Nodes one Decoder may visit over all its calls, each alias hop and each
  // node reached through it counted; 0: ten times the document's nodes, at
  // least 10,000.
  size_t maxVisits = 0;
  // Bytes of scalar text likewise; 0: ten times the input, at least 1 MiB.
  size_t maxScalarBytes = 0;
  // Nesting of one decode, alias hops and merge keys included.
  int maxDepth = 128;
};

class Decoder;

// One key of a record and how its value is decoded.
struct Field {
  std::string_view name;
  std::function<void(Decoder&, const Node&)> decode;
};

// A field whose value is decoded into `target`.
template <class T>
Field Bind(std::string_view name, T& target);

// Built-in value types.
void DecodeYAML(Decoder& d, const Node& n, std::string& out);
void DecodeYAML(Decoder& d, const Node& n, bool& out);
void DecodeYAML(Decoder& d, const Node& n, int32_t& out);
void DecodeYAML(Decoder& d, const Node& n, int64_t& out);
void DecodeYAML(Decoder& d, const Node& n, double& out);

// A scalar's value as the reader resolves it: an !!int (or an integral
// !!float) that fits in 64 bits; an !!int or !!float as a double.
std::optional<int64_t> ScalarInt(const Node& n);
std::optional<double> ScalarFloat(const Node& n);

// The type's name in messages: "string", "int64", "[]string",
// "map[string]int32", or a record's kYAMLName.
template <class T>
std::string TypeName();

class Decoder {
 public:
  explicit Decoder(const Document& doc, DecodeOptions opts = {});

  // Decodes the document's root into `out`; "EOF" when there is none.
  template <class T>
  Err DecodeRoot(T& out) {
    if (doc_.Root() == nullptr) return MakeError("EOF");
    return Decode(*doc_.Root(), out);
  }
  // Decodes one subtree into `out` and returns what this call found wrong.
  // The alias budget is shared by all calls of this Decoder.
  template <class T>
  Err Decode(const Node& n, T& out) {
    errors_.clear();
    depthErr_ = {};
    abortErr_ = {};
    depth_ = 0;
    aliasLines_.clear();
    Into(n, out);
    return takeErrors();
  }

  // ---- For decode functions of records and other types.

  // Decodes a value: follows aliases, counts the budget, applies null.
  template <class T>
  void Into(const Node& n, T& out);
  // Decodes a mapping into the fields of record T (named by T::kYAMLName).
  template <class T>
  void Record(const Node& n, std::initializer_list<Field> fields) {
    record(n, T::kYAMLName, fields);
  }
  void record(const Node& n, std::string_view typeName, std::initializer_list<Field> fields);
  // The key/value pairs of a mapping with merge keys applied (keys written
  // in the mapping first, in order); reports duplicate keys.
  struct Pair {
    const Node* key;
    const Node* value;
  };
  std::vector<Pair> Pairs(const Node& mapping);
  // "cannot unmarshal !!str `abc` into int64" at the node's line.
  void TypeError(const Node& n, std::string_view typeName);
  // "line N: <message>".
  void Fail(const Node& n, std::string message);
  // A decode function's own failure, returned as it is by the Decode call
  // (its other findings dropped); decoding stops.
  void Abort(Err err) {
    if (!abortErr_) abortErr_ = std::move(err);
  }
  // The budget or the depth limit was hit, or Abort was called: decoding
  // stops.
  bool Stopped() const { return budgetErr_ || depthErr_ || abortErr_; }
  const DecodeOptions& options() const { return opts_; }

 private:
  template <class T>
  void decodeResolved(const Node& t, T& out);
  // Resolves aliases and counts; nullptr when decoding must stop.
  const Node* enter(const Node& n);
  void leave() {
    if (!aliasLines_.empty() && aliasLines_.back().first == depth_) aliasLines_.pop_back();
    --depth_;
  }
  // The line to blame for a spent budget: the outermost alias being expanded.
  int blameLine(const Node& n) const { return aliasLines_.empty() ? n.line() : aliasLines_.front().second; }
  void collectPairs(const Node& m, std::vector<Pair>& out, int level);
  Err takeErrors();

  const Document& doc_;
  DecodeOptions opts_;
  size_t visits_ = 0;
  size_t scalarBytes_ = 0;
  int depth_ = 0;
  std::vector<std::pair<int, int>> aliasLines_;  // (depth, line) of aliases being expanded
  Err budgetErr_;  // spent for good: every later call fails with it
  Err depthErr_;   // this call only
  Err abortErr_;   // this call only
  std::vector<std::string> errors_;
};

// Parses the first document of `text` and decodes it into `out`: the
// parser's error, "EOF", or the decoding errors. Not for records holding
// `const Node*` fields, whose nodes would not outlive the call.
template <class T>
Err Unmarshal(std::string_view text, T& out, const Limits& limits = {}, DecodeOptions opts = {}) {
  auto doc = Parse(text, limits);
  if (!doc) return doc.error();
  Decoder d(*doc, opts);
  return d.DecodeRoot(out);
}

// ---- Implementation of the templates.

namespace internal {
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace internal

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return "int32";
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return "int64";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, const Node*>) {
    return "yaml.Node";
  } else if constexpr (internal::IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (internal::IsMap<T>::value) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else if constexpr (internal::IsOptional<T>::value) {
    return "*" + TypeName<typename T::value_type>();
  } else {
    return T::kYAMLName;
  }
}

template <class T>
void Decoder::Into(const Node& n, T& out) {
  if constexpr (std::is_same_v<T, const Node*>) {
    // Kept as written; whoever decodes it later follows its aliases.
    if (enter(n) == nullptr) return;
    leave();
    out = &n;
  } else {
    const Node* t = enter(n);
    if (t == nullptr) return;
    decodeResolved(*t, out);
    leave();
  }
}

template <class T>
void Decoder::decodeResolved(const Node& t, T& out) {
  if (t.IsNull()) {
    if constexpr (internal::IsVector<T>::value || internal::IsMap<T>::value || internal::IsOptional<T>::value) {
      out = T{};
    }
  } else if constexpr (internal::IsOptional<T>::value) {
    typename T::value_type v{};
    decodeResolved(t, v);
    out = std::move(v);
  } else if constexpr (internal::IsVector<T>::value) {
    out.clear();
    if (t.kind() != Kind::Sequence) {
      TypeError(t, TypeName<T>());
      return;
    }
    out.reserve(t.content().size());
    for (const Node* item : t.content()) {
      if (Stopped()) break;
      typename T::value_type v{};
      Into(*item, v);
      out.push_back(std::move(v));
    }
  } else if constexpr (internal::IsMap<T>::value) {
    out.clear();
    if (t.kind() != Kind::Mapping) {
      TypeError(t, TypeName<T>());
      return;
    }
    for (const Pair& p : Pairs(t)) {
      if (Stopped()) break;
      std::string key;
      Into(*p.key, key);
      Into(*p.value, out[key]);
    }
  } else {
    DecodeYAML(*this, t, out);
  }
}

template <class T>
Field Bind(std::string_view name, T& target) {
  return Field{name, [&target](Decoder& d, const Node& n) { d.Into(n, target); }};
}

}  // namespace tw::yaml

#endif  // TW_BASE_YAML_DECODE_H_
