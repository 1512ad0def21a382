// Cache and mount folders chosen from the runner's environment, and the
// pins of unresolved conflicts.
#include "store/runner_env.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/coded_error.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/strings.h"
#include "store/content_hash.h"
#include "store/paths.h"

namespace tw::store {

std::string RunnerEnv::Getenv(const std::string& name) const {
  return getenv ? getenv(name) : ProcessGetenv(name);
}

// An unset variable and one set to nothing look the same to callers, since both give "".
std::string ProcessGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

// A HOME that is set but empty counts as unset and falls through to the password database.
std::string UserHomeDir() {
  std::string home = ProcessGetenv("HOME");
  if (!home.empty()) return home;
  struct passwd pw;
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r returns 0 also when the user has no entry and then leaves `result` null, so both
  // are checked. pw_dir points into `buf` and is copied into the returned string before the buffer
  // goes.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir) {
    return result->pw_dir;
  }
  return "";
}

// The first hit wins: the two variables through `lookup`, the given home, XDG_CACHE_HOME, the
// user's home. A home of "/h" gives "/h/.cache/tarnwick" whatever XDG_CACHE_HOME says.
std::string DefaultRoot(const std::string& home, const EnvLookup& lookup) {
  auto get = [&](const std::string& n) { return lookup ? lookup(n) : ProcessGetenv(n); };
  for (const char* name : {"TW_CLIENT_CACHE_DIR", "TARNWICK_CLIENT_CACHE_DIR"}) {
    // Trimmed, so a value of blanks alone counts as unset.
    std::string v(TrimSpace(get(name)));
    if (!v.empty()) return v;
  }
  if (!home.empty()) return JoinPath(JoinPath(home, ".cache"), "tarnwick");
  // The system's per-user cache folder: $XDG_CACHE_HOME when absolute, else
  // ~/.cache.
  std::string xdg = ProcessGetenv("XDG_CACHE_HOME");
  if (!xdg.empty() && xdg[0] == '/') return JoinPath(xdg, "tarnwick");
  std::string user = UserHomeDir();
  if (!user.empty()) return JoinPath(JoinPath(user, ".cache"), "tarnwick");
  return ".cache/tarnwick";
}

// The process environment is asked first, so it wins over the runner's overrides; DefaultRoot then
// asks for the same names through the runner.
std::string objectCacheRoot(const RunnerEnv& env) {
  for (const char* name : {"TW_CLIENT_CACHE_DIR", "TARNWICK_CLIENT_CACHE_DIR"}) {
    std::string v = ProcessGetenv(name);
    if (!v.empty()) return v;
  }
  return DefaultRoot(env.homeDir, [&](const std::string& n) { return env.Getenv(n); });
}

Result<ObjectCache> objectCache(const RunnerEnv& env) { return ObjectCache::New(objectCacheRoot(env)); }

// A home override outranks XDG_DATA_HOME, which keeps a runner with its own home apart from the
// user's real state.
Result<std::string> mountsRoot(const RunnerEnv& env) {
  if (env.homeDir.empty()) {
    std::string xdg = env.Getenv("XDG_DATA_HOME");
    if (!xdg.empty()) return JoinPath(JoinPath(xdg, "tarnwick"), "mounts");
  }
  std::string home = env.homeDir.empty() ? UserHomeDir() : env.homeDir;
  if (home.empty()) {
    return UserError("home_unknown", "cannot tell where to keep lazy workspace state: no home folder is known",
                     "Set HOME or XDG_DATA_HOME.");
  }
  return JoinPath(home, ".local/share/tarnwick/mounts");
}

// The fixed alphabet has no '/' or '.', so a valid id is always a single folder name. Uppercase
// digits are refused.
bool IsValidID(std::string_view id) {
  if (id.size() != 16) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string StateDir(const std::string& root, std::string_view id) {
  return JoinPath(root, IsValidID(id) ? std::string(id) : "_invalid_mount_id");
}

std::string TwDir(const std::string& root, std::string_view id) { return JoinPath(StateDir(root, id), "tw"); }

// Fails just as mountsRoot does when no home is known; an invalid id is not an error here.
Result<std::string> mountStateDir(const RunnerEnv& env, std::string_view id) {
  auto root = mountsRoot(env);
  if (!root) return root;
  return StateDir(*root, id);
}

Result<std::string> mountTwDir(const RunnerEnv& env, std::string_view id) {
  auto root = mountsRoot(env);
  if (!root) return root;
  return TwDir(*root, id);
}

void pinConflictContent(const RunnerEnv& env, const std::string& conflictsPath) {
  std::string abs = conflictsPath;
  if (abs.empty() || abs[0] != '/') {
    // With a null buffer getcwd allocates the result, which is why it is freed below. The pin
    // needs an absolute path because a relative one would change meaning with the current folder.
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd) return;
    abs = tw::JoinPath(cwd, abs);
    std::free(cwd);
  }
  abs = CleanPath(abs);
  std::string pins = JoinPath(objectCacheRoot(env), "pins");
  // A returned error is true, so this gives up when the folder cannot be made.
  if (MakeDirAll(pins, 0700)) return;
  Sha256 h;
  h.Write(abs);
  auto sum = h.Sum();
  // The first 8 bytes of the hash give 16 hex digits. The name depends only on the cleaned path,
  // so pinning the same file again finds its own pin and leaves it alone if unchanged.
  std::string pin = JoinPath(pins, "conflicts-" + HexEncode(sum.data(), 8));
  auto cur = ReadFile(pin);
  if (cur && *cur == abs) return;
  // Replaced whole: a prune reading a half-written pin would drop it.
  (void)WriteAtomicFile(pin, abs, 0600);
}

}  // namespace tw::store
