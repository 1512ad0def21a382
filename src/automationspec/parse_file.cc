// ParsePartial: the document, the file-level checks, and each automation
// expanded, decoded and validated on its own. Also the raw records' decoding.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "automationspec/parse.h"
#include "automationspec/parse_internal.h"
#include "base/strings.h"
#include "base/text.h"

namespace tw::automationspec {
namespace {

using yaml::Bind;
using yaml::Kind;
using yaml::Node;
using yaml::Tag;

// Limits of one automation's alias-expanding copy.
constexpr int kEntryMaxDepth = 32;
constexpr size_t kEntryMaxNodes = 10000;
// What all automations of one file may spend through aliases together, so
// that thousands of entries each aliasing one big anchor stay cheap.
constexpr size_t kFileAliasNodesFloor = 1000000;
// 64u << 20 is 67,108,864 bytes. ParsePartial takes the larger of each floor and a figure drawn
// from the file's own size.
constexpr size_t kFileAliasBytesFloor = 64u << 20;

// With no precision given, to_chars writes the fewest digits that read back to f, and the fixed
// format rules out an exponent: 1e21 becomes 1 followed by 21 zeros. NaN and infinities are
// handled first because to_chars has its own spelling for them.
std::string formatFloatText(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // The fixed form is longest for values near zero, about 330 characters with sign and leading
  // zeros; 400 leaves room, so r.ptr marks the end of a complete number.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Recurses through aliases, sequences and mappings, so its depth follows the node's nesting; for
// an automation that is capped by the copy made in ParsePartial.
Json nodeJSON(yaml::Decoder& d, const Node& in) {
  const Node& n = *yaml::Resolve(&in);
  switch (n.kind()) {
    case Kind::Sequence: {
      Json a = Json::array();
      for (const Node* c : n.content()) a.push_back(nodeJSON(d, *c));
      return a;
    }
    case Kind::Mapping: {
      Json o = Json::object();
      for (const auto& p : d.Pairs(n)) {
        const Node& k = *yaml::Resolve(p.key);
        // JSON keys are texts, so a list or mapping used as a key is written as its own JSON: the
        // key [1, a] becomes the text [1,"a"].
        std::string key = k.kind() == Kind::Scalar ? std::string(k.value()) : nodeJSON(d, k).dump();
        o[key] = nodeJSON(d, *p.value);
      }
      return o;
    }
    default: break;
  }
  switch (n.tag()) {
    case Tag::Null: return nullptr;
    case Tag::Bool: return ToLowerASCII(n.value()) == "true";
    case Tag::Int:
      if (auto v = yaml::ScalarInt(n)) return *v;
      break;
    case Tag::Float:
      // JSON has no infinity or NaN, so .inf stays a string as written.
      if (auto v = yaml::ScalarFloat(n); v && std::isfinite(*v)) return *v;
      break;
    default: break;
  }
  return std::string(n.value());
}

}  // namespace

std::string formatFloat(double f) { return formatFloatText(f); }

void DecodeYAML(yaml::Decoder& d, const Node& n, rawValue& v) {
  // rawValue starts out null, so clearing the flag here marks a value as given; parseOneInput
  // relies on it to tell default: '' from no default.
  v.null = false;
  if (n.kind() != Kind::Scalar) {
    v.scalar = false;
    v.text = nodeJSON(d, n).dump();
    return;
  }
  v.scalar = true;
  switch (n.tag()) {
    case Tag::Bool: v.text = ToLowerASCII(n.value()) == "true" ? "true" : "false"; return;
    case Tag::Int:
      if (auto i = yaml::ScalarInt(n)) {
        // Rewriting from the number drops the written base: 0x10 becomes 16.
        v.text = std::to_string(*i);
        return;
      }
      break;
    case Tag::Float:
      if (auto f = yaml::ScalarFloat(n)) {
        v.text = formatFloatText(*f);
        return;
      }
      break;
    default: break;
  }
  v.text = std::string(n.value());
}

void DecodeYAML(yaml::Decoder& d, const Node& n, rawSecrets& v) {
  if (n.kind() == Kind::Sequence) {
    v.list.emplace();
    d.Into(n, *v.list);
  } else if (n.kind() == Kind::Mapping) {
    v.bindings.emplace();
    d.Into(n, *v.bindings);
  } else {
    // Abort's text reaches the caller without the unmarshal heading and line number that other
    // decoding errors carry, and without a step's prefix.
    d.Abort(MakeError("secrets must be a list of secret names or a map of template_slot: caller_secret"));
  }
}

void DecodeYAML(yaml::Decoder& d, const Node& n, rawRunsOn& v) {
  if (n.kind() == Kind::Sequence) {
    d.Into(n, v.targets);
  } else if (n.kind() == Kind::Scalar) {
    // A blank text counts as no target at all, while a blank item in a list is kept and refused
    // later, in validation.
    if (!TrimSpace(n.value()).empty()) v.targets = {std::string(n.value())};
  } else {
    d.Abort(MakeError("runs_on must be a string or list of strings"));
  }
}

// Record refuses a key that has no Bind entry, so a field added to a raw record stays unusable
// until it is bound in its overload here.
void DecodeYAML(yaml::Decoder& d, const Node& n, rawHTTP& v) {
  d.Record<rawHTTP>(n, {Bind("url", v.url), Bind("headers", v.headers), Bind("sign", v.sign),
                        Bind("wait_for_callback", v.wait_for_callback)});
}

void DecodeYAML(yaml::Decoder& d, const Node& n, rawBashCacheSpec& v) {
  d.Record<rawBashCacheSpec>(n, {Bind("key", v.key), Bind("restore_keys", v.restore_keys), Bind("paths", v.paths)});
}

void DecodeYAML(yaml::Decoder& d, const Node& n, rawBashAction& v) {
  d.Record<rawBashAction>(n, {Bind("run", v.run), Bind("script", v.script), Bind("runtime", v.runtime),
                              Bind("size", v.size), Bind("checkout", v.checkout), Bind("include", v.include),
                              Bind("working_dir", v.working_dir), Bind("env", v.env), Bind("cache", v.cache),
                              Bind("runs_on", v.runs_on)});
}

void DecodeYAML(yaml::Decoder& d, const Node& n, rawStep& v) {
  d.Record<rawStep>(n, {Bind("id", v.id), Bind("name", v.name), Bind("if", v.if_), Bind("secrets", v.secrets),
                        Bind("reveal", v.reveal), Bind("network", v.network), Bind("egress", v.egress),
                        Bind("timeout", v.timeout), Bind("http", v.http), Bind("worker", v.worker),
                        Bind("check", v.check), Bind("bash", v.bash), Bind("uses", v.uses), Bind("with", v.with)});
}

void DecodeYAML(yaml::Decoder& d, const Node& n, rawAction& v) {
  d.Record<rawAction>(n, {Bind("http", v.http), Bind("worker", v.worker), Bind("check", v.check),
                          Bind("bash", v.bash), Bind("uses", v.uses), Bind("with", v.with), Bind("steps", v.steps)});
}

void DecodeYAML(yaml::Decoder& d, const Node& n, rawInputSpec& v) {
  d.Record<rawInputSpec>(n, {Bind("type", v.type), Bind("description", v.description), Bind("required", v.required),
                             Bind("default", v.default_), Bind("options", v.options), Bind("pattern", v.pattern)});
}

void DecodeYAML(yaml::Decoder& d, const Node& n, rawManualPolicy& v) {
  d.Record<rawManualPolicy>(
      n, {Bind("roles", v.roles), Bind("require_human", v.require_human), Bind("confirm", v.confirm)});
}

void DecodeYAML(yaml::Decoder& d, const Node& n, rawAutomation& v) {
  d.Record<rawAutomation>(
      n, {Bind("description", v.description), Bind("on", v.on), Bind("paths", v.paths), Bind("changes", v.changes),
          Bind("refs", v.refs), Bind("inputs", v.inputs), Bind("manual", v.manual), Bind("secrets", v.secrets),
          Bind("reveal", v.reveal), Bind("network", v.network), Bind("egress", v.egress), Bind("checks", v.checks),
          Bind("concurrency", v.concurrency), Bind("concurrency_group", v.concurrency_group),
          Bind("timeout", v.timeout), Bind("retry", v.retry), Bind("action", v.action)});
}

void DecodeYAML(yaml::Decoder& d, const Node& n, rawFile& v) {
  d.Record<rawFile>(n, {Bind("version", v.version), Bind("automations", v.automations)});
}

// Errors come at two levels: a broken document, version or automations key sets err and leaves
// file empty, while a broken entry adds one problem and is skipped, with file still set.
PartialParse ParsePartial(std::string_view bytes) {
  PartialParse out;
  // Moves out away, so it may be called just once and as the return value.
  auto fail = [&out](std::string message) {
    out.err = Err(ParseError(std::move(message)));
    return std::move(out);
  };
  auto doc = yaml::Parse(bytes);
  if (!doc) return fail("parse automations yaml: " + doc.error().Text());
  rawFile file;
  {
    // This decoder is gone before the entries are used; file holds bare node pointers, so doc has
    // to live until the loop below ends.
    yaml::Decoder d(*doc);
    if (Err err = d.DecodeRoot(file)) return fail("parse automations yaml: " + err.Text());
  }
  if (!file.version) return fail("version is required");
  if (*file.version != 1) return fail(fmt::format("unsupported version {}", *file.version));
  if (!file.automations) return fail("automations is required");

  File result;
  yaml::ExpandLimits limits{kEntryMaxDepth, kEntryMaxNodes};
  yaml::ExpandBudget budget;
  budget.maxAliasNodes = std::max(kFileAliasNodesFloor, doc->NodeCount());
  // Twice the input wins over the 64 MiB floor once the file is larger than 32 MiB.
  budget.maxAliasBytes = std::max(kFileAliasBytesFloor, 2 * bytes.size());
  // The copies hold no aliases and are bounded above, so their decoding
  // needs no budget of its own.
  yaml::DecodeOptions entryOptions;
  entryOptions.maxVisits = SIZE_MAX;
  entryOptions.maxScalarBytes = SIZE_MAX;
  // The map yields names in byte order, so problems are listed and the shared budget is spent in
  // that order, not in file order.
  for (const auto& entry : *file.automations) {
    // Named, not bound: clang before 16 cannot capture a structured binding.
    const auto& name = entry.first;
    const auto& node = entry.second;
    auto problem = [&out, &name](std::string message) { out.problems.push_back({name, std::move(message)}); };
    if (!validName(name)) {
      problem("automation " + GoQuote(name) + ": names use letters, digits, _ and -");
      continue;
    }
    // The same budget is passed for each entry, so what one spends is gone for those after it. The
    // copy must outlive d, which reads from it.
    auto copy = yaml::ExpandAliases(*node, limits, &budget);
    if (!copy) {
      problem("automation " + name + ": " + copy.error().Text());
      continue;
    }
    rawAutomation raw;
    yaml::Decoder d(*copy, entryOptions);
    if (Err err = d.Decode(*copy->Root(), raw)) {
      problem("automation " + name + ": " + err.Text());
      continue;
    }
    auto a = parseAutomation(raw);
    if (!a) {
      problem("automation " + name + ": " + a.error().Text());
      continue;
    }
    result.Automations.emplace(name, std::move(*a));
  }
  out.file = std::move(result);
  return out;
}

}  // namespace tw::automationspec
