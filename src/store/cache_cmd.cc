// `tw cache`, `tw cache status` and `tw cache prune`.
#include "store/cache_cmd.h"

#include <ostream>

#include <fmt/format.h>

#include "base/coded_error.h"
#include "base/filepath.h"
#include "base/json.h"
#include "base/terminal_text.h"
#include "cli/validators.h"
#include "store/cache_pins.h"
#include "store/cache_prune.h"
#include "store/text.h"

namespace tw::store {
namespace {

// Builds the `cache` command tree and carries out its two actions, showing the cache and pruning
// it. Each action turns the runner into a RunnerEnv, gets its numbers from the store's helpers,
// and fills an output record that is printed as JSON or as text. Pin scan warnings go to standard
// error before the result, so JSON on standard output stays whole. The remaining functions are
// runner forms of store helpers, which convert the runner and pass the call on.
constexpr const char* kCacheLong =
    "Show or prune this machine's object cache: the file contents that every workspace, lazy workspace and checkout "
    "on this machine shares, kept by content hash (by default in ~/.cache/tarnwick; TW_CLIENT_CACHE_DIR moves it).\n"
    "\n"
    "The cache is kept under TW_CACHE_MAX (default 10G; \"off\" for no limit): at most once an hour, after any "
    "command, the least recently used content is removed until the cache is back under four fifths of the limit. "
    "Content only this machine has (lazy workspaces' checkpoints and local edits, unresolved sync conflicts) is "
    "never removed, and neither is anything used in the last six hours.";

// The cache status record; keys sorted, as the output writer prints records.
struct cacheStatusOutput {
  // runCacheStatus fills this record by position. The counts are all int64_t, so reordering them
  // here without changing that initializer would compile and print numbers under the wrong names.
  std::string Path;
  int64_t Objects = 0;
  int64_t Bytes = 0;
  int64_t MaxBytes = 0;
  int64_t Pinned = 0;

  Json ToJSON() const {
    Json j = Json::object();
    j["bytes"] = Bytes;
    j["max_bytes"] = MaxBytes;
    j["objects"] = Objects;
    j["path"] = Path;
    j["pinned"] = Pinned;
    return j;
  }
};

struct cachePruneOutput {
  int64_t Objects = 0;
  // The size before the prune, as is Objects; what is left afterwards is Bytes minus RemovedBytes.
  int64_t Bytes = 0;
  int64_t MaxBytes = 0;
  int64_t Removed = 0;
  int64_t RemovedBytes = 0;
  int64_t Pinned = 0;
  bool DryRun = false;

