// The command line's side of pruning: limit, pins, the hourly automatic run.
#include "store/cache_prune.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>

#include "base/strings.h"
#include "base/text.h"
#include "store/cache_pins.h"
#include "store/paths.h"

namespace tw::store {

Result<int64_t> parseByteSize(std::string_view text) {
  auto invalid = [&] { return Errorf("invalid size {} (use a number of bytes, or 500M, 10G)", GoQuote(text)); };
  std::string s(TrimSpace(text));
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto endsWith = [&](std::string_view suf) { return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0; };
  if (endsWith("IB")) s.resize(s.size() - 2);
  if (endsWith("B")) s.resize(s.size() - 1);
  double unit = 1;
  if (!s.empty()) {
    switch (s.back()) {
      case 'K': unit = 0x1p10; break;
      case 'M': unit = 0x1p20; break;
      case 'G': unit = 0x1p30; break;
      case 'T': unit = 0x1p40; break;
    }
    if (unit != 1) s.pop_back();
  }
  std::string num(TrimSpace(s));
  if (num.empty()) return invalid();
  // Plain decimal numbers only: no hexadecimal, infinities or NaN.
  for (char c : num) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'E')) return invalid();
  }
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(num.c_str(), &end);
  if (end != num.c_str() + num.size() || errno == ERANGE || !std::isfinite(v) || v < 0) return invalid();
  double bytes = std::floor(v * unit);
  if (bytes >= 0x1p63) return invalid();
  return static_cast<int64_t>(bytes);
}

Result<int64_t> objectCacheLimit(const RunnerEnv& env) {
  std::string v(TrimSpace(ProcessGetenv("TW_CACHE_MAX")));
  if (v.empty()) return kDefaultCacheMax;
  if (v == "off") return int64_t{0};
  return parseByteSize(v);
}

Result<CachePruneRun> pruneObjectCache(const RunnerEnv& env, int64_t limit, bool dryRun) {
  if (limit < 0) {
    auto l = objectCacheLimit(env);
    if (!l) return l.error();
    limit = *l;
  }
  auto cache = objectCache(env);
  if (!cache) return cache.error();
  // The pin scan reads every lazy workspace; do it only when a removal
  // candidate shows up, and once.
  std::optional<std::set<std::string>> pins;
  std::vector<std::string> problems;
  PruneOptions opts;
  opts.MaxBytes = limit;
  opts.MinAge = kPruneMinAge;
  opts.DryRun = dryRun;
  opts.Keep = [&](const std::string& hash) {
    if (!pins) pins = cachePins(env, &problems);
    return pins->count(hash) > 0;
  };
  auto res = cache->Prune(opts);
  if (!res) return res.error();
  return CachePruneRun{*res, limit, std::move(problems)};
}

void maybePruneObjectCache(const RunnerEnv& env) {
  std::string root = objectCacheRoot(env);
  struct stat st;
  if (::stat(JoinPath(root, "objects").c_str(), &st) != 0) return;
  std::string stamp = JoinPath(root, "prune.stamp");
  if (::stat(stamp.c_str(), &st) == 0 && std::time(nullptr) - st.st_mtim.tv_sec < 3600) return;
  // Stamped before pruning: a prune that fails is not retried within the hour.
  stampPrunedCache(root);
  (void)pruneObjectCache(env, -1, false);
}

void stampPrunedCache(const std::string& root) {
  // Whatever sits at the stamp's name, opening it must not wait (a named
  // pipe without reader) nor follow a link elsewhere.
  int fd = ::open(JoinPath(root, "prune.stamp").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW,
                  0600);
  if (fd >= 0) {
    ::futimens(fd, nullptr);
    ::close(fd);
  }
}

}  // namespace tw::store
