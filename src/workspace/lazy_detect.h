// What tells a lazy workspace (tw mount) from a checkout: the id in
// .tw/lazy.json and the mount record it names. Lazy workspaces themselves
// are served by the mount library.
#ifndef TW_WORKSPACE_LAZY_DETECT_H_
#define TW_WORKSPACE_LAZY_DETECT_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "cli/output.h"
#include "cli/runner.h"
#include "lazyfs/manifest.h"
#include "mountd/records.h"
#include "workspace/metadata.h"

namespace tw::workspace {

// The id in the root's .tw/lazy.json when valid; empty (a full checkout)
// otherwise. Never fails.
using mountd::LazyWorkspaceID;

// mount.json of the lazy workspace with that id, under the runner's mounts
// root.
Result<mountd::Record> readMountRecord(const cli::Runner& r, const std::string& id);

// A lazy workspace found from a folder.
struct lazyWorkspace {
  cli::Runner runner;
  std::string id;
  std::string root;
  mountd::Record rec;
  // The base manifest once loaded; shared, never changed.
  std::shared_ptr<const lazyfs::Manifest> manifest;
  // The slice definition each listing this command fetched was made under,
  // by commit: a move onto one of them makes the record name it, so that
  // later listings are asked as changes against the right definition.
  struct listedDefinition {
    std::string hash;
    std::vector<std::string> includedPaths;
  };
  std::map<std::string, listedDefinition> listedDefinitions{};

  // The manifest's commit when loaded, else the record's.
  const std::string& baseCommit() const { return manifest ? manifest->CommitID() : rec.BaseCommit; }
};

// The files and links of a manifest as a base snapshot.
BaseSnapshot manifestSnapshot(const lazyfs::Manifest& m);

// The lazy workspace around the runner's folder; none for a full checkout.
// A workspace a fork has not finished is refused (fork_unfinished, naming
// the fork that finishes it), except to that fork.
Result<std::optional<lazyWorkspace>> currentLazyWorkspace(const cli::Runner& r, bool unfinishedFork = false);
// lazy_workspace_unsupported when the runner's folder lies in a lazy
// workspace; nothing otherwise, also outside any workspace.
Err refuseInLazyWorkspace(const cli::Runner& r, const std::string& command, const std::string& hint);

// `init --lazy`: mounts the slice (lazy_workspace_unavailable when this
// program has no lazy-workspace support installed).
Err runInitLazy(const cli::Runner& r, const cli::Options& opts, const Context& ctx, const std::string& slice, const std::string& dir,
                std::optional<bool> readOnly, const std::vector<std::string>& prefetch);

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_LAZY_DETECT_H_