  Json ToJSON() const {
    Json j = Json::object();
    j["bytes"] = Bytes;
    j["dry_run"] = DryRun;
    j["max_bytes"] = MaxBytes;
    j["objects"] = Objects;
    j["pinned"] = Pinned;
    j["removed"] = Removed;
    j["removed_bytes"] = RemovedBytes;
    return j;
  }
};

// Each file the pin scan could not use, once, on standard error: it pins
// nothing, which the user should know before relying on it.
void warnPinProblems(const cli::Runner& r, const std::vector<std::string>& problems) {
  for (const auto& p : problems) r.errOut() << "warning: cache pin scan skipped " << TerminalSafeLine(p) << "\n";
}

// Go's duration text for whole hours, as the window prints ("6h0m0s").
std::string hoursText(std::chrono::hours h) { return fmt::format("{}h0m0s", h.count()); }

}  // namespace

RunnerEnv runnerEnv(const cli::Runner& r) { return RunnerEnv{r.Home, r.envLookup()}; }

// The argument's type selects the RunnerEnv overload, so this is no recursion; the same goes for
// the other runner forms below.
std::string objectCacheRoot(const cli::Runner& r) { return objectCacheRoot(runnerEnv(r)); }

Result<ObjectCache> objectCache(const cli::Runner& r) { return objectCache(runnerEnv(r)); }

void pinConflictContent(const cli::Runner& r, const std::string& conflictsPath) {
  // A relative path is the runner's, which -C may have moved.
  bool relative = conflictsPath.empty() || conflictsPath[0] != '/';
  // With a working directory of /w, "c.json" becomes /w/c.json. An absolute path, or one given
  // when the runner has no directory, is passed on as it is.
  pinConflictContent(runnerEnv(r), relative && !r.cwd().empty() ? tw::JoinPath(r.cwd(), conflictsPath) : conflictsPath);
}

void maybePruneObjectCache(const cli::Runner& r) { maybePruneObjectCache(runnerEnv(r)); }

Err runCacheStatus(const cli::Runner& r, const cli::Options& opts) {
  RunnerEnv env = runnerEnv(r);
  // The limit is read before the cache is opened, so a bad TW_CACHE_MAX is reported with its code
  // and hint ahead of any cache error.
  auto limit = objectCacheLimit(env);
  if (!limit) {
    return Error("invalid_cache_max", limit.error().Text(), "Set TW_CACHE_MAX to a size such as 10G, or off.");
  }
  // Opening is not read-only: after a status on a fresh machine the cache's directories exist.
  auto cache = objectCache(env);
  if (!cache) return cache.error();
  auto usage = cache->Usage();
  if (!usage) return usage.error();
  std::vector<std::string> problems;
  // cachePins fills `problems` while this record is being built, so the warnings can only be
  // printed after it.
  cacheStatusOutput out{cache->Root(), usage->Objects, usage->Bytes, *limit,
                        static_cast<int64_t>(cachePins(env, &problems).size())};
  warnPinProblems(r, problems);
  if (opts.JSONOutput()) return cli::WriteJSONOutput(r.out(), opts, out.ToJSON());
  std::ostream& w = r.out();
  w << "cache: " << out.Path << "\n";
  w << "objects: " << out.Objects << " (" << HumanBytes(out.Bytes) << ")\n";
  w << "limit: " << (out.MaxBytes > 0 ? HumanBytes(out.MaxBytes) : std::string("off")) << " (TW_CACHE_MAX)\n";
  w << "pinned: " << out.Pinned << " (checkpoints and sync conflicts; never pruned)\n";
  return {};
}

Err runCachePrune(const cli::Runner& r, const cli::Options& opts, const std::string& max, bool dryRun) {
  // -1 stands for no --max and leaves the choice to TW_CACHE_MAX. It must stay distinct from 0,
  // which "--max 0" yields and which turns the limit off.
  int64_t limit = -1;
  if (!max.empty()) {
    auto parsed = parseByteSize(max);
    if (!parsed) return Error("invalid_cache_max", parsed.error().Text(), "Pass --max as a size such as 2G or 500M.");
    limit = *parsed;
  }
  auto run = pruneObjectCache(runnerEnv(r), limit, dryRun);
  // An unreadable TW_CACHE_MAX comes back from here as a plain error; only a bad --max gets the
  // invalid_cache_max code in this function.
  if (!run) return run.error();
  warnPinProblems(r, run->pinProblems);
  const PruneResult& res = run->result;
  // The limit printed is the one the prune settled on, not the local `limit`, which may still be
  // -1.
  cachePruneOutput out{res.Objects, res.Bytes, run->limit, res.Removed, res.RemovedBytes, res.Kept, dryRun};
  if (opts.JSONOutput()) return cli::WriteJSONOutput(r.out(), opts, out.ToJSON());
  std::ostream& w = r.out();
  if (out.MaxBytes <= 0) {
    w << "cache limit is off; " << out.Objects << " objects (" << HumanBytes(out.Bytes) << ") kept\n";
  } else if (out.MaxBytes < out.Bytes) {
    w << (dryRun ? "would remove" : "removed") << " " << out.Removed << " objects (" << HumanBytes(out.RemovedBytes)
      << ") of " << HumanBytes(out.Bytes) << "; limit " << HumanBytes(out.MaxBytes) << "\n";
    // After a dry run this is the size the cache would have. With 12 GiB, a limit of 10 GiB and 4
    // GiB removed, 8 GiB is left and no further line is printed; with nothing removed under a 2
    // GiB limit, the "still" line follows.
    int64_t rest = out.Bytes - out.RemovedBytes;
    if (out.MaxBytes < rest) {
      w << "still " << HumanBytes(rest) << ": the rest was used in the last " << hoursText(kPruneMinAge)
        << " or is pinned\n";
    }
  } else {
    w << "cache is " << HumanBytes(out.Bytes) << ", under its " << HumanBytes(out.MaxBytes)
      << " limit; nothing to prune\n";
  }
  return {};
}

std::unique_ptr<cli::Command> cacheCommand(const cli::Runner& r, cli::Options* opts) {
  auto cache = std::make_unique<cli::Command>("cache", "Show or prune this machine's object cache, shared by every workspace");
  cache->Long = kCacheLong;
  cache->Args = cli::NoArgs("tw cache status|prune");
  // The runner is copied because the command outlives this call. The options are held by pointer
  // and read only when the command runs, so they show values set after this point and must outlive
  // the command.
  cache->Run = [r, opts](const Context&, cli::Command&, const std::vector<std::string>&) -> Err {
    return runCacheStatus(r, *opts);
  };

  auto status = std::make_unique<cli::Command>("status", "Show the cache's size, its limit and how many objects are pinned");
  status->Args = cli::NoArgs("tw cache status");
  status->Run = [r, opts](const Context&, cli::Command&, const std::vector<std::string>&) -> Err {
    return runCacheStatus(r, *opts);
  };
  cache->AddCommand(std::move(status));

  auto prune = std::make_unique<cli::Command>("prune", "Remove least recently used content until the cache is under its limit");
  prune->Args = cli::NoArgs("tw cache prune [--max SIZE] [--dry-run]");
  // The empty default is what tells runCachePrune that no size was given.
  prune->Flags().String("max", "", "", "prune down from this size instead of TW_CACHE_MAX (e.g. 2G)");
  prune->Flags().Bool("dry-run", "", false, "say what would be removed, and remove nothing");
  prune->Run = [r, opts](const Context&, cli::Command& cmd, const std::vector<std::string>&) -> Err {
    return runCachePrune(r, *opts, cmd.Flags().GetString("max"), cmd.Flags().GetBool("dry-run"));
  };
  cache->AddCommand(std::move(prune));
  return cache;
}

}  // namespace tw::store
