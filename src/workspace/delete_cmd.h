// `tw workspace delete`: removes a checkout from this machine unless it
// holds edits that no changeset of its dependency tree holds.
#ifndef TW_WORKSPACE_DELETE_CMD_H_
#define TW_WORKSPACE_DELETE_CMD_H_

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "cli/command.h"
#include "cli/output.h"
#include "cli/runner.h"
#include "proto/core/v1/changeset.pb.h"
#include "rpc/conn.h"
#include "wsmeta/workspace_meta.h"

namespace tw::workspace {

// The key of an edit across the workspace and the server: "delete" NUL path,
// or op ("upsert" when empty) NUL path NUL content hash.
std::string heldEditKey(const tarnwick::core::v1::FileEdit& e);

// The keys of the delete and upsert edits in the current patchsets of every
// changeset of the active tree; empty (and nothing asked) without a tree.
// The requests share one deadline; an unreachable server falls back to the
// cached tree.
Result<std::set<std::string>> heldEdits(const cli::Runner& r, const Context& ctx, const rpc::Conn& conn,
                                        const cli::UserConfig& cfg, const wsmeta::WorkspaceState& st);

// The paths of the checkout's edits that no changeset holds (the runner's
// folder is the root).
Result<std::vector<std::string>> checkoutEditPaths(const cli::Runner& r, const Context& ctx);

// local_edits for a directory and the unheld paths.
Err localEditsError(const std::string& dir, const std::vector<std::string>& paths);

// edits_unknown: the edits of the workspace at dir could not be read.
Err editsUnknown(const std::string& dir, const Err& cause);

struct workspaceDeleteOutput {
  std::string Path;
  std::string Kind;
  std::string Slice;
  bool Deleted = false;
  int64_t DiscardedEdits = 0;

  static std::vector<std::string> JSONFields() { return {"path", "kind", "slice", "deleted", "discarded_edits"}; }
  Json ToJSON() const;
};

// The report of a deletion; `cwd` is the runner's folder as it was before
// the removal.
Err reportWorkspaceDelete(const cli::Runner& r, const cli::Options& opts, const workspaceDeleteOutput& out,
                          bool dirRemoved, const std::string& cwd);

Err runWorkspaceDelete(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& dir,
                       bool force);
std::unique_ptr<cli::Command> workspaceDeleteCommand(const cli::Runner& r, cli::Options* opts);

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_DELETE_CMD_H_
