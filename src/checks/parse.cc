// ParsePartial: the whole-file decode with the checks kept as nodes, then
// each check copied without aliases, emitted, decoded strictly on its own and
// normalised over the file's defaults.
#include "checks/parse.h"

#include <algorithm>
#include <optional>

#include <re2/re2.h>

#include "base/filepath.h"
#include "base/glob.h"
#include "base/strings.h"
#include "base/text.h"
#include "base/yaml.h"
#include "base/yaml_decode.h"
#include "checks/parse_internal.h"
#include "checks/validators.h"

namespace tw::checks {
namespace {

// The raw records hold the YAML values as written. Durations, sizes and paths stay text until the
// parse functions below validate them, so that an error can quote what the user wrote.
struct rawBuild {
  static constexpr const char* kYAMLName = "checks.rawBuild";
  std::string context;
  std::string dockerfile;
  std::vector<std::string> inputs;
  std::string timeout;
};
void DecodeYAML(yaml::Decoder& d, const yaml::Node& n, rawBuild& b) {
  d.Record<rawBuild>(n, {yaml::Bind("context", b.context), yaml::Bind("dockerfile", b.dockerfile),
                         yaml::Bind("inputs", b.inputs), yaml::Bind("timeout", b.timeout)});
}

// Plain booleans are enough here, since the defaults have no lower layer to inherit from; rawCheck
// needs optional ones.
struct rawDefaults {
  static constexpr const char* kYAMLName = "checks.rawDefaults";
  std::string image;
  std::optional<rawBuild> build;
  std::vector<std::string> setup;
  std::vector<std::string> cache;
  std::string timeout;
  std::map<std::string, std::string> env;
  bool network = false;
  std::string memory;
  std::string cpus;
  std::string started_by;
  bool required = false;
};
void DecodeYAML(yaml::Decoder& d, const yaml::Node& n, rawDefaults& r) {
  d.Record<rawDefaults>(n, {yaml::Bind("image", r.image), yaml::Bind("build", r.build), yaml::Bind("setup", r.setup),
                            yaml::Bind("cache", r.cache), yaml::Bind("timeout", r.timeout), yaml::Bind("env", r.env),
                            yaml::Bind("network", r.network), yaml::Bind("memory", r.memory),
                            yaml::Bind("cpus", r.cpus), yaml::Bind("started_by", r.started_by),
                            yaml::Bind("required", r.required)});
}

struct rawService {
  static constexpr const char* kYAMLName = "checks.rawService";
  std::string image;
  std::map<std::string, std::string> env;
  std::string ready;
  std::string ready_timeout;
  std::string memory;
};
void DecodeYAML(yaml::Decoder& d, const yaml::Node& n, rawService& s) {
  d.Record<rawService>(n, {yaml::Bind("image", s.image), yaml::Bind("env", s.env), yaml::Bind("ready", s.ready),
                           yaml::Bind("ready_timeout", s.ready_timeout), yaml::Bind("memory", s.memory)});
}

// The optional fields tell a missing key from a given one: no version is a different error from
// version 0, and an empty checks map is accepted where a missing one is not. The node pointers
// point into the parsed document, which must outlive this record.
struct rawFile {
  static constexpr const char* kYAMLName = "checks.rawFile";
  std::optional<int64_t> version;
  rawDefaults defaults;
  // Each check stays a node, decoded on its own later.
  std::optional<std::map<std::string, const yaml::Node*>> checks;
  std::map<std::string, rawService> services;
};
void DecodeYAML(yaml::Decoder& d, const yaml::Node& n, rawFile& f) {
  d.Record<rawFile>(n, {yaml::Bind("version", f.version), yaml::Bind("defaults", f.defaults),
                        yaml::Bind("checks", f.checks), yaml::Bind("services", f.services)});
}

// An optional field separates "not given", which inherits the file's default, from a given value
// that happens to be empty or false. For image, memory, cpus, timeout and started_by, the empty
// string itself means "not given", so a check cannot use it to clear a default.
struct rawCheck {
  static constexpr const char* kYAMLName = "checks.rawCheck";
  std::string description;
  std::string run;
  std::string image;
  std::optional<rawBuild> build;
  std::optional<std::vector<std::string>> setup;
  std::vector<std::string> services;
  std::optional<std::vector<std::string>> cache;
  std::vector<std::string> paths;
  std::vector<std::string> include;
  std::string working_dir;
  std::map<std::string, std::string> env;
  std::optional<bool> network;
  std::string memory;
  std::string cpus;
  std::string timeout;
  std::string started_by;
  std::optional<bool> required;
};
// A new key needs a binding here as well as a field, and parseCheck must then copy it into Check;
// otherwise its value never reaches the result.
void DecodeYAML(yaml::Decoder& d, const yaml::Node& n, rawCheck& c) {
  d.Record<rawCheck>(
      n, {yaml::Bind("description", c.description), yaml::Bind("run", c.run), yaml::Bind("image", c.image),
          yaml::Bind("build", c.build), yaml::Bind("setup", c.setup), yaml::Bind("services", c.services),
          yaml::Bind("cache", c.cache), yaml::Bind("paths", c.paths), yaml::Bind("include", c.include),
          yaml::Bind("working_dir", c.working_dir), yaml::Bind("env", c.env), yaml::Bind("network", c.network),
          yaml::Bind("memory", c.memory), yaml::Bind("cpus", c.cpus), yaml::Bind("timeout", c.timeout),
          yaml::Bind("started_by", c.started_by), yaml::Bind("required", c.required)});
}

const RE2& checkNamePattern() {
  static const RE2 re("^[a-zA-Z0-9_-]+$");
  return re;
}
const RE2& serviceNamePattern() {
  // Allows 1 to 63 characters, one at each end and up to 61 between, with a letter or digit first
  // and last: "db" and "my-db" match, "-db" and "db-" do not.
  static const RE2 re("^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$");
  return re;
}

// Looks for CR, LF and NUL only. The explicit length of 3 is needed because a view built from the
// bare literal would end before the NUL.
bool hasControl(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// "%s: %w" where the cause's text follows the prefix.
Err wrapf(const Err& cause, std::string prefix) { return WrapText(cause, prefix + cause.Text()); }

// Expects entries that validateCacheList has accepted. Cleaning gives one spelling for equal
// folders, so "/root//.cache" is stored as "/root/.cache".
std::vector<std::string> cleanedCache(const std::vector<std::string>& cache) {
  std::vector<std::string> out;
  out.reserve(cache.size());
  for (const std::string& c : cache) out.push_back(CleanPath(slashes(c)));
  return out;
}

// Changes the separators and nothing else: trigger paths may be glob patterns, so they are not
// cleaned as cache folders are.
std::vector<std::string> withSlashes(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  out.reserve(in.size());
  for (const std::string& p : in) out.push_back(slashes(p));
  return out;
}

// An absent build is passed through as an empty optional, not as an error, so callers need not
// test for it first. The context parameter is the prefix for messages and grows from "defaults" to
// "defaults build"; the context field of the raw record is the build folder.
Result<std::optional<Build>> parseBuild(std::string context, const std::optional<rawBuild>& raw) {
  if (!raw) return std::optional<Build>();
  context += " build";
  if (TrimSpace(raw->dockerfile).empty()) return Errorf("{}: dockerfile is required", context);
  std::string ctxDir = raw->context.empty() ? "." : raw->context;
  // The build folder alone may be absolute; the Dockerfile and the inputs have to be relative to
  // it.
  if (Err err = validateBuildPath(context, "context", ctxDir, true)) return err;
  if (Err err = validateBuildPath(context, "dockerfile", raw->dockerfile, false)) return err;
  for (const std::string& in : raw->inputs) {
    if (Err err = validateBuildPath(context, "input", in, false)) return err;
  }
  auto timeout = parseOptionalDuration(context + " timeout", raw->timeout);
  if (!timeout.ok()) return timeout.error();
  Build b;
  b.Context = slashes(ctxDir);
  b.Dockerfile = CleanPath(slashes(raw->dockerfile));
  for (const std::string& in : raw->inputs) b.Inputs.push_back(CleanPath(slashes(TrimSpace(in))));
  b.Timeout = *timeout;
  return std::optional<Build>(std::move(b));
}

// An error here rejects the whole file, because every check inherits from these values. What
// passes is taken over by parseCheck without being validated again, so a new default has to be
// validated here.
Result<Defaults> parseDefaults(const rawDefaults& raw) {
  auto timeout = parseOptionalDuration("defaults.timeout", raw.timeout);
  if (!timeout.ok()) return timeout.error();
  if (Err err = validateCacheList("defaults", raw.cache)) return err;
  if (!raw.image.empty() && raw.build) return MakeError("defaults: set image or build, not both");
  if (!raw.image.empty()) {
    if (Err err = ValidateImageRef(raw.image)) return wrapf(err, "defaults image: ");
  }
  if (Err err = ValidateSetupCommands(raw.setup)) return wrapf(err, "defaults ");
  if (Err err = ValidateEnvMap(raw.env)) return wrapf(err, "defaults env: ");
  if (!raw.memory.empty()) {
    // Parsed only to prove that the text is valid; the record keeps the text itself, as it does
    // for cpus.
    if (auto m = ParseMemoryBytes(raw.memory); !m.ok()) return wrapf(m.error(), "defaults memory: ");
  }
  if (!raw.cpus.empty()) {
    if (auto c = ParseCPUs(raw.cpus); !c.ok()) return wrapf(c.error(), "defaults cpus: ");
  }
  auto build = parseBuild("defaults", raw.build);
  if (!build.ok()) return build.error();
  // The fallback makes StartedBy non-empty from here on, and checks that do not set their own
  // inherit it.
  auto startedBy = parseStartedBy("defaults", raw.started_by, "patchset");
  if (!startedBy.ok()) return startedBy.error();
  Defaults d;
  d.Image = raw.image;
  d.Build = std::move(*build);
  d.Setup = raw.setup;
  d.Cache = cleanedCache(raw.cache);
  d.Timeout = *timeout;
  d.Env = raw.env;
  d.Network = raw.network;
  d.Memory = raw.memory;
  d.CPUs = raw.cpus;
  d.StartedBy = std::move(*startedBy);
  d.Required = raw.required;
  return d;
}

// One bad service fails the whole file, unlike a bad check, since the checks can name services and
// need the complete set to be tested against.
Result<std::map<std::string, Service>> parseServices(const std::map<std::string, rawService>& raw) {
  std::map<std::string, Service> out;
  for (const auto& [name, s] : raw) {
    std::string q = GoQuote(name);
    if (!RE2::FullMatch(name, serviceNamePattern())) {
      return Errorf("service {}: name must be a host name (lowercase letters, digits and -)", q);
    }
    if (s.image.empty()) return Errorf("service {}: image is required", q);
    if (Err err = ValidateImageRef(s.image)) return wrapf(err, fmt::format("service {} image: ", q));
    if (Err err = ValidateEnvMap(s.env)) return wrapf(err, fmt::format("service {} env: ", q));
    if (s.ready.find('\0') != std::string::npos) return Errorf("service {} ready must not contain NUL", q);
    if (!s.memory.empty()) {
      if (auto m = ParseMemoryBytes(s.memory); !m.ok()) return wrapf(m.error(), fmt::format("service {} memory: ", q));
    }
    auto ready = parseOptionalDuration(fmt::format("service {} ready_timeout", q), s.ready_timeout);
    if (!ready.ok()) return ready.error();
    // The values are matched to the fields by position, so this order must follow the declaration
    // of Service. A ready timeout that was not given is stored as zero.
    out[name] = Service{s.image, s.env, s.ready, *ready, s.memory};
  }
  return out;
}

// The steps of parseCheck that settle the image, build and services.
Err checkContainer(const std::string& q, const rawCheck& raw, const File& file, Check& c) {
  // Only the check's own two settings can conflict. An image here combined with a build from the
  // defaults is allowed, and the image wins.
  if (!raw.image.empty() && raw.build) return Errorf("check {}: set image or build, not both", q);
  // Starts from the defaults, and a setting of the check then replaces the pair as a whole: its
  // image drops an inherited build and its build clears an inherited image. As parseDefaults
  // refuses both together, the result never has both.
  c.Image = file.Defaults.Image;
  c.Build = file.Defaults.Build;
  if (!raw.image.empty()) {
    if (Err err = ValidateImageRef(raw.image)) return wrapf(err, fmt::format("check {} image: ", q));
    c.Image = raw.image;
    c.Build.reset();
  } else if (raw.build) {
    auto build = parseBuild(fmt::format("check {}", q), raw.build);
    if (!build.ok()) return build.error();
    c.Build = std::move(*build);
    c.Image.clear();
  }
  for (const std::string& svc : raw.services) {
    // Looks in the services already stored in the file record, so these must be parsed before the
    // first check.
    if (!file.Services.count(svc)) {
      return Errorf("check {} names service {}, which this file does not define", q, GoQuote(svc));
    }
  }
  // Tests the merged values, so an image or build from the defaults is enough. Setup commands
  // alone are not.
  if (!raw.services.empty() && c.Image.empty() && !c.Build) {
    return Errorf("check {}: services need a containerized check; set image or build", q);
  }
  c.Services = raw.services;
  return {};
}

// Lays one check over the file's defaults. Text values and optional fields replace the default
// when given, a given list replaces the whole inherited list, and env is merged key by key. The
// first error ends the parse of this check, and the caller records it as a problem.
Result<Check> parseCheck(const std::string& name, const rawCheck& raw, const File& file) {
  const Defaults& def = file.Defaults;
  std::string q = GoQuote(name);
  if (TrimSpace(raw.run).empty()) return Errorf("check {} run is required", q);
  if (raw.run.find('\0') != std::string::npos) return Errorf("check {} run must not contain NUL", q);
  for (const std::string& p : raw.paths) {
    // The trigger paths are also validated as globs; include and working_dir are not.
    if (Err err = validatePathValue(name, "paths", p, true)) return err;
  }
  for (const std::string& p : raw.include) {
    if (Err err = validatePathValue(name, "include", p, false)) return err;
  }
  if (raw.cache) {
    // Only the check's own list needs validation, as an inherited one went through the same test
    // in parseDefaults.
    if (Err err = validateCacheList(fmt::format("check {}", q), *raw.cache)) return err;
  }
  std::string workingDir = raw.working_dir.empty() ? "." : raw.working_dir;
  if (Err err = validatePathValue(name, "working_dir", workingDir, false)) return err;
  Check c;
  c.Timeout = def.Timeout;
  if (!raw.timeout.empty()) {
    auto t = parseOptionalDuration(fmt::format("check {} timeout", q), raw.timeout);
    if (!t.ok()) return t.error();
    c.Timeout = *t;
  }
  if (Err err = checkContainer(q, raw, file, c)) return err;
  c.Setup = def.Setup;
  // Tests whether the list was given, not whether it has entries: "setup: []" removes the
  // inherited commands, while leaving the key out keeps them.
  if (raw.setup) {
    if (Err err = ValidateSetupCommands(*raw.setup)) return wrapf(err, fmt::format("check {} ", q));
    c.Setup = *raw.setup;
  }
  // An explicit false in the check beats a default of true, which is why the raw fields are
  // optional.
  c.Network = raw.network.value_or(def.Network);
  c.Required = raw.required.value_or(def.Required);
  c.Memory = def.Memory;
  if (!raw.memory.empty()) {
    if (auto m = ParseMemoryBytes(raw.memory); !m.ok()) return wrapf(m.error(), fmt::format("check {} memory: ", q));
    c.Memory = raw.memory;
  }
  c.CPUs = def.CPUs;
  if (!raw.cpus.empty()) {
    if (auto v = ParseCPUs(raw.cpus); !v.ok()) return wrapf(v.error(), fmt::format("check {} cpus: ", q));
    c.CPUs = raw.cpus;
  }
  if (Err err = ValidateEnvMap(raw.env)) return wrapf(err, fmt::format("check {} env: ", q));
  auto startedBy = parseStartedBy(fmt::format("check {}", q), raw.started_by, def.StartedBy);
  if (!startedBy.ok()) return startedBy.error();
  c.StartedBy = std::move(*startedBy);
  c.Description = raw.description;
  c.Run = raw.run;
  c.Env = def.Env;
  // With defaults A=1 and B=2, a check that sets B=3 ends up with A=1 and B=3. A check can
  // override an inherited variable but not remove it.
  for (const auto& [k, v] : raw.env) c.Env[k] = v;
  c.Cache = raw.cache ? cleanedCache(*raw.cache) : def.Cache;
  c.Paths = withSlashes(raw.paths);
  c.Include = withSlashes(raw.include);
  c.WorkingDir = slashes(workingDir);
  return c;
}

// One check's node: copied without aliases (bounded per check and by the
// file's budget), emitted, and decoded strictly on its own.
Err decodeCheck(const yaml::Node* node, yaml::ExpandBudget& budget, rawCheck& out) {
  const yaml::Node* target = yaml::Resolve(node);
  // A check without a body is not an error at this point. The record keeps its initial values, and
  // parseCheck then refuses it because run is empty.
  if (target == nullptr || target->IsNull()) return {};
  // The budget is passed by reference and shared by the checks of a file, so that many small
  // checks repeating one large alias are limited together and not only one by one.
  Result<yaml::Document> copy = yaml::ExpandAliases(*node, {}, &budget);
  if (!copy.ok()) return copy.error();
  // The copy goes through text and a fresh parse so that the decoder works on a self-contained
  // document, with the check as its root and no aliases into the rest of the file.
  Result<std::string> text = yaml::Emit(*copy->Root());
  if (!text.ok()) return text.error();
  Result<yaml::Document> doc = yaml::Parse(*text);
  if (!doc.ok()) return doc.error();
  yaml::Decoder d(*doc);
  Err err = d.DecodeRoot(out);
  // An empty document is reported with this text, and it is treated like the null node above.
  if (err && err.Text() == "EOF") return {};
  return err;
}

}  // namespace

std::string slashes(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Leading slashes are removed first so that an absolute path is judged by its segments and not by
// being absolute; whether that is allowed is left to the callers.
bool hasDotDotSegment(std::string_view p) {
  while (!p.empty() && p[0] == '/') p.remove_prefix(1);
  return !PathInside(p, {.noDotDot = true});
}

// "automation" is accepted as another word for "trigger" and stored as that, so later code has two
// values to compare with, not three. An empty value takes the fallback.
Result<std::string> parseStartedBy(std::string_view context, std::string_view value, std::string_view def) {
  if (value.empty()) return std::string(def.empty() ? "patchset" : def);
  if (value == "patchset") return std::string("patchset");
  if (value == "trigger" || value == "automation") return std::string("trigger");
  return Errorf("{} started_by {} (use patchset or automation)", context, GoQuote(value));
}

// Absent text gives zero, which the records use for "not given". Text that is present but does not
// parse is an error and never falls back to zero.
Result<Duration> parseOptionalDuration(std::string_view context, std::string_view text) {
  if (text.empty()) return Duration{0};
  Result<Duration> d = ParseDuration(text);
  if (!d.ok()) return wrapf(d.error(), fmt::format("{}: parse duration {}: ", context, GoQuote(text)));
  return *d;
}

Err validatePathValue(std::string_view check, std::string_view field, std::string_view value, bool glob) {
  std::string q = GoQuote(check);
  if (value.empty()) return Errorf("check {} {} contains empty path", q, field);
  if (hasControl(value)) return Errorf("check {} {} {} contains control characters", q, field, GoQuote(value));
  // Backslashes are converted before the segment test; otherwise ".." in "a\..\b" would not stand
  // as a segment of its own. The messages still quote the value as it was written.
  std::string p = slashes(value);
  if (hasDotDotSegment(p)) return Errorf("check {} {} {} contains .. segment", q, field, GoQuote(value));
  if (glob && ValidateGlob(p)) return Errorf("check {} {} {} is an invalid glob", q, field, GoQuote(value));
  return {};
}

Err validateCacheList(std::string_view context, const std::vector<std::string>& cache) {
  for (const std::string& entry : cache) {
    // Comes first because the test for a leading slash below reads the first character.
    if (entry.empty()) return Errorf("{} cache contains empty path", context);
    std::string q = GoQuote(entry);
    if (hasControl(entry)) return Errorf("{} cache {} contains control characters", context, q);
    std::string p = slashes(entry);
    if (p[0] != '/') return Errorf("{} cache {} must be an absolute container path", context, q);
    if (hasDotDotSegment(p)) return Errorf("{} cache {} contains .. segment", context, q);
    // Compares the cleaned form, so other spellings of the root such as "/./" are refused too.
    if (CleanPath(p) == "/") return Errorf("{} cache {} must not be the container root", context, q);
  }
  return {};
}

Err validateBuildPath(std::string_view context, std::string_view field, std::string_view value, bool allowAbs) {
  if (hasControl(value)) return Errorf("{}: {} {} contains control characters", context, field, GoQuote(value));
  // Blanks around the value are ignored when judging it, so a value of blanks alone counts as
  // empty. That test has to come before the first character is read.
  std::string p = slashes(TrimSpace(value));
  if (p.empty()) return Errorf("{}: {} is empty", context, field);
  if (p[0] == '/' && !allowAbs) {
    return Errorf("{}: {} {} must be relative to the build context", context, field, GoQuote(value));
  }
  if (hasDotDotSegment(p)) return Errorf("{}: {} {} contains .. segment", context, field, GoQuote(value));
  return {};
}

Result<File> ParsePartial(std::string_view data) {
  return parsePartialWithBudget(data, kFileCopyNodeBudget, kFileCopyByteBudget);
}

// Separates two kinds of failure. A problem with the YAML, version, defaults or services makes the
// whole call fail, while a problem within one check is recorded in Problems and the others are
// still parsed. A successful result can therefore hold problems, or no checks at all, and callers
// have to look at both lists.
Result<File> parsePartialWithBudget(std::string_view data, size_t maxNodes, size_t maxScalarBytes) {
  // Must stay alive until the loop at the end is done, since the check nodes in the raw record
  // point into it.
  Result<yaml::Document> doc = yaml::Parse(data);
  rawFile raw;
  Err err = doc.ok() ? yaml::Decoder(*doc).DecodeRoot(raw) : doc.error();
  if (err) return parseError(wrapf(err, "parse checks yaml: ").Text(), {});

  std::vector<std::string> names;
  // Collected before the version is tested, so that the file-level errors below can carry the
  // names of the checks they affect.
  if (raw.checks) {
    for (const auto& [name, node] : *raw.checks) names.push_back(name);
  }
  if (!raw.version) return parseError("version is required", names);
  if (*raw.version != 1) return parseError(fmt::format("unsupported version {}", *raw.version), names);
  if (!raw.checks) return parseError("checks is required", {});

  File file;
  file.Version = 1;
  // Defaults and services are stored before the loop because parseCheck reads both from the file
  // record.
  auto defaults = parseDefaults(raw.defaults);
  if (!defaults.ok()) return parseError(defaults.error().Text(), names);
  file.Defaults = std::move(*defaults);
  auto services = parseServices(raw.services);
  if (!services.ok()) return parseError(services.error().Text(), names);
  file.Services = std::move(*services);

  // Created once, outside the loop, so that it limits the whole file. The map iterates by name, so
  // the checks draw on it in name order and not in the order they were written.
  yaml::ExpandBudget budget{maxNodes, maxScalarBytes};
  for (const auto& [name, node] : *raw.checks) {
    std::string q = GoQuote(name);
    if (!RE2::FullMatch(name, checkNamePattern())) {
      file.Problems.push_back({name, fmt::format("check {} has invalid local name", q)});
      continue;
    }
    rawCheck rc;
    if (Err derr = decodeCheck(node, budget, rc)) {
      // The decode error does not name the check, so a prefix is added here; the messages of
      // parseCheck already contain the name and are stored unchanged.
      file.Problems.push_back({name, fmt::format("check {}: {}", q, derr.Text())});
      continue;
    }
    Result<Check> c = parseCheck(name, rc, file);
    if (!c.ok()) {
      file.Problems.push_back({name, c.error().Text()});
      continue;
    }
    // Reached only when all steps passed, so a name ends up either here or in Problems, never in
    // both.
    file.Checks.emplace(name, std::move(*c));
  }
  return file;
}

}  // namespace tw::checks
