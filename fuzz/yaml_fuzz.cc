// The YAML reader with small limits, alias expansion and the emitter. Must
// hold: the limits are kept (node count, nesting, size); an expanded tree
// emits to text that parses and emits again to the same text.
#include <string>

#include "base/yaml.h"
#include "base/yaml_decode.h"
#include "fuzz_check.h"

using tw::fuzz::Check;

namespace {

// Returns the level of the deepest node below `n`, with `n` itself at `depth`; a node without
// children gives back `depth`.
int depthOf(const tw::yaml::Node* n, int depth) {
  // Ends the recursion at 1001, far beyond what the caller accepts, so a broken limit fails the
  // check there instead of exhausting the stack.
  if (depth > 1000) return depth;
  int deepest = depth;
  for (const auto* c : n->content()) {
    if (c->kind() == tw::yaml::Kind::Alias) continue;
    int d = depthOf(c, depth + 1);
    if (d > deepest) deepest = d;
  }
  return deepest;
}

// One field for each kind of value to decode: string, integer, list, map, bool and double.
struct Rec {
  static constexpr const char* kYAMLName = "rec";
  std::string name;
  int64_t count = 0;
  std::vector<std::string> items;
  std::map<std::string, std::string> labels;
  bool on = false;
  double ratio = 0;
};
void DecodeYAML(tw::yaml::Decoder& d, const tw::yaml::Node& n, Rec& out) {
  using tw::yaml::Bind;
  d.Record<Rec>(n, {Bind("name", out.name), Bind("count", out.count), Bind("items", out.items),
                    Bind("labels", out.labels), Bind("on", out.on), Bind("ratio", out.ratio)});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tw::fuzz::Text(data, size);
  tw::yaml::Limits limits;
  limits.maxBytes = 1 << 16;
  limits.maxNodes = 2000;
  limits.maxDepth = 40;
  auto doc = tw::yaml::Parse(text, limits);
  // Holds one way only: 65537 bytes must be refused, but a shorter input may also fail to parse.
  if (size > limits.maxBytes) Check(!doc.ok(), "input over the size limit was taken", text);
  if (!doc) return 0;
  Check(doc->NodeCount() <= limits.maxNodes, "node limit not kept", text);
  const tw::yaml::Node* root = doc->Root();
  if (root == nullptr) return 0;
  // The root counts as 0 and one level of slack is given: 41 passes, 42 aborts.
  Check(depthOf(root, 0) <= limits.maxDepth + 1, "depth limit not kept", text);

  Rec rec;
  tw::yaml::Decoder d(*doc);
  (void)d.DecodeRoot(rec);

  tw::yaml::ExpandLimits el;
  el.maxNodes = 5000;
  auto expanded = tw::yaml::ExpandAliases(*root, el);
  if (!expanded || expanded->Root() == nullptr) return 0;
  auto emitted = tw::yaml::Emit(*expanded->Root());
  if (!emitted) return 0;
  // Parsed without `limits`: the expanded tree may hold more than 2000 nodes, and a refusal for
  // that would fail the next check.
  auto reparsed = tw::yaml::Parse(*emitted);
  Check(reparsed.ok(), "emitted text does not parse", text);
  Check(reparsed->Root() != nullptr, "emitted text holds no document", text);
  auto again = tw::yaml::Emit(*reparsed->Root());
  Check(again.ok(), "emitted text does not emit again", text);
  Check(*again == *emitted, "emitting is not stable", text);
  return 0;
}
