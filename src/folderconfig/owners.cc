// The owners.yaml parser.
#include "folderconfig/owners.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_set>

#include "base/filepath.h"
#include "base/glob.h"
#include "base/strings.h"
#include "base/text.h"
#include "base/yaml_decode.h"

namespace tw::owners {
namespace {

// A rule as the YAML spells it, before any check. The two counts are optional so that Parse can
// tell a missing key from a written 0: without `require` a rule gets 1, with `require: 0` it keeps
// 0.
struct rawRule {
  // Shown to the user in decode errors, as in "field require_humans not found in type
  // owners.rawRule".
  static constexpr const char* kYAMLName = "owners.rawRule";
  std::vector<std::string> paths;
  std::vector<std::string> owners;
  std::optional<int64_t> require;
  std::optional<int64_t> require_human;
};

void DecodeYAML(yaml::Decoder& d, const yaml::Node& n, rawRule& r) {
  d.Record<rawRule>(n, {yaml::Bind("paths", r.paths), yaml::Bind("owners", r.owners),
                        yaml::Bind("require", r.require), yaml::Bind("require_human", r.require_human)});
}

struct rawFile {
  static constexpr const char* kYAMLName = "owners.rawFile";
  // Starts at 0 so that a file without the key fails Parse's test for version 1.
  int64_t version = 0;
  std::vector<rawRule> owners;
};

void DecodeYAML(yaml::Decoder& d, const yaml::Node& n, rawFile& f) {
  d.Record<rawFile>(n, {yaml::Bind("version", f.version), yaml::Bind("owners", f.owners)});
}

// The approval counts travel as 32-bit numbers in the configuration schema
// and on the server; a larger count could never be met and would be read
// back as a different rule.
constexpr int64_t kMaxCount = std::numeric_limits<int32_t>::max();

// Writes the trimmed pattern to `out` only when every check passes. Messages quote the pattern as
// written, with its spaces, so the user can find it in the file.
Err checkPattern(const std::string& file, size_t n, const std::string& written, std::string* out) {
  std::string p = TrimSpace(written);
  if (p.empty()) return Errorf("{}: rule {}: paths must not contain empty patterns", file, n);
  // The explicit length 3 keeps the NUL in the searched set; a plain literal would end before it.
  if (p.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return Errorf("{}: rule {}: pattern {} contains control characters", file, n, GoQuote(written));
  }
  if (p[0] == '/') return Errorf("{}: rule {}: invalid pattern {} (must be relative, without leading /)", file, n, GoQuote(written));
  // This looks for the substring, so a name such as a..b is refused as well as docs/../x.
  if (p.find("..") != std::string::npos) {
    return Errorf("{}: rule {}: invalid pattern {} (must not contain ..)", file, n, GoQuote(written));
  }
  if (ValidateGlob(p)) return Errorf("{}: rule {}: invalid pattern {}", file, n, GoQuote(written));
  *out = std::move(p);
  return {};
}

// A missing key passes and leaves the default to Parse. 0 and 2147483647 are both accepted;
// 4294967297 is refused, since cut to 32 bits it would read as 1.
Err checkCount(const std::string& file, size_t n, const char* key, const std::optional<int64_t>& v) {
  if (!v) return {};
  if (*v < 0) return Errorf("{}: rule {}: {} must not be negative", file, n, key);
  if (*v > kMaxCount) return Errorf("{}: rule {}: {} must not exceed {}", file, n, key, kMaxCount);
  return {};
}

}  // namespace

std::string normalizeDir(std::string_view folder) {
  std::string s(folder);
  std::replace(s.begin(), s.end(), '\\', '/');
  s = TrimSpace(s);
  if (s.empty() || s == "/") return "/";
  std::string_view v = s;
  // Removing one slash and adding one gives acme and /acme the same rooted form. CleanPath then
  // has a root that .. cannot climb above: /acme/../.. ends as "/".
  if (v.front() == '/') v.remove_prefix(1);
  return CleanPath("/" + std::string(v));
}

Result<File> Parse(std::string_view folder, std::string_view bytes) {
  File f;
  f.Dir = normalizeDir(folder);
  std::string_view dir = f.Dir;
  // The root is the one folder that ends in a slash; dropping it avoids //.tarnwick/owners.yaml in
  // messages.
  if (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  const std::string file = std::string(dir) + "/.tarnwick/owners.yaml";

  rawFile raw;
  if (Err err = yaml::Unmarshal(bytes, raw)) return Wrap(err, file);
  if (raw.version != 1) return Errorf("{}: version must be 1", file);

  for (size_t i = 0; i < raw.owners.size(); ++i) {
    const rawRule& r = raw.owners[i];
    size_t n = i + 1;
    Rule rule;
    if (r.paths.empty()) return Errorf("{}: rule {}: paths is required", file, n);
    for (const std::string& written : r.paths) {
      std::string p;
      if (Err err = checkPattern(file, n, written, &p)) return err;
      rule.Paths.push_back(std::move(p));
    }
    if (r.owners.empty()) return Errorf("{}: rule {}: owners is required", file, n);
    std::unordered_set<std::string> taken;
    for (const std::string& written : r.owners) {
      // Trimming and lower-casing come before the duplicate test, so Alice, 'alice ' and BOB
      // become alice, bob.
      std::string o = ToLowerUnicode(TrimSpace(written));
      if (o.empty()) return Errorf("{}: rule {}: owners must not contain empty entries", file, n);
      // insert copies `o` into the set, which leaves the string free to be moved into the rule.
      // Owners keep the order of their first occurrence.
      if (taken.insert(o).second) rule.Owners.push_back(std::move(o));
    }
    if (Err err = checkCount(file, n, "require", r.require)) return err;
    if (Err err = checkCount(file, n, "require_human", r.require_human)) return err;
    rule.Require = r.require.value_or(1);
    rule.RequireHuman = r.require_human.value_or(0);
    f.Rules.push_back(std::move(rule));
  }
  return f;
}

}  // namespace tw::owners
