// What the changeset and dependency-tree commands need of a lazy workspace:
// its base manifest, the landing of a submitted changeset, and moves of the
// mount to a tree entry. The lazy-workspace library installs these when the
// program starts, so neither command library links the mount library;
// without them a lazy workspace is refused with lazy_workspace_unavailable.
#ifndef TW_WORKSPACE_LAZY_CHANGESET_HOOKS_H_
#define TW_WORKSPACE_LAZY_CHANGESET_HOOKS_H_

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "cli/runner.h"
#include "cli/user_config.h"
#include "lazyfs/manifest.h"
#include "rpc/conn.h"
#include "workspace/edit_source.h"
#include "workspace/lazy_detect.h"
#include "workspace/metadata.h"

namespace tw::workspace {

// What a tree move in a lazy workspace is told: the edits of the
// changesets up to the entry it leaves, and (computed only once the layer
// is known to be clean) those up to the entry it goes to. A move onto a
// tree made on another base names that base: the mount moves there, and
// the move answers its manifest and the binding under its definition.
struct lazyTreeMove {
  FileEdits current;
  std::function<Result<FileEdits>()> target;
  std::string targetBase;
  std::shared_ptr<const lazyfs::Manifest> movedTo;
  Config boundAt;
};

struct lazyChangesetHooks {
  // The base manifest of the layer; none when it cannot be loaded.
  std::function<std::shared_ptr<const lazyfs::Manifest>(lazyWorkspace&)> baseManifest;
  // Moves the workspace onto a landed commit: the manifest patched in place
  // or listed, the layer rebased (edits already landed handed to the base),
  // then slice.json, base_snapshot.json and state.json. False, with nothing
  // moved, when the landed commit holds changes beyond the changeset's that
  // the workspace has not seen.
  std::function<Result<bool>(const Context&, const rpc::Conn*, lazyWorkspace&, const v1::Patchset*,
                             const std::string& landed, const cli::UserConfig&, const Config&, const State&)>
      land;
  // Makes the mount show the target snapshot's files.
  std::function<Err(const Context&, const rpc::Conn*, lazyWorkspace&, const std::string& commit, const FileMap& files,
                    const cli::UserConfig&, const Config&)>
      materialize;
  // A move between tree entries: false (and nothing moved) when the layer
  // holds edits beyond the current entry's.
  std::function<Result<bool>(const Context&, const rpc::Conn*, lazyWorkspace&, lazyTreeMove&,
                             const cli::UserConfig&, const Config&)>
      moveToEntry;
};

void setLazyChangesetHooks(lazyChangesetHooks hooks);
const lazyChangesetHooks& installedLazyChangesetHooks();
// lazy_workspace_unavailable: this program has no lazy-workspace support.
Err lazyChangesetSupportMissing();

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_LAZY_CHANGESET_HOOKS_H_
