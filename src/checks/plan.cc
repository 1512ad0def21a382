// The plan resolver: discovery of the consulted folders, filing of each check
// and the required checks.
#include "checks/plan.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_set>

#include "base/files.h"
#include "base/filepath.h"
#include "base/glob.h"
#include "base/repo_path.h"
#include "base/strings.h"
#include "base/text.h"
#include "checks/parse.h"
#include "checks/parse_internal.h"
#include "checks/plan_internal.h"

namespace tw::checks {
namespace {

// Stands in for a build timeout of zero, which is how a parsed check says that it gave none.
constexpr Duration kDefaultBuildTimeout = std::chrono::minutes(30);

// A folder and what its checks.yaml resolved to.
struct discoveredFile {
  // Empty for the repository root, as logicalDir and discoverDirs write it.
  std::string dir;
  // Null means the file was parsed and fileHolder has its content; otherwise fileHolder stays
  // empty and only the error is used.
  const parseError* err = nullptr;  // a rejected file, kept alive by errHolder
  Err errHolder;
  File fileHolder;
};

// The root adds no prefix: "" and "lint" give "lint", while "a/b" and "lint" give "a/b/lint".
// splitQualifiedID undoes this at the last slash.
std::string qualifiedName(std::string_view dir, std::string_view local) {
  if (dir.empty()) return std::string(local);
  return std::string(dir) + "/" + std::string(local);
}

// Two spellings of a missing file, the file system's and this module's own. Any other read error
// is a real failure and must not pass for a folder without checks.
bool isAbsent(const Err& err) { return IsNotExist(err) || err.Is(ErrNotFound()); }

// The changed paths with the given prefix: a contiguous range of the sorted
// list.
std::pair<size_t, size_t> prefixRange(const std::vector<std::string>& sorted, const std::string& prefix) {
  // Requires byte order, which std::sort on strings gives. Strings that share a prefix are then
  // neighbours, and the first of them is the first string not below the prefix.
  auto lo = std::lower_bound(sorted.begin(), sorted.end(), prefix);
  auto hi = lo;
  if (!prefix.empty()) {
    // The first string above every string with this prefix.
    std::string next = prefix;
    while (!next.empty() && static_cast<unsigned char>(next.back()) == 0xff) next.pop_back();
    // Nothing is left when the prefix was made of 0xff bytes alone. No string can sort above all
    // its extensions, so the range runs to the end.
    if (next.empty()) {
      hi = sorted.end();
    } else {
      // Raising the last byte gives the upper bound: "src/" becomes "src0", because '0' follows
      // '/' in ASCII, so "src/a" is inside the range and "src0" is not. The cast to unsigned keeps
      // bytes above 0x7f in the order in which std::string compares them.
      next.back() = static_cast<char>(static_cast<unsigned char>(next.back()) + 1);
      hi = std::lower_bound(lo, sorted.end(), next);
    }
  } else {
    hi = sorted.end();
  }
  // Half-open index range; both ends are equal when nothing has the prefix.
  return {static_cast<size_t>(lo - sorted.begin()), static_cast<size_t>(hi - sorted.begin())};
}

// The text before the first glob metacharacter: every match begins with it.
std::string_view literalPrefix(std::string_view pattern) {
  size_t i = pattern.find_first_of("*?[{\\");
  return i == std::string_view::npos ? pattern : pattern.substr(0, i);
}

// Files the check in exactly one of Errored, Skipped, Triggered and Runnable. A fault of the check
// becomes an Errored entry, so the returned Err is empty on each path and one bad check does not
// stop the plan.
Err addCheck(Plan& plan, const std::string& dir, const std::string& name, const std::map<std::string, Service>& services,
             const std::vector<std::string>& changed, const Check& check, const std::vector<std::string>& included) {
  // Matching comes before the spec is built, so a check that no change touches is skipped even if
  // its spec could not be built.
  Result<bool> matched = checkMatchesChangedPaths(dir, check, changed);
  if (!matched.ok()) {
    plan.Errored.push_back({name, matched.error().Text()});
    return {};
  }
  if (!*matched) {
    std::string reason = check.Paths.empty() ? "no changed paths under " + (dir.empty() ? std::string("/") : dir)
                                             : "paths filter did not match changed paths";
    plan.Skipped.push_back({name, std::move(reason)});
    return {};
  }
  Result<CheckSpec> spec = buildCheckSpec(dir, name, services, check, included);
  if (!spec.ok()) {
    plan.Errored.push_back({name, spec.error().Text()});
    return {};
  }
  (check.StartedBy == "trigger" ? plan.Triggered : plan.Runnable).push_back(std::move(*spec));
  return {};
}

// Required names: slashes for backslashes, slashes trimmed at both ends,
// repeats dropped.
std::vector<std::string> normalizeRequiredChecks(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : names) {
    std::string n = slashes(raw);
    size_t b = n.find_first_not_of('/');
    size_t e = n.find_last_not_of('/');
    // "/a\b/" becomes "a/b". Only outer slashes are cut; a name made of slashes alone has no first
    // character to keep and turns empty.
    n = b == std::string::npos ? std::string() : n.substr(b, e - b + 1);
    // Goes back to the raw text so that such a name is still looked up and reported, not lost from
    // the plan.
    if (n.empty()) n = raw;
    if (seen.insert(n).second) out.push_back(std::move(n));
  }
  return out;
}

// "a/b/lint" gives "a/b" and "lint"; a name without a slash belongs to the root folder, written as
// "".
std::pair<std::string, std::string> splitQualifiedID(const std::string& name) {
  size_t slash = name.rfind('/');
  if (slash == std::string::npos) return {"", name};
  return {name.substr(0, slash), name.substr(slash + 1)};
}

// Handles a required check that discovery did not file, often because nothing changed in its
// folder. Here a missing file or definition is an Errored entry, whereas discovery passes over
// folders without a file. Only a read failure that is no parseError is returned and ends the plan.
Err fileRequiredCheck(const Context& ctx, ChecksResolver& resolver, const std::string& treeID, Plan& plan,
                      const std::string& name, const std::vector<std::string>& changed,
                      const std::vector<std::string>& included) {
  auto [dir, local] = splitQualifiedID(name);
  // A folder that is no repository path is never read.
  if (!dir.empty() && hasDotDotSegment(dir)) {
    plan.Errored.push_back({name, "required check has no definition in this revision"});
    return {};
  }
  std::string cfg = checksConfigPath(dir);
  tarnwickcfg::Resolved<File> r = resolver.Resolve(ctx, treeID, cfg);
  if (r.err) {
    if (r.err.As<parseError>() == nullptr) return Wrap(r.err, fmt::format("read checks file {}", cfg));
    // The whole file was rejected, so its message is filed under the required name, whether or not
    // the file would have defined that check.
    plan.Errored.push_back({name, r.err.Text()});
    return {};
  }
  if (r.ok) {
    // Set-aside checks are searched first: their names are known but absent from Checks, and
    // without this the entry would say that there is no definition.
    for (const CheckProblem& p : r.value.Problems) {
      if (p.Name == local) {
        plan.Errored.push_back({name, p.Message});
        return {};
      }
    }
    auto it = r.value.Checks.find(local);
    if (it != r.value.Checks.end()) {
      // Being required does not bypass the path filter: a check that no changed path matches still
      // lands in Skipped.
      return addCheck(plan, dir, qualifiedName(dir, local), r.value.Services, changed, it->second, included);
    }
  }
  plan.Errored.push_back({name, "required check has no definition in this revision"});
  return {};
}

}  // namespace

