/*
 * Builds the argument vector that starts a check's container, and force-removes such a container
 * by name. checkCacheDirs maps a check's cache paths to host folders and workspaceStageTmpfs
 * decides whether the workspace is copied into a tmpfs; containerRunArgs expects both results in
 * its options. It normalises the cache paths again with the same function as checkCacheDirs, so
 * the cleaned container path is the key that joins the two. Input is checked before any argument
 * is assembled, and a failure comes back as an error instead of a partial command line.
 */
#include "checkexec/container_args.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/process.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/text.h"
#include "checkexec/isolation.h"
#include "checkexec/settings_internal.h"
#include "checks/validators.h"
#include "store/content_hash.h"

namespace tw::checkexec {
namespace {

// A leading "-" could be read as an option by the runtime. The explicit length 5 keeps the NUL in
// the set; a plain literal would end before it.
bool badName(std::string_view name) {
  return name.empty() || name[0] == '-' || name.find_first_of(std::string_view(" \t\r\n\0", 5)) != std::string_view::npos;
}

// The runtime reads "-v HOST:CONTAINER[:OPTIONS]": a host path with ":" would
// be split, and a relative one taken as a volume name.
Err mountableHostPath(const std::string& p) {
  if (!IsAbsPath(p)) return Errorf("host path {} is not absolute and cannot be mounted into a check container", GoQuote(p));
  if (p.find(':') != std::string::npos) {
    return Errorf("host path {} holds \":\", which the container runtime cannot mount", GoQuote(p));
  }
  return {};
}

}  // namespace

std::string containerWorkingDir(std::string_view logicalDir) {
  std::string rel = logicalPathRel(logicalDir);
  return rel == "." ? std::string(kContainerWorkspace) : std::string(kContainerWorkspace) + "/" + rel;
}

// One bad entry fails the whole list. Duplicates are dropped after cleaning, and the order of
// first appearance is kept.
Result<std::vector<std::string>> normalizedContainerCachePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& p : paths) {
    // Tested before trimming, so a newline at either end is refused too instead of being stripped.
    if (p.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Errorf("cache path {} contains control characters", GoQuote(p));
    }
    std::string s = TrimSpace(p);
    std::replace(s.begin(), s.end(), '\\', '/');
    if (s.empty()) return MakeError("cache path is empty");
    if (s[0] != '/') return Errorf("cache path {} must be absolute inside the container", GoQuote(p));
    // Must come before CleanPath, which would resolve the segment and hide it: "/a/../b" would
    // become "/b".
    for (const auto& seg : Split(s, "/")) {
      if (seg == "..") return Errorf("cache path {} contains .. segment", GoQuote(p));
    }
    std::string clean = CleanPath(s);
    // Inputs such as "//" or "/." only turn into the root once cleaned, so the test is on the
    // cleaned form.
    if (clean == "/") return Errorf("cache path {} must not be the container root", GoQuote(p));
    if (seen.insert(clean).second) out.push_back(clean);
  }
  return out;
}

// The NUL between the parts keeps different pairs apart that would join to the same text. 24 hex
// digits are 96 bits of the digest; changing the input or the length gives every existing cache a
// new, empty folder.
std::string checkCacheDirName(std::string_view scope, std::string_view containerPath) {
  store::Sha256 h;
  h.Write(scope);
  h.Write(std::string_view("\0", 1));
  h.Write(containerPath);
  auto sum = h.Sum();
  return store::HexEncode(sum.data(), sum.size()).substr(0, 24);
}

Result<std::map<std::string, std::string>> checkCacheDirs(const checks::CheckSpec& check) {
  auto paths = normalizedContainerCachePaths(check.Cache);
  if (!paths) return paths.error();
  std::map<std::string, std::string> out;
  // Returns before CacheRoot, so a check without caches cannot fail over the cache root.
  if (paths->empty()) return out;
  auto root = CacheRoot();
  if (!root) return root.error();
  for (const auto& p : *paths) {
    std::string dir = *root + "/" + checkCacheDirName(check.Scope, p);
    if (Err e = MakeDirAll(dir, 0755)) return Wrap(e, fmt::format("create cache folder for {}", p));
    out[p] = dir;
  }
  return out;
}

