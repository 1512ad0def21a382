// tw workspace delete of a lazy workspace.
#ifndef TW_MOUNT_LAZY_DELETE_H_
#define TW_MOUNT_LAZY_DELETE_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cli/output.h"
#include "cli/runner.h"
#include "lazyfs/edit.h"
#include "mountd/records.h"
#include "workspace/paths.h"

namespace tw::mount {

// The bytes of a workspace-relative file, none when it cannot be read.
using ignoreReader = std::function<std::optional<std::string>(const std::string& rel)>;

// The edits without those of untracked files that .gitignore rules (read
// through `read`) leave out; edits outside the binding are kept.
std::vector<lazyfs::Edit> dropIgnoredLazyEditsWithTracked(const std::vector<lazyfs::Edit>& edits,
                                                          const std::function<bool(const std::string&)>& tracked,
                                                          const ignoreReader& read, const workspace::Config& ws);
// The workspace's edits from its daemon (live) or its layer on disk, ignored
// untracked files left out.
Result<std::vector<lazyfs::Edit>> lazyWorkspaceEdits(const cli::Runner& r, const Context& ctx, bool live,
                                                     const mountd::Record& rec);
// The edits that no changeset of the workspace's dependency tree holds.
Result<std::vector<lazyfs::Edit>> unheldLazyEdits(const cli::Runner& r, const Context& ctx,
                                                  const std::vector<lazyfs::Edit>& edits, const mountd::Record& rec);
// Refuses while unheld edits remain (unless forced), unmounts a live mount,
// removes the state folder and the mount directory when empty.
Err deleteLazyWorkspace(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const mountd::Record& rec,
                        bool force);
// deleteLazyWorkspace for the workspace mounted at `target` (by that path
// or the folder it names), under the lock of its state folder; false when
// none is.
Result<bool> deleteLazyWorkspaceAt(const cli::Runner& r, const Context& ctx, const cli::Options& opts,
                                   const std::string& target, bool force);

}  // namespace tw::mount

#endif  // TW_MOUNT_LAZY_DELETE_H_