const Err& ErrNotFound() {
  static const Err kErr = MakeError("not found");
  return kErr;
}

// Brings a path to the one form the other functions compare: no leading or trailing slash, except
// for the root, which is "/". Thus "/src//a/" and "src/a" both give "src/a".
Result<std::string> cleanLogicalPath(std::string_view p) {
  if (p.empty()) return MakeError("path is empty");
  std::string s = slashes(p);
  // Must run before CleanPath, which would fold "a/../b" into "b" and hide the segment.
  if (hasDotDotSegment(s)) return MakeError("path contains .. segment");
  if (s[0] != '/') s.insert(s.begin(), '/');
  s = CleanPath(s);
  if (s == "/") return s;
  static constexpr std::string_view kLogicalRoot = "/__tarnwick_logical__/repo";
  // Canonical gets the path below a fixed placeholder root, which is then cut off again, so the
  // result is relative to the repository.
  Result<std::string> canon = Canonical(std::string(kLogicalRoot) + s);
  if (!canon.ok()) return canon.error();
  std::string_view rest = TrimPrefix(*canon, kLogicalRoot);
  rest = TrimPrefix(rest, "/");
  if (rest.empty()) return std::string("/");
  return std::string(rest);
}

Result<std::vector<std::string>> cleanLogicalPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  std::unordered_set<std::string> seen;
  seen.reserve(paths.size());
  for (const std::string& p : paths) {
    Result<std::string> c = cleanLogicalPath(p);
    // One bad path fails the whole list, with the path quoted as the caller wrote it.
    if (!c.ok()) return Wrap(c.error(), GoQuote(p));
    // Repeats are found after cleaning, so "/src" and "src/" count as one path, and the first one
    // fixes its place in the order.
    if (seen.insert(*c).second) out.push_back(std::move(*c));
  }
  return out;
}

