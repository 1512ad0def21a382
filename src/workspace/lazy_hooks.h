// What lazy workspaces add to the workspace commands: their edit source,
// `init --lazy`, their deletion and their sync. The lazy-workspace library
// installs these when the program starts, so this library does not depend
// on it; without them a lazy workspace is refused with
// lazy_workspace_unavailable.
#ifndef TW_WORKSPACE_LAZY_HOOKS_H_
#define TW_WORKSPACE_LAZY_HOOKS_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cli/output.h"
#include "cli/runner.h"
#include "cli/user_config.h"
#include "workspace/edit_source.h"
#include "workspace/lazy_detect.h"
#include "wsmeta/metadata_commit.h"

namespace tw::workspace {

struct lazyHooks {
  // The overlay source of the lazy workspace: against the caller's base,
  // or (useLayerBase) against the layer's own base moved through the
  // ancestors' edits.
  std::function<Result<std::unique_ptr<editSource>>(const cli::Runner&, const Config&, const lazyWorkspace&,
                                                    bool useLayerBase, const FileEdits& ancestors)>
      makeEditSource;
  // tw init --lazy.
  std::function<Err(const cli::Runner&, const cli::Options&, const Context&, const std::string& slice,
                    const std::string& dir, std::optional<bool> readOnly, const std::vector<std::string>& prefetch)>
      initLazy;
  // tw workspace delete of a lazy workspace: false when no lazy workspace
  // is mounted at the target, so that it is taken as a checkout.
  std::function<Result<bool>(const cli::Runner&, const Context&, const cli::Options&, const std::string& target,
                             bool force)>
      deleteLazy;
  // tw sync in a lazy workspace, with the merge strategy already checked
  // and the signed-in configuration read.
  std::function<Err(const cli::Runner&, const Context&, const cli::Options&, const std::string& strategy,
                    const cli::UserConfig& user)>
      syncLazy;
  // Finishes or drops the move of a lazy workspace's layer that a command
  // recorded at `root` and did not see through (the record is open in this
  // process when the command is this one): the metadata follows the layer
  // when it moved, the record goes when it did not.
  std::function<Err(const cli::Runner&, const Context&, const std::string& root, const wsmeta::OperationRecord&)>
      settleMove;
};

void setLazyHooks(lazyHooks hooks);
const lazyHooks& installedLazyHooks();

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_LAZY_HOOKS_H_