// A cache mounted at or below the workspace rules staging out, whatever the setting says. The
// comparison is textual and expects paths already cleaned by normalizedContainerCachePaths; the
// added "/" keeps "/workspaces" from counting as inside "/workspace".
bool shouldStageWorkspace(const std::vector<std::string>& cachePaths) {
  for (const auto& p : cachePaths) {
    if (p == kContainerWorkspace || HasPrefix(p, std::string(kContainerWorkspace) + "/")) return false;
  }
  std::string v = ToLowerASCII(setting("TARNWICK_CHECK_STAGE_WORKSPACE"));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

// Falls back to "4g" for anything but a positive number with at most one unit letter: "8G" gives
// "8g", "0g" and "2gb" give "4g". The value goes into mount options and into the staging script's
// text, so the pattern also keeps commas and quotes out of both. Zero must not pass, as tmpfs
// takes it to mean no limit.
std::string stageSize() {
  static const RE2 re("^[1-9][0-9]*[kmg]?$");
  std::string v = ToLowerASCII(setting("TARNWICK_CHECK_STAGE_SIZE"));
  return RE2::FullMatch(v, re) ? v : "4g";
}

// An empty result is what tells containerRunArgs not to stage. "exec" lets programs in the copied
// workspace run, and mode 1777 lets a container user other than root write there.
std::string workspaceStageTmpfs(const std::vector<std::string>& cachePaths) {
  if (!shouldStageWorkspace(cachePaths)) return "";
  return std::string(kContainerWorkspace) + ":exec,size=" + stageSize() + ",mode=1777";
}

std::string stageScript(std::string_view source, std::string_view dest) {
  // $1 is the working folder, $2 the check's command; the source and
  // destination are fixed container paths, never text from a check.
  std::string src(source), dst(dest), size = stageSize();
  // An unmatched glob stays as literal text, hence the -e test; -L keeps dangling links, which -e
  // calls missing. The three globs cover plain names, dot names and names starting with two dots,
  // but not "." and "..". Doubled braces are fmt's escape for the shell's own.
  return fmt::format(
      "set -u\n"
      "for entry in '{0}'/* '{0}'/.[!.]* '{0}'/..?*; do\n"
      "  if [ ! -e \"$entry\" ] && [ ! -L \"$entry\" ]; then continue; fi\n"
      "  if [ \"${{entry##*/}}\" = .tw ]; then continue; fi\n"
      "  if ! cp -RPp \"$entry\" '{1}'/.; then\n"
      "    echo \"tarnwick: could not copy the workspace into {1} (full? its size is TARNWICK_CHECK_STAGE_SIZE, "
      "now {2}); the check did not run\" >&2\n"
      "    exit 125\n"
      "  fi\n"
      "done\n"
      "cd \"$1\" || exit 125\n"
      "exec sh -c \"$2\"\n",
      src, dst, size);
}

Result<std::string> randomSuffix() {
  auto hex = RandomHex(8);
  if (!hex) return Wrap(hex.error(), "generate container name");
  return *hex;
}

Result<std::string> randomContainerName() {
  auto s = randomSuffix();
  if (!s) return s.error();
  return "tarnwick-run-" + *s;
}

// opts.cacheDirs must hold a folder for each normalised cache path, as checkCacheDirs returns
// them; a missing one is an error, not a skipped mount.
Result<std::vector<std::string>> containerRunArgs(const std::string& root, const std::string& image,
                                                  const std::string& name, const checks::CheckSpec& check,
                                                  const containerRunOptions& opts) {
  if (Err e = checks::ValidateImageRef(image)) return Wrap(e, "invalid container image");
  if (badName(name)) return Errorf("invalid container name {}", GoQuote(name));
  if (Err e = checks::ValidateEnvMap(check.Env)) return e;
  auto cachePaths = normalizedContainerCachePaths(check.Cache);
  if (!cachePaths) return cachePaths.error();
  auto memory = cappedMemoryLimit(check.Memory, "4g");
  if (!memory) return memory.error();
  auto cpus = cappedCPULimit(check.CPUs, "2");
  if (!cpus) return cpus.error();
  if (Err e = mountableHostPath(root)) return e;

  std::vector<std::string> a = {"run", "--rm", "--name", name, "--security-opt=no-new-privileges", "--cap-drop=ALL",
                                "--pids-limit=2048", "--memory=" + *memory, "--cpus=" + *cpus};
  a.insert(a.end(), opts.extraArgs.begin(), opts.extraArgs.end());
  bool staging = !opts.stageTmpfs.empty();
  if (staging) {
    a.insert(a.end(), {"-v", root + ":" + std::string(kStageSource) + ":ro", "--tmpfs", opts.stageTmpfs});
  } else {
    a.insert(a.end(), {"-v", root + ":" + std::string(kContainerWorkspace)});
  }
  for (const auto& p : *cachePaths) {
    auto it = opts.cacheDirs.find(p);
    if (it == opts.cacheDirs.end()) return Errorf("no cache folder for {}", p);
    if (Err e = mountableHostPath(it->second)) return e;
    a.insert(a.end(), {"-v", it->second + ":" + p});
  }
  // When staging, the tmpfs starts empty and the check's folder does not exist yet, so the
  // container starts in the workspace root and the script changes folder after the copy.
  a.insert(a.end(), {"-w", staging ? std::string(kContainerWorkspace) : containerWorkingDir(check.WorkingDir)});
  // A named network wins over check.Network, even when that is false. Without one, a check that
  // did not ask for network gets none.
  if (!opts.network.empty()) {
    a.push_back("--network=" + opts.network);
  } else if (!check.Network) {
    a.push_back("--network=none");
  } else if (HostNetwork()) {
    a.push_back("--network=host");
  }
  for (const auto& h : opts.hosts) a.insert(a.end(), {"--add-host", h + ":127.0.0.1"});
  if (!opts.envFile.empty()) a.insert(a.end(), {"--env-file", opts.envFile});
  // "--" ends the runtime's options, so all options must be added above this point.
  a.insert(a.end(), {"--", image, "sh", "-c"});
  if (staging) {
    // After "sh -c SCRIPT" the next argument is $0, so "tarnwick-stage" fills that place and the
    // folder and command arrive as $1 and $2.
    a.insert(a.end(), {stageScript(kStageSource, kContainerWorkspace), "tarnwick-stage",
                       containerWorkingDir(check.WorkingDir), check.Run});
  } else {
    a.push_back(check.Run);
  }
  return a;
}

void removeContainer(const std::string& runtimePath, const std::string& name) {
  if (badName(name)) return;
  ProcessOptions o;
  o.argv = {runtimePath, "rm", "-f", "-v", "--", name};
  o.env = containerClientEnv();
  o.out = o.err = Stdio::Null;
  // Not bound to the check's context, which has usually ended by now.
  auto [ctx, cancel] = Context::Background().WithTimeout(waits().removeTimeout);
  (void)RunProcess(o, ctx);
}

}  // namespace tw::checkexec