// Accepts both spellings of the root, "" for folders and "/" for paths, and gives every other path
// a leading slash so that the two kinds can be compared.
std::string logicalAbs(std::string_view p) {
  if (p.empty() || p == "/") return "/";
  if (p[0] == '/') return CleanPath(p);
  return CleanPath("/" + std::string(p));
}

bool containsLogicalPath(std::string_view parent, std::string_view child) {
  return Contains(logicalAbs(parent), logicalAbs(child));
}

// The root has depth 0, "src" 1 and "src/a" 2. Outer slashes are ignored, but doubled inner ones
// would count, so the path should be cleaned first.
int logicalDepth(std::string_view p) {
  size_t b = p.find_first_not_of('/');
  if (b == std::string_view::npos) return 0;
  size_t e = p.find_last_not_of('/');
  std::string_view t = p.substr(b, e - b + 1);
  return 1 + static_cast<int>(std::count(t.begin(), t.end(), '/'));
}

// "src/a" gives "src", and "src" gives "". Folders write the root as "", while a changed path
// writes it as "/", so callers have to handle both.
std::string logicalDir(std::string_view p) {
  if (p == "/") return "";
  std::string parent = DirName(p);
  if (parent == "." || parent == "/") return "";
  return parent;
}

// Starts with the folder itself and ends with the root: "a/b" gives "a/b", "a" and "". The root is
// added after the loop, so it is there even for an empty argument.
std::vector<std::string> ancestorDirs(std::string_view d) {
  std::vector<std::string> out;
  std::string cur(d);
  while (!cur.empty() && cur != "/") {
    out.push_back(cur);
    cur = logicalDir(cur);
  }
  out.push_back("");
  return out;
}

Result<std::string> resolveLogicalPath(std::string_view dir, std::string_view p) {
  if (p.empty()) return MakeError("path is empty");
  std::string s = slashes(p);
  // Checked before the join, which could resolve the segment against the folder and leave no trace
  // of it.
  if (hasDotDotSegment(s)) return Errorf("path {} contains .. segment", GoQuote(p));
  // A leading slash means the repository root and ignores dir; otherwise "docker" in folder "svc"
  // becomes "svc/docker".
  if (s[0] == '/') return cleanLogicalPath(s);
  return cleanLogicalPath(JoinPath(logicalAbs(dir), s));
}

std::vector<std::string> collapsePrefixes(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  Result<std::vector<std::string>> cleaned = cleanLogicalPaths(paths);
  if (!cleaned.ok()) return {};
  std::vector<std::string> sorted = std::move(*cleaned);
  // Shallow paths come first, so a parent is already kept when its children are tested. {"a/b/c",
  // "a/b", "d"} sorts to "d", "a/b", "a/b/c", and the last one is dropped as lying inside "a/b".
  // Ties go by byte order to keep the result stable.
  std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
    int da = logicalDepth(a), db = logicalDepth(b);
    return da != db ? da < db : a < b;
  });
  std::vector<std::string> kept;
  for (const std::string& p : sorted) {
    bool inside = false;
    for (const std::string& k : kept) {
      if (containsLogicalPath(k, p)) {
        inside = true;
        break;
      }
    }
    if (!inside) kept.push_back(p);
  }
  return kept;
}

