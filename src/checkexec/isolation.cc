/*
 * Decides where a check may run, which environment it gets and how much memory and processor time
 * it may ask for. workspaceDir turns a logical folder into a host path in stages: the text is
 * cleaned, compared lexically, walked beneath the opened root, and the resolved result is compared
 * once more. A host check's environment is built in layers, from containerClientEnv through
 * RepoCodeEnv to the check's own variables, while a container's variables travel in a file. That
 * file is the one thing left behind by a call, and it lasts until its cleanup runs.
 */
#include "checkexec/isolation.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/number_format.h"
#include "base/process.h"
#include "base/random.h"
#include "base/repo_code.h"
#include "base/strings.h"
#include "base/text.h"
#include "checks/validators.h"
#include "workspace/confined.h"

namespace tw::checkexec {
namespace {

// 16 shifted by 30 bits is 16 GiB, or 17179869184 bytes. The cast comes before the shift because
// the result does not fit a 32-bit int.
constexpr int64_t kDefaultMaxMemory = int64_t(16) << 30;
constexpr double kDefaultMaxCPUs = 8;

// Only carriage return, line feed and NUL count; a tab passes. The explicit length keeps the NUL
// in the searched set.
bool hasControl(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// realpath(3); the errno of its failure.
Result<std::string> resolveLinks(const std::string& p) {
  // Given a null buffer, realpath allocates the result itself, so it has to be released with free.
  // It fails when a part of the path does not exist, which callers tell apart with IsNotExist.
  std::unique_ptr<char, decltype(&::free)> r(::realpath(p.c_str(), nullptr), &::free);
  if (!r) return SysError("lstat", p);
  return std::string(r.get());
}

std::string nameOf(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

}  // namespace

// A variable holding only blanks reads the same as an unset one, so callers fall back to their
// defaults for both.
std::string setting(const char* name) {
  const char* v = std::getenv(name);
  return v ? TrimSpace(v) : std::string();
}

// Works on the text alone and leaves links as they are. If the current folder cannot be read, a
// relative path is taken from "/".
std::string absPath(std::string_view p) {
  if (IsAbsPath(p)) return CleanPath(p);
  char buf[PATH_MAX];
  std::string cwd = ::getcwd(buf, sizeof buf) ? buf : "/";
  return CleanPath(cwd + "/" + std::string(p));
}

// Drops the shared leading segments, then climbs once for each base segment left. From /w/a to
// /w/b/c one segment is shared, giving "../b/c"; equal paths give ".".
std::string relPath(const std::string& base, const std::string& target) {
  auto segs = [](const std::string& p) {
    std::vector<std::string> out;
    for (auto& s : Split(p, "/")) {
      if (!s.empty()) out.push_back(std::move(s));
    }
    return out;
  };
  auto b = segs(base), t = segs(target);
  size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  std::vector<std::string> out(b.size() - common, "..");
  out.insert(out.end(), t.begin() + static_cast<std::ptrdiff_t>(common), t.end());
  return out.empty() ? "." : Join(out, "/");
}

std::string logicalPathRel(std::string_view path) {
  std::string s = TrimSpace(path);
  std::replace(s.begin(), s.end(), '\\', '/');
  if (!s.empty() && s[0] == '/') s.erase(0, 1);
  // The slash put in front is what stops climbing: "..\x" becomes "/../x", which cleans to "/x"
  // and is returned as "x".
  std::string clean = CleanPath("/" + s);
  return clean == "/" ? "." : clean.substr(1);
}

Err lexicalInside(const std::string& root, const std::string& target) {
  std::string rel = relPath(CleanPath(root), CleanPath(target));
  // The slash in "../" matters: a folder named "..x" below the root is a plain name and stays
  // allowed.
  if (rel == ".." || HasPrefix(rel, "../") || IsAbsPath(rel)) {
    return Errorf("working directory escapes workspace: {}", target);
  }
  return {};
}

Err ensureInside(const std::string& root, const std::string& target) {
  std::string absRoot = absPath(root), absTarget = absPath(target);
  if (Err e = lexicalInside(absRoot, absTarget)) return e;
  auto resolvedRoot = resolveLinks(absRoot);
  if (!resolvedRoot) {
    // A root that does not exist has no links to follow, so the lexical answer stands.
    if (IsNotExist(resolvedRoot.error())) return {};
    return Wrap(resolvedRoot.error(), "resolve root symlinks");
  }
  // Taken between the unresolved paths and then walked beneath the resolved root, so a root
  // reached through a link still works.
  std::string rel = relPath(absRoot, absTarget);
  if (rel == ".") return {};
  auto h = workspace::ConfinedRoot::Open(*resolvedRoot);
  if (!h) return Wrap(h.error(), "open workspace root");
  // Every existing link on the way is followed beneath the root; one that is
  // absolute or climbs out is refused.
  auto resolved = h->ResolveBeneath(rel);
  if (!resolved) return Wrap(resolved.error(), fmt::format("working directory escapes workspace: {}", target));
  return {};
}

Result<std::string> workspaceDir(const std::string& root, std::string_view logicalDir) {
  if (TrimSpace(root).empty()) return MakeError("workspace root is required");
  if (hasControl(logicalDir)) return MakeError("working directory contains control characters");
  std::string absRoot = absPath(root);
  std::string resolvedRoot = absRoot;
  auto r = resolveLinks(absRoot);
  if (r) {
    resolvedRoot = *r;
  } else if (!IsNotExist(r.error())) {
    return Wrap(r.error(), "resolve workspace root symlinks");
  }
  std::string rel = logicalPathRel(logicalDir);
  std::string target = rel == "." ? resolvedRoot : CleanPath(resolvedRoot + "/" + rel);
  if (Err e = ensureInside(resolvedRoot, target)) return e;
  auto resolvedTarget = resolveLinks(target);
  // A folder that cannot be resolved, such as one not created yet, is returned unresolved;
  // ensureInside has already accepted it.
  if (!resolvedTarget) return target;
  // The returned path comes from this second resolution and not from the walk above, so it is
  // compared with the root on its own.
  if (Err e = lexicalInside(resolvedRoot, *resolvedTarget)) return e;
  return *resolvedTarget;
}

bool isBlockedHostEnvKey(std::string_view name) {
  std::string k = ToUpperASCII(name);
  if (HasPrefix(k, "LD_") || HasPrefix(k, "DYLD_")) return true;
  static const char* const kBlocked[] = {"ENV",         "IFS",        "CDPATH",      "LOCPATH",
                                         "NLSPATH",     "BASH_ENV",   "GCONV_PATH",  "HOSTALIASES",
                                         "LOCALDOMAIN", "RES_OPTIONS"};
  return std::any_of(std::begin(kBlocked), std::end(kBlocked), [&](const char* b) { return k == b; });
}

std::vector<std::string> containerClientEnv() {
  std::vector<std::string> out;
  for (auto& e : Environ()) {
    // The whole entry is tested, so a line break in the value drops the variable as well.
    if (hasControl(e)) continue;
    size_t eq = e.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    if (isBlockedHostEnvKey(std::string_view(e).substr(0, eq))) continue;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> envPairs(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  // The map iterates in ascending key order, which gives the pairs theirs.
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

Result<std::vector<std::string>> hostEnv(const std::map<std::string, std::string>& env, const std::string& home,
                                         const std::string& tmp) {
  if (Err e = checks::ValidateEnvMap(env)) return e;
  for (const auto& [k, v] : env) {
    // A blocked name set by the check is an error, whereas one inherited from the host is silently
    // left out.
    if (isBlockedHostEnvKey(k)) return Errorf("env variable {} is not permitted in check environment", GoQuote(k));
  }
  std::vector<std::string> out;
  // Commands from repository files never see a sign-in or a credential of
  // this machine, nor its HOME.
  for (auto& e : RepoCodeEnv(containerClientEnv(), home, tmp)) {
    // Skipping names that the check sets keeps two entries for one name out of the list: with
    // PATH=/opt/bin in env, the host's PATH is dropped here and the check's is added below.
    if (env.count(nameOf(e))) continue;
    out.push_back(std::move(e));
  }
  for (auto& p : envPairs(env)) out.push_back(std::move(p));
  return out;
}

Result<envFile> writeContainerEnvFile(const std::map<std::string, std::string>& env) {
  if (Err e = checks::ValidateEnvMap(env)) return e;
  envFile f;
  // Callers run the cleanup without testing for a file, so it must be callable even when env is
  // empty.
  f.cleanup = [] {};
  if (env.empty()) return f;
  std::string dir = setting("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  // Created exclusively under a name of random digits, 0600 from the start.
  std::string tmpl;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    auto rnd = RandomBytes(8);
    if (!rnd) return Wrap(rnd.error(), "create container env file");
    uint64_t n = 0;
    // Joins the eight bytes into one number; the remainder below leaves at most ten digits.
    for (unsigned char c : *rnd) n = (n << 8) | c;
    tmpl = CleanPath(dir + "/tarnwick-ci-env-" + std::to_string(n % 10000000000ULL));
    fd = ::open(tmpl.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only a name already taken is worth another try. Any other failure would repeat, so the loop
    // stops with errno intact for the message.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Wrap(SysError("open", tmpl), "create container env file");
  UniqueFd owned(fd);
  auto removeIt = [&] { ::unlink(tmpl.c_str()); };
  // The mode given to open is narrowed by the umask; this sets it exactly.
  if (::fchmod(fd, 0600) != 0) {
    Err e = SysError("chmod", tmpl);
    removeIt();
    return Wrap(e, "chmod container env file");
  }
  std::string text;
  // One line per variable holds only because ValidateEnvMap has refused values with line breaks.
  for (const auto& p : envPairs(env)) text += p + "\n";
  if (Err e = WriteAll(fd, text, tmpl)) {
    removeIt();
    return Wrap(e, "write container env file");
  }
  // Ownership is released first so that the descriptor is not closed twice. The result is checked
  // because a write error may surface only at close.
  if (::close(owned.release()) != 0) {
    Err e = SysError("close", tmpl);
    removeIt();
    return Wrap(e, "close container env file");
  }
  f.path = tmpl;
  // Shared by all copies of the cleanup: runContainer holds one in a guard and one in its stop
  // callback, and the first to run disarms the other.
  auto done = std::make_shared<bool>(false);
  f.cleanup = [path = tmpl, done] {
    if (*done) return;
    *done = true;
    ::unlink(path.c_str());
  };
  return f;
}

int64_t runnerMaxMemoryBytes() {
  std::string v = setting("TARNWICK_CHECK_MAX_MEMORY");
  if (v.empty()) return kDefaultMaxMemory;
  auto n = checks::ParseMemoryBytes(v);
  // A setting that cannot be read gives the default maximum and no error, so a typing mistake does
  // not lift the cap.
  return n ? *n : kDefaultMaxMemory;
}

double runnerMaxCPUs() {
  std::string v = setting("TARNWICK_CHECK_MAX_CPUS");
  if (v.empty()) return kDefaultMaxCPUs;
  auto n = checks::ParseCPUs(v);
  return n ? *n : kDefaultMaxCPUs;
}

Result<std::string> cappedMemoryLimit(std::string_view value, std::string_view def) {
  auto n = checks::ParseMemoryBytes(value.empty() ? def : value);
  if (!n) return n.error();
  // The default is capped like a given value. With the standard maximum "32g" comes back as "16g".
  return checks::FormatMemoryBytes(std::min(*n, runnerMaxMemoryBytes()));
}

Result<std::string> cappedCPULimit(std::string_view value, std::string_view def) {
  auto n = checks::ParseCPUs(value.empty() ? def : value);
  if (!n) return n.error();
  return FormatFloat(std::min(*n, runnerMaxCPUs()), 'f');
}

bool HostNetwork() { return setting("TARNWICK_CHECK_HOST_NETWORK") == "1"; }

bool RequireContainerChecks() {
  std::string v = setting("TARNWICK_CHECKS_REQUIRE_CONTAINER");
  return v == "1" || EqualFold(v, "true");
}

Result<std::string> CacheRoot() {
  std::string v = setting("TARNWICK_CHECK_CACHE_DIR");
  // A relative folder would reach the runtime as a named volume: it is taken
  // from the current folder instead.
  if (!v.empty()) return absPath(v);
  std::string base = setting("XDG_CACHE_HOME");
  // A relative XDG_CACHE_HOME is treated as unset.
  if (base.empty() || !IsAbsPath(base)) {
    std::string home = setting("HOME");
    if (home.empty()) return MakeError("find a cache folder for checks: neither $XDG_CACHE_HOME nor $HOME are defined");
    base = home + "/.cache";
  }
  return CleanPath(base + "/tarnwick/check-cache");
}

}  // namespace tw::checkexec
