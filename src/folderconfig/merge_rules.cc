// The merge.yaml parser, rule matching and lookup.
#include "folderconfig/merge_rules.h"

#include "base/glob.h"
#include "base/repo_path.h"
#include "base/strings.h"
#include "base/text.h"
#include "base/yaml_decode.h"

namespace tw::mergerules {
namespace {

constexpr std::string_view kFileName = ".tarnwick/merge.yaml";

struct rawRule {
  // The decoder puts this name in its messages, as in "field mode not found in type
  // mergerules.rawRule".
  static constexpr const char* kYAMLName = "mergerules.rawRule";
  std::vector<std::string> paths;
  std::string merge;
};

// A missing key is no decoding error: it leaves the field empty, and Parse reports it with the
// rule's number.
void DecodeYAML(yaml::Decoder& d, const yaml::Node& n, rawRule& r) {
  d.Record<rawRule>(n, {yaml::Bind("paths", r.paths), yaml::Bind("merge", r.merge)});
}

struct rawFile {
  static constexpr const char* kYAMLName = "mergerules.rawFile";
  // Zero stands for a missing version, which then fails the same check in Parse as a wrong one.
  int64_t version = 0;
  std::vector<rawRule> rules;
};

void DecodeYAML(yaml::Decoder& d, const yaml::Node& n, rawFile& f) {
  d.Record<rawFile>(n, {yaml::Bind("version", f.version), yaml::Bind("rules", f.rules)});
}

}  // namespace

Result<File> Parse(std::string_view dir, std::string_view bytes) {
  std::string_view d = dir;
  // "/acme" and "/acme/" name the same file in messages, and the root "" gives
  // "/.tarnwick/merge.yaml".
  if (!d.empty() && d.back() == '/') d.remove_suffix(1);
  const std::string file = std::string(d) + "/" + std::string(kFileName);

  rawFile raw;
  if (Err err = yaml::Unmarshal(bytes, raw)) return Wrap(err, file);
  if (raw.version != 1) return Errorf("{}: version must be 1", file);

  File f;
  // Kept with its trailing slash if it had one; Match trims its own copy.
  f.Dir = std::string(dir);
  for (size_t i = 0; i < raw.rules.size(); ++i) {
    const rawRule& r = raw.rules[i];
    // Messages count rules from 1.
    size_t n = i + 1;
    if (r.paths.empty()) return Errorf("rule {}: paths is required", n);
    for (const std::string& p : r.paths) {
      // A pattern may be megabytes: the message shows its ends.
      std::string shown = p.size() <= 160 ? GoQuote(p) : PathForMessage(p);
      // Patterns are tested against the path below Dir, so one rooted at "/" is refused before its
      // syntax is looked at.
      if (HasPrefix(p, "/")) return Errorf("rule {}: invalid pattern {} (relative globs such as **/go.sum)", n, shown);
      if (Err e = ValidateGlob(p)) {
        // A syntax error gives its bare reason, because the pattern is already in the message;
        // other errors give their whole text.
        const auto* g = e.As<GlobSyntaxError>();
        return Errorf("rule {}: invalid pattern {}: {} (relative globs such as **/go.sum)", n, shown,
                      g != nullptr ? g->reason() : e.Text());
      }
    }
    // The trimmed value is compared and stored, while the failures below quote r.merge with its
    // spaces as written.
    std::string merge = TrimSpace(r.merge);
    if (merge == kUnion || merge == kNewest || merge == kOurs) {
      f.Rules.push_back(Rule{r.paths, merge});
    } else if (HasPrefix(merge, "regenerate")) {
      // Matched by prefix, so "regenerate:x" gets this message rather than the list of valid
      // strategies.
      return Errorf(
          "rule {}: merge {} is not supported yet: nothing can write a check's output back to a change; use newest "
          "and let the check fail when the file is stale",
          n, GoQuote(r.merge));
    } else {
      return Errorf("rule {}: merge must be union, newest or ours, not {}", n, GoQuote(r.merge));
    }
  }
  return f;
}

// Order decides: rules are tried as written, and the first matching pattern ends the search, so a
// catch-all such as "**" belongs last.
std::optional<Strategy> File::Match(std::string_view path) const {
  std::string_view d = Dir;
  if (!d.empty() && d.back() == '/') d.remove_suffix(1);
  // The slash keeps /acmex/go.sum out of /acme. For the root, Dir "" gives the prefix "/", which
  // covers every path that starts with a slash.
  std::string prefix = std::string(d) + "/";
  if (!HasPrefix(path, prefix)) return std::nullopt;
  std::string_view rel = path.substr(prefix.size());
  for (const Rule& r : Rules) {
    for (const std::string& p : r.Paths) {
      Result<bool> m = GlobMatch(p, rel);
      // A pattern that cannot be evaluated counts as not matching, and the search goes on.
      if (m.ok() && *m) return r.Strategy;
    }
  }
  return std::nullopt;
}

std::vector<std::string> ConfigPaths(std::string_view path) { return tarnwickcfg::ConfigPaths("", path, kFileName); }

std::unique_ptr<FileResolver> NewResolver(ReadFunc read) {
  tarnwickcfg::ReadConfigFunc readConfig;
  // An empty read stays an empty readConfig. Wrapped in the lambda it would look callable and
  // throw std::bad_function_call when used.
  if (read) {
    // Captured by value because the resolver outlives this call.
    readConfig = [read](const Context&, const std::string&, const std::string& configPath) { return read(configPath); };
  }
  tarnwickcfg::ParseConfigFunc<std::shared_ptr<const File>> parse =
      [](const std::string& folder, const std::string& bytes) -> Result<std::shared_ptr<const File>> {
    Result<File> f = Parse(folder, bytes);
    if (!f.ok()) return f.error();
    // Shared and const, so holders of the parsed file can use the same rules without copying them.
    return std::make_shared<const File>(std::move(*f));
  };
  return tarnwickcfg::NewResolver<std::shared_ptr<const File>>(std::string(kFileName), std::move(readConfig),
                                                               std::move(parse));
}

Result<std::optional<Strategy>> LookupWithResolver(const Context& ctx, FileResolver& resolver, const std::string& treeID,
                                                   std::string_view account, std::string_view path) {
  auto nearest = resolver.Nearest(ctx, treeID, account, path);
  // The error is tested before ok, so a broken file is not taken for a missing one. No file at all
  // is a success with an empty strategy, the same answer as a file whose rules do not match.
  if (nearest.err) return nearest.err;
  if (!nearest.ok) return std::optional<Strategy>();
  return nearest.value->Match(path);
}

Result<std::optional<Strategy>> Lookup(std::string_view path, ReadFunc read) {
  auto resolver = NewResolver(std::move(read));
  return LookupWithResolver(Context::Background(), *resolver, "", "", path);
}

}  // namespace tw::mergerules