// Lists each folder that holds a changed path, directly or deeper down, once and root first. A
// change to "a/b/x.txt" gives "", "a" and "a/b". Without changes the list is empty and not even
// the root is consulted.
std::vector<std::string> discoverDirs(const std::vector<std::string>& sortedChanged) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> dirs;
  for (const std::string& p : sortedChanged) {
    // Ancestors of a folder already seen are seen too.
    for (std::string cur = logicalDir(p);; cur = logicalDir(cur)) {
      if (!seen.insert(cur).second) break;
      dirs.push_back(cur);
      if (cur.empty()) break;
    }
  }
  std::vector<std::pair<int, std::string>> keyed;
  keyed.reserve(dirs.size());
  // The depth is computed as an argument before emplace_back moves the string, since std::move
  // alone is only a cast.
  for (std::string& d : dirs) keyed.emplace_back(logicalDepth(d), std::move(d));
  std::sort(keyed.begin(), keyed.end());
  dirs.clear();
  for (auto& [depth, d] : keyed) dirs.push_back(std::move(d));
  return dirs;
}

// The root's file gets a leading slash, while other folders keep their form without one: "src"
// gives "src/.tarnwick/checks.yaml".
std::string checksConfigPath(std::string_view dir) {
  if (dir.empty() || dir == "/") return "/.tarnwick/checks.yaml";
  return std::string(dir) + "/.tarnwick/checks.yaml";
}

// Needs sortedChanged cleaned and in byte order, because each lookup is a binary search. Patterns
// are tried in turn and the first match returns, so an invalid glob is reported only if no earlier
// pattern matched.
Result<bool> checkMatchesChangedPaths(std::string_view dir, const Check& check,
                                      const std::vector<std::string>& sortedChanged) {
  bool root = dir.empty() || dir == "/";
  // The closing slash keeps "src2/a" from counting as a change under "src".
  std::string folderPrefix = root ? std::string() : std::string(dir) + "/";
  // The folder itself as a changed path: "." relative to it.
  std::string self = root ? "/" : std::string(dir);
  bool selfChanged = std::binary_search(sortedChanged.begin(), sortedChanged.end(), self);
  bool rootChanged = std::binary_search(sortedChanged.begin(), sortedChanged.end(), std::string("/"));
  // Without patterns, any change at or below the folder is enough; for the root that is any change
  // at all.
  if (check.Paths.empty()) {
    if (root) return !sortedChanged.empty();
    auto [lo, hi] = prefixRange(sortedChanged, folderPrefix);
    return selfChanged || lo < hi;
  }
  for (const std::string& pattern : check.Paths) {
    Result<Glob> g = Glob::Compile(pattern);
    if (!g.ok()) return Errorf("invalid paths glob {}", GoQuote(pattern));
    if (!pattern.empty() && pattern[0] == '/') {
      // Against every changed path in slash-rooted form; only those that
      // begin with the pattern's literal text can match.
      std::string_view lit = literalPrefix(pattern);
      auto [lo, hi] = prefixRange(sortedChanged, std::string(lit.substr(1)));
      // The root is stored as "/", which lies outside the range of a prefix such as "docs/", so it
      // is tried on its own.
      if (rootChanged && g->Match("/")) return true;
      std::string abs;
      for (size_t i = lo; i < hi; ++i) {
        if (sortedChanged[i] == "/") continue;
        abs.assign("/").append(sortedChanged[i]);
        if (g->Match(abs)) return true;
      }
      continue;
    }
    if (selfChanged && g->Match(".")) return true;
    auto [lo, hi] = prefixRange(sortedChanged, folderPrefix + std::string(literalPrefix(pattern)));
    for (size_t i = lo; i < hi; ++i) {
      const std::string& p = sortedChanged[i];
      // With an empty prefix the range may include the root entry, which was already tried as "."
      // above.
      if (p == "/") continue;
      if (g->Match(std::string_view(p).substr(folderPrefix.size()))) return true;
    }
  }
  return false;
}

