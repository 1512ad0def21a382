// `tw sync` and `tw workspace sync`: the sequence every sync runs, the sync
// patchset of a draft changeset, the dependency-tree steps, and the result
// with its output.
#ifndef TW_WORKSPACE_SYNC_CMD_H_
#define TW_WORKSPACE_SYNC_CMD_H_

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "cli/command.h"
#include "cli/output.h"
#include "cli/runner.h"
#include "proto/core/v1/changeset.pb.h"
#include "workspace/held_links.h"
#include "workspace/overlap.h"
#include "workspace/sync_apply.h"

namespace tw::workspace {

// The result of a sync, printed as text or JSON.
struct workspaceSyncOutput {
  std::string Workspace;
  std::string PreviousBaseCommitID;
  std::string NewBaseCommitID;
  std::string Status;
  std::vector<std::string> UpdatedPaths;
  std::vector<std::string> LocalPaths;
  std::vector<std::string> MergedPaths;
  int64_t ConflictCount = 0;
  std::vector<std::string> ConflictPaths;
  std::string MergeStrategy;
  std::string ChangesetID;
  std::string PatchsetID;
  int64_t PatchsetNumber = 0;
  std::vector<std::string> UpdatedChangesets;
  std::string LandedChangesetID;
  std::string LandedStackID;
  std::string BackupDir;
  std::vector<overlapWarningOutput> OverlapWarnings;
  // The new base's links held as plain files; those among UpdatedPaths are
  // noted on standard error, outside the record.
  std::vector<heldLink> HeldLinks;

  static std::vector<std::string> JSONFields() {
    return {"workspace",     "previous_base_commit_id", "new_base_commit_id", "status",
            "updated_paths", "local_paths",             "merged_paths",       "conflict_paths",
            "merge_strategy", "changeset_id",           "patchset_id",        "overlap_warnings"};
  }
  Json ToJSON() const;
};

// sync_conflicts for a non-zero count, else nothing.
Err syncConflictsError(int64_t count);
// Prints the result and turns it into the command's outcome.
Err writeWorkspaceSyncOutput(const cli::Runner& r, const cli::Options& opts, const workspaceSyncOutput& out);

// The state's changeset when the server knows it as a draft; none for an
// empty id, an unknown changeset or one in another status.
Result<std::optional<v1::Changeset>> activeWorkspaceChangeset(const Context& ctx, const rpc::Conn& conn,
                                                              const State& st);

// The commit refs/global/main names.
Result<std::string> mainLineHead(const Context& ctx, const rpc::Conn& conn);

// What the sequence works with.
struct syncInputs {
  cli::Runner runner;
  cli::Options opts;
  std::string strategy;
  std::string previousBase;
  std::string newBase;
  // The slice definition the server holds now (empty: unknown), and
  // whether the base is known to be the whole listing of the new base
  // under it (baseListingHolds): then the sync does not list it again.
  std::string definitionHash;
  bool baseListed = false;
};

// The contents a draft changeset's sync patchset records, uploaded, as
// sorted edits against the new base.
Result<std::vector<v1::FileEdit>> buildSyncChangesetEdits(const syncSides& s, const syncServer& srv,
                                                          const workspaceSyncPlan& plan, const FileMap& newBase);

// The request for the sync patchset of the state's draft changeset onto the
// sides' new base, with the plan's remaining conflicts; its contents are
// uploaded, nothing is recorded.
Result<v1::UpdateChangesetRequest> syncPatchsetRequest(const syncSides& s, const syncServer& srv,
                                                       const workspaceSyncPlan& plan, const FileMap& newBase,
                                                       const State& st);
// Records that patchset; the state (in memory) names it.
Result<v1::Patchset> sendSyncPatchset(const syncServer& srv, const v1::UpdateChangesetRequest& req, State& st);

// Both, for a lazy workspace whose layer moves after the server's record:
// on success the state names the new patchset, in memory and in state.json
// (its base is left as it was).
Result<v1::Patchset> createSyncPatchset(const cli::Runner& r, const syncSides& s, const syncServer& srv,
                                        const workspaceSyncPlan& plan, const FileMap& newBase, State& st);

// ---- Dependency-tree steps.

// Whether the tree has landed for the workspace's changeset.
Result<bool> stackLanded(const Context& ctx, const rpc::Conn& conn, const v1::ChangesetStack& tree,
                         const std::string& changesetID);
// The files the workspace holds when it holds exactly the tree's
// patchsets down to the changeset, from its base snapshot.
Result<FileMap> syncStackPreSnapshot(const syncServer& srv, const cli::Runner& r, const Config& ws,
                                     const BaseSnapshot& base, v1::ChangesetStack* tree,
                                     const std::string& changesetID, bool landed);
// The changeset to move to, and whether the tree needs a restack.
std::pair<std::string, bool> nextOpenStackChangesetForSync(const v1::ChangesetStack* tree,
                                                           const std::string& changesetID);
// Moves every open child of a submitted changeset under its nearest open
// ancestor, or makes it a root when it has none.
Err promoteOpenChildrenOfSubmittedParents(const Context& ctx, const rpc::Conn& conn, const v1::ChangesetStack& tree);

// The sequence with a driver; the metadata store ends it.
Err runWorkspaceSyncWithDriver(const syncInputs& in, const syncServer& srv, WorkspaceMetadataStore& store,
                               workspaceSyncDriver& driver, const store::ObjectCache& cache);
Err runWorkspaceSync(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& merge);

// The two commands.
std::unique_ptr<cli::Command> syncCommand(const cli::Runner& r, cli::Options* opts);
std::unique_ptr<cli::Command> workspaceSyncCommand(const cli::Runner& r, cli::Options* opts);

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_SYNC_CMD_H_