// Turns the check's folder-relative paths into repository paths and collects what has to be
// materialized to run it. The first fault is returned, and addCheck files it under the check's
// name.
Result<CheckSpec> buildCheckSpec(std::string_view dir, const std::string& qualifiedName,
                                 const std::map<std::string, Service>& services, const Check& check,
                                 const std::vector<std::string>& included) {
  CheckSpec spec;
  Result<std::string> wd = resolveLogicalPath(dir, check.WorkingDir);
  if (!wd.ok()) return Wrap(wd.error(), "resolve working_dir");
  spec.WorkingDir = std::move(*wd);
  // The check's own folder is always needed, whatever include says.
  std::vector<std::string> mats{dir.empty() ? std::string("/") : std::string(dir)};
  for (const std::string& inc : check.Include) {
    Result<std::string> p = resolveLogicalPath(dir, inc);
    if (!p.ok()) return Wrap(p.error(), fmt::format("resolve include {}", GoQuote(inc)));
    mats.push_back(std::move(*p));
  }
  if (check.Build) {
    Result<std::string> ctxDir = resolveLogicalPath(dir, check.Build->Context);
    if (!ctxDir.ok()) return Wrap(ctxDir.error(), "resolve build context");
    ImageBuild b{*ctxDir, check.Build->Dockerfile, check.Build->Inputs, check.Build->Timeout};
    // Applied to the spec's copy only, so the parsed check keeps its zero.
    if (b.Timeout == Duration{0}) b.Timeout = kDefaultBuildTimeout;
    // A join with the root context "/" would give a leading slash, which other logical paths do
    // not have, so there the relative path is used as it is.
    auto under = [&](const std::string& rel) { return b.ContextDir == "/" ? rel : JoinPath(b.ContextDir, rel); };
    // Only the Dockerfile and the listed inputs are added, not the whole context folder.
    mats.push_back(under(b.Dockerfile));
    for (const std::string& in : b.Inputs) mats.push_back(under(in));
    spec.Build = std::move(b);
  }
  spec.MaterializePaths = collapsePrefixes(mats);
  for (const std::string& name : check.Services) {
    auto it = services.find(name);
    // Looks the name up in the map of the file that defines the check; services of other folders
    // are not seen.
    if (it == services.end()) return Errorf("service {} is not defined", GoQuote(name));
    const Service& s = it->second;
    spec.Services.push_back({name, s.Image, s.Env, s.Ready, s.ReadyTimeout, s.Memory});
  }
  // A single path outside the included ones is enough to set the flag. With an empty included list
  // the first path already sets it.
  for (const std::string& m : spec.MaterializePaths) {
    bool inside = std::any_of(included.begin(), included.end(),
                              [&](const std::string& inc) { return containsLogicalPath(inc, m); });
    if (!inside) {
      spec.OutOfSlice = true;
      break;
    }
  }
  // The remaining fields are copied unchanged. StartedBy is not among them: addCheck expresses it
  // through the list it puts the spec in.
  spec.Name = qualifiedName;
  spec.Run = check.Run;
  spec.Image = check.Image;
  spec.Setup = check.Setup;
  spec.Cache = check.Cache;
  spec.Env = check.Env;
  spec.Network = check.Network;
  spec.Memory = check.Memory;
  spec.CPUs = check.CPUs;
  spec.Timeout = check.Timeout;
  spec.Required = check.Required;
  return spec;
}

// The reader is captured by reference, so it must outlive the resolver.
std::unique_ptr<ChecksResolver> NewResolver(TreeReader& reader) {
  tarnwickcfg::ReadConfigFunc read = [&reader](const Context& ctx, const std::string& treeID,
                                               const std::string& path) -> Result<std::optional<std::string>> {
    Result<std::string> data = reader.ReadFile(ctx, treeID, path);
    if (!data.ok()) {
      // An absent file is a success with no content, which the callers see as neither err nor ok.
      // Other errors pass through and end the plan.
      if (isAbsent(data.error())) return std::optional<std::string>();
      return data.error();
    }
    return std::optional<std::string>(std::move(*data));
  };
  tarnwickcfg::ParseConfigFunc<File> parse = [](const std::string&, const std::string& bytes) {
    return ParsePartial(bytes);
  };
  return tarnwickcfg::NewResolver<File>("checks.yaml", std::move(read), std::move(parse));
}

Result<Plan> ResolvePlan(const Context& ctx, TreeReader* reader, const std::string& treeID,
                         const std::vector<std::string>& changedPaths, const std::vector<std::string>& includedPaths,
                         const std::vector<std::string>& requiredChecks) {
  if (reader == nullptr) return MakeError("tree reader is required");
  std::unique_ptr<ChecksResolver> resolver = NewResolver(*reader);
  return ResolveWithResolver(ctx, resolver.get(), treeID, changedPaths, includedPaths, requiredChecks);
}

// Works in three passes: resolve the file of each folder on the way to a change, file the checks
// those files define, then file the required checks not yet handled. A name is filed once, by
// whichever pass reaches it first.
Result<Plan> ResolveWithResolver(const Context& ctx, ChecksResolver* resolver, const std::string& treeID,
                                 const std::vector<std::string>& changedPaths,
                                 const std::vector<std::string>& includedPaths,
                                 const std::vector<std::string>& requiredChecks) {
  if (resolver == nullptr) return MakeError("checks resolver is required");
  Result<std::vector<std::string>> changed = cleanLogicalPaths(changedPaths);
  if (!changed.ok()) return Wrap(changed.error(), "clean changed paths");
  // Sorted after cleaning, since cleaning can change the order; discoverDirs and
  // checkMatchesChangedPaths are given this list.
  std::sort(changed->begin(), changed->end());
  Result<std::vector<std::string>> includedClean = cleanLogicalPaths(includedPaths);
  if (!includedClean.ok()) return Wrap(includedClean.error(), "clean included paths");
  std::vector<std::string> included = collapsePrefixes(*includedClean);

  std::vector<discoveredFile> found;
  for (const std::string& dir : discoverDirs(*changed)) {
    std::string cfg = checksConfigPath(dir);
    tarnwickcfg::Resolved<File> r = resolver->Resolve(ctx, treeID, cfg);
    if (r.err) {
      const parseError* pe = r.err.As<parseError>();
      // A rejected file concerns only its own checks, but a read failure leaves it unknown which
      // checks exist, so no plan is returned.
      if (pe == nullptr) return Wrap(r.err, fmt::format("read checks file {}", cfg));
      discoveredFile& d = found.emplace_back();
      d.dir = dir;
      d.errHolder = r.err;
      // Taken from the stored error, because r ends with this pass of the loop.
      d.err = d.errHolder.As<parseError>();
    } else if (r.ok) {
      discoveredFile& d = found.emplace_back();
      d.dir = dir;
      d.fileHolder = std::move(r.value);
    }
  }

  Plan plan;
  std::unordered_set<std::string> seen;
  for (discoveredFile& d : found) {
    if (d.err != nullptr) {
      std::vector<std::string> names;
      for (const std::string& n : d.err->checkNames) names.push_back(qualifiedName(d.dir, n));
      // When the reading stopped before the names were known, the file's own path stands in for
      // them, so the rejection still shows in the plan.
      if (names.empty()) names.push_back(checksConfigPath(d.dir));
      std::sort(names.begin(), names.end());
      for (const std::string& n : names) {
        // Marks the names as handled, so a required check from this file is not filed a second
        // time below.
        seen.insert(n);
        plan.Errored.push_back({n, d.err->Text()});
      }
      continue;
    }
    const File& f = d.fileHolder;
    for (const CheckProblem& p : f.Problems) {
      std::string n = qualifiedName(d.dir, p.Name);
      if (!seen.insert(n).second) continue;
      plan.Errored.push_back({n, p.Message});
    }
    for (const auto& [local, check] : f.Checks) {
      std::string n = qualifiedName(d.dir, local);
      if (!seen.insert(n).second) continue;
      if (Err err = addCheck(plan, d.dir, n, f.Services, *changed, check, included)) return err;
    }
  }

  // Normalized names have the same form as qualifiedName's results, which lets `seen` recognize
  // them. If a rejected file gave no names, its required checks are not in `seen` and get the
  // file's error under their own names.
  for (const std::string& name : normalizeRequiredChecks(requiredChecks)) {
    if (!seen.insert(name).second) continue;
    if (Err err = fileRequiredCheck(ctx, *resolver, treeID, plan, name, *changed, included)) return err;
  }
  return plan;
}

}  // namespace tw::checks
